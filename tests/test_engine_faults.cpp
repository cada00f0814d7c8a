// The reference media engine's playing mode where a session goes off its plain road: a group
// in which one stream was refused (its create, or its ring above TesselMMAMaximumBufferSize)
// must still end, and a flush that lands between a player's peek of a sample's descriptor and
// its consuming read must neither present part of another sample nor count a read error.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/fixture.h"

namespace {

using qtvhost::PlayedStream;
using qtvwire::Bytes;

const uint64_t kFnvBasis = 14695981039346656037ull;

class EngineFaultTest : public qtvtest::DriverTest {
protected:
    void ConfigureHost(qtvhost::HostConfig &config) override { config.engine.groupBlockSize = 16; }

    uint32_t Start(uint32_t groupId, uint32_t streamId) {
        return Send(CMD_STREAM_CONTROL,
                    qtvwire::StreamControl(groupId, streamId, {qtvwire::Item{0, {}}}));
    }

    // Samples |first|..|first + sizes.size() - 1| with the given data lengths; |checksum| is
    // carried on over their bytes as the player checksums them.
    static std::vector<qtvwire::Item> Samples(uint32_t first, const std::vector<uint32_t> &sizes,
                                              uint64_t *checksum) {
        std::vector<qtvwire::Item> items;
        for (size_t k = 0; k < sizes.size(); ++k) {
            uint32_t seq = first + static_cast<uint32_t>(k);
            Bytes data(sizes[k]);
            for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + seq);
            qtvwire::Item item = qtvwire::SampleItem(qtvwire::PlayableSample(seq, seq * 10, data));
            if (checksum)
                *checksum = qtvhost::Fnv1a64(item.value.data(), item.value.size(), *checksum);
            items.push_back(item);
        }
        return items;
    }

    uint32_t SendSamples(uint32_t groupId, uint32_t streamId, std::vector<qtvwire::Item> items,
                         bool end) {
        if (end) items.push_back(qtvwire::EndOfStreamItem());
        for (const Bytes &packet : qtvwire::SplitMessage(
                 CMD_SAMPLE_DATA, qtvwire::SampleData(groupId, streamId, items), 1500)) {
            uint32_t status = host().Deliver(packet);
            if (status != STATUS_OK) return status;
        }
        return STATUS_OK;
    }

    const PlayedStream *Played(const std::vector<PlayedStream> &played, uint32_t groupId,
                               uint32_t streamId) {
        for (const PlayedStream &p : played) {
            if (p.groupId == groupId && p.streamId == streamId) return &p;
        }
        return nullptr;
    }
};

// ---- A group with a refused stream ends ----

struct RefusedCase {
    const char *name;
    bool refuseCreate;  // the engine refuses the create; otherwise the ring is refused
    bool refusedFirst;  // the refused stream is created before the accepted one
};

TEST_F(EngineFaultTest, AGroupWithARefusedStreamEndsWhenTheOthersHave) {
    const RefusedCase cases[] = {
        {"ring refused, created first", false, true},
        {"ring refused, created second", false, false},
        {"create refused", true, true},
    };
    const uint32_t kGroup = 6, kAccepted = 1, kRefused = 2;
    engine().SetPlaying(true);
    // 64 KiB rings at most: the refused stream asks for 1 MiB.
    host().Settings().Set("Server", "TesselMMAMaximumBufferSize", 64);
    uint32_t group = kGroup;
    for (const RefusedCase &c : cases) {
        SCOPED_TRACE(c.name);
        ++group;
        engine().onStreamOperation = [&](uint32_t op, MmStream *stream, StreamSetupRecord *) {
            bool refuse = c.refuseCreate && op == MMA_OPERATION_CREATE && stream &&
                          stream->streamId == kRefused;
            return refuse ? E_FAIL : S_OK;
        };
        auto create = [&](uint32_t id, uint32_t size) {
            ASSERT_EQ(Send(CMD_CREATE_STREAM, qtvwire::StreamSetup(group, id, size, {})),
                      STATUS_OK);
        };
        if (c.refusedFirst) create(kRefused, 1 << 20);
        create(kAccepted, 32 * 1024);
        if (!c.refusedFirst) create(kRefused, 1 << 20);
        std::vector<std::pair<uint32_t, uint32_t>> acks;
        for (const qtvwire::ClientMessage &m : DrainMessages()) {
            if (m.command == MSG_STREAM_ACK) acks.emplace_back(m.streamId, m.result);
        }
        ASSERT_EQ(acks.size(), 2u);
        for (auto &ack : acks) EXPECT_EQ(ack.second, ack.first == kAccepted ? S_OK : E_ABORT);

        // The server sends the refused stream nothing, the accepted one its samples and end.
        ASSERT_EQ(Start(group, kAccepted), STATUS_OK);
        uint64_t checksum = kFnvBasis;
        ASSERT_EQ(SendSamples(group, kAccepted, Samples(0, {10, 2000, 0, 5000}, &checksum), true),
                  STATUS_OK);
        ASSERT_TRUE(engine().WaitAllEnded(30000));

        std::vector<PlayedStream> played = engine().Played();
        const PlayedStream *p = Played(played, group, kAccepted);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->samples, 4u);
        EXPECT_EQ(p->checksum, checksum);
        EXPECT_TRUE(p->ended);
        EXPECT_EQ(p->groupEndsReported, 1u);
        // The driver reports the group's end for every stream of the group, the refused one
        // included, in registration order.
        std::vector<uint32_t> ends;
        for (const qtvwire::ClientMessage &m : DrainMessages()) {
            if (m.command == MSG_STREAM_STATUS && m.groupId == group) {
                EXPECT_EQ(m.result, MM_S_END_OF_STREAM);
                ends.push_back(m.streamId);
            }
        }
        std::vector<uint32_t> order = c.refusedFirst ? std::vector<uint32_t>{kRefused, kAccepted}
                                                     : std::vector<uint32_t>{kAccepted, kRefused};
        EXPECT_EQ(ends, order);
    }
    engine().onStreamOperation = nullptr;
}

