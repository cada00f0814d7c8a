// End to end: a server plays two streams of one group through the loaded driver to the
// reference media engine, which consumes them on player threads of its own.
//
// The server behaves as a real one: it creates both streams, pre-rolls more than half a ring
// into each before starting it, then sends thousands of samples of mixed sizes (empty ones,
// small ones packed several to a packet, large ones spanning packets), several to a command,
// with every command cut at seeded random points that never split a fixed-size group. It polls
// the driver after every packet and paces itself by the flow messages: a negative FlowLevel
// holds the stream back until a positive one says the player has drained it. The end of
// stream goes out on the first stream while the second still has samples to come.
//
// What is checked: every sample reaches the player intact and in order; the group's end goes
// out once per stream, and only after both streams have drained; each stream's flow messages
// follow the buffer-level rules exactly, the figures they carry agreeing with what the server
// sent and the player consumed.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixture.h"

namespace {

using qtvhost::PlayedStream;
using qtvwire::Bytes;
using qtvwire::ClientMessage;

// The sanitizer builds and the win32 build (under wine) run many times slower.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define E2E_SLOW_BUILD 1
#endif
#endif
#if !defined(E2E_SLOW_BUILD) &&                                                                    \
    (defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(_WIN32))
#define E2E_SLOW_BUILD 1
#endif

#ifdef E2E_SLOW_BUILD
const uint32_t kSamplesPerStream = 1500;
#else
const uint32_t kSamplesPerStream = 3000;
#endif

const uint32_t kGroup = 0x2A;
const uint32_t kStreamIds[2] = {3, 8};
const uint32_t kRingSize = 256 * 1024;
// The buffer-level controller's figures for this ring with the default thresholds.
const uint32_t kHalf = kRingSize / 2;
const uint32_t kLowMark = kRingSize / 10;            // 10 %
const uint32_t kHighMark = 90ull * kRingSize / 100;  // 90 %
const uint32_t kNearFull = 9ull * kRingSize / 10;
const uint32_t kPrefix = 4;     // ring record length prefix
const uint32_t kMaxItems = 12;  // samples per command, at most
const uint64_t kFnvBasis = 14695981039346656037ull;
// A bound on every wait for the player; reaching it is a stall, not a slow run.
const auto kPatience = std::chrono::seconds(120);

// splitmix64: seeded, reproducible.
struct Rng {
    uint64_t state;
    uint64_t Next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint32_t Below(uint32_t n) { return n ? static_cast<uint32_t>(Next() % n) : 0; }
    uint32_t Between(uint32_t lo, uint32_t hi) { return lo + Below(hi - lo + 1); }
};

struct Case {
    const char *name;
    uint32_t frameLimit;  // the transport's frame bound: a packet is at most frameLimit - 4
    double speed;         // the players' pace: 0 as fast as they can, else media ms per ms
    uint64_t seed;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// A stretch of a command's payload: fixed-size groups are never cut, sample bytes anywhere.
struct Segment {
    uint32_t start, end;
    bool cuttable;
};

// One stream as the server sends it and sees it answered.
struct ServerStream {
    uint32_t streamId = 0;
    std::vector<uint32_t> sizes;          // data length n of every sample
    std::vector<uint64_t> consumedAfter;  // [k]: sum of 32 + n over the first k samples
    uint32_t built = 0;                   // samples put into commands
    uint32_t started = 0;                 // samples whose descriptor has been delivered
    uint32_t committed = 0;               // samples delivered whole
    uint64_t checksum = kFnvBasis;
    bool endSent = false;
    // Flow messages seen: P FlowProgress, N negative FlowLevel, + positive FlowLevel.
    std::string shape;
    bool held = false;             // the last FlowLevel was negative
    uint64_t progress = 0;         // last FlowProgress value
    uint32_t progressSamples = 0;  // whole samples that value stands for
    int32_t firstAmount = 0;       // the first FlowLevel's amount
    uint32_t acks = 0, ackResult = 0, ackWindow = 0;
    uint32_t ends = 0;

