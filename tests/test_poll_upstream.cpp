// The poll (one frame of the head outbound packet per call) and upstream samples (engine
// callback 7, split into SampleData packets of at most 4500 bytes).
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "context/mm_context.h"
#include "tests/fixture.h"

namespace {

using qtvhost::TransportCall;
using qtvwire::Bytes;
using qtvwire::GetU16;
using qtvwire::GetU32;

const uint32_t kGroup = 0x11223344, kStream = 0x55667788;

// A sample as the media engine hands it over: the descriptor (word 7 = n), then n bytes.
Bytes MakeSample(uint32_t n, uint32_t seed) {
    Bytes sample(32 + (size_t)n);
    for (uint32_t w = 0; w < 8; w++) {
        uint32_t word = w == 7 ? n : seed * 0x01000193u + w;
        std::memcpy(&sample[4 * w], &word, 4);
    }
    for (uint32_t i = 0; i < n; i++) sample[32 + i] = (uint8_t)(seed * 13 + i * 7 + (i >> 9));
    return sample;
}

class UpstreamTest : public qtvtest::DriverTest {
protected:
    MmStream *stream_ = nullptr;  // a registered stream, as the media engine holds it

    void SetUp() override {
        DriverTest::SetUp();
        ASSERT_NE(host().Context(), nullptr);
        stream_ = Register(kStream);
        ASSERT_NE(stream_, nullptr);
    }

    // A stream the loaded driver created from the wire, without a ring, as the media engine
    // holds it (freed at close); its acknowledgement is polled out and the transport's calls
    // are forgotten, so each test starts from an empty queue.
    MmStream *Register(uint32_t streamId) {
        MmStream *stream = CreateStream(kGroup, streamId, 0);
        host().Transport().ClearCalls();
        return stream;
    }

    EngineCallbacks *Callbacks() { return host().Context()->callbacks; }
    uint32_t SendUpstream(const Bytes &sample, MmStream *stream = nullptr) {
        return Callbacks()->sendUpstreamData(stream ? stream : stream_, sample.data());
    }

    // The frame limit becomes |limit| through MmInfo (output handle size limit + 1).
    void SetFrameLimit(uint16_t limit) {
        host().Transport().Config().outputHandleSize = (uint16_t)(limit + 1);
        uint8_t buffer[50];
        InfoRequest request{};
        request.buffer = buffer;
        request.length = sizeof buffer;
        uint16_t size = 0;
        ASSERT_EQ(host().Info(&request, &size), STATUS_OK);
    }

    // Queues one packet of |size| bytes (a sample of size - 56 data bytes); returns its bytes.
    Bytes QueuePacket(uint32_t size, uint32_t seed = 1) {
        Bytes sample = MakeSample(size - 56, seed);
        EXPECT_EQ(SendUpstream(sample), STATUS_OK);
        Bytes packet(56, 0);
        packet[0] = (uint8_t)size, packet[1] = (uint8_t)(size >> 8), packet[2] = 5;
        std::memcpy(&packet[4], &kGroup, 4);
        std::memcpy(&packet[8], &kStream, 4);
        packet[12] = 12, packet[14] = 1;
        uint32_t itemSize = size - 56 + 40;
        std::memcpy(&packet[16], &itemSize, 4);
        packet.insert(packet.begin() + 24, sample.begin(), sample.end());
        packet.resize(size);
        return packet;
    }

    // One poll that writes one frame of |piece| bytes: the exact call sequence.
    void ExpectFrame(uint32_t piece, const std::string &what) {
        host().Transport().ClearCalls();
        EXPECT_EQ(host().Poll(), STATUS_NO_DATA) << what;
        std::vector<TransportCall> calls = host().Transport().Calls();
        ASSERT_EQ(calls.size(), 4u) << what;
        EXPECT_EQ(calls[0].kind, TransportCall::Reserve) << what;
        EXPECT_EQ(calls[0].length, piece + 4) << what;
        EXPECT_EQ(calls[1].kind, TransportCall::Begin) << what;
        EXPECT_EQ(calls[1].channel, 3) << what;
        EXPECT_EQ(calls[1].length, piece) << what;
        EXPECT_EQ(calls[2].kind, TransportCall::Append) << what;
        EXPECT_EQ(calls[2].length, piece) << what;
        EXPECT_EQ(calls[3].kind, TransportCall::Commit) << what;
    }

