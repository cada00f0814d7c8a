// Host events and notices: the host event hook, the state notices (tag 8), the event queue
// and its worker, and the registry under concurrent releases, walks and events.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <set>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "buffering/sample_ring.h"
#include "tests/fixture.h"

namespace {

using qtvhost::EngineCall;
using qtvtest::Bytes;
using Key = std::pair<uint32_t, uint32_t>;
using Strings = std::vector<std::string>;

class EventsTest : public qtvtest::DriverTest {
protected:
    uint32_t stateSupported_ = 0;

    void ConfigureHost(qtvhost::HostConfig &config) override {
        config.transport.stateSupported = stateSupported_;
    }

    MmStream *Create(uint32_t groupId, uint32_t streamId, uint32_t bufferSize = 4096) {
        return CreateStream(groupId, streamId, bufferSize);
    }

    // Every notice so far as "g,s:tag" plus "=u32" for a 4-byte value or "=hex" for another
    // value; then forgets the calls.
    Strings TakeNotices() {
        Strings out;
        for (const EngineCall &call : engine().CallsOf(EngineCall::NotifyStream)) {
            for (const qtvhost::RecordedItem &item : call.items) {
                std::string text = std::to_string(call.groupId) + "," +
                                   std::to_string(call.streamId) + ":" + std::to_string(item.tag);
                if (item.hasValue && item.size == 4) {
                    text += "=" + std::to_string(qtvwire::GetU32(item.value.data()));
                } else if (item.hasValue) {
                    text += "=";
                    for (uint8_t b : item.value) {
                        char hex[3];
                        std::snprintf(hex, sizeof hex, "%02x", b);
                        text += hex;
                    }
                } else if (item.size != 0) {
                    text += "(size " + std::to_string(item.size) + " without value)";
                }
                out.push_back(text);
            }
        }
        engine().ClearCalls();
        return out;
    }

