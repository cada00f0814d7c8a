// The sample descriptor convention between our server-side tools and our media engines: eight
// little-endian u32 words in front of each sample's data. The driver itself reads only word 7
// (the data length).
//
//   0 sequence number of the sample in its stream
//   1 start time in milliseconds
//   2, 3 start time, i64 in 100 ns (low word first)
//   4 duration in 100 ns
//   5 flags (kSample*)
//   6 decoded samples to trim: at the start (low 16 bits), at the end (high 16 bits)
//   7 data length
#pragma once

#include <cstddef>
#include <cstdint>
extern "C" {
#include <libavutil/rational.h>
}

namespace qtvmedia {

enum : uint32_t {
    kSampleSync = 1,           // a sync point (key frame)
    kSampleDiscontinuity = 2,  // the timeline restarts here
    kSamplePreroll = 4,        // decode, do not present
    kSampleTimeValid = 8       // start time is known
};

struct SampleInfo {
    uint32_t sequence = 0;       // word 0
    int64_t start100ns = 0;      // words 2-3 (word 1 = the same in ms, written by Encode)
    uint32_t duration100ns = 0;  // word 4
    uint32_t flags = 0;          // word 5
    uint16_t trimStart = 0;      // word 6 low
    uint16_t trimEnd = 0;        // word 6 high
    uint32_t length = 0;         // word 7: data bytes that follow
};

constexpr size_t kDescriptorSize = 32;

void EncodeDescriptor(const SampleInfo &info, uint8_t out[kDescriptorSize]);
SampleInfo DecodeDescriptor(const uint8_t in[kDescriptorSize]);

// One timestamp in |timeBase| to 100 ns, on its own, rounded to nearest (half up);
// AV_NOPTS_VALUE stays AV_NOPTS_VALUE.
int64_t To100ns(int64_t timestamp, AVRational timeBase);

}  // namespace qtvmedia