    // A poll that finds nothing to write and calls no transport procedure.
    void ExpectIdlePoll(const std::string &what) {
        host().Transport().ClearCalls();
        EXPECT_EQ(host().Poll(), STATUS_NO_DATA) << what;
        EXPECT_TRUE(host().Transport().Calls().empty()) << what;
    }

    Bytes AllFrames() {
        Bytes all;
        for (const Bytes &frame : host().Transport().Frames())
            all.insert(all.end(), frame.begin(), frame.end());
        return all;
    }
};

TEST_F(UpstreamTest, EmptyQueueCallsNoTransportProcedure) { ExpectIdlePoll("empty queue"); }

TEST_F(UpstreamTest, PollCutsPacketsIntoFrames) {
    struct Case {
        const char *what;
        uint16_t frameLimit;
        uint32_t packetSize;
        std::vector<uint32_t> pieces;
    } cases[] = {
        {"100 bytes, limit 2000", 2000, 100, {100}},
        {"4500 bytes, limit 2048", 2048, 4500, {2044, 2044, 412}},
        {"4500 bytes, limit 4504", 4504, 4500, {4500}},
        {"4500 bytes, limit 4503", 4503, 4500, {4499, 1}},
        {"4500 bytes, limit 0xFFFF", 0xFFFF, 4500, {4500}},
        {"60 bytes, limit 5", 5, 60, std::vector<uint32_t>(60, 1)},
    };
    for (const Case &c : cases) {
        SetFrameLimit(c.frameLimit);
        Bytes packet = QueuePacket(c.packetSize);
        host().Transport().ClearCalls();
        Bytes written;
        for (size_t i = 0; i < c.pieces.size(); i++) {
            ExpectFrame(c.pieces[i], c.what + std::string(" piece ") + std::to_string(i));
            Bytes frame = host().Transport().Frames().back();
            written.insert(written.end(), frame.begin(), frame.end());
        }
        EXPECT_EQ(written, packet) << c.what;
        ExpectIdlePoll(c.what);
        host().Transport().TakePackets();
    }
}

TEST_F(UpstreamTest, RefusedOrFailedFrameIsWrittenAgain) {
    using Arm = void (qtvhost::HostTransport::*)();
    struct Case {
        const char *what;
        Arm arm;  // null: ReserveOutput refuses once
        uint32_t expected;
        size_t callsMade;
    } cases[] = {
        {"reserve refused", nullptr, STATUS_RETRY, 1},
        {"begin fails", &qtvhost::HostTransport::FailNextBegin, STATUS_INVALID_PARAMETER, 2},
        {"append fails", &qtvhost::HostTransport::FailNextAppend, STATUS_INVALID_PARAMETER, 3},
        {"commit fails", &qtvhost::HostTransport::FailNextCommit, STATUS_INVALID_PARAMETER, 4},
    };
    SetFrameLimit(2048);
    for (const Case &c : cases) {
        Bytes packet = QueuePacket(4500);
        ExpectFrame(2044, c.what);  // the first piece goes out
        if (c.arm)
            (host().Transport().*c.arm)();
        else
            host().Transport().RefuseReserve(1);
        host().Transport().ClearCalls();
        EXPECT_EQ(host().Poll(), c.expected) << c.what;
        EXPECT_EQ(host().Transport().Calls().size(), c.callsMade) << c.what;
        EXPECT_TRUE(host().Transport().Frames().empty()) << c.what;
        // The same second piece, then the rest: the packet arrives whole and once.
        ExpectFrame(2044, c.what);
        ExpectFrame(412, c.what);
        ExpectIdlePoll(c.what);
        std::vector<Bytes> packets = host().Transport().TakePackets();
        ASSERT_EQ(packets.size(), 1u) << c.what;
        EXPECT_EQ(packets[0], packet) << c.what;
    }
}

TEST_F(UpstreamTest, RefusalsKeepComingWhileTheTransportIsFull) {
    Bytes packet = QueuePacket(100);
    host().Transport().RefuseReserveAlways(true);
    for (int i = 0; i < 3; i++) EXPECT_EQ(host().Poll(), STATUS_RETRY);
    host().Transport().RefuseReserveAlways(false);
    std::vector<Bytes> packets = Drain();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0], packet);
}