    // Ring bytes (prefixes included) of the first k samples.
    uint64_t RingBytes(uint32_t k) const { return consumedAfter[k] + uint64_t(kPrefix) * k; }
};

// The flow messages of one stream (P FlowProgress, N negative FlowLevel, + positive
// FlowLevel), as the buffer-level rules give them while the level stays below nine tenths:
// the first rise past half with the first FlowProgress, each drain below the low mark with a
// FlowProgress and the refill, each later rise with a FlowLevel alone, ending drained.
bool FlowAlternates(const std::string &shape) {
    if (shape.compare(0, 4, "PNP+") != 0) return false;
    for (size_t at = 4; at < shape.size(); at += 3) {
        if (shape.compare(at, 3, "NP+") != 0) return false;
    }
    return true;
}

struct Command {
    ServerStream *stream = nullptr;
    Bytes payload;
    std::vector<Segment> segments;
    std::vector<uint32_t> starts;  // segment starts, for lookups
    uint32_t firstSample = 0;
    std::vector<uint32_t> descriptorEnds;  // payload offset after each sample's descriptor
    std::vector<uint32_t> itemEnds;        // payload offset after each sample's bytes
};

class EndToEndTest : public qtvtest::DriverTest, public ::testing::WithParamInterface<Case> {
protected:
    ServerStream streams_[2];
    std::vector<uint32_t> statusOrder_;  // stream ids of the StreamStatus messages, in order
    std::chrono::steady_clock::time_point deadline_;
    uint32_t maxPayload_ = 0;
    Rng rng_{0};

    void ConfigureHost(qtvhost::HostConfig &config) override {
        config.transport.frameSize = GetParam().frameLimit + 1;
        config.transport.outputHandleSize = static_cast<uint16_t>(GetParam().frameLimit + 1);
        config.engine.properties[2] = 1;  // buffer-level flow control
        config.engine.speed = GetParam().speed;
    }

    ServerStream *Find(uint32_t groupId, uint32_t streamId) {
        if (groupId != kGroup) return nullptr;
        for (ServerStream &s : streams_) {
            if (s.streamId == streamId) return &s;
        }
        return nullptr;
    }

    PlayedStream Played(uint32_t streamId) {
        for (const PlayedStream &p : engine().Played()) {
            if (p.groupId == kGroup && p.streamId == streamId) return p;
        }
        ADD_FAILURE() << "the engine plays no stream " << streamId;
        return PlayedStream();
    }

    bool Drained(const ServerStream &s) { return Played(s.streamId).samples == s.sizes.size(); }

    // ---- The server's samples ----

    uint32_t SampleSize() {
        switch (rng_.Below(8)) {
        case 0: return rng_.Below(2) ? 0 : rng_.Below(16);  // empty or tiny
        case 1:
        case 2:
        case 3: return rng_.Below(maxPayload_ / 4);  // several a packet
        case 4:
        case 5: return rng_.Between(maxPayload_ / 4, maxPayload_);
        default: return rng_.Between(maxPayload_, 3 * maxPayload_);  // spans packets
        }
    }

    qtvwire::Sample MakeSample(const ServerStream &s, uint32_t sequence) {
        Rng content{GetParam().seed ^ (uint64_t(s.streamId) << 40) ^ (uint64_t(sequence) << 8)};
        qtvwire::Sample sample;
        sample.descriptor[0] = sequence;  // the player checks the order by word 0
        sample.descriptor[1] = sequence;  // media time: one ms a sample
        for (int w = 2; w < 7; ++w) sample.descriptor[w] = static_cast<uint32_t>(content.Next());
        uint32_t n = s.sizes[sequence];
        sample.descriptor[7] = n;  // the player reads 32 + word 7 bytes
        sample.data.resize(n);
        for (uint32_t i = 0; i < n; i += 8) {
            uint64_t v = content.Next();
            for (uint32_t b = 0; b < 8 && i + b < n; ++b) {
                sample.data[i + b] = uint8_t(v >> (8 * b));
            }
        }
        return sample;
    }