// ---- A flush between the peek and the consuming read ----

struct FlushCase {
    const char *name;
    std::vector<uint32_t> after;  // data lengths of the samples written after the flush
    uint64_t flushDrops;          // records dropped because the read took the wrong one
};

TEST_F(EngineFaultTest, AFlushBetweenPeekAndReadDropsOnlyWhatCannotBeReadWhole) {
    // Sample 2 (1000 bytes) is peeked, then a flush empties the ring and samples 100... come.
    const FlushCase cases[] = {
        // The read of 32 + 1000 bytes takes the head of the longer record: dropped, not
        // presented in part; the one after it plays.
        {"longer record after the flush", {3000, 40}, 1},
        // Same length, another sample: the descriptor tells them apart.
        {"record of the same length", {1000, 40}, 1},
        // The ring refuses a read past the shorter record, which stays and plays whole.
        {"shorter record after the flush", {200, 40}, 0},
    };
    const std::vector<uint32_t> before = {300, 600, 1000, 50};
    const uint32_t kPeekedSequence = 2;
    engine().SetPlaying(true);
    uint32_t streamId = 0;
    for (const FlushCase &c : cases) {
        SCOPED_TRACE(c.name);
        ++streamId;
        ASSERT_TRUE(CreateStream(9, streamId, 64 * 1024));
        DrainMessages();
        // Samples 0 and 1 are played before the flush; 2 and 3 are lost to it.
        uint64_t expected = kFnvBasis;
        std::vector<qtvwire::Item> items = Samples(0, before, nullptr);
        Samples(0, {before[0], before[1]}, &expected);
        ASSERT_EQ(SendSamples(9, streamId, items, false), STATUS_OK);

        std::atomic<bool> ready{false};
        std::atomic<int> flushes{0};
        std::atomic<bool> fired{false};
        engine().onSamplePeeked = [&](MmStream *stream, const SampleDescriptor &d) {
            if (stream->streamId != streamId || d.words[0] != kPeekedSequence ||
                fired.exchange(true)) {
                return;
            }
            // The test thread has left the driver: this thread delivers now.
            while (!ready.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            EXPECT_EQ(Send(CMD_STREAM_CONTROL,
                           qtvwire::StreamControl(9, streamId, {qtvwire::Item{2, {}}})),
                      STATUS_OK);
            EXPECT_EQ(SendSamples(9, streamId, Samples(100, c.after, nullptr), true), STATUS_OK);
            flushes.fetch_add(1);
        };
        ASSERT_EQ(Start(9, streamId), STATUS_OK);
        ready.store(true);
        ASSERT_TRUE(engine().WaitAllEnded(30000));
        engine().onSamplePeeked = nullptr;
        ASSERT_EQ(flushes.load(), 1);

        // What plays after the flush: the records after the dropped one.
        std::vector<uint32_t> kept(c.after.begin() + c.flushDrops, c.after.end());
        uint32_t firstKept = 100 + static_cast<uint32_t>(c.flushDrops);
        Samples(firstKept, kept, &expected);
        std::vector<PlayedStream> played = engine().Played();
        const PlayedStream *p = Played(played, 9, streamId);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->flushDrops, c.flushDrops);
        EXPECT_EQ(p->readErrors, 0u);
        EXPECT_EQ(p->samples, 2u + kept.size());
        EXPECT_EQ(p->checksum, expected);
        EXPECT_TRUE(p->ended);
        DrainMessages();
    }
}

TEST_F(EngineFaultTest, ARecordShorterThanItsLengthWordIsStillAReadError) {
    // Word 7 claims more data than the record holds: no flush is involved, so the record is
    // dropped as a read error and the next one plays.
    engine().SetPlaying(true);
    ASSERT_TRUE(CreateStream(4, 1, 16 * 1024));
    DrainMessages();
    qtvwire::Sample liar = qtvwire::PlayableSample(0, 0, Bytes(100, 1));
    liar.descriptor[7] = 400;
    uint64_t expected = kFnvBasis;
    std::vector<qtvwire::Item> items = {qtvwire::SampleItem(liar)};
    for (const qtvwire::Item &item : Samples(1, {64}, &expected)) items.push_back(item);
    ASSERT_EQ(SendSamples(4, 1, items, true), STATUS_OK);
    ASSERT_EQ(Start(4, 1), STATUS_OK);
    ASSERT_TRUE(engine().WaitAllEnded(30000));
    std::vector<PlayedStream> played = engine().Played();
    const PlayedStream *p = Played(played, 4, 1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->readErrors, 1u);
    EXPECT_EQ(p->flushDrops, 0u);
    EXPECT_EQ(p->samples, 1u);
    EXPECT_EQ(p->checksum, expected);
}

}  // namespace
