// SampleData (command 5): samples cut over packets into a stream's ring, read back through the
// stream's own callback table as the media engine does.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "buffering/sample_ring.h"
#include "tests/fixture.h"
#include "tests/wire_cuts.h"

namespace {

using qtvwire::Bytes;
using qtvwire::Item;
using qtvwire::PutU32;

const uint8_t kMore = CHANNEL_FLAG_MORE;

// A sample whose descriptor carries a sequence number and (word 7) its data length, with
// data bytes that differ per sample and per position.
qtvwire::Sample MakeSample(uint32_t sequence, uint32_t n) {
    qtvwire::Sample sample;
    for (uint32_t i = 0; i < 8; ++i) sample.descriptor[i] = sequence * 0x01010101u + i;
    sample.descriptor[7] = n;
    for (uint32_t i = 0; i < n; ++i) {
        sample.data.push_back(static_cast<uint8_t>(sequence * 31 + i * 7 + (i >> 8)));
    }
    return sample;
}

// The ring record a sample becomes: its descriptor, then its bytes.
Bytes RecordOf(const qtvwire::Sample &sample) { return qtvwire::SampleItem(sample).value; }

void Append(Bytes &out, const Bytes &more) { out.insert(out.end(), more.begin(), more.end()); }

// A SampleData payload built group by group, remembering where a sender may cut it: between
// any two groups and anywhere inside sample bytes.
struct Message : qtvtest::CutPayload {
    static Message Start(uint32_t groupId, uint32_t streamId, uint8_t count,
                         uint16_t headerLength = 12) {
        Message m;
        m.Group(qtvwire::StreamItemsHeader(groupId, streamId, count, headerLength));
        return m;
    }
    Message &Sample(const qtvwire::Sample &sample) {
        Bytes item = qtvwire::EncodeItem(qtvwire::SampleItem(sample));
        Group(Bytes(item.begin(), item.begin() + 8));
        Group(Bytes(item.begin() + 8, item.begin() + 40));
        Cuttable(sample.data);
        return *this;
    }
    Message &EndOfStream(uint32_t size = 12) {
        Bytes item;
        PutU32(item, size);
        PutU32(item, SAMPLE_TAG_END_OF_STREAM);
        Group(item);
        Group(Bytes{0xEE, 0xEE, 0xEE, 0xEE});
        return *this;
    }
};

class SampleDataTest : public qtvtest::DriverTest {
protected:
    void ConfigureHost(qtvhost::HostConfig &config) override {
        // Packets of up to 65530 bytes, so one packet can hold a large piece.
        config.transport.frameSize = 0xFFFF;
    }

    // Creates a stream with a ring of |bufferSize| bytes (the engine sets it up and acks).
    MmStream *Create(uint32_t groupId, uint32_t streamId, uint32_t bufferSize = 200000) {
        return CreateStream(groupId, streamId, bufferSize);
    }

    static uint32_t Read(MmStream *stream, void *into, uint32_t offset, uint32_t length,
                         uint32_t consume) {
        return qtvhost::HostMediaEngine::Callbacks(stream)->sampleRingRead(stream->ring, into,
                                                                           offset, length, consume);
    }

    // Takes every complete record out of the stream's ring. Each record's length comes from its
    // descriptor (word 7 = data bytes); the ring must hold exactly that many bytes.
    std::vector<Bytes> TakeRecords(MmStream *stream) {
        std::vector<Bytes> records;
        for (;;) {
            uint8_t descriptor[32];
            if (Read(stream, descriptor, 0, 32, 0) != S_OK) break;
            uint32_t length = 32 + qtvwire::GetU32(descriptor + 28);
            Bytes record(length + 1);
            EXPECT_EQ(Read(stream, record.data(), 0, length + 1, 0), E_INVALIDARG)
                << "record longer than its descriptor says";
            record.resize(length);
            uint32_t result = Read(stream, record.data(), 0, length, 1);
            if (result != S_OK) {
                ADD_FAILURE() << "record shorter than its descriptor says: " << result;
                break;
            }
            records.push_back(record);
        }
        return records;
    }