    // Appends bytes [from, to) of |bytes| to the payload of |c| as one segment.
    static void AppendPart(Command &c, const Bytes &bytes, size_t from, size_t to, bool cuttable) {
        uint32_t start = static_cast<uint32_t>(c.payload.size());
        c.payload.insert(c.payload.end(), bytes.begin() + from, bytes.begin() + to);
        c.segments.push_back({start, static_cast<uint32_t>(c.payload.size()), cuttable});
        c.starts.push_back(start);
    }

    // The next samples of |s| up to (not including) sample |until|, at most kMaxItems, and
    // the end of stream when they are its last.
    Command Build(ServerStream &s, uint32_t until) {
        Command c;
        c.stream = &s;
        c.firstSample = s.built;
        uint32_t count = std::min(until - s.built, rng_.Between(1, kMaxItems));
        bool end = s.built + count == s.sizes.size();
        Bytes header =
            qtvwire::StreamItemsHeader(kGroup, s.streamId, uint8_t(count + (end ? 1 : 0)));
        AppendPart(c, header, 0, header.size(), false);
        for (uint32_t i = 0; i < count; ++i, ++s.built) {
            qtvwire::Item item = qtvwire::SampleItem(MakeSample(s, s.built));
            s.checksum = qtvhost::Fnv1a64(item.value.data(), item.value.size(), s.checksum);
            Bytes bytes = qtvwire::EncodeItem(item);
            const size_t descriptorEnd = ITEM_HEADER_SIZE + SAMPLE_DESCRIPTOR_SIZE;
            AppendPart(c, bytes, 0, ITEM_HEADER_SIZE, false);
            AppendPart(c, bytes, ITEM_HEADER_SIZE, descriptorEnd, false);
            c.descriptorEnds.push_back(static_cast<uint32_t>(c.payload.size()));
            if (bytes.size() > descriptorEnd) {
                AppendPart(c, bytes, descriptorEnd, bytes.size(), true);
            }
            c.itemEnds.push_back(static_cast<uint32_t>(c.payload.size()));
        }
        if (end) {
            Bytes bytes = qtvwire::EncodeItem(qtvwire::EndOfStreamItem());
            AppendPart(c, bytes, 0, ITEM_HEADER_SIZE, false);
            AppendPart(c, bytes, ITEM_HEADER_SIZE, bytes.size(), false);
        }
        return c;
    }

    // The nearest place at or before |t| (pos < t <= size) where a packet may end: inside
    // sample bytes anywhere, else at the start of the group |t| falls in, or at its end when
    // that start is |pos| itself.
    static uint32_t Snap(const Command &c, uint32_t pos, uint32_t t) {
        uint32_t size = static_cast<uint32_t>(c.payload.size());
        if (t >= size) return size;
        size_t i = std::upper_bound(c.starts.begin(), c.starts.end(), t) - c.starts.begin() - 1;
        const Segment &seg = c.segments[i];
        if (seg.cuttable || t == seg.start) return t;
        return seg.start > pos ? seg.start : seg.end;
    }

    // Payload offsets at which the packets of |c| end, the last one the payload's end.
    std::vector<uint32_t> PacketEnds(const Command &c) {
        uint32_t size = static_cast<uint32_t>(c.payload.size());
        std::vector<uint32_t> ends;
        uint32_t pos = 0;
        while (pos < size) {
            uint32_t limit = std::min(size, pos + maxPayload_);
            uint32_t end = 0;
            switch (rng_.Below(4)) {
            case 0:  // as full as the rule allows
                end = Snap(c, pos, limit);
                break;
            case 1: {  // exactly at a group boundary, when there is one in reach
                auto first = std::upper_bound(c.starts.begin(), c.starts.end(), pos);
                auto last = std::upper_bound(c.starts.begin(), c.starts.end(), limit);
                uint32_t choices = static_cast<uint32_t>(last - first) + (limit == size ? 1 : 0);
                if (choices > 0) {
                    uint32_t pick = rng_.Below(choices);
                    end = pick < uint32_t(last - first) ? first[pick] : size;
                    break;
                }
            }
                [[fallthrough]];  // none in reach: anywhere
            default: end = Snap(c, pos, rng_.Between(pos + 1, limit)); break;
            }
            ends.push_back(end);
            pos = end;
        }
        return ends;
    }

    // ---- The server's side of the channel ----

