// The sample descriptor convention: the eight words on the wire and back, and timestamps to
// 100 ns, each on its own, rounded to nearest with halves up.
#include "host/media/sample_descriptor.h"

#include <gtest/gtest.h>

#include <cstring>

extern "C" {
#include <libavutil/avutil.h>
}

namespace {

using qtvmedia::DecodeDescriptor;
using qtvmedia::EncodeDescriptor;
using qtvmedia::kDescriptorSize;
using qtvmedia::SampleInfo;
using qtvmedia::To100ns;

// Assembles the word byte by byte, least significant first, so the check depends on neither the
// host's byte order nor the buffer's alignment.
uint32_t Word(const uint8_t *bytes, int word) {
    const uint8_t *at = bytes + 4 * word;
    // Widened before the shift: as a plain int, a top byte of 0x80 or more shifted by 24 would not
    // fit.
    return (uint32_t)at[0] | (uint32_t)at[1] << 8 | (uint32_t)at[2] << 16 | (uint32_t)at[3] << 24;
}

// Encoding is compared with literal words, not just decoded again, since a mistake made alike in
// both directions would survive a round trip.
TEST(SampleDescriptor, WordsOnTheWireAndBack) {
    struct Case {
        const char *name;
        SampleInfo info;
        // Word 1 is the start in whole milliseconds, held within 0 to 0xFFFFFFFF; words 2 and 3
        // are the low and high halves of the signed 100 ns start. Word 6 packs both trims, the end
        // one on top: 312 (0x0138) and 0xFFFF give 0xFFFF0138.
        uint32_t words[8];
    };
    auto info = [](uint32_t sequence, int64_t start, uint32_t duration, uint32_t flags,
                   uint16_t trimStart, uint16_t trimEnd, uint32_t length) {
        SampleInfo i;
        i.sequence = sequence;
        i.start100ns = start;
        i.duration100ns = duration;
        i.flags = flags;
        i.trimStart = trimStart;
        i.trimEnd = trimEnd;
        i.length = length;
        return i;
    };
    const Case cases[] = {
        {"a key frame at 1.5 s",
         info(7, 15000000, 400000, qtvmedia::kSampleSync | qtvmedia::kSampleTimeValid, 0, 0, 32768),
         {7, 1500, 15000000, 0, 400000, 9, 0, 32768}},
        {"milliseconds rounded down", info(1, 19999, 1, 8, 0, 0, 1), {1, 1, 19999, 0, 1, 8, 0, 1}},
        {"trim at both ends",
         info(2, 0, 200000, qtvmedia::kSamplePreroll, 312, 0xFFFF, 10),
         {2, 0, 0, 0, 200000, 4, 0xFFFF0138, 10}},
        {"priming before zero: 0 ms, the 100 ns value kept",
         info(0, -213333, 213333, 12, 0, 0, 9),
         {0, 0, (uint32_t)-213333, 0xFFFFFFFF, 213333, 12, 0, 9}},
        {"past the u32 milliseconds",
         info(3, (int64_t)1 << 62, 0, 2, 0, 0, 0),
         {3, 0xFFFFFFFF, 0, 0x40000000, 0, 2, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t bytes[kDescriptorSize];
        // A byte the encoder leaves unwritten then shows up as 0xCC instead of passing for an
        // expected zero.
        memset(bytes, 0xCC, sizeof bytes);
        EncodeDescriptor(c.info, bytes);
        for (int w = 0; w < 8; w++) EXPECT_EQ(Word(bytes, w), c.words[w]) << "word " << w;
        SampleInfo back = DecodeDescriptor(bytes);
        EXPECT_EQ(back.sequence, c.info.sequence);
        // Must come from words 2 and 3: word 1 holds 1 for 19999, and 0 for any negative start.
        EXPECT_EQ(back.start100ns, c.info.start100ns);
        EXPECT_EQ(back.duration100ns, c.info.duration100ns);
        EXPECT_EQ(back.flags, c.info.flags);
        EXPECT_EQ(back.trimStart, c.info.trimStart);
        EXPECT_EQ(back.trimEnd, c.info.trimEnd);
        EXPECT_EQ(back.length, c.info.length);
    }
}

TEST(SampleDescriptor, TimestampsTo100ns) {
    struct Case {
        int64_t timestamp;
        AVRational timeBase;
        int64_t expected;
    };
    // Expected is timestamp * num * 10^7 / den. The year at 90 kHz fits as a result, but its
    // product, about 2.8e19, exceeds 64 bits before the division. AV_NOPTS_VALUE stands for no
    // usable result.
    const Case cases[] = {
        {0, {1, 1000}, 0},
        {1, {1, 1000}, 10000},
        {1, {1, 90000}, 111},          // 111.1
        {5, {1, 90000}, 556},          // 555.6
        {1, {1, 44100}, 227},          // 226.76
        {1, {1, 48000}, 208},          // 208.33
        {1, {1, 20000000}, 1},         // exactly half: up
        {3, {1, 20000000}, 2},         // 1.5: up
        {-1, {1, 20000000}, 0},        // -0.5: up
        {-3, {1, 20000000}, -1},       // -1.5: up
        {-1024, {1, 48000}, -213333},  // -213333.3
        {1001, {1, 30000}, 333667},    // 333666.7
        {86400LL * 90000 * 365, {1, 90000}, 86400LL * 10000000 * 365},
        {INT64_MAX / 2, {1, 1}, AV_NOPTS_VALUE},  // out of range
        {AV_NOPTS_VALUE, {1, 1000}, AV_NOPTS_VALUE},
        {10, {0, 1}, AV_NOPTS_VALUE},  // no time base
        {10, {1, 0}, AV_NOPTS_VALUE},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(To100ns(c.timestamp, c.timeBase), c.expected)
            << c.timestamp << " in " << c.timeBase.num << "/" << c.timeBase.den;
    }
}

}  // namespace