    void SendAll(const std::vector<Bytes> &packets) {
        for (const Bytes &packet : packets) EXPECT_EQ(host().Deliver(packet), STATUS_OK);
    }

    // A command that must decode normally afterwards: one sample, read back intact.
    void ExpectDecodesNormally(MmStream *stream) {
        qtvwire::Sample probe = MakeSample(99, 17);
        EXPECT_EQ(Send(CMD_SAMPLE_DATA, qtvwire::SampleData(stream->groupId, stream->streamId,
                                                            {qtvwire::SampleItem(probe)})),
                  STATUS_OK);
        EXPECT_EQ(TakeRecords(stream), std::vector<Bytes>{RecordOf(probe)});
    }
};

// ---- One command in one packet ----

struct LayoutCase {
    const char *name;
    Message message;
    std::vector<Bytes> records;
    bool endOfStream;
};

TEST_F(SampleDataTest, OnePacketLayouts) {
    qtvwire::Sample s100 = MakeSample(1, 100), s0 = MakeSample(2, 0), s5 = MakeSample(3, 5);
    std::vector<LayoutCase> cases;
    cases.push_back({"sample of 100 and end of stream",
                     Message::Start(5, 1, 2).Sample(s100).EndOfStream(),
                     {RecordOf(s100)},
                     true});
    cases.push_back(
        {"header length 16", Message::Start(5, 1, 1, 16).Sample(s5), {RecordOf(s5)}, false});
    cases.push_back({"count 0", Message::Start(5, 1, 0), {}, false});
    cases.push_back({"end of stream takes 12 bytes whatever its size says",
                     Message::Start(5, 1, 2).EndOfStream(40).Sample(s5),
                     {RecordOf(s5)},
                     true});
    cases.push_back({"empty sample mid-packet",
                     Message::Start(5, 1, 2).Sample(s0).Sample(s5),
                     {RecordOf(s0), RecordOf(s5)},
                     false});
    cases.push_back({"empty sample ends the packet",
                     Message::Start(5, 1, 2).Sample(s5).Sample(s0),
                     {RecordOf(s5), RecordOf(s0)},
                     false});
    cases.push_back({"two empty samples",
                     Message::Start(5, 1, 2).Sample(s0).Sample(s0),
                     {RecordOf(s0), RecordOf(s0)},
                     false});
    for (const LayoutCase &c : cases) {
        SCOPED_TRACE(c.name);
        MmStream *stream = Create(5, 1);
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(Send(CMD_SAMPLE_DATA, c.message.payload), STATUS_OK);
        EXPECT_EQ(TakeRecords(stream), c.records);
        EXPECT_EQ(stream->ring->endOfStream, c.endOfStream ? 1u : 0u);
        EXPECT_TRUE(Drain().empty()) << "SampleData is never answered";
        ExpectDecodesNormally(stream);
        // Start the next case on a fresh stream.
        engine().Config().releaseOnStop = true;
        Send(CMD_STOP_STREAM, qtvwire::StopStream(5, 1));
        Drain();
    }
}

TEST_F(SampleDataTest, UnknownKeyStoresNothing) {
    MmStream *stream = Create(5, 1);
    ASSERT_NE(stream, nullptr);
    qtvwire::Sample s = MakeSample(1, 10);
    EXPECT_EQ(Send(CMD_SAMPLE_DATA, qtvwire::SampleData(5, 2, {qtvwire::SampleItem(s)})),
              STATUS_OK);
    EXPECT_EQ(Send(CMD_SAMPLE_DATA, qtvwire::SampleData(6, 1, {qtvwire::SampleItem(s)})),
              STATUS_OK);
    EXPECT_TRUE(TakeRecords(stream).empty());
    EXPECT_TRUE(Drain().empty());
    ExpectDecodesNormally(stream);
}

TEST_F(SampleDataTest, StreamWithoutRingStoresNothing) {
    engine().Config().autoSetup = false;  // the engine never asks for a ring
    Send(CMD_CREATE_STREAM, qtvwire::StreamSetup(5, 1, 1000, {}));
    Drain();
    engine().Config().autoSetup = true;
    MmStream *other = Create(6, 1);
    ASSERT_NE(other, nullptr);
    qtvwire::Sample s = MakeSample(1, 10);
    EXPECT_EQ(Send(CMD_SAMPLE_DATA,
                   qtvwire::SampleData(5, 1, {qtvwire::SampleItem(s), qtvwire::EndOfStreamItem()})),
              STATUS_OK);
    EXPECT_TRUE(Drain().empty());
    EXPECT_TRUE(TakeRecords(other).empty());
    ExpectDecodesNormally(other);
}

// ---- Commands over several packets ----

TEST_F(SampleDataTest, LargeSampleCommittedWithItsLastPiece) {
    MmStream *stream = Create(5, 1);
    ASSERT_NE(stream, nullptr);
    qtvwire::Sample big = MakeSample(7, 10000);
    Bytes payload = qtvwire::SampleData(5, 1, {qtvwire::SampleItem(big)});
    std::vector<Bytes> packets = qtvwire::SplitAt(CMD_SAMPLE_DATA, payload, {3000, 7000});
    ASSERT_EQ(packets.size(), 3u);
    uint8_t probe[32];
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(host().Deliver(packets[i]), STATUS_OK);
        EXPECT_EQ(Read(stream, probe, 0, 32, 0), MM_E_NO_SAMPLE) << "visible after packet " << i;
    }
    EXPECT_EQ(host().Deliver(packets[2]), STATUS_OK);
    EXPECT_EQ(TakeRecords(stream), std::vector<Bytes>{RecordOf(big)});
}

