// Allocation failure: every scenario runs once to count the host allocations its steps make,
// then again failing the k-th for every k, once alone and once with every later allocation
// failing too. Each run must answer the result codes the driver documents for that failure,
// send only well-formed messages, and leave no host block, mutex or contract breach behind
// once the channel is closed.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/fixture.h"

namespace {

using qtvhost::EngineCall;
using qtvwire::Bytes;
using qtvwire::ClientMessage;
using qtvwire::Item;

// What a scenario's steps may use; |clean| is true on the counting run, where nothing fails.
struct Attempt {
    qtvhost::ReferenceHost &host;
    bool clean;

    uint32_t Send(uint8_t command, const Bytes &payload, uint8_t flags = 0) {
        return host.Deliver(qtvwire::Packet(command, payload, flags));
    }
    std::vector<uint32_t> SendSplit(uint8_t command, const Bytes &payload, uint32_t piece) {
        return host.DeliverAll(qtvwire::SplitMessage(command, payload, piece));
    }
    // Every client message sent so far (upstream SampleData reassembled); fails the test on a
    // malformed one.
    std::vector<ClientMessage> Sent() {
        host.PollAll();
        std::vector<ClientMessage> out;
        qtvwire::UpstreamAssembler upstream;
        for (const Bytes &packet : host.Transport().TakePackets()) {
            ClientMessage m;
            std::string error;
            if (packet[2] == MSG_SAMPLE_DATA) {
                if (upstream.Feed(packet, &m, &error)) out.push_back(m);
            } else if (qtvwire::DecodeClientPacket(packet, &m, &error)) {
                out.push_back(m);
            }
            EXPECT_TRUE(error.empty()) << error;
        }
        EXPECT_FALSE(upstream.InProgress()) << "an upstream message was cut short";
        return out;
    }
    std::vector<EngineCall> Calls(EngineCall::Kind kind) { return host.Engine().CallsOf(kind); }
    MmStream *Stream(uint32_t groupId, uint32_t streamId) {
        for (MmStream *s : host.Engine().Streams())
            if (s->groupId == groupId && s->streamId == streamId) return s;
        return nullptr;
    }
    EngineCallbacks *Callbacks() { return host.Context()->callbacks; }
};

Item MediaType(size_t formatBytes) {
    qtvwire::MediaType type;
    type.guids[0].data1 = 0x11223344;
    type.fields[3] = 7;
    for (size_t i = 0; i < formatBytes; i++) type.format.push_back((uint8_t)(i * 3));
    Item item;
    item.tag = SETUP_TAG_MEDIA_TYPE;
    item.value = qtvwire::EncodeMediaType(type);
    return item;
}

Bytes CreatePayload(uint32_t groupId, uint32_t streamId, uint32_t bufferSize) {
    return qtvwire::StreamSetup(groupId, streamId, bufferSize,
                                {MediaType(18), qtvwire::U32Item(SETUP_TAG_VALUE, 9)});
}

Item Sample(uint32_t sequence, size_t n) {
    Bytes data(n);
    for (size_t i = 0; i < n; i++) data[i] = (uint8_t)(sequence * 31 + i);
    return qtvwire::SampleItem(qtvwire::PlayableSample(sequence, 0, data));
}

// The record a sample item becomes in the ring: descriptor and data.
Bytes RecordOf(const Item &sample) { return sample.value; }

// Creates a stream with a ring while nothing fails.
void Create(Attempt &a, uint32_t groupId, uint32_t streamId, uint32_t bufferSize) {
    ASSERT_EQ(a.Send(CMD_CREATE_STREAM, CreatePayload(groupId, streamId, bufferSize)), STATUS_OK);
    ASSERT_NE(a.Stream(groupId, streamId), nullptr);
    ASSERT_NE(a.Stream(groupId, streamId)->ring, nullptr);
}

// Reads the oldest record of |stream| whole, as the media engine does.
uint32_t ReadRecord(Attempt &a, MmStream *stream, size_t length, Bytes *record) {
    record->assign(length, 0);
    return a.Callbacks()->sampleRingRead(stream->ring, record->data(), 0, (uint32_t)length, 1);
}

struct Scenario {
    const char *name;
    bool opens;                              // the steps open the channel themselves
    bool closes;                             // the steps close it
    std::function<void(Attempt &)> prepare;  // after the open, nothing failing
    std::function<void(Attempt &)> steps;    // counted, and run under failure
};

const Bytes kQuery =
    qtvwire::PropertyList({qtvwire::U32Item(2, 0), qtvwire::U32Item(0, 0), qtvwire::U32Item(1, 0)});

const Scenario kScenarios[] = {
    {"open", true, false, nullptr,
     [](Attempt &a) {
         uint32_t status = a.host.OpenChannel();
         if (a.clean) {
             EXPECT_EQ(status, STATUS_OK);
             return;
         }
         // Every allocation of the open is needed: it fails and takes everything back.
         EXPECT_TRUE(status == STATUS_NO_MEMORY || status == E_FAIL) << qtvwire::StatusName(status);
         EXPECT_EQ(a.host.Instance().driver, nullptr);
         EXPECT_FALSE(a.host.HookRegistered());
         EXPECT_EQ(a.host.Memory().LiveBlocks(), 0u) << a.host.Memory().LeakReport();
         EXPECT_EQ(a.host.LiveMutexes(), 0u);
         EXPECT_EQ(a.Send(CMD_QUERY_PROPERTIES, kQuery), STATUS_INVALID_PARAMETER);
     }},
    {"property query", false, false, nullptr,
     [](Attempt &a) {
         uint32_t status = a.Send(CMD_QUERY_PROPERTIES, kQuery);
         std::vector<ClientMessage> sent = a.Sent();
         if (a.clean) {
             EXPECT_EQ(status, STATUS_OK);
             ASSERT_EQ(sent.size(), 1u);
             EXPECT_EQ(sent[0].properties.size(), 3u);
             return;
         }
         // No decoder record or no reply packet: 1001. No value holder or entry array: the
         // query is dropped quietly. Either way no reply.
         EXPECT_TRUE(status == STATUS_OK || status == STATUS_NO_MEMORY)
             << qtvwire::StatusName(status);
         for (const ClientMessage &m : sent) {
             EXPECT_EQ(m.command, MSG_PROPERTIES_REPLY);
             EXPECT_EQ(m.properties.size(), 3u);
         }
         if (status == STATUS_NO_MEMORY) {
             EXPECT_TRUE(sent.empty());
         }
     }},
    {"create stream", false, false, nullptr,
     [](Attempt &a) {
         EXPECT_EQ(a.Send(CMD_CREATE_STREAM, CreatePayload(1, 1, 4096)), STATUS_OK);
         std::vector<ClientMessage> sent = a.Sent();
         std::vector<EngineCall> creates = a.Calls(EngineCall::StreamOperation);
         if (a.clean) {
             ASSERT_EQ(sent.size(), 1u);
             EXPECT_EQ(sent[0].result, S_OK);
             EXPECT_EQ(sent[0].window, 3072u);
             ASSERT_EQ(creates.size(), 1u);
             EXPECT_EQ(creates[0].mediaType.size(), 64u + 18u);
             return;
         }
         // At most one acknowledgement for the key: S_OK from the engine, or E_ABORT (window
         // 0 from the handler, or the engine's when the ring could not be had).
         EXPECT_LE(sent.size(), 1u);
         for (const ClientMessage &m : sent) {
             EXPECT_EQ(m.command, MSG_STREAM_ACK);
             EXPECT_EQ(m.groupId, 1u);
             EXPECT_EQ(m.streamId, 1u);
             EXPECT_TRUE(m.result == S_OK || m.result == E_ABORT);
             if (m.result == S_OK) {
                 EXPECT_EQ(m.window, 3072u);
             }
         }
         for (const EngineCall &c : creates) EXPECT_EQ(c.mediaType.size(), 64u + 18u);
     }},
    {"change format", false, false, [](Attempt &a) { Create(a, 1, 1, 4096); },
     [](Attempt &a) {
         uint32_t status =
             a.Send(CMD_CHANGE_FORMAT, qtvwire::StreamSetup(1, 1, 77, {MediaType(30)}));
         std::vector<EngineCall> changes = a.Calls(EngineCall::ChangeFormat);
         if (a.clean) {
             EXPECT_EQ(status, STATUS_OK);
         }
         // No record or no media-type block: 1001 and no engine call.
         EXPECT_TRUE(status == STATUS_OK || status == STATUS_NO_MEMORY);
         EXPECT_EQ(changes.size(), status == STATUS_OK ? 1u : 0u);
         for (const EngineCall &c : changes) {
             EXPECT_EQ(c.parameter, 77u);
             ASSERT_EQ(c.items.size(), 1u);
             EXPECT_EQ(c.items[0].value, MediaType(30).value);
         }
     }},
    {"sample data across packets", false, false, [](Attempt &a) { Create(a, 2, 1, 16384); },
     [](Attempt &a) {
         // 10,000 bytes in 2,000-byte packets: the level passes half the ring, so the flow
         // controller reports too.
         Item sample = Sample(0, 10000);
         std::vector<uint32_t> statuses =
             a.SendSplit(CMD_SAMPLE_DATA,
                         qtvwire::SampleData(2, 1, {sample, qtvwire::EndOfStreamItem()}), 2000);
         // Only the decoder can be missing (1001 on the first packet, the rest skipped).
         for (size_t i = 0; i < statuses.size(); i++) {
             if (i == 0 && !a.clean) {
                 EXPECT_TRUE(statuses[i] == STATUS_OK || statuses[i] == STATUS_NO_MEMORY);
             } else {
                 EXPECT_EQ(statuses[i], STATUS_OK) << "packet " << i;
             }
         }
         MmStream *stream = a.Stream(2, 1);
         ASSERT_NE(stream, nullptr);
         Bytes record;
         uint32_t result = ReadRecord(a, stream, RecordOf(sample).size(), &record);
         if (statuses[0] == STATUS_OK) {
             EXPECT_EQ(result, S_OK);
             EXPECT_EQ(record, RecordOf(sample));
             EXPECT_EQ(a.Callbacks()->sampleRingRead(stream->ring, nullptr, 0, 0, 0),
                       MM_S_END_OF_STREAM);
         } else {
             EXPECT_EQ(result, MM_E_NO_SAMPLE);
         }
         for (const ClientMessage &m : a.Sent())
             EXPECT_TRUE(m.command == MSG_FLOW_LEVEL || m.command == MSG_FLOW_PROGRESS);
         // Nothing is stuck: the next command is stored, whatever happened to this one.
         a.host.Memory().FailAllocation(0);
         Item next = Sample(1, 40);
         EXPECT_EQ(a.Send(CMD_SAMPLE_DATA, qtvwire::SampleData(2, 1, {next})), STATUS_OK);
         EXPECT_EQ(ReadRecord(a, stream, RecordOf(next).size(), &record), S_OK);
         EXPECT_EQ(record, RecordOf(next));
     }},
    {"end of stream and group end", false, false,
     [](Attempt &a) {
         Create(a, 3, 1, 4096);
         Create(a, 3, 2, 4096);
         for (uint32_t id = 1; id <= 2; id++) {
             ASSERT_EQ(
                 a.Send(CMD_SAMPLE_DATA,
                        qtvwire::SampleData(3, id, {Sample(id, 100), qtvwire::EndOfStreamItem()})),
                 STATUS_OK);
         }
     },
     [](Attempt &a) {
         for (uint32_t id = 1; id <= 2; id++) {
             MmStream *stream = a.Stream(3, id);
             ASSERT_NE(stream, nullptr);
             Bytes record;
             EXPECT_EQ(ReadRecord(a, stream, 132, &record), S_OK);
         }
         // Both drained after their marks: the group has ended.
         for (uint32_t id = 1; id <= 2; id++)
             a.Callbacks()->sampleRingRead(a.Stream(3, id)->ring, nullptr, 0, 0, 0);
         EXPECT_EQ(a.Callbacks()->sampleRingRead(a.Stream(3, 1)->ring, nullptr, 0, 0, 0),
                   MM_S_END_OF_STREAM);
         EXPECT_EQ(a.Callbacks()->reportGroupEnded(3), S_OK);
         // One StreamStatus per stream, in order; a stream whose packet cannot be had is
         // skipped and the other still reported.
         std::vector<uint32_t> reported;
         for (const ClientMessage &m : a.Sent()) {
             if (m.command != MSG_STREAM_STATUS) continue;
             EXPECT_EQ(m.groupId, 3u);
             EXPECT_EQ(m.result, MM_S_END_OF_STREAM);
             reported.push_back(m.streamId);
         }
         if (a.clean) {
             EXPECT_EQ(reported, (std::vector<uint32_t>{1, 2}));
         }
         EXPECT_TRUE(reported.empty() || reported == std::vector<uint32_t>{1} ||
                     reported == std::vector<uint32_t>{2} ||
                     reported == (std::vector<uint32_t>{1, 2}));
     }},
    {"stream control across packets", false, false,
     [](Attempt &a) {
         Create(a, 4, 1, 4096);
         ASSERT_EQ(a.Send(CMD_SAMPLE_DATA, qtvwire::SampleData(4, 1, {Sample(0, 10)})), STATUS_OK);
     },
     [](Attempt &a) {
         Item raw;
         raw.tag = 9;
         for (int i = 0; i < 700; i++) raw.value.push_back((uint8_t)i);
         Bytes payload = qtvwire::StreamControl(
             4, 1,
             {qtvwire::U32Item(5, 300),
              qtvwire::ControlTag7({{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}}), raw,
              Item{2, {}, 0}});
         std::vector<uint32_t> statuses = a.SendSplit(CMD_STREAM_CONTROL, payload, 50);
         // OK until the packet whose allocation fails; 1001 from there to the end.
         bool failed = false;
         for (size_t i = 0; i < statuses.size(); i++) {
             if (statuses[i] == STATUS_NO_MEMORY) failed = true;
             EXPECT_EQ(statuses[i], failed ? STATUS_NO_MEMORY : STATUS_OK) << "packet " << i;
         }
         std::vector<EngineCall> notices = a.Calls(EngineCall::NotifyStream);
         MmStream *stream = a.Stream(4, 1);
         ASSERT_NE(stream, nullptr);
         Bytes record;
         uint32_t read = ReadRecord(a, stream, 42, &record);
         if (!failed) {
             ASSERT_EQ(notices.size(), 1u);
             ASSERT_EQ(notices[0].items.size(), 4u);
             EXPECT_EQ(notices[0].items[1].size, 52u);
             EXPECT_EQ(notices[0].items[2].value, raw.value);
             EXPECT_EQ(read, MM_E_NO_SAMPLE);  // tag 2 emptied the ring
         } else {
             EXPECT_TRUE(notices.empty());
             EXPECT_EQ(read, S_OK);  // the failed command emptied nothing
         }
         // The skip flag ended with the command: the next one is decoded.
         a.host.Memory().FailAllocation(0);
         a.host.Engine().ClearCalls();
         EXPECT_EQ(a.Send(CMD_STREAM_CONTROL, qtvwire::StreamControl(4, 1, {Item{1, {}, 0}})),
                   STATUS_OK);
         EXPECT_EQ(a.Calls(EngineCall::NotifyStream).size(), 1u);
     }},
    {"upstream data", false, false, [](Attempt &a) { Create(a, 5, 1, 4096); },
     [](Attempt &a) {
         SampleDescriptor descriptor = {};
         descriptor.words[0] = 42;
         Bytes data(10000);
         for (size_t i = 0; i < data.size(); i++) data[i] = (uint8_t)(i >> 3);
         uint32_t status = a.host.Engine().SendUpstream(a.Stream(5, 1), descriptor, data);
         std::vector<ClientMessage> sent = a.Sent();
         std::vector<ClientMessage> samples;
         for (const ClientMessage &m : sent)
             if (m.command == MSG_SAMPLE_DATA) samples.push_back(m);
         if (a.clean) {
             EXPECT_EQ(status, STATUS_OK);
         }
         // All three packets or none.
         EXPECT_TRUE(status == STATUS_OK || status == STATUS_FAILED);
         if (status == STATUS_OK) {
             ASSERT_EQ(samples.size(), 1u);
             EXPECT_EQ(samples[0].data, data);
             EXPECT_EQ(samples[0].descriptor[0], 42u);
         } else {
             EXPECT_TRUE(samples.empty());
         }
     }},
    {"host events and the event worker", false, false, [](Attempt &a) { Create(a, 6, 1, 4096); },
     [](Attempt &a) {
         a.host.FireHostEvent(8);
         a.host.FireHostEvent(2);
         // Queued by the host (its own records count too) and drained on this thread.
         bool notice = a.host.QueueEvent(6, 1, 5, {1, 0, 0, 0}, true);
         bool giveUp = a.host.QueueEvent(6, 1, 13, {}, true);
         // A record whose copy could not be had stays queued: run the worker once more.
         a.host.Memory().FailAllocation(0);
         a.host.QueueEvent(6, 1, 1, {}, true);
         std::vector<EngineCall> notices = a.Calls(EngineCall::NotifyStream);
         std::vector<EngineCall> ops = a.Calls(EngineCall::StreamOperation);
         size_t tag9 = 0, tag5 = 0;
         for (const EngineCall &c : notices) {
             ASSERT_EQ(c.items.size(), 1u);
             if (c.items[0].tag == 9) tag9++;
             if (c.items[0].tag == 5) {
                 tag5++;
                 EXPECT_EQ(c.items[0].value, (Bytes{1, 0, 0, 0}));
             }
         }
         EXPECT_EQ(tag9, 2u);  // flag 8, then its end
         EXPECT_EQ(tag5, notice ? 1u : 0u);
         size_t stops = 0;
         for (const EngineCall &c : ops)
             if (c.operation == MMA_OPERATION_STOP) stops++;
         // Giving the stream up stops it, whether or not its StreamStatus could be built.
         EXPECT_EQ(stops, giveUp ? 1u : 0u);
         for (const ClientMessage &m : a.Sent()) {
             EXPECT_EQ(m.command, MSG_STREAM_STATUS);
             EXPECT_EQ(m.result, E_ABORT);
         }
         if (a.clean) {
             EXPECT_TRUE(notice && giveUp);
         }
     }},
    {"traffic, then close with live streams", false, true, nullptr,
     [](Attempt &a) {
         for (uint32_t id = 1; id <= 3; id++) {
             a.Send(CMD_CREATE_STREAM, CreatePayload(7, id, 8192));
             a.SendSplit(CMD_SAMPLE_DATA,
                         qtvwire::SampleData(7, id, {Sample(id, 3000), Sample(id + 1, 10)}), 1000);
         }
         a.Send(CMD_STREAM_CONTROL, qtvwire::StreamControl(7, 1, {Item{0, {}, 0}}));
         a.Send(CMD_STOP_STREAM, qtvwire::StopStream(7, 2));
         if (MmStream *stream = a.Stream(7, 3)) {
             SampleDescriptor descriptor = {};
             a.host.Engine().SendUpstream(stream, descriptor, Bytes(5000, 1));
         }
         a.host.Transport().RefuseReserveAlways(true);  // replies stay queued
         a.host.Poll();
         EXPECT_EQ(a.host.CloseChannel(), STATUS_OK);
         a.host.Transport().RefuseReserveAlways(false);
     }},
};

class AllocFailureTest : public qtvtest::DriverTest {
protected:
    AllocFailureTest() { openOnSetUp_ = false; }