    // Polls the driver empty and takes in every client message.
    void Pump() {
        ASSERT_EQ(host().PollAll(), STATUS_NO_DATA);
        for (const Bytes &packet : host().Transport().TakePackets()) {
            ClientMessage m;
            std::string error;
            ASSERT_TRUE(qtvwire::DecodeClientPacket(packet, &m, &error)) << error;
            ASSERT_NO_FATAL_FAILURE(Observe(m));
        }
    }

    void Observe(const ClientMessage &m) {
        ServerStream *s = Find(m.groupId, m.streamId);
        ASSERT_NE(s, nullptr) << "message " << int(m.command) << " for an unknown stream "
                              << m.groupId << "/" << m.streamId;
        switch (m.command) {
        case MSG_STREAM_ACK:
            s->acks++;
            s->ackResult = m.result;
            s->ackWindow = m.window;
            break;
        case MSG_FLOW_PROGRESS: {
            // Consumption counts whole samples, descriptor and data, as the player reads them;
            // it never goes back and never runs ahead of what has been delivered.
            ASSERT_GE(m.value, s->progress) << "stream " << s->streamId;
            auto at = std::lower_bound(s->consumedAfter.begin(), s->consumedAfter.end(), m.value);
            ASSERT_TRUE(at != s->consumedAfter.end() && *at == m.value)
                << "stream " << s->streamId << ": FlowProgress " << m.value
                << " is no whole number of consumed samples";
            uint32_t samples = static_cast<uint32_t>(at - s->consumedAfter.begin());
            ASSERT_LE(samples, s->committed)
                << "stream " << s->streamId << ": more consumed than delivered";
            s->progress = m.value;
            s->progressSamples = samples;
            s->shape += 'P';
            break;
        }
        case MSG_FLOW_LEVEL:
            ASSERT_NE(m.amount, 0) << "stream " << s->streamId;
            if (s->shape.find('N') == std::string::npos) s->firstAmount = m.amount;
            if (m.amount < 0) {
                // Above half: minus the bytes above half, for a level the ring can hold.
                uint64_t level = uint64_t(kHalf) + uint64_t(-int64_t(m.amount));
                ASSERT_LE(level, kRingSize) << "stream " << s->streamId;
                ASSERT_LE(level, s->RingBytes(s->started) - s->RingBytes(s->progressSamples))
                    << "stream " << s->streamId << ": a level above what can be in the ring";
                s->held = true;
                s->shape += 'N';
            } else {
                // Below the low mark after a read: the refill to the high mark. The player
                // has just consumed the samples of the FlowProgress sent with it, and nothing
                // has been delivered since the stream was held back, so the level is known.
                ASSERT_FALSE(s->shape.empty()) << "stream " << s->streamId;
                ASSERT_EQ(s->shape.back(), 'P') << "stream " << s->streamId;
                uint64_t level =
                    s->RingBytes(s->committed) - s->RingBytes(s->progressSamples) + kPrefix;
                ASSERT_LT(level, kLowMark) << "stream " << s->streamId;
                EXPECT_EQ(m.amount, int32_t(kHighMark - level)) << "stream " << s->streamId;
                s->held = false;
                s->shape += '+';
            }
            break;
        case MSG_STREAM_STATUS:
            ASSERT_EQ(m.result, MM_S_END_OF_STREAM) << "stream " << s->streamId;
            // The group ends only once every stream of it has ended and drained.
            for (const ServerStream &o : streams_) {
                ASSERT_TRUE(o.endSent) << "group end before stream " << o.streamId << " ended";
                ASSERT_TRUE(Drained(o)) << "group end before stream " << o.streamId << " drained";
            }
            s->ends++;
            statusOrder_.push_back(s->streamId);
            break;
        default: FAIL() << "unexpected client message " << int(m.command);
        }
    }