// Every position where a sender may cut (between groups, inside sample bytes), one cut at a
// time, then every such cut at once.
TEST_F(SampleDataTest, SplitAtEveryLegalPoint) {
    MmStream *stream = Create(5, 1);
    ASSERT_NE(stream, nullptr);
    std::vector<qtvwire::Sample> samples = {MakeSample(1, 3), MakeSample(2, 0), MakeSample(3, 40),
                                            MakeSample(4, 1)};
    Message message = Message::Start(5, 1, 5);
    std::vector<Bytes> expected;
    for (const qtvwire::Sample &s : samples) {
        message.Sample(s);
        expected.push_back(RecordOf(s));
    }
    message.EndOfStream();
    std::vector<std::vector<uint32_t>> plans;
    for (uint32_t cut : message.Cuts()) plans.push_back({cut});
    plans.push_back(message.Cuts());
    for (const std::vector<uint32_t> &plan : plans) {
        SCOPED_TRACE("cut at " + std::to_string(plan.front()) + ", " + std::to_string(plan.size()) +
                     " cut(s)");
        SendAll(qtvwire::SplitAt(CMD_SAMPLE_DATA, message.payload, plan));
        EXPECT_EQ(TakeRecords(stream), expected);
        EXPECT_EQ(stream->ring->endOfStream, 1u);
        if (HasFailure()) break;
    }
    ExpectDecodesNormally(stream);
}

// |packets| SampleData commands for (groupId, streamId) of exactly |size| bytes each, one
// sample apiece: the continuation packets of a dropped command are made of these, so a packet
// that is decoded instead of skipped shows up as a record.
Bytes Decoys(uint32_t groupId, uint32_t streamId, uint32_t size, int packets) {
    Bytes out;
    for (int i = 0; i < packets; ++i) {
        qtvwire::Sample decoy = MakeSample(50 + i, size - 12 - 40);
        Append(out, qtvwire::SampleData(groupId, streamId, {qtvwire::SampleItem(decoy)}));
    }
    return out;
}