    // One run of |s|, failing the |k|-th allocation of its steps (0: none). Returns the
    // number of allocations the steps made.
    uint64_t Run(const Scenario &s, uint64_t k, bool andLater) {
        SCOPED_TRACE(std::string(s.name) + ", failing allocation " + std::to_string(k) +
                     (andLater ? " and every later one" : ""));
        qtvhost::ReferenceHost &h = host();
        h.Engine().Config() = qtvhost::EngineConfig();
        h.Engine().ClearCalls();
        h.Transport().TakePackets();
        h.Transport().ClearCalls();
        Attempt attempt{h, k == 0};
        if (!s.opens) {
            EXPECT_EQ(h.OpenChannel(), STATUS_OK);
            if (h.Instance().driver == nullptr) return 0;
        }
        if (s.prepare) s.prepare(attempt);
        attempt.Sent();  // what the preparation sent
        h.Engine().ClearCalls();

        uint64_t before = h.Memory().Stats().allocateCalls;
        if (k != 0) h.Memory().FailAllocation(k, andLater);
        s.steps(attempt);
        h.Memory().FailAllocation(0);
        uint64_t used = h.Memory().Stats().allocateCalls - before;

        if (!s.closes && h.Instance().driver != nullptr) {
            EXPECT_EQ(h.CloseChannel(), STATUS_OK);
        }
        EXPECT_EQ(h.Instance().driver, nullptr);
        EXPECT_EQ(h.Memory().LiveBlocks(), 0u) << h.Memory().LeakReport();
        EXPECT_EQ(h.LiveMutexes(), 0u);
        std::vector<std::string> violations = h.Violations();
        EXPECT_TRUE(violations.empty()) << violations.front();
        return used;
    }
};

TEST_F(AllocFailureTest, EveryAllocationOfEveryScenarioMayFail) {
    for (const Scenario &s : kScenarios) {
        uint64_t count = Run(s, 0, false);
        EXPECT_GT(count, 0u) << s.name << " allocates nothing: the scenario tests nothing";
        for (uint64_t k = 1; k <= count; k++) {
            Run(s, k, false);
            Run(s, k, true);
            if (HasFailure()) return;  // one scenario's report is enough to read
        }
    }
}

}  // namespace