    Bytes SamplePacket(uint32_t groupId, uint32_t streamId) {
        qtvwire::Sample sample;
        sample.descriptor[7] = 8;
        sample.data = Bytes(8, 0x11);
        return qtvwire::Packet(
            CMD_SAMPLE_DATA, qtvwire::SampleData(groupId, streamId, {qtvwire::SampleItem(sample)}));
    }
};

// ---- The host event hook ----

struct HookCase {
    const char *name;
    uint32_t stateSupported;
    std::vector<uint32_t> flags;
    // Per call: the notice every stream gets ("" none, "8=0", "9", ...).
    Strings expected;
};
void PrintTo(const HookCase &c, std::ostream *os) { *os << c.name; }

class HookTest : public EventsTest, public ::testing::WithParamInterface<HookCase> {
protected:
    HookTest() { stateSupported_ = GetParam().stateSupported; }
};

TEST_P(HookTest, FlagSequence) {
    const HookCase &c = GetParam();
    ASSERT_NE(Create(1, 1), nullptr);
    ASSERT_NE(Create(2, 1, 0), nullptr);  // a stream without a ring is notified too
    TakeNotices();
    for (size_t i = 0; i < c.flags.size(); ++i) {
        SCOPED_TRACE("call " + std::to_string(i) + " flags " + std::to_string(c.flags[i]));
        host().FireHostEvent(c.flags[i]);
        Strings expected;
        if (!c.expected[i].empty()) {
            expected = {"1,1:" + c.expected[i], "2,1:" + c.expected[i]};
        }
        EXPECT_EQ(TakeNotices(), expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, HookTest,
    ::testing::Values(
        HookCase{"StateOffAndOnAgain", 1, {2, 0, 0, 2}, {"", "8=0", "", "8=1"}},
        HookCase{"Flag8AndItsEnd", 0, {8, 8, 2, 0}, {"9", "9", "9", ""}},
        HookCase{"Flag8WinsOverFlag4", 0, {12}, {"9"}},
        HookCase{"StateChangeTakesTheCall", 1, {8, 8}, {"8=0", "9"}},
        HookCase{"Flag4AndItsEnd", 0, {4, 4, 1, 1}, {"10", "10", "10", ""}},
        HookCase{"ZeroNeverEnds", 0, {8, 0, 0, 1, 1}, {"9", "", "", "9", ""}},
        HookCase{"EndOf8BeforeFlag4", 0, {12, 4, 4, 0, 1, 1}, {"9", "9", "10", "", "10", ""}},
        HookCase{"FlagsWhileStateStaysOn", 1, {10, 2, 2}, {"9", "9", ""}},
        HookCase{"FlagEndAfterStateChanges", 1, {0, 8, 2, 2, 2}, {"8=0", "9", "8=1", "9", ""}},
        HookCase{"StateIgnoredWhenUnsupported", 0, {2, 0, 2}, {"", "", ""}}),
    [](const ::testing::TestParamInfo<HookCase> &info) { return info.param.name; });

// ---- State notices ----

class StateNoticeTest : public EventsTest {
protected:
    StateNoticeTest() { stateSupported_ = 1; }
};

TEST_F(StateNoticeTest, PendingNoticesGoOutOnTheSamplePathOnce) {
    MmStream *a = Create(1, 1);
    MmStream *b = Create(1, 2);
    MmStream *c = Create(1, 3);
    ASSERT_TRUE(a && b && c);
    TakeNotices();
    a->statePending = 1;  // set by the media engine
    c->statePending = 1;

    // Every level check of a buffer-level controller passes owed notices on.
    ASSERT_EQ(host().Deliver(SamplePacket(1, 2)), STATUS_OK);
    EXPECT_EQ(TakeNotices(), (Strings{"1,1:8=1", "1,3:8=1"}));
    EXPECT_EQ(a->statePending, 0u);
    EXPECT_EQ(c->statePending, 0u);
    ASSERT_EQ(host().Deliver(SamplePacket(1, 2)), STATUS_OK);
    EXPECT_EQ(TakeNotices(), Strings());

    // A state notice to all clears every pending flag: nothing is owed afterwards.
    a->statePending = b->statePending = c->statePending = 1;
    host().FireHostEvent(0);
    EXPECT_EQ(TakeNotices(), (Strings{"1,1:8=0", "1,2:8=0", "1,3:8=0"}));
    EXPECT_EQ(a->statePending + b->statePending + c->statePending, 0u);
    ASSERT_EQ(host().Deliver(SamplePacket(1, 1)), STATUS_OK);
    EXPECT_EQ(TakeNotices(), Strings());
}

// Registrations and releases in any order, past the point where the driver's index of streams
// must grow and with emptied slots in it: a sample still finds exactly the streams owed a
// notice, in registration order, and a released stream is never told.
TEST_F(StateNoticeTest, PendingNoticesFoundAcrossRegistrationsAndReleases) {
    std::vector<MmStream *> streams;
    for (uint32_t id = 1; id <= 20; id++) streams.push_back(Create(2, id));
    for (uint32_t id : {3u, 4u, 9u, 17u}) ASSERT_EQ(engine().Release(streams[id - 1]), S_OK);
    for (uint32_t id = 21; id <= 30; id++) streams.push_back(Create(2, id));  // grows again
    ASSERT_EQ(engine().Release(streams[24]), S_OK);                           // stream 25
    TakeNotices();

    struct Case {
        const char *what;
        std::vector<uint32_t> pending;  // stream ids set owed before the sample
        Strings notices;
    } cases[] = {
        {"none", {}, {}},
        {"first and last", {1, 30}, {"2,1:8=1", "2,30:8=1"}},
        {"around emptied slots",
         {2, 5, 16, 18, 24, 26},
         {"2,2:8=1", "2,5:8=1", "2,16:8=1", "2,18:8=1", "2,24:8=1", "2,26:8=1"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (uint32_t id : c.pending) FindStream(2, id)->statePending = 1;
        ASSERT_EQ(host().Deliver(SamplePacket(2, 7)), STATUS_OK);
        EXPECT_EQ(TakeNotices(), c.notices);
        ASSERT_EQ(host().Deliver(SamplePacket(2, 7)), STATUS_OK);
        EXPECT_EQ(TakeNotices(), Strings()) << "each notice goes out once";
    }
}

// The media engine releases a stream while it is told about its state on the read path: the
// notice comes after the ring's lock is released, and the stream goes at once.
struct NoticeReleaseCase {
    const char *name;
    Key pending;   // the stream owed a notice
    Key released;  // released from inside that notice; (1, 2) is the stream being read
};
void PrintTo(const NoticeReleaseCase &c, std::ostream *os) { *os << c.name; }

class ReleaseInsideNoticeTest : public EventsTest,
                                public ::testing::WithParamInterface<NoticeReleaseCase> {};

TEST_P(ReleaseInsideNoticeTest, ReadFinishesAndTheStreamIsFreedLater) {
    const NoticeReleaseCase &c = GetParam();
    ASSERT_NE(Create(1, 1), nullptr);
    MmStream *read = Create(1, 2);
    ASSERT_NE(read, nullptr);
    ASSERT_EQ(host().Deliver(SamplePacket(1, 2)), STATUS_OK);
    FindStream(c.pending.first, c.pending.second)->statePending = 1;
    bool released = false;
    engine().onNotifyStream = [&](MmStream *stream, ItemValue *entries, uint32_t) {
        if (released || entries[0].tag != NOTICE_TAG_STATE) return;
        released = true;
        MmStream *victim = FindStream(c.released.first, c.released.second);
        ASSERT_TRUE(stream && victim);
        EXPECT_EQ(engine().Release(victim), S_OK);
    };

    uint8_t record[40];
    EngineCallbacks *callbacks = qtvhost::HostMediaEngine::Callbacks(read);
    uint64_t blocks = host().Memory().LiveBlocks();
    EXPECT_EQ(callbacks->sampleRingRead(read->ring, record, 0, sizeof record, 1), S_OK);
    EXPECT_TRUE(released);
    EXPECT_EQ(FindStream(c.released.first, c.released.second), nullptr);
    EXPECT_LT(host().Memory().LiveBlocks(), blocks) << "nothing is kept for later";
    EXPECT_EQ(host().Violations(), Strings());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReleaseInsideNoticeTest,
    ::testing::Values(NoticeReleaseCase{"TheStreamBeingRead", {1, 2}, {1, 2}},
                      NoticeReleaseCase{"ReadStreamWhileNotifyingAnother", {1, 1}, {1, 2}},
                      NoticeReleaseCase{"AnotherStream", {1, 2}, {1, 1}}),
    [](const ::testing::TestParamInfo<NoticeReleaseCase> &info) { return info.param.name; });

// ---- The event queue ----

TEST_F(EventsTest, WorkerDispatchesByTag) {
    ASSERT_NE(Create(5, 1), nullptr);
    TakeNotices();
    uint64_t blocks = host().Memory().LiveBlocks();
    const uint32_t tags[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 0xFFFFFFFFu};
    Strings expected;
    for (uint32_t tag : tags) {
        ASSERT_TRUE(host().QueueEvent(5, 1, tag, {0xA0, static_cast<uint8_t>(tag)}));
        if (tag <= 2 || (tag >= 5 && tag <= 12)) {
            char value[8];
            std::snprintf(value, sizeof value, "a0%02x", tag & 0xFF);
            expected.push_back("5,1:" + std::to_string(tag) + "=" + value);
        }
    }
    ASSERT_TRUE(host().QueueEvent(5, 1, 6, {}));  // no value: null, size 0
    expected.push_back("5,1:6");
    EXPECT_EQ(TakeNotices(), expected);
    EXPECT_TRUE(Drain().empty());
    EXPECT_EQ(host().Memory().LiveBlocks(), blocks);  // records, values and copies freed
}

TEST_F(EventsTest, WorkerWithTags5And3And13) {
    ASSERT_NE(Create(5, 1), nullptr);
    TakeNotices();
    uint64_t blocks = host().Memory().LiveBlocks();
    ASSERT_TRUE(host().QueueEvent(5, 1, 5, {1, 2, 3, 4, 5}, false));
    ASSERT_TRUE(host().QueueEvent(5, 1, 3, {9, 9}, false));
    ASSERT_TRUE(host().QueueEvent(9, 9, 5, {7}, false));  // not registered: dropped
    ASSERT_TRUE(host().QueueEvent(5, 1, 13, {8}, false));
    ASSERT_TRUE(host().QueueEvent(9, 9, 13, {}, false));  // status only: nothing to stop
    host().WaitEventWorkerIdle();

    std::vector<std::string> calls;
    for (const EngineCall &call : engine().Calls()) {
        std::string key = std::to_string(call.groupId) + "," + std::to_string(call.streamId);
        if (call.kind == EngineCall::NotifyStream) {
            calls.push_back("notify " + key + " tag " + std::to_string(call.items.at(0).tag));
        }
        if (call.kind == EngineCall::StreamOperation) {
            calls.push_back("operation " + std::to_string(call.operation) + " " + key);
        }
    }
    EXPECT_EQ(calls, (Strings{"notify 5,1 tag 5", "operation 1 5,1"}));
    EXPECT_EQ(TakeNotices(), Strings{"5,1:5=0102030405"});

    std::vector<Bytes> packets = Drain();
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0], (Bytes{0x10, 0x00, 0x82, 0x00, 0x05, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
                                 0x00, 0x04, 0x40, 0x00, 0x80}));
    EXPECT_EQ(packets[1], (Bytes{0x10, 0x00, 0x82, 0x00, 0x09, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00,
                                 0x00, 0x04, 0x40, 0x00, 0x80}));
    EXPECT_EQ(FindStream(5, 1)->ring->closing, 1u);
    EXPECT_EQ(host().Memory().LiveBlocks(), blocks);

    // Given up twice: the second status goes out, the stream is not stopped again.
    ASSERT_TRUE(host().QueueEvent(5, 1, 13, {}));
    EXPECT_EQ(Drain().size(), 1u);
    EXPECT_TRUE(engine().CallsOf(EngineCall::StreamOperation).empty());
}

TEST_F(EventsTest, EventWhoseCopyCannotBeHadStaysQueued) {
    ASSERT_NE(Create(5, 1), nullptr);
    TakeNotices();
    // QueueEvent takes the record (1st) and the value (2nd); the worker's copy is the 3rd.
    host().Memory().FailAllocation(3);
    ASSERT_TRUE(host().QueueEvent(5, 1, 5, {1, 2, 3}));
    EXPECT_EQ(TakeNotices(), Strings());
    ASSERT_TRUE(host().QueueEvent(5, 1, 6, {4}));
    EXPECT_EQ(TakeNotices(), (Strings{"5,1:5=010203", "5,1:6=04"}));
}

TEST_F(EventsTest, EventsQueuedWhileTheirStreamIsReleased) {
    ASSERT_NE(Create(5, 1), nullptr);
    ASSERT_NE(Create(5, 2), nullptr);
    TakeNotices();
    engine().onNotifyStream = [&](MmStream *stream, ItemValue *entries, uint32_t) {
        if (stream->streamId != 1 || entries[0].tag != 5) return;
        // More events arrive for both streams while the worker runs, then (5, 1) goes.
        EXPECT_TRUE(host().QueueEvent(5, 1, 6, {1}, false));
        EXPECT_TRUE(host().QueueEvent(5, 1, 13, {}, false));
        EXPECT_TRUE(host().QueueEvent(5, 2, 7, {2}, false));
        EXPECT_EQ(engine().Release(stream), S_OK);
    };
    ASSERT_TRUE(host().QueueEvent(5, 1, 5, {0}));
    host().WaitEventWorkerIdle();
    EXPECT_EQ(TakeNotices(), (Strings{"5,1:5=00", "5,2:7=02"}));
    auto messages = DrainMessages();  // the give-up still reports, with nothing to stop
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].command, MSG_STREAM_STATUS);
    EXPECT_EQ(messages[0].result, E_ABORT);
    EXPECT_EQ(engine().CallsOf(EngineCall::StreamOperation).size(), 0u);
}

TEST_F(EventsTest, EventsLeftQueuedAtCloseAreFreed) {
    ASSERT_NE(Create(5, 1), nullptr);
    TakeNotices();
    host().Memory().FailAllocation(3);  // the worker's copy: the record stays queued
    ASSERT_TRUE(host().QueueEvent(5, 1, 5, {1, 2, 3}));
    ASSERT_EQ(Close(), STATUS_OK);
    EXPECT_EQ(TakeNotices(), Strings());
    // The fixture's teardown checks that the record and its value went with the context.
}

// ---- Concurrency ----

// Streams are released on one thread while host events and queued events walk the registry
// on others and samples arrive on the channel thread. Clean under the thread sanitizer.
TEST_F(EventsTest, ReleasesRaceWithWalksAndEvents) {
    std::vector<MmStream *> streams;
    std::set<Key> keys;
    for (uint32_t i = 1; i <= 24; ++i) {
        MmStream *stream = Create(i % 3 + 1, i);
        ASSERT_NE(stream, nullptr);
        streams.push_back(stream);
        keys.insert({i % 3 + 1, i});
    }
    std::vector<Key> keyList(keys.begin(), keys.end());
    TakeNotices();

    std::atomic<bool> go{false};
    std::atomic<int> walks{0};
    std::thread releaser([&] {
        while (!go.load()) std::this_thread::yield();
        for (size_t i = 0; i < streams.size(); ++i) {
            // Spread the releases over the hook's walks.
            while (walks.load() < static_cast<int>(i) * 8) std::this_thread::yield();
            MmStream *stream = streams[(i * 7) % streams.size()];
            EXPECT_EQ(engine().Release(stream), S_OK);
        }
    });
    std::thread hooks([&] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < 200; ++i) {
            host().FireHostEvent(i % 2 ? 8 : 4);
            walks.fetch_add(1);
        }
    });
    std::thread events([&] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < 200; ++i) {
            const Key &key = keyList[i % keyList.size()];
            host().QueueEvent(key.first, key.second, i % 4 == 3 ? 13 : 5, {1, 2, 3, 4});
        }
    });
    go.store(true);
    for (int i = 0; i < 200; ++i) {
        const Key &key = keyList[(i * 5) % keyList.size()];
        host().Deliver(SamplePacket(key.first, key.second));
        host().Poll();
    }
    releaser.join();
    hooks.join();
    events.join();
    host().WaitEventWorkerIdle();

    EXPECT_TRUE(engine().Streams().empty());
    EXPECT_EQ(host().Context()->streams, nullptr);
    for (const EngineCall &call : engine().CallsOf(EngineCall::NotifyStream)) {
        EXPECT_TRUE(keys.count({call.groupId, call.streamId})) << "notice for a freed record";
    }
    EXPECT_EQ(host().Violations(), Strings());
}

}  // namespace