// A command dropped in its first packet: its other packets are skipped, not decoded as new
// commands, and the command after them decodes normally.
TEST_F(SampleDataTest, DroppedCommandSkipsToItsEnd) {
    struct Case {
        const char *name;
        uint32_t groupId;  // the command's key: 1 is the small ring, 9 is not registered
        uint8_t headerLength;
    };
    const Case cases[] = {
        {"ring refuses the sample", 1, 12},
        {"no stream for the key", 9, 12},
        {"malformed header length", 1, 8},
    };
    const uint32_t kDecoy = 600;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MmStream *small = Create(1, 1, 1000);
        MmStream *other = Create(2, 1);
        ASSERT_NE(small, nullptr);
        ASSERT_NE(other, nullptr);
        // One sample of 1300 bytes (too big for the 1000-byte ring) whose bytes after the first
        // packet are two commands for the other stream.
        qtvwire::Sample big = MakeSample(3, 100 + 2 * kDecoy);
        Bytes decoys = Decoys(2, 1, kDecoy, 2);
        std::copy(decoys.begin(), decoys.end(), big.data.begin() + 100);
        Bytes payload = qtvwire::SampleData(c.groupId, 1, {qtvwire::SampleItem(big)});
        payload[8] = c.headerLength;
        uint32_t firstCut = 12 + 40 + 100;
        std::vector<Bytes> packets =
            qtvwire::SplitAt(CMD_SAMPLE_DATA, payload, {firstCut, firstCut + kDecoy});
        ASSERT_EQ(packets.size(), 3u);
        SendAll(packets);
        EXPECT_TRUE(TakeRecords(small).empty());
        EXPECT_TRUE(TakeRecords(other).empty()) << "a skipped packet was decoded";
        ExpectDecodesNormally(other);
        ExpectDecodesNormally(small);
        engine().Config().releaseOnStop = true;
        Send(CMD_STOP_STREAM, qtvwire::StopStream(1, 1));
        Send(CMD_STOP_STREAM, qtvwire::StopStream(2, 1));
        Drain();
    }
}

TEST_F(SampleDataTest, UnknownTagStopsUntilPropertyQuery) {
    MmStream *stream = Create(5, 1);
    ASSERT_NE(stream, nullptr);
    qtvwire::Sample s = MakeSample(1, 8);
    Item odd;
    odd.tag = 7;
    odd.value = Bytes(4, 0);
    EXPECT_EQ(Send(CMD_SAMPLE_DATA, qtvwire::SampleData(5, 1, {odd, qtvwire::SampleItem(s)})),
              STATUS_OK);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(Send(CMD_SAMPLE_DATA, qtvwire::SampleData(5, 1, {qtvwire::SampleItem(s)})),
                  STATUS_OK);
    }
    EXPECT_TRUE(TakeRecords(stream).empty());
    EXPECT_EQ(Send(CMD_QUERY_PROPERTIES, qtvwire::PropertyList({})), STATUS_OK);
    Drain();
    ExpectDecodesNormally(stream);
}

TEST_F(SampleDataTest, PropertyQueryDiscardsPartialCommand) {
    MmStream *stream = Create(5, 1);
    ASSERT_NE(stream, nullptr);
    qtvwire::Sample big = MakeSample(1, 300);
    Bytes payload = qtvwire::SampleData(5, 1, {qtvwire::SampleItem(big)});
    EXPECT_EQ(host().Deliver(qtvwire::SplitAt(CMD_SAMPLE_DATA, payload, {100})[0]), STATUS_OK);
    EXPECT_EQ(Send(CMD_QUERY_PROPERTIES, qtvwire::PropertyList({})), STATUS_OK);
    Drain();
    // The next packet begins a new command at its header.
    ExpectDecodesNormally(stream);
}

// Malformed single-packet commands: nothing is read past the packet or written past a record,
// the packet is taken with STATUS_OK, and the next command decodes normally.
TEST_F(SampleDataTest, MalformedCommandsAreRefused) {
    qtvwire::Sample s5 = MakeSample(1, 5);
    auto header = [](uint8_t count, uint16_t headerLength = 12) {
        return qtvwire::StreamItemsHeader(5, 1, count, headerLength);
    };
    auto rawItem = [](uint32_t size, uint32_t tag, size_t valueBytes) {
        Bytes out;
        PutU32(out, size);
        PutU32(out, tag);
        out.resize(out.size() + valueBytes, 0xAB);
        return out;
    };
    struct Case {
        const char *name;
        Bytes payload;
        std::vector<Bytes> records;  // stored before the fault
    };
    std::vector<Case> cases;
    {
        Bytes h = header(1);
        h.resize(8);
        cases.push_back({"header cut short", h, {}});
    }
    {
        Bytes h = header(1);
        h[8] = 11;  // header length 11
        Append(h, qtvwire::EncodeItem(qtvwire::SampleItem(s5)));
        cases.push_back({"header length 11", h, {}});
    }
    cases.push_back({"header length past the packet", header(0, 12), {}});
    cases.back().payload[8] = 40;
    {
        Bytes p = header(1);
        Append(p, rawItem(39, SAMPLE_TAG_SAMPLE, 31));
        cases.push_back({"sample item of 39 bytes", p, {}});
    }
    {
        Bytes p = header(2);
        Append(p, qtvwire::EncodeItem(qtvwire::SampleItem(s5)));
        Append(p, rawItem(7, SAMPLE_TAG_END_OF_STREAM, 4));
        cases.push_back({"item size 7 after a good sample", p, {RecordOf(s5)}});
    }
    {
        Bytes p = header(1);
        Append(p, rawItem(0, SAMPLE_TAG_SAMPLE, 32));
        cases.push_back({"item size 0", p, {}});
    }
    {
        Bytes p = header(1);
        Append(p, Bytes{44, 0, 0, 0});
        cases.push_back({"item header cut short", p, {}});
    }
    {
        Bytes p = header(1);
        Append(p, rawItem(45, SAMPLE_TAG_SAMPLE, 20));
        cases.push_back({"descriptor cut short", p, {}});
    }
    {
        Bytes p = header(1);
        Append(p, rawItem(12, SAMPLE_TAG_END_OF_STREAM, 2));
        cases.push_back({"end-of-stream value cut short", p, {}});
    }
    {
        Bytes p = header(1);
        Append(p, qtvwire::EncodeItem(qtvwire::SampleItem(s5)));
        Append(p, qtvwire::EncodeItem(qtvwire::SampleItem(s5)));
        cases.push_back({"more items than announced", p, {RecordOf(s5)}});
    }
    {
        Bytes p = header(1);
        Append(p, rawItem(0xFFFFFFFFu, SAMPLE_TAG_SAMPLE, 32));
        cases.push_back({"sample larger than any ring", p, {}});
    }
    MmStream *stream = Create(5, 1);
    ASSERT_NE(stream, nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Send(CMD_SAMPLE_DATA, c.payload), STATUS_OK);
        EXPECT_EQ(TakeRecords(stream), c.records);
        EXPECT_EQ(stream->ring->endOfStream, 0u);
        ExpectDecodesNormally(stream);
    }
}

// The media engine releases the stream while its command is still arriving: nothing more is
// written (the ring is gone), the rest of the command is skipped, and a new stream with the same
// key does not receive the old command's bytes.
TEST_F(SampleDataTest, StreamReleasedMidCommand) {
    for (bool recreate : {false, true}) {
        SCOPED_TRACE(recreate ? "key registered again" : "key gone");
        MmStream *stream = Create(1, 1);
        MmStream *other = Create(2, 1);
        ASSERT_NE(stream, nullptr);
        ASSERT_NE(other, nullptr);
        const uint32_t kDecoy = 400;
        qtvwire::Sample big = MakeSample(3, 2 * kDecoy + 100);
        Bytes decoys = Decoys(2, 1, kDecoy, 2);
        std::copy(decoys.begin(), decoys.end(), big.data.begin() + 100);
        Bytes payload = qtvwire::SampleData(1, 1, {qtvwire::SampleItem(big)});
        uint32_t firstCut = 12 + 40 + 100;
        std::vector<Bytes> packets =
            qtvwire::SplitAt(CMD_SAMPLE_DATA, payload, {firstCut, firstCut + kDecoy});
        ASSERT_EQ(packets.size(), 3u);
        EXPECT_EQ(host().Deliver(packets[0]), STATUS_OK);
        engine().Config().releaseOnStop = true;
        Send(CMD_STOP_STREAM, qtvwire::StopStream(1, 1));
        MmStream *again = recreate ? Create(1, 1) : nullptr;
        Drain();
        EXPECT_EQ(host().Deliver(packets[1]), STATUS_OK);
        EXPECT_EQ(host().Deliver(packets[2]), STATUS_OK);
        EXPECT_TRUE(TakeRecords(other).empty()) << "a skipped packet was decoded";
        if (again) {
            EXPECT_TRUE(TakeRecords(again).empty());
            ExpectDecodesNormally(again);
        }
        ExpectDecodesNormally(other);
        Send(CMD_STOP_STREAM, qtvwire::StopStream(1, 1));
        Send(CMD_STOP_STREAM, qtvwire::StopStream(2, 1));
        Drain();
        engine().Config().releaseOnStop = false;
    }
}

// A command still arriving when the channel closes: its stream is held until the command ends,
// and the close lets go of it before the streams go, so nothing is left behind whether the
// stream is still registered or the media engine has released it meanwhile.
TEST_F(SampleDataTest, CommandHalfReceivedAtClose) {
    for (uint32_t groupId : {1u, 2u}) {
        bool released = groupId == 2;
        SCOPED_TRACE(released ? "stream released meanwhile" : "stream registered");
        ASSERT_NE(Create(groupId, 1), nullptr);
        Bytes payload = qtvwire::SampleData(groupId, 1, {qtvwire::SampleItem(MakeSample(1, 300))});
        std::vector<Bytes> packets = qtvwire::SplitAt(CMD_SAMPLE_DATA, payload, {100});
        ASSERT_EQ(host().Deliver(packets[0]), STATUS_OK);
        engine().Config().releaseOnStop = released;
        if (released) Send(CMD_STOP_STREAM, qtvwire::StopStream(groupId, 1));
        Drain();
        ASSERT_EQ(Close(), STATUS_OK);
        EXPECT_EQ(host().Memory().LiveBlocks(), 0u) << host().Memory().LeakReport();
        EXPECT_EQ(host().Violations(), std::vector<std::string>());
        engine().Config().releaseOnStop = false;
        ASSERT_EQ(host().OpenChannel(), STATUS_OK);
        opened_ = true;
    }
}

