// The sample descriptor convention: eight little-endian u32 words (sample_descriptor.h).
#include "host/media/sample_descriptor.h"

extern "C" {
#include <libavutil/avutil.h>
}

namespace qtvmedia {

static void PutU32(uint8_t *at, uint32_t value) {
    at[0] = (uint8_t)value;
    at[1] = (uint8_t)(value >> 8);
    at[2] = (uint8_t)(value >> 16);
    at[3] = (uint8_t)(value >> 24);
}

static uint32_t GetU32(const uint8_t *at) {
    return (uint32_t)at[0] | (uint32_t)at[1] << 8 | (uint32_t)at[2] << 16 | (uint32_t)at[3] << 24;
}

void EncodeDescriptor(const SampleInfo &info, uint8_t out[kDescriptorSize]) {
    // Word 1 is read by engines that pace in milliseconds: a start before zero (priming) is
    // written as 0 there, a start past the u32 range as its largest value.
    int64_t ms = info.start100ns >= 0 ? info.start100ns / 10000 : 0;
    if (ms > (int64_t)UINT32_MAX) ms = UINT32_MAX;
    uint64_t start = (uint64_t)info.start100ns;
    PutU32(out + 0, info.sequence);
    PutU32(out + 4, (uint32_t)ms);
    PutU32(out + 8, (uint32_t)start);
    PutU32(out + 12, (uint32_t)(start >> 32));
    PutU32(out + 16, info.duration100ns);
    PutU32(out + 20, info.flags);
    PutU32(out + 24, (uint32_t)info.trimStart | (uint32_t)info.trimEnd << 16);
    PutU32(out + 28, info.length);
}

SampleInfo DecodeDescriptor(const uint8_t in[kDescriptorSize]) {
    SampleInfo info;
    info.sequence = GetU32(in + 0);
    info.start100ns = (int64_t)((uint64_t)GetU32(in + 8) | (uint64_t)GetU32(in + 12) << 32);
    info.duration100ns = GetU32(in + 16);
    info.flags = GetU32(in + 20);
    uint32_t trim = GetU32(in + 24);
    info.trimStart = (uint16_t)trim;
    info.trimEnd = (uint16_t)(trim >> 16);
    info.length = GetU32(in + 28);
    return info;
}

int64_t To100ns(int64_t timestamp, AVRational timeBase) {
    if (timestamp == AV_NOPTS_VALUE || timeBase.num <= 0 || timeBase.den <= 0) {
        return AV_NOPTS_VALUE;
    }
    // floor(t * num * 10^7 / den + 1/2), exactly: the product needs more than 64 bits.
    __int128 scaled = (__int128)timestamp * timeBase.num * 10000000 * 2 + timeBase.den;
    __int128 divisor = (__int128)timeBase.den * 2;
    __int128 result = scaled / divisor;
    if (scaled % divisor != 0 && scaled < 0) result -= 1;  // division rounds toward zero
    // Out of range (never for a real file): as unknown rather than wrapped.
    if (result > INT64_MAX || result <= INT64_MIN) return AV_NOPTS_VALUE;
    return (int64_t)result;
}

}  // namespace qtvmedia