// With frameLimit 4 or less no frame can carry a byte: the poll answers 1004, writes nothing,
// never loops, and the packet waits until the limit is raised.
TEST_F(UpstreamTest, FrameLimitTooSmallForAnyData) {
    for (uint16_t limit : {4, 1, 0}) {
        SetFrameLimit(limit);
        Bytes packet = QueuePacket(100, limit);
        host().Transport().ClearCalls();
        for (int i = 0; i < 3; i++) EXPECT_EQ(host().Poll(), STATUS_BUFFER_TOO_SMALL) << limit;
        EXPECT_TRUE(host().Transport().Calls().empty()) << limit;
        SetFrameLimit(2048);
        std::vector<Bytes> packets = Drain();
        ASSERT_EQ(packets.size(), 1u) << limit;
        EXPECT_EQ(packets[0], packet) << limit;
    }
}

// ---- Upstream messages ----

struct Message {
    uint32_t n;
    std::vector<uint32_t> lengths;  // packet lengths, header included
};

// Checks |packets| as one SampleData message of |sample| with the given lengths: flags 1 on
// every packet but the last, the exact first-packet header, and the data bytes in order.
void ExpectMessage(const std::vector<Bytes> &packets, const Bytes &sample,
                   const std::vector<uint32_t> &lengths, const std::string &what) {
    ASSERT_EQ(packets.size(), lengths.size()) << what;
    uint32_t n = (uint32_t)(sample.size() - 32);
    Bytes data;
    for (size_t i = 0; i < packets.size(); i++) {
        const Bytes &p = packets[i];
        std::string at = what + " packet " + std::to_string(i);
        ASSERT_EQ(p.size(), lengths[i]) << at;
        EXPECT_EQ(GetU16(&p[0]), lengths[i]) << at;
        EXPECT_EQ(p[2], 5) << at;
        EXPECT_EQ(p[3], i + 1 < packets.size() ? 1 : 0) << at;
        size_t start = 4;
        if (i == 0) {
            EXPECT_EQ(GetU32(&p[4]), kGroup) << at;
            EXPECT_EQ(GetU32(&p[8]), kStream) << at;
            EXPECT_EQ(GetU16(&p[12]), 12) << at;
            EXPECT_EQ(p[14], 1) << at;
            EXPECT_EQ(p[15], 0) << at;
            EXPECT_EQ(GetU32(&p[16]), n + 40) << at;
            EXPECT_EQ(GetU32(&p[20]), 0u) << at;
            EXPECT_EQ(Bytes(p.begin() + 24, p.begin() + 56),
                      Bytes(sample.begin(), sample.begin() + 32))
                << at;
            start = 56;
        }
        data.insert(data.end(), p.begin() + start, p.end());
    }
    EXPECT_EQ(data, Bytes(sample.begin() + 32, sample.end())) << what;
}

TEST_F(UpstreamTest, SampleSplitTable) {
    const Message cases[] = {
        {0, {56}},
        {1, {57}},
        {4444, {4500}},
        {4445, {4500, 5}},
        {8940, {4500, 4500}},
        {8941, {4500, 4500, 5}},
        {10000, {4500, 4500, 1064}},
    };
    for (const Message &c : cases) {
        Bytes sample = MakeSample(c.n, c.n);
        ASSERT_EQ(SendUpstream(sample), STATUS_OK) << c.n;
        ExpectMessage(Drain(), sample, c.lengths, "n = " + std::to_string(c.n));
    }
}

TEST_F(UpstreamTest, RefusesWhatItCannotSendWithoutTouchingAnything) {
    Bytes sample = MakeSample(100, 1);
    MmStream orphan = *stream_;  // a copy is not a registered stream
    EXPECT_EQ(Callbacks()->sendUpstreamData(nullptr, sample.data()), STATUS_FAILED);
    EXPECT_EQ(Callbacks()->sendUpstreamData(stream_, nullptr), STATUS_FAILED);
    EXPECT_EQ(SendUpstream(sample, &orphan), STATUS_FAILED);
    // Word 7 says 0xFFFFFFFF: the item size would not fit its field; only the descriptor is
    // there to read.
    Bytes huge(32, 0xFF);
    EXPECT_EQ(SendUpstream(huge), STATUS_FAILED);
    ExpectIdlePoll("nothing queued");
}

// Every packet of a message is obtained before any is queued: whichever allocation fails,
// nothing is queued, nothing leaks, and the next message goes out whole.
TEST_F(UpstreamTest, MessageIsQueuedWholeOrNotAtAll) {
    const std::vector<uint32_t> lengths = {4500, 4500, 1064};
    Bytes sample = MakeSample(10000, 7);
    uint64_t before = host().Memory().Stats().allocateCalls;
    ASSERT_EQ(SendUpstream(sample), STATUS_OK);
    uint64_t allocations = host().Memory().Stats().allocateCalls - before;
    ExpectMessage(Drain(), sample, lengths, "unfailed");
    ASSERT_GT(allocations, 0u);

    for (uint64_t k = 1; k <= allocations; k++) {
        std::string what = "allocation " + std::to_string(k);
        uint64_t live = host().Memory().LiveBlocks();
        host().Memory().FailAllocation(k);
        EXPECT_EQ(SendUpstream(MakeSample(10000, 100 + (uint32_t)k)), STATUS_FAILED) << what;
        host().Memory().FailAllocation(0);
        EXPECT_EQ(host().Memory().LiveBlocks(), live) << what << host().Memory().LeakReport();
        ExpectIdlePoll(what);

        Bytes next = MakeSample(10000, 200 + (uint32_t)k);
        ASSERT_EQ(SendUpstream(next), STATUS_OK) << what;
        ExpectMessage(Drain(), next, lengths, what + ", next message");
    }
}

// Two media-engine threads send at once while the host polls: no message is interleaved
// with another, and every one arrives intact.
TEST_F(UpstreamTest, ConcurrentSendersKeepMessagesTogether) {
    const uint32_t perThread = 20;
    MmStream *streams[2] = {stream_, Register(kStream + 1)};
    ASSERT_NE(streams[1], nullptr);
    std::vector<std::thread> senders;
    for (uint32_t t = 0; t < 2; t++) {
        senders.emplace_back([this, t, &streams] {
            for (uint32_t i = 0; i < perThread; i++) {
                Bytes sample = MakeSample(5000 + 997 * i, t * 1000 + i);
                EXPECT_EQ(Callbacks()->sendUpstreamData(streams[t], sample.data()), STATUS_OK);
            }
        });
    }
    std::vector<Bytes> packets;
    for (int i = 0; i < 2000; i++) {
        host().Poll();
        for (Bytes &p : host().Transport().TakePackets()) packets.push_back(std::move(p));
    }
    for (std::thread &t : senders) t.join();
    for (Bytes &p : Drain()) packets.push_back(std::move(p));

    qtvwire::UpstreamAssembler assembler;
    uint32_t next[2] = {0, 0};
    for (const Bytes &p : packets) {
        qtvwire::ClientMessage message;
        std::string error;
        bool done = assembler.Feed(p, &message, &error);
        ASSERT_TRUE(error.empty()) << error;
        if (!done) continue;
        uint32_t t = message.streamId - kStream;
        ASSERT_LT(t, 2u);
        uint32_t i = next[t]++;
        Bytes sample = MakeSample(5000 + 997 * i, t * 1000 + i);
        EXPECT_EQ(std::memcmp(message.descriptor, sample.data(), 32), 0) << t << " " << i;
        EXPECT_EQ(message.data, Bytes(sample.begin() + 32, sample.end())) << t << " " << i;
    }
    EXPECT_EQ(next[0], perThread);
    EXPECT_EQ(next[1], perThread);
}

}  // namespace