// The media engine plays the stream on its own thread while commands arrive cut inside their
// sample bytes: every sample is consumed once, whole and in order.
TEST_F(SampleDataTest, PlayedWhileArriving) {
    MmStream *stream = Create(5, 1, 1 << 20);
    ASSERT_NE(stream, nullptr);
    engine().SetPlaying(true);
    ASSERT_EQ(Send(CMD_STREAM_CONTROL, qtvwire::StreamControl(5, 1, {Item{0, {}, 0}})), STATUS_OK);
    uint64_t checksum = qtvhost::Fnv1a64(nullptr, 0);
    uint32_t sequence = 0;
    const uint32_t kCommands = 300;
    for (uint32_t c = 0; c < kCommands; ++c) {
        Message m = Message::Start(5, 1, c + 1 < kCommands ? 3 : 4);
        for (int i = 0; i < 3; ++i, ++sequence) {
            qtvwire::Sample s = MakeSample(sequence, (sequence * 37) % 301);
            s.descriptor[0] = sequence;  // the player checks the order by word 0
            m.Sample(s);
            Bytes record = RecordOf(s);
            checksum = qtvhost::Fnv1a64(record.data(), record.size(), checksum);
        }
        if (c + 1 == kCommands) m.EndOfStream();
        std::vector<uint32_t> cuts = m.Cuts();
        SendAll(qtvwire::SplitAt(CMD_SAMPLE_DATA, m.payload,
                                 {cuts[(c * 7) % cuts.size()], cuts[(c * 13 + 5) % cuts.size()]}));
    }
    ASSERT_TRUE(engine().WaitAllEnded(60000));
    std::vector<qtvhost::PlayedStream> played = engine().Played();
    ASSERT_EQ(played.size(), 1u);
    EXPECT_EQ(played[0].samples, sequence);
    EXPECT_EQ(played[0].outOfOrder, 0u);
    EXPECT_EQ(played[0].readErrors, 0u);
    EXPECT_EQ(played[0].checksum, checksum);
}

// No decoder: STATUS_NO_MEMORY for the packet, the rest of its command is skipped, and the
// decoder is obtained again for the next command.
TEST_F(SampleDataTest, NoMemoryForDecoder) {
    MmStream *stream = Create(5, 1);
    ASSERT_NE(stream, nullptr);
    Bytes payload = Decoys(5, 1, 300, 3);
    std::vector<Bytes> packets = qtvwire::SplitAt(CMD_SAMPLE_DATA, payload, {300, 600});
    host().Memory().FailAllocation(1);
    EXPECT_EQ(host().Deliver(packets[0]), STATUS_NO_MEMORY);
    EXPECT_EQ(host().Deliver(packets[1]), STATUS_OK);
    EXPECT_EQ(host().Deliver(packets[2]), STATUS_OK);
    EXPECT_TRUE(TakeRecords(stream).empty());
    ExpectDecodesNormally(stream);
}

// The data path allocates nothing once the decoder exists: a thousand samples written and read
// with the ring kept low enough that the flow controller has nothing to say.
TEST_F(SampleDataTest, SteadyStateAllocatesNothing) {
    MmStream *stream = Create(5, 1, 100000);
    ASSERT_NE(stream, nullptr);
    ExpectDecodesNormally(stream);  // creates the decoder
    std::vector<std::vector<Bytes>> commands;
    std::vector<Bytes> records;
    for (uint32_t i = 0; i < 1000; ++i) {
        qtvwire::Sample s = MakeSample(i, 100 + i % 50);
        Bytes payload = qtvwire::SampleData(5, 1, {qtvwire::SampleItem(s)});
        // Every other command is cut inside its sample bytes.
        commands.push_back(i % 2 ? qtvwire::SplitAt(CMD_SAMPLE_DATA, payload, {52 + i % 90})
                                 : std::vector<Bytes>{qtvwire::Packet(CMD_SAMPLE_DATA, payload)});
        records.push_back(RecordOf(s));
    }
    Bytes into(256);
    uint64_t before = host().Memory().Stats().allocateCalls;
    for (size_t i = 0; i < commands.size(); ++i) {
        for (const Bytes &packet : commands[i]) ASSERT_EQ(host().Deliver(packet), STATUS_OK);
        uint32_t length = static_cast<uint32_t>(records[i].size());
        ASSERT_EQ(Read(stream, into.data(), 0, length, 1), S_OK);
        ASSERT_EQ(0, std::memcmp(into.data(), records[i].data(), length)) << "sample " << i;
    }
    EXPECT_EQ(host().Memory().Stats().allocateCalls - before, 0u);
    EXPECT_TRUE(Drain().empty());
}

}  // namespace