    // Polls until |done| holds; the deadline only guards against a stall.
    void WaitUntil(const std::function<bool()> &done, const std::string &what) {
        for (;;) {
            ASSERT_NO_FATAL_FAILURE(Pump());
            if (done()) return;
            ASSERT_LT(std::chrono::steady_clock::now(), deadline_)
                << "stalled waiting for " << what << " (flow so far: " << streams_[0].shape << " / "
                << streams_[1].shape << ")";
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // Sends |c| packet by packet; |paced|: a held stream gets no packet until it is drained.
    void SendCommand(Command &c, bool paced) {
        ServerStream &s = *c.stream;
        std::vector<uint32_t> ends = PacketEnds(c);
        std::vector<Bytes> packets = qtvwire::SplitAt(
            CMD_SAMPLE_DATA, c.payload, std::vector<uint32_t>(ends.begin(), ends.end() - 1));
        ASSERT_EQ(packets.size(), ends.size());
        for (size_t i = 0; i < packets.size(); ++i) {
            ASSERT_LE(packets[i].size(), GetParam().frameLimit - 4u);
            if (paced) {
                ASSERT_NO_FATAL_FAILURE(WaitUntil(
                    [&] { return !s.held; }, "stream " + std::to_string(s.streamId) + " to drain"));
            }
            ASSERT_EQ(host().Deliver(packets[i]), STATUS_OK);
            uint32_t last = c.firstSample + static_cast<uint32_t>(c.itemEnds.size());
            while (s.started < last && c.descriptorEnds[s.started - c.firstSample] <= ends[i])
                ++s.started;
            while (s.committed < last && c.itemEnds[s.committed - c.firstSample] <= ends[i])
                ++s.committed;
            if (i + 1 == packets.size() && s.built == s.sizes.size()) s.endSent = true;
            ASSERT_NO_FATAL_FAILURE(Pump());
        }
    }

    void Start(const ServerStream &s) {
        Bytes start = qtvwire::StreamControl(kGroup, s.streamId, {qtvwire::Item{0, {}}});
        ASSERT_EQ(Send(CMD_STREAM_CONTROL, start), STATUS_OK);
        EXPECT_TRUE(Played(s.streamId).started) << "stream " << s.streamId;
    }
};

TEST_P(EndToEndTest, TwoStreamsOfAGroupPlayWholeUnderFlowControl) {
    deadline_ = std::chrono::steady_clock::now() + kPatience;
    rng_.state = GetParam().seed;
    maxPayload_ = GetParam().frameLimit - 8;  // packet bound less the packet header
    // Nothing the server lets through can take a ring near nine tenths: a stream is held back
    // at most one packet and one sample after passing half.
    const uint64_t maxRecord = kPrefix + SAMPLE_DESCRIPTOR_SIZE + 3 * maxPayload_;
    ASSERT_LT(kHalf + maxPayload_ + 2 * maxRecord, kNearFull);

    for (int i = 0; i < 2; ++i) {
        ServerStream &s = streams_[i];
        s.streamId = kStreamIds[i];
        s.consumedAfter.push_back(0);
        for (uint32_t k = 0; k < kSamplesPerStream; ++k) {
            s.sizes.push_back(SampleSize());
            s.consumedAfter.push_back(s.consumedAfter.back() + SAMPLE_DESCRIPTOR_SIZE +
                                      s.sizes.back());
        }
    }
    engine().SetPlaying(true);

    // Both streams created and acknowledged by the engine, with three quarters of the ring as
    // the window.
    qtvwire::Item media{SETUP_TAG_MEDIA_TYPE, qtvwire::EncodeMediaType(qtvwire::MediaType())};
    for (const ServerStream &s : streams_) {
        ASSERT_EQ(
            Send(CMD_CREATE_STREAM, qtvwire::StreamSetup(kGroup, s.streamId, kRingSize, {media})),
            STATUS_OK);
    }
    ASSERT_NO_FATAL_FAILURE(Pump());
    for (const ServerStream &s : streams_) {
        EXPECT_EQ(s.acks, 1u) << "stream " << s.streamId;
        EXPECT_EQ(s.ackResult, S_OK) << "stream " << s.streamId;
        EXPECT_EQ(s.ackWindow, kRingSize / 4 * 3) << "stream " << s.streamId;
        EXPECT_EQ(Played(s.streamId).ackResult, S_OK) << "stream " << s.streamId;
    }

    // Pre-roll: each ring filled just past half before its player starts. Nothing has been
    // consumed, so the level is what the server sent: one FlowProgress of 0, then a FlowLevel
    // of half minus that level.
    for (ServerStream &s : streams_) {
        uint32_t past = 0;
        while (s.RingBytes(past) <= kHalf) ++past;
        ASSERT_LT(past, kSamplesPerStream / 2);
        while (s.built < past) {
            Command c = Build(s, past);
            ASSERT_NO_FATAL_FAILURE(SendCommand(c, false));
        }
        EXPECT_EQ(s.shape, "PN") << "stream " << s.streamId;
        EXPECT_EQ(s.progress, 0u) << "stream " << s.streamId;
        EXPECT_EQ(s.firstAmount, int32_t(kHalf - s.RingBytes(past))) << "stream " << s.streamId;
        EXPECT_TRUE(s.held) << "stream " << s.streamId;
    }
    for (const ServerStream &s : streams_) ASSERT_NO_FATAL_FAILURE(Start(s));

    // Both streams interleaved command by command; the first stream ends while the second
    // still has its tail to send.
    ServerStream &first = streams_[0], &second = streams_[1];
    const uint32_t tailFrom = kSamplesPerStream - kSamplesPerStream / 20;
    while (first.built < kSamplesPerStream || second.built < tailFrom) {
        bool pickFirst =
            second.built >= tailFrom || (first.built < kSamplesPerStream && rng_.Below(2) == 0);
        ServerStream &s = pickFirst ? first : second;
        Command c = Build(s, pickFirst ? kSamplesPerStream : tailFrom);
        ASSERT_NO_FATAL_FAILURE(SendCommand(c, true));
    }
    ASSERT_TRUE(first.endSent);
    // The first stream drains, but its group goes on: no end is reported, and its player
    // keeps waiting rather than ending.
    ASSERT_NO_FATAL_FAILURE(WaitUntil([&] { return Drained(first); }, "the first stream to drain"));
    while (second.built < kSamplesPerStream) {
        EXPECT_FALSE(Played(first.streamId).ended) << "a stream ended before its group";
        Command c = Build(second, kSamplesPerStream);
        ASSERT_NO_FATAL_FAILURE(SendCommand(c, true));
    }
    ASSERT_TRUE(second.endSent);
    ASSERT_NO_FATAL_FAILURE(
        WaitUntil([&] { return first.ends > 0 && second.ends > 0; }, "the group's end"));
    ASSERT_TRUE(engine().WaitAllEnded(30000));
    ASSERT_NO_FATAL_FAILURE(Pump());

    // One end per stream, in the order the streams were created.
    EXPECT_EQ(statusOrder_, (std::vector<uint32_t>{kStreamIds[0], kStreamIds[1]}));
    for (const ServerStream &s : streams_) {
        PlayedStream p = Played(s.streamId);
        EXPECT_EQ(p.samples, s.sizes.size()) << "stream " << s.streamId;
        EXPECT_EQ(p.bytes, s.consumedAfter.back()) << "stream " << s.streamId;
        EXPECT_EQ(p.checksum, s.checksum) << "stream " << s.streamId;
        EXPECT_EQ(p.outOfOrder, 0u) << "stream " << s.streamId;
        EXPECT_EQ(p.readErrors, 0u) << "stream " << s.streamId;
        EXPECT_TRUE(p.ended) << "stream " << s.streamId;
        EXPECT_FALSE(p.stopped) << "stream " << s.streamId;
        EXPECT_EQ(p.groupEndsReported, 1u) << "stream " << s.streamId;
        EXPECT_EQ(s.ends, 1u) << "stream " << s.streamId;
        EXPECT_TRUE(FlowAlternates(s.shape)) << "stream " << s.streamId << ": " << s.shape;
    }
}

INSTANTIATE_TEST_SUITE_P(Frames, EndToEndTest,
                         ::testing::Values(Case{"Limit2048Paced", 2048, 10.0, 0x5EED0001ull},
                                           Case{"Limit8192Free", 8192, 0, 0x5EED0002ull}),
                         [](const ::testing::TestParamInfo<Case> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace
