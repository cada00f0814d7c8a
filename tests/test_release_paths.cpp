// Streams released at the awkward moments of the sample path: from inside the calls out that a
// ring operation owes (state notices, the engine's start), which the driver makes once the
// ring's lock is released; every engine callback handed a released stream or ring; and the
// media engine's threads reading while packets arrive and streams are released.
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixture.h"

namespace {

using qtvhost::EngineCall;
using qtvtest::Bytes;

Bytes SamplePacket(uint32_t groupId, uint32_t streamId, uint32_t n = 8) {
    qtvwire::Sample sample;
    sample.descriptor[7] = n;
    sample.data = Bytes(n, 0x5A);
    return qtvwire::Packet(CMD_SAMPLE_DATA,
                           qtvwire::SampleData(groupId, streamId, {qtvwire::SampleItem(sample)}));
}

Bytes EndPacket(uint32_t groupId, uint32_t streamId) {
    return qtvwire::Packet(CMD_SAMPLE_DATA,
                           qtvwire::SampleData(groupId, streamId, {qtvwire::EndOfStreamItem()}));
}

// What makes the driver call the engine, and which stream the engine releases there.
enum class Trigger {
    StateNoticeOfWrite,  // a buffer-level check on a write owes the pending state notices
    StateNoticeOfRead,   // the same on a consuming read
    StartOfTimingWrite,  // a timing controller's write reaches the start depth
    StartOfEndOfStream,  // end of stream before the timing controller started the engine
};

struct ReleaseCase {
    const char *name;
    Trigger trigger;
    bool releaseOther;  // release (1, 2) instead of the stream (1, 1) the operation is on
};
void PrintTo(const ReleaseCase &c, std::ostream *os) { *os << c.name; }

class ReleaseInsideCallOutTest : public qtvtest::DriverTest,
                                 public ::testing::WithParamInterface<ReleaseCase> {
protected:
    bool Timing() const {
        return GetParam().trigger == Trigger::StartOfTimingWrite ||
               GetParam().trigger == Trigger::StartOfEndOfStream;
    }

    void ConfigureHost(qtvhost::HostConfig &config) override {
        // Timing: engine factor 1 and stream factor 1 (start with the first sample), or a
        // factor the samples here never reach (start only at the end of stream).
        uint32_t factor = GetParam().trigger == Trigger::StartOfEndOfStream ? 1000 : 1;
        config.engine.properties = {{0, factor}, {1, 0}, {2, Timing() ? 2u : 1u}};
        config.engine.streamFactor = 1;
        config.engine.levelInBytes = 0;
    }
};

// The engine's release runs in the driver's call out, after the ring's lock is released: the
// stream is gone at once (nothing is kept for later), the operation that owed the call ends
// cleanly, later packets for a released key store nothing, and no block is left (fixture).
TEST_P(ReleaseInsideCallOutTest, StreamIsGoneAndNothingIsTouchedAfterwards) {
    const ReleaseCase &c = GetParam();
    MmStream *stream = CreateStream(1, 1, 4096);
    MmStream *other = CreateStream(1, 2, 4096);
    ASSERT_TRUE(stream && other);
    EngineCallbacks *callbacks = qtvhost::HostMediaEngine::Callbacks(stream);
    SampleRing *ring = stream->ring;
    ASSERT_NE(ring, nullptr);
    if (c.trigger == Trigger::StateNoticeOfRead) {
        ASSERT_EQ(Send(CMD_SAMPLE_DATA, qtvwire::SampleData(1, 1, {})), STATUS_OK);
        ASSERT_EQ(host().Deliver(SamplePacket(1, 1)), STATUS_OK);
    }
    MmStream *victim = c.releaseOther ? other : stream;
    const uint32_t victimId = victim->streamId;  // the record is freed by the release
    uint32_t wantedTag = Timing() ? NOTICE_TAG_START : NOTICE_TAG_STATE;
    if (!Timing()) other->statePending = 1;

    int releases = 0;
    engine().onNotifyStream = [&](MmStream *, ItemValue *entries, uint32_t count) {
        if (releases > 0 || count != 1 || entries[0].tag != wantedTag) return;
        releases++;
        EXPECT_EQ(engine().Release(victim), S_OK);
    };
    switch (c.trigger) {
    case Trigger::StateNoticeOfWrite:
    case Trigger::StartOfTimingWrite:
        EXPECT_EQ(host().Deliver(SamplePacket(1, 1)), STATUS_OK);
        break;
    case Trigger::StateNoticeOfRead: {
        uint8_t record[40];
        EXPECT_EQ(callbacks->sampleRingRead(ring, record, 0, sizeof record, 1), S_OK);
        break;
    }
    case Trigger::StartOfEndOfStream:
        EXPECT_EQ(host().Deliver(SamplePacket(1, 1)), STATUS_OK);
        EXPECT_EQ(host().Deliver(EndPacket(1, 1)), STATUS_OK);
        break;
    }
    engine().onNotifyStream = nullptr;
    EXPECT_EQ(releases, 1);
    EXPECT_EQ(FindStream(1, victimId), nullptr);

    // The released stream's key stores nothing any more; the ring is refused if it was its.
    EXPECT_EQ(host().Deliver(SamplePacket(1, victimId)), STATUS_OK);
    if (!c.releaseOther) {
        uint8_t byte = 0;
        EXPECT_EQ(callbacks->sampleRingRead(ring, &byte, 0, 1, 0), MM_S_END_OF_STREAM);
    }
    const uint32_t survivorId = c.releaseOther ? 1 : 2;
    EXPECT_NE(FindStream(1, survivorId), nullptr);
    EXPECT_EQ(host().Deliver(SamplePacket(1, survivorId)), STATUS_OK);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReleaseInsideCallOutTest,
    ::testing::Values(
        ReleaseCase{"WriteNoticeReleasesTheWrittenStream", Trigger::StateNoticeOfWrite, false},
        ReleaseCase{"WriteNoticeReleasesAnother", Trigger::StateNoticeOfWrite, true},
        ReleaseCase{"ReadNoticeReleasesTheReadStream", Trigger::StateNoticeOfRead, false},
        ReleaseCase{"ReadNoticeReleasesAnother", Trigger::StateNoticeOfRead, true},
        ReleaseCase{"StartReleasesTheWrittenStream", Trigger::StartOfTimingWrite, false},
        ReleaseCase{"StartReleasesAnother", Trigger::StartOfTimingWrite, true},
        ReleaseCase{"EndOfStreamStartReleasesTheStream", Trigger::StartOfEndOfStream, false}),
    [](const ::testing::TestParamInfo<ReleaseCase> &info) { return info.param.name; });

// One packet with two samples for a stream that the engine releases in the state notice owed
// by the first sample's write: the second sample is not written into the released stream's
// ring, so no flow message for it leaves (the second would take the ring near full), a read of
// its ring answers end of stream at once, and the packet ends cleanly.
class ReleaseMidCommandTest : public qtvtest::DriverTest {
protected:
    void ConfigureHost(qtvhost::HostConfig &config) override {
        config.engine.properties = {{0, 1}, {1, 0}, {2, 1}};
    }
};

TEST_F(ReleaseMidCommandTest, LaterSamplesOfTheCommandAreNotWritten) {
    MmStream *stream = CreateStream(1, 1, 2048);
    MmStream *other = CreateStream(1, 2, 2048);
    ASSERT_TRUE(stream && other);
    DrainMessages();
    qtvwire::Sample small, large;
    small.descriptor[7] = 8;
    small.data = Bytes(8, 0x11);
    large.descriptor[7] = 1900;
    large.data = Bytes(1900, 0x22);
    other->statePending = 1;
    int releases = 0;
    EngineCallbacks *callbacks = qtvhost::HostMediaEngine::Callbacks(stream);
    SampleRing *ring = stream->ring;
    engine().onNotifyStream = [&](MmStream *, ItemValue *entries, uint32_t count) {
        if (releases > 0 || count != 1 || entries[0].tag != NOTICE_TAG_STATE) return;
        releases++;
        EXPECT_EQ(engine().Release(stream), S_OK);
        // The command still holds the ring, but for the engine the stream is gone.
        uint8_t byte = 0;
        EXPECT_EQ(callbacks->sampleRingRead(ring, &byte, 0, 1, 0), MM_S_END_OF_STREAM);
    };
    EXPECT_EQ(
        Send(CMD_SAMPLE_DATA,
             qtvwire::SampleData(1, 1, {qtvwire::SampleItem(small), qtvwire::SampleItem(large)})),
        STATUS_OK);
    engine().onNotifyStream = nullptr;
    EXPECT_EQ(releases, 1);
    EXPECT_EQ(FindStream(1, 1), nullptr);
    for (const qtvwire::ClientMessage &m : DrainMessages()) {
        EXPECT_FALSE(m.streamId == 1 &&
                     (m.command == MSG_FLOW_LEVEL || m.command == MSG_FLOW_PROGRESS))
            << "flow message " << int(m.command) << " for the released stream";
    }
    // The survivor still takes samples.
    EXPECT_EQ(host().Deliver(SamplePacket(1, 2)), STATUS_OK);
}

// ---- Callbacks handed a released stream or ring ----

// Every callback that takes a stream or a ring answers its failure code for a released one and
// does nothing else: no packet, no engine call, no block (under AddressSanitizer also no read
// of the freed record).
class ReleasedHandleTest : public qtvtest::DriverTest {};

TEST_F(ReleasedHandleTest, EveryCallbackRefusesAReleasedStream) {
    MmStream *stream = CreateStream(4, 1, 4096);
    ASSERT_NE(stream, nullptr);
    EngineCallbacks *callbacks = qtvhost::HostMediaEngine::Callbacks(stream);
    SampleRing *ring = stream->ring;
    ASSERT_NE(ring, nullptr);
    ASSERT_EQ(engine().Release(stream), S_OK);
    Drain();
    engine().ClearCalls();
    uint64_t blocks = host().Memory().LiveBlocks();

    uint8_t sample[40] = {0};
    sample[28] = 8;  // descriptor word 7: 8 data bytes
    uint8_t into[8] = {0};
    struct Case {
        const char *callback;
        uint32_t result, expected;
    } cases[] = {
        {"SampleRingRead", callbacks->sampleRingRead(ring, into, 0, sizeof into, 1),
         MM_S_END_OF_STREAM},
        {"AllocateRing", callbacks->allocateRing(stream), ALLOCATE_RING_REFUSED},
        {"SendStreamAck", callbacks->sendStreamAck(stream, S_OK), STATUS_INVALID_PARAMETER},
        {"SendUpstreamData", callbacks->sendUpstreamData(stream, sample), STATUS_FAILED},
        {"FlowControllerCreate", callbacks->flowControllerCreate(stream, 1, 0), E_INVALIDARG},
        {"ReleaseStream", callbacks->releaseStream(stream), S_OK},
    };
    for (const Case &c : cases) EXPECT_EQ(c.result, c.expected) << c.callback;
    EXPECT_TRUE(Drain().empty());
    EXPECT_TRUE(engine().Calls().empty());
    EXPECT_EQ(host().Memory().LiveBlocks(), blocks);
}

// The ring handle check refuses a released ring the same way on every platform, also when the
// ring's memory has been given to something else since.
TEST_F(ReleasedHandleTest, ReleasedRingIsRefusedWhateverItsMemoryHolds) {
    MmStream *first = CreateStream(5, 1, 4096);
    ASSERT_NE(first, nullptr);
    EngineCallbacks *callbacks = qtvhost::HostMediaEngine::Callbacks(first);
    SampleRing *ring = first->ring;
    ASSERT_EQ(engine().Release(first), S_OK);
    // New streams take new blocks, perhaps the released ring's own.
    for (uint32_t id = 2; id < 6; id++) ASSERT_NE(CreateStream(5, id, 4096), nullptr);
    bool reused = false;
    for (MmStream *stream : engine().Streams()) reused |= stream->ring == ring;
    if (!reused) {
        uint8_t byte = 0;
        EXPECT_EQ(callbacks->sampleRingRead(ring, &byte, 0, 1, 1), MM_S_END_OF_STREAM);
        EXPECT_EQ(callbacks->sampleRingRead(ring, nullptr, 0, 0, 0), MM_S_END_OF_STREAM);
    }
    for (MmStream *stream : engine().Streams()) {
        uint8_t record[40];
        EXPECT_EQ(callbacks->sampleRingRead(stream->ring, record, 0, sizeof record, 0),
                  MM_E_NO_SAMPLE);
    }
}

// More streams than one chunk of the stream table holds, some released and others registered
// after them in the slots they left: every live ring is found and a released one is refused
// (the fixture checks that everything is freed at close).
TEST_F(ReleasedHandleTest, StreamTableGrowsAndTakesFreedSlotsAgain) {
    std::vector<MmStream *> streams;
    for (uint32_t id = 1; id <= 40; id++) {
        streams.push_back(CreateStream(6, id, 256));
        ASSERT_NE(streams.back(), nullptr) << id;
    }
    EngineCallbacks *callbacks = qtvhost::HostMediaEngine::Callbacks(streams[0]);
    std::vector<SampleRing *> released;
    for (size_t i = 0; i < streams.size(); i += 2) {
        released.push_back(streams[i]->ring);
        ASSERT_EQ(engine().Release(streams[i]), S_OK);
    }
    for (uint32_t id = 41; id <= 60; id++) ASSERT_NE(CreateStream(6, id, 256), nullptr) << id;
    uint8_t byte = 0;
    for (MmStream *stream : engine().Streams())
        EXPECT_EQ(callbacks->sampleRingRead(stream->ring, &byte, 0, 1, 0), MM_E_NO_SAMPLE)
            << stream->streamId;
    for (SampleRing *ring : released) {
        bool reused = false;
        for (MmStream *stream : engine().Streams()) reused |= stream->ring == ring;
        if (!reused) EXPECT_EQ(callbacks->sampleRingRead(ring, &byte, 0, 1, 0), MM_S_END_OF_STREAM);
    }
}

// ---- Engine threads reading while packets arrive and streams are released ----

// Four engine threads read (peek and consume) the rings of eight streams while the channel
// thread delivers samples, stops and recreates streams, and a fifth engine thread releases
// streams at random: every read answers one of its codes, nothing is read from a freed ring
// (the sanitizers watch), and everything left is freed at close.
TEST(ConcurrentReleaseTest, FourReadersWhilePacketsArriveAndStreamsGo) {
    qtvhost::HostConfig config;
    config.engine.levelInBytes = 0;
    qtvhost::ReferenceHost host(config);
    std::string error;
    ASSERT_TRUE(host.LoadDriver(std::string(), &error)) << error;
    ASSERT_EQ(host.OpenChannel(), STATUS_OK);

    const uint32_t kStreams = 8;
    const int kRounds = 60;
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> wrongResults{0};
    std::atomic<uint64_t> reads{0};

    // Published rings and streams, as a media engine would keep them (slot per stream id).
    std::atomic<SampleRing *> rings[kStreams];
    std::atomic<MmStream *> streams[kStreams];
    for (uint32_t i = 0; i < kStreams; i++) {
        rings[i] = nullptr;
        streams[i] = nullptr;
    }
    std::atomic<EngineCallbacks *> table{nullptr};
    std::mutex streamsLock;  // the releaser's release against the main thread's scan

    auto reader = [&](uint32_t seed) {
        uint8_t buffer[64];
        uint32_t x = seed;
        while (!stop) {
            EngineCallbacks *callbacks = table.load();
            if (!callbacks) {
                std::this_thread::yield();
                continue;
            }
            x = x * 1103515245u + 12345u;
            SampleRing *ring = rings[(x >> 16) % kStreams].load();
            if (!ring) continue;
            uint32_t result = callbacks->sampleRingRead(ring, buffer, 0, 40, (x >> 8) & 1);
            if (result != S_OK && result != MM_E_NO_SAMPLE && result != MM_S_END_OF_STREAM &&
                result != E_INVALIDARG)
                wrongResults++;
            reads++;
        }
    };
    auto releaser = [&] {
        uint32_t x = 7;
        while (!stop) {
            x = x * 1103515245u + 12345u;
            uint32_t i = (x >> 16) % kStreams;
            MmStream *stream = streams[i].exchange(nullptr);
            if (!stream) {
                std::this_thread::yield();
                continue;
            }
            // The ring stays published: readers go on calling with the released handle.
            {
                std::lock_guard<std::mutex> hold(streamsLock);
                host.Engine().Release(stream);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    };

    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 4; t++) threads.emplace_back(reader, 100 + t);
    threads.emplace_back(releaser);

    for (int round = 0; round < kRounds; round++) {
        for (uint32_t i = 0; i < kStreams; i++) {
            if (streams[i].load()) continue;
            host.Deliver(
                qtvwire::Packet(CMD_CREATE_STREAM, qtvwire::StreamSetup(9, i + 1, 2048, {})));
            // The records are read while no release can free one of them.
            std::lock_guard<std::mutex> hold(streamsLock);
            for (MmStream *stream : host.Engine().Streams()) {
                if (stream->groupId != 9 || stream->streamId != i + 1) continue;
                table = qtvhost::HostMediaEngine::Callbacks(stream);
                rings[i] = stream->ring;
                streams[i] = stream;
            }
        }
        for (uint32_t i = 0; i < kStreams; i++) {
            host.Deliver(SamplePacket(9, i + 1));
            if ((round + i) % 17 == 0)
                host.Deliver(qtvwire::Packet(CMD_STOP_STREAM, qtvwire::StopStream(9, i + 1)));
        }
        host.PollAll();
        host.Transport().TakePackets();
        // Let the readers in before the next round, so that reads really overlap the
        // arrivals and releases however the threads are scheduled (bounded wait).
        const uint64_t before = reads.load();
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        while (reads.load() < before + 4 && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
    }
    stop = true;
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(wrongResults.load(), 0u);
    EXPECT_GT(reads.load(), 0u);

    host.CloseChannel();
    host.UnloadDriver();
    EXPECT_EQ(host.Memory().LiveBlocks(), 0u) << host.Memory().LeakReport();
    EXPECT_EQ(host.Violations(), std::vector<std::string>());
}

}  // namespace
