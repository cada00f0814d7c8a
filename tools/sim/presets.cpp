// presets.cpp - named media types for scenarios: a few common audio and video types with the
// sample sizes and rates that go with them.
//
// The GUIDs are the simulator's own (data2-data3 "qs" "im", data4 "QTVMM" and a kind byte);
// the driver passes media types through without looking inside, and the reference media
// engine only records them. Format blocks, little-endian:
//   audio (16 bytes): u16 channels, u16 bits per sample, u32 samples per second,
//                     u32 bytes per second, u16 block align, u16 0
//   video (20 bytes): u32 width, u32 height, u32 frames per 1000 s, u32 bits per second, u32 0
// The four u32 fields: fixed-size samples (0/1), temporal compression (0/1), the fixed sample
// size (0 when it varies), 0.
#include <cstring>

#include "tools/sim/scenario.h"

namespace qtvsim {
namespace {

qtvwire::Guid SimGuid(const char fourcc[5], uint8_t kind) {
    qtvwire::Guid guid;
    guid.data1 = uint32_t(uint8_t(fourcc[0])) << 24 | uint32_t(uint8_t(fourcc[1])) << 16 |
                 uint32_t(uint8_t(fourcc[2])) << 8 | uint32_t(uint8_t(fourcc[3]));
    guid.data2 = 0x7173;
    guid.data3 = 0x696d;
    const uint8_t tail[8] = {0x80, 0x00, 'Q', 'T', 'V', 'M', 'M', kind};
    std::memcpy(guid.data4, tail, sizeof tail);
    return guid;
}

Preset Audio(uint32_t samplesPerSecond, uint16_t channels, uint32_t framesPerSecond) {
    Preset p;
    const uint16_t bits = 16;
    uint32_t blockAlign = channels * bits / 8u;
    uint32_t bytesPerSecond = samplesPerSecond * blockAlign;
    uint32_t frameBytes = bytesPerSecond / framesPerSecond;
    p.media.guids[0] = SimGuid("audi", 1);
    p.media.guids[1] = SimGuid("pcm ", 2);
    p.media.guids[2] = SimGuid("afmt", 3);
    p.media.fields[0] = 1;
    p.media.fields[1] = 0;
    p.media.fields[2] = frameBytes;
    p.media.fields[3] = 0;
    qtvwire::Bytes &f = p.media.format;
    qtvwire::PutU16(f, channels);
    qtvwire::PutU16(f, bits);
    qtvwire::PutU32(f, samplesPerSecond);
    qtvwire::PutU32(f, bytesPerSecond);
    qtvwire::PutU16(f, static_cast<uint16_t>(blockAlign));
    qtvwire::PutU16(f, 0);
    p.sampleMin = p.sampleMax = frameBytes;
    p.rate = framesPerSecond;
    return p;
}

Preset Video(uint32_t width, uint32_t height, uint32_t fps, uint32_t minBytes, uint32_t maxBytes) {
    Preset p;
    p.media.guids[0] = SimGuid("vide", 1);
    p.media.guids[1] = SimGuid("h264", 2);
    p.media.guids[2] = SimGuid("vfmt", 3);
    p.media.fields[0] = 0;
    p.media.fields[1] = 1;
    p.media.fields[2] = 0;
    p.media.fields[3] = 0;
    qtvwire::Bytes &f = p.media.format;
    qtvwire::PutU32(f, width);
    qtvwire::PutU32(f, height);
    qtvwire::PutU32(f, fps * 1000u);
    qtvwire::PutU32(f, (minBytes + maxBytes) / 2u * 8u * fps);
    qtvwire::PutU32(f, 0);
    p.sampleMin = minBytes;
    p.sampleMax = maxBytes;
    p.rate = fps;
    return p;
}

struct Named {
    const char *name;
    Preset (*make)();
};

const Named kPresets[] = {
    {"pcm-48k-stereo", [] { return Audio(48000, 2, 50); }},
    {"pcm-44k-stereo", [] { return Audio(44100, 2, 100); }},
    {"pcm-16k-mono", [] { return Audio(16000, 1, 50); }},
    {"h264-1080p", [] { return Video(1920, 1080, 30, 4000, 60000); }},
    {"h264-720p", [] { return Video(1280, 720, 30, 2000, 30000); }},
    {"h264-480p", [] { return Video(854, 480, 30, 1000, 12000); }},
};

}  // namespace

std::vector<std::string> PresetNames() {
    std::vector<std::string> names;
    for (const Named &named : kPresets) names.push_back(named.name);
    return names;
}

bool FindPreset(const std::string &name, Preset *preset) {
    for (const Named &named : kPresets) {
        if (name == named.name) {
            *preset = named.make();
            return true;
        }
    }
    return false;
}

}  // namespace qtvsim
