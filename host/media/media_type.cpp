// Media types both ways (media_type.h).
//
// The codec behind a subtype is found through libavformat's RIFF tables (FOURCCs for video,
// wave format tags for audio) and the few tags real senders use that those tables lack. The
// parser treats its input as untrusted: every length is checked against what remains before
// anything is read, and nothing is allocated beyond the bytes at hand.
#include "host/media/media_type.h"

#include <algorithm>
#include <cmath>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
}

namespace qtvmedia {

namespace {

// ---- GUIDs ------------------------------------------------------------------------------------

struct Guid {
    // On the wire the first three fields are little-endian and |data4| is plain bytes, so a GUID
    // goes through GetGuid and PutGuid and is never copied as a whole struct.
    uint32_t data1;
    uint16_t data2, data3;
    uint8_t data4[8];
};

bool operator==(const Guid &a, const Guid &b) {
    return a.data1 == b.data1 && a.data2 == b.data2 && a.data3 == b.data3 &&
           memcmp(a.data4, b.data4, sizeof a.data4) == 0;
}
bool operator!=(const Guid &a, const Guid &b) { return !(a == b); }

// XXXXXXXX-0000-0010-8000-00AA00389B71: a FOURCC or wave format tag in the first field.
constexpr Guid kTagGuidBase = {0, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
// The major types are tag GUIDs like the codec subtypes, so TagGuid builds them and IsTagGuid
// reads them back. The low byte goes out first: 0x76 is 'v', and the four characters stand in
// reading order on the wire.
constexpr uint32_t kMajorVideo = 0x73646976;  // 'vids'
constexpr uint32_t kMajorAudio = 0x73647561;  // 'auds'
constexpr Guid kSubtypeMpeg2Video = {
    0xE06D8026, 0xDB46, 0x11CF, {0xB4, 0xD1, 0x00, 0x80, 0x5F, 0x6C, 0xBB, 0xEA}};
// E-AC-3 shares the AC-3 wave tag; it is told apart by this subtype (and subformat).
constexpr Guid kSubtypeEac3 = {
    0xA7FB87AF, 0x2D02, 0x42FB, {0xA4, 0xD4, 0x05, 0xCD, 0x93, 0x84, 0x3B, 0xDD}};
constexpr Guid kFormatVideoInfo = {
    0x05589F80, 0xC356, 0x11CE, {0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};
constexpr Guid kFormatVideoInfo2 = {
    0xF72A76A0, 0xEB0A, 0x11D0, {0xAC, 0xE4, 0x00, 0x00, 0xC0, 0xCC, 0x16, 0xBA}};
constexpr Guid kFormatMpeg2Video = {
    0xE06D80E3, 0xDB46, 0x11CF, {0xB4, 0xD1, 0x00, 0x80, 0x5F, 0x6C, 0xBB, 0xEA}};
constexpr Guid kFormatWaveFormatEx = {
    0x05589F81, 0xC356, 0x11CE, {0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};

Guid TagGuid(uint32_t tag) {
    Guid guid = kTagGuidBase;
    guid.data1 = tag;
    return guid;
}

// Blanks the first field of a copy and compares the rest with the base. |*tag| is written only on
// a match; ParseVideo relies on that, its |fourcc| staying 0 for the MPEG-2 subtype.
bool IsTagGuid(const Guid &guid, uint32_t *tag) {
    Guid base = guid;
    base.data1 = 0;
    if (base != kTagGuidBase) return false;
    *tag = guid.data1;
    return true;
}

// ---- Little-endian bytes ----------------------------------------------------------------------

uint16_t GetU16(const uint8_t *at) { return (uint16_t)(at[0] | at[1] << 8); }
// The casts come before the shifts: a top byte of 0x80 or more shifted by 24 as an int would run
// into the sign bit.
uint32_t GetU32(const uint8_t *at) {
    return (uint32_t)at[0] | (uint32_t)at[1] << 8 | (uint32_t)at[2] << 16 | (uint32_t)at[3] << 24;
}
uint16_t GetBE16(const uint8_t *at) { return (uint16_t)(at[0] << 8 | at[1]); }

Guid GetGuid(const uint8_t *at) {
    Guid guid;
    guid.data1 = GetU32(at);
    guid.data2 = GetU16(at + 4);
    guid.data3 = GetU16(at + 6);
    memcpy(guid.data4, at + 8, 8);
    return guid;
}

void PutU16(std::vector<uint8_t> *out, uint32_t value) {
    out->push_back((uint8_t)value);
    out->push_back((uint8_t)(value >> 8));
}
void PutU32(std::vector<uint8_t> *out, uint32_t value) {
    PutU16(out, value & 0xFFFF);
    PutU16(out, value >> 16);
}
void PutU64(std::vector<uint8_t> *out, uint64_t value) {
    PutU32(out, (uint32_t)value);
    PutU32(out, (uint32_t)(value >> 32));
}
void PutBE16(std::vector<uint8_t> *out, uint32_t value) {
    out->push_back((uint8_t)(value >> 8));
    out->push_back((uint8_t)value);
}
// Size 0 is a no-op, so |data| may then be null, as it is for a stream without extradata.
void PutBytes(std::vector<uint8_t> *out, const uint8_t *data, size_t size) {
    if (size) out->insert(out->end(), data, data + size);
}
void PutGuid(std::vector<uint8_t> *out, const Guid &guid) {
    PutU32(out, guid.data1);
    PutU16(out, guid.data2);
    PutU16(out, guid.data3);
    PutBytes(out, guid.data4, 8);
}
// Overwrites two bytes already in the vector, without a bounds check: |at| + 1 must lie inside it.
// FitMediaType uses these setters to correct size fields after the bytes they count have changed.
void SetU16(std::vector<uint8_t> *out, size_t at, uint32_t value) {
    (*out)[at] = (uint8_t)value;
    (*out)[at + 1] = (uint8_t)(value >> 8);
}
void SetU32(std::vector<uint8_t> *out, size_t at, uint32_t value) {
    SetU16(out, at, value & 0xFFFF);
    SetU16(out, at + 2, value >> 16);
}

// ---- Codec tags -------------------------------------------------------------------------------

// Tags real senders use that libavformat's RIFF tables lack.
struct TagAddition {
    AVCodecID id;
    uint32_t tag;
};
const TagAddition kVideoAdditions[] = {
    {AV_CODEC_ID_HEVC, MKTAG('H', 'V', 'C', '1')},
    {AV_CODEC_ID_HEVC, MKTAG('H', 'E', 'V', 'C')},
};
const TagAddition kAudioAdditions[] = {
    {AV_CODEC_ID_AAC, 0x1610},  // HE-AAC, with HEAACWAVEINFO
    {AV_CODEC_ID_OPUS, 0x704F},
};

constexpr uint16_t kTagPcm = 0x0001, kTagFloat = 0x0003, kTagAlaw = 0x0006, kTagMulaw = 0x0007;
constexpr uint16_t kTagMpeg = 0x0050, kTagMp3 = 0x0055, kTagHeAac = 0x1610;
constexpr uint16_t kTagExtensible = 0xFFFE;

// Upper-cases the ASCII letters of a FOURCC byte by byte and leaves digits and other bytes alone:
// 'avc1' (0x31637661) becomes 'AVC1' (0x31435641). Comparisons through it ignore the case a sender
// chose.
uint32_t Upper4(uint32_t tag) {
    uint32_t upper = 0;
    for (int i = 0; i < 4; i++) {
        uint32_t c = (tag >> (8 * i)) & 0xFF;
        if (c >= 'a' && c <= 'z') c -= 'a' - 'A';
        upper |= c << (8 * i);
    }
    return upper;
}

// The first table that knows the tag wins: RIFF, then the additions (in either case), then
// QuickTime. VideoTagFromCodec checks its table tags by reading them back through here, so a new
// order or entry also changes which tags are sent.
AVCodecID VideoCodecFromTag(uint32_t tag) {
    const AVCodecTag *const tables[] = {avformat_get_riff_video_tags(), nullptr};
    AVCodecID id = av_codec_get_id(tables, tag);
    if (id != AV_CODEC_ID_NONE) return id;
    for (const TagAddition &addition : kVideoAdditions) {
        if (Upper4(addition.tag) == Upper4(tag)) return addition.id;
    }
    // Codecs of camera and editing files that have no RIFF tag (ProRes, DNxHD): QuickTime's.
    const AVCodecTag *const mov[] = {avformat_get_mov_video_tags(), nullptr};
    return av_codec_get_id(mov, tag);
}

// The codec of a wave tag, with the PCM sample format told by the bits per sample (the tags
// for integer and float PCM name no width), as a WAV reader does.
AVCodecID AudioCodecFromTag(uint32_t tag, unsigned bitsPerSample) {
    if (tag > 0xFFFF) {
        // A QuickTime FOURCC (ALAC, TrueHD, big-endian PCM): only in an extensible block's
        // SubFormat. The 16-bit PCM FOURCCs carry 8-bit samples too, as in a QuickTime file.
        const AVCodecTag *const mov[] = {avformat_get_mov_audio_tags(), nullptr};
        AVCodecID id = av_codec_get_id(mov, tag);
        // The division rounds bits up to bytes, so 1 to 8 bits count as one byte and select the
        // signed 8-bit codec.
        if ((id == AV_CODEC_ID_PCM_S16BE || id == AV_CODEC_ID_PCM_S16LE) &&
            (bitsPerSample + 7) / 8 == 1)
            return AV_CODEC_ID_PCM_S8;
        return id;
    }
    const AVCodecTag *const tables[] = {avformat_get_riff_audio_tags(), nullptr};
    AVCodecID id = av_codec_get_id(tables, tag);
    if (id == AV_CODEC_ID_NONE) {
        for (const TagAddition &addition : kAudioAdditions) {
            if (addition.tag == tag) return addition.id;
        }
        return AV_CODEC_ID_NONE;
    }
    // Rounded up to whole bytes: 20 and 24 bits both give 3. A PCM tag with 0 bits gives 0 bytes
    // and falls to the defaults below, which name no codec, so the caller refuses the stream
    // rather than guess a width.
    unsigned bytes = (bitsPerSample + 7) / 8;
    if (id == AV_CODEC_ID_PCM_S16LE) {
        switch (bytes) {
        case 1: return AV_CODEC_ID_PCM_U8;
        case 2: return AV_CODEC_ID_PCM_S16LE;
        case 3: return AV_CODEC_ID_PCM_S24LE;
        case 4: return AV_CODEC_ID_PCM_S32LE;
        case 8: return AV_CODEC_ID_PCM_S64LE;
        default: return AV_CODEC_ID_NONE;
        }
    }
    if (id == AV_CODEC_ID_PCM_F32LE) {
        switch (bytes) {
        case 4: return AV_CODEC_ID_PCM_F32LE;
        case 8: return AV_CODEC_ID_PCM_F64LE;
        default: return AV_CODEC_ID_NONE;
        }
    }
    return id;
}

// The tag that names |id|: the stream's own tag when it names the same codec (it can matter to
// the decoder, e.g. XVID or DIV3), else the tables' first one.
bool VideoTagFromCodec(AVCodecID id, uint32_t own, uint32_t *tag) {
    if (own && VideoCodecFromTag(own) == id) {
        *tag = own;
        return true;
    }
    const AVCodecTag *const tables[] = {avformat_get_riff_video_tags(), nullptr};
    unsigned int found = 0;
    // One tag can stand for several codecs in the tables. Reading it back makes sure that the
    // receiving side, which uses the same lookup, arrives at |id| and not at a neighbour that
    // shares the tag.
    if (av_codec_get_tag2(tables, id, &found) && VideoCodecFromTag(found) == id) {
        *tag = found;
        return true;
    }
    for (const TagAddition &addition : kVideoAdditions) {
        if (addition.id == id) {
            *tag = addition.tag;
            return true;
        }
    }
    const AVCodecTag *const mov[] = {avformat_get_mov_video_tags(), nullptr};
    if (av_codec_get_tag2(mov, id, &found) && VideoCodecFromTag(found) == id) {
        *tag = found;
        return true;
    }
    return false;
}

bool AudioTagFromCodec(AVCodecID id, unsigned bitsPerSample, uint32_t *tag) {
    // AAC skips the table lookup whatever tag the tables hold for it. BuildAudioType and
    // ParseAudio both key the HEAACWAVEINFO layout on this one tag, so another tag here would send
    // the config without that structure.
    if (id == AV_CODEC_ID_AAC) {
        *tag = kTagHeAac;  // the layout with the AudioSpecificConfig behind HEAACWAVEINFO
        return true;
    }
    const AVCodecTag *const tables[] = {avformat_get_riff_audio_tags(), nullptr};
    unsigned int found = 0;
    // Only a tag that reads back as the same codec (PCM: with these bits per sample).
    if (av_codec_get_tag2(tables, id, &found) && AudioCodecFromTag(found, bitsPerSample) == id) {
        *tag = found;
        return true;
    }
    for (const TagAddition &addition : kAudioAdditions) {
        if (addition.id == id) {
            *tag = addition.tag;
            return true;
        }
    }
    // Else QuickTime's FOURCC, sent in the extensible form (it does not fit wFormatTag).
    const AVCodecTag *const mov[] = {avformat_get_mov_audio_tags(), nullptr};
    // AudioCodecFromTag looks in QuickTime's table only for tags above 0xFFFF; a smaller one would
    // be taken for a wave format tag on the way back.
    if (av_codec_get_tag2(mov, id, &found) && found > 0xFFFF &&
        AudioCodecFromTag(found, bitsPerSample) == id) {
        *tag = found;
        return true;
    }
    return false;
}

// The tags whose samples are raw: BuildAudioType derives their block size and byte rate,
// ParseAudio gives them no private data, and MediaTypeFromCodecParameters marks their samples as
// fixed in size.
bool IsPcmTag(uint32_t tag) {
    return tag == kTagPcm || tag == kTagFloat || tag == kTagAlaw || tag == kTagMulaw;
}

// ---- H.264 and HEVC parameter sets ------------------------------------------------------------

struct Nal {
    // A view into someone else's bytes, with the NAL header first and no start code or length
    // prefix. It must not outlive that buffer. The functions that fill a list leave out or refuse
    // empty units, so |data[0]| can be read without a check.
    const uint8_t *data;
    size_t size;
};

// Splits Annex B bytes at their start codes. false when the bytes do not begin with one.
bool SplitAnnexB(const uint8_t *data, size_t size, std::vector<Nal> *nals) {
    // Walks byte by byte and closes a unit whenever a start code of three or four bytes begins.
    // For 00 00 01 67 42 00 00 00 01 68 the units are {67 42} and {68}: the four-byte code is
    // found at offset 5, before the three-byte one inside it.
    nals->clear();
    size_t i = 0;
    auto startCodeAt = [&](size_t at, size_t *length) {
        if (at + 3 <= size && data[at] == 0 && data[at + 1] == 0 && data[at + 2] == 1) {
            *length = 3;
            return true;
        }
        if (at + 4 <= size && data[at] == 0 && data[at + 1] == 0 && data[at + 2] == 0 &&
            data[at + 3] == 1) {
            *length = 4;
            return true;
        }
        return false;
    };
    size_t length = 0;
    if (!startCodeAt(0, &length)) return false;
    i = length;
    size_t begin = i;
    while (i < size) {
        if (startCodeAt(i, &length)) {
            size_t end = i;
            while (end > begin && data[end - 1] == 0) end--;  // trailing zero bytes
            // A stretch that holds nothing but zeros, or two start codes in a row, yields no unit,
            // which keeps the list free of empty ones.
            if (end > begin) nals->push_back({data + begin, end - begin});
            i += length;
            begin = i;
        } else {
            i++;
        }
    }
    // The last unit has no start code behind it and runs to the end of the bytes, trailing zeros
    // included.
    if (size > begin) nals->push_back({data + begin, size - begin});
    return true;
}

// The same test that SplitAnnexB makes at offset 0, without building a list. Empty input is not
// Annex B here.
bool IsAnnexB(const uint8_t *data, size_t size) {
    return (size >= 3 && data[0] == 0 && data[1] == 0 && data[2] == 1) ||
           (size >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1);
}

// Reads exp-Golomb and plain bits from the payload of a NAL unit (emulation prevention bytes
// removed first).
struct BitReader {
    std::vector<uint8_t> rbsp;
    size_t bit = 0;
    // Sticky: once a read runs past the end or a code is too long it stays set, so a caller can
    // read several fields and check once at the end. Values read after that mean nothing.
    bool failed = false;

    BitReader(const uint8_t *data, size_t size) {
        int zeros = 0;
        for (size_t i = 0; i < size; i++) {
            // A 3 behind two zeros was put in by the encoder so that the payload cannot imitate a
            // start code: 00 00 03 01 stands for 00 00 01. Left in, it would shift the bits behind
            // it.
            if (zeros >= 2 && data[i] == 3) {
                zeros = 0;
                continue;
            }
            zeros = data[i] == 0 ? zeros + 1 : 0;
            rbsp.push_back(data[i]);
        }
    }
    unsigned Bit() {
        // Reading past the end returns 0 and does not advance, so the vector is never indexed out
        // of range.
        if (bit >= rbsp.size() * 8) {
            failed = true;
            return 0;
        }
        unsigned value = (rbsp[bit / 8] >> (7 - bit % 8)) & 1;
        bit++;
        return value;
    }
    uint32_t Bits(int n) {
        uint32_t value = 0;
        for (int i = 0; i < n; i++) value = value << 1 | Bit();
        return value;
    }
    // Unsigned exp-Golomb: count the zeros before the first 1, then read as many bits again. For
    // 00101 there are two zeros and the rest is 01, so the value is 4 - 1 + 1 = 4. A lone 1 is 0.
    uint32_t Golomb() {
        int zeros = 0;
        while (!failed && Bit() == 0) {
            // With 31 zeros the largest value is 2^32 - 2, which still fits the result. A longer
            // run is refused, which also bounds the loop on input full of zeros.
            if (++zeros > 31) {
                failed = true;
                return 0;
            }
        }
        return (uint32_t)((1ull << zeros) - 1 + Bits(zeros));
    }
};

// Decides whether an avcC record has the chroma and bit depth fields behind its PPS. This is wider
// than the list in ReadSpsChromaInfo: a profile outside both lists gets the fields, with the 4:2:0
// and 8-bit values assumed there.
bool H264ProfileHasChromaInfo(unsigned profile) {
    return profile != 66 && profile != 77 && profile != 88;
}

// The chroma format and bit depths of an H.264 SPS (NAL header included), for the extension
// of an avcC record. false when the SPS is too short to tell.
bool ReadSpsChromaInfo(const Nal &sps, unsigned *chromaFormat, unsigned *lumaDepthMinus8,
                       unsigned *chromaDepthMinus8) {
    // The four bytes are the NAL header, profile, constraint flags and level. The exp-Golomb
    // fields begin behind them, and the profile is read from |data[1]| below.
    if (sps.size < 4) return false;
    BitReader reader(sps.data + 4, sps.size - 4);  // after header, profile, flags, level
    reader.Golomb();                               // seq_parameter_set_id
    unsigned profile = sps.data[1];
    if (profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44 ||
        profile == 83 || profile == 86 || profile == 118 || profile == 128 || profile == 138 ||
        profile == 139 || profile == 134 || profile == 135) {
        *chromaFormat = reader.Golomb();
        if (*chromaFormat == 3) reader.Bit();  // separate_colour_plane_flag
        *lumaDepthMinus8 = reader.Golomb();
        *chromaDepthMinus8 = reader.Golomb();
    } else {
        *chromaFormat = 1;
        *lumaDepthMinus8 = 0;
        *chromaDepthMinus8 = 0;
    }
    // The bounds are those of the record: BuildAvcC has two bits for the chroma format and three
    // for each depth. A larger value would spill into the bits that are set to 1 around them.
    return !reader.failed && *chromaFormat <= 3 && *lumaDepthMinus8 <= 7 && *chromaDepthMinus8 <= 7;
}

// An avcC record's parameter sets (SPS, PPS, SPS extensions) and NAL length size.
bool ParseAvcC(const uint8_t *data, size_t size, std::vector<Nal> *nals, unsigned *nalLength,
               std::string *why) {
    nals->clear();
    // Seven bytes are the shortest record: version, profile, flags, level, NAL length size, SPS
    // count and PPS count, with both counts 0.
    if (size < 7 || data[0] != 1) {
        *why = "the avcC record is malformed";
        return false;
    }
    *nalLength = (data[4] & 3) + 1;
    // Two lists of the same shape follow, SPS then PPS. The SPS count shares its byte with
    // reserved bits and is masked to five; the PPS count uses its whole byte.
    size_t at = 5;
    for (int list = 0; list < 2; list++) {
        if (at >= size) {
            *why = "the avcC record is cut short";
            return false;
        }
        unsigned count = list == 0 ? (data[at] & 0x1F) : data[at];
        at++;
        for (unsigned i = 0; i < count; i++) {
            // |at| never exceeds |size|, and the first test makes sure two bytes are left before
            // the length is read and before 2 is subtracted. The subtractions therefore cannot
            // wrap, as |at| + length compared with |size| might on a small size_t.
            if (size - at < 2 || size - at - 2 < GetBE16(data + at)) {
                *why = "a parameter set runs past the avcC record";
                return false;
            }
            size_t length = GetBE16(data + at);
            // Empty sets are dropped without an error, because BuildAvcC reads the first byte of
            // each unit.
            if (length) nals->push_back({data + at + 2, length});
            at += 2 + length;
        }
    }
    // The extension of the High profiles: its SPS extensions are kept, the rest is rebuilt.
    if (H264ProfileHasChromaInfo(data[1]) && size - at >= 4) {
        unsigned count = data[at + 3];
        at += 4;
        for (unsigned i = 0; i < count; i++) {
            // Unlike in the lists above, a length that runs past the end just stops the loop: the
            // SPS and PPS found so far are enough to go on with.
            if (size - at < 2 || size - at - 2 < GetBE16(data + at)) break;
            size_t length = GetBE16(data + at);
            if (length) nals->push_back({data + at + 2, length});
            at += 2 + length;
        }
    }
    return true;
}

// An avcC record from parameter sets: SPS (type 7), PPS (8), SPS extensions (13).
bool BuildAvcC(const std::vector<Nal> &nals, unsigned nalLength, std::vector<uint8_t> *avcc,
               std::string *why) {
    std::vector<Nal> sps, pps, ext;
    for (const Nal &nal : nals) {
        // Sorts by the unit type in the low five bits, so the input order does not matter between
        // types and is kept within one. |nalLength| must be 1 to 4, and no unit may exceed 65535
        // bytes; the callers take their units from u16 lengths, which ensures the latter.
        switch (nal.data[0] & 0x1F) {
        case 7: sps.push_back(nal); break;
        case 8: pps.push_back(nal); break;
        case 13: ext.push_back(nal); break;
        default: break;  // SEI and others have no place in the record
        }
    }
    // The counts must fit their fields, five bits for the SPS and a byte for the others. The first
    // SPS must reach its level byte, copied below. A missing PPS is accepted, so only the SPS is
    // required.
    if (sps.empty() || sps.size() > 31 || pps.size() > 255 || ext.size() > 255 || sps[0].size < 4) {
        *why = "the H.264 sequence header has no usable SPS";
        return false;
    }
    avcc->clear();
    avcc->push_back(1);
    avcc->push_back(sps[0].data[1]);  // profile, constraint flags, level of the first SPS
    avcc->push_back(sps[0].data[2]);
    avcc->push_back(sps[0].data[3]);
    // The unused high bits are written as ones: a length size of 4 gives 0xFF, and one SPS gives
    // 0xE1 in the next byte.
    avcc->push_back((uint8_t)(0xFC | (nalLength - 1)));
    avcc->push_back((uint8_t)(0xE0 | sps.size()));
    for (const Nal &nal : sps) {
        PutBE16(avcc, (uint32_t)nal.size);
        PutBytes(avcc, nal.data, nal.size);
    }
    avcc->push_back((uint8_t)pps.size());
    for (const Nal &nal : pps) {
        PutBE16(avcc, (uint32_t)nal.size);
        PutBytes(avcc, nal.data, nal.size);
    }
    unsigned chroma = 0, luma = 0, chromaDepth = 0;
    // If the SPS cannot be read far enough, the record simply ends after the PPS, and the SPS
    // extensions are left out with the chroma fields. For 4:2:0 at 8 bits the three bytes are FD
    // F8 F8.
    if (H264ProfileHasChromaInfo(sps[0].data[1]) &&
        ReadSpsChromaInfo(sps[0], &chroma, &luma, &chromaDepth)) {
        avcc->push_back((uint8_t)(0xFC | chroma));
        avcc->push_back((uint8_t)(0xF8 | luma));
        avcc->push_back((uint8_t)(0xF8 | chromaDepth));
        avcc->push_back((uint8_t)ext.size());
        for (const Nal &nal : ext) {
            PutBE16(avcc, (uint32_t)nal.size);
            PutBytes(avcc, nal.data, nal.size);
        }
    }
    return true;
}

// ---- Format blocks ----------------------------------------------------------------------------

constexpr size_t kVideoInfoSize = 88;        // VIDEOINFOHEADER with its bitmap header
// The bitmap header is the last 40 bytes of either fixed part, so it starts at 112 - 40 = 72 here
// and at 88 - 40 = 48 in the shorter layout.
constexpr size_t kVideoInfo2Size = 112;      // VIDEOINFOHEADER2 with its bitmap header
// The 112 bytes of VIDEOINFOHEADER2 and five u32: start time code, sequence header size, profile,
// level and flags.
constexpr size_t kMpeg2VideoInfoSize = 132;  // MPEG2VIDEOINFO up to the sequence header
constexpr size_t kBitmapHeaderSize = 40;
constexpr size_t kWaveFormatExSize = 18;
// Valid bits (2), channel mask (4) and subformat GUID (16), counted in cbSize along with the
// codec's own bytes.
constexpr size_t kExtensibleExtra = 22;
constexpr size_t kHeAacInfoSize = 12;
constexpr size_t kMaxExtradata = 1u << 24;  // far above any codec's private data

// This limit and the sample rate's are applied when building and when parsing, so a type built
// here is not refused for them on the way back. Change them on both ends together.
constexpr int kMaxChannels = 64;
constexpr uint32_t kMaxSampleRate = 1000000;
// The largest reorder delay a decoder keeps (pictures held back for B-frames).
constexpr int kMaxReorderDelay = 16;

// The layouts differ in how private data is found. VideoInfo puts it behind the bitmap header and
// counts it in that header's size; VideoInfo2 puts it there too but leaves the size at 40;
// Mpeg2Video gives the sequence header a length field of its own.
enum VideoLayout { kLayoutVideoInfo, kLayoutVideoInfo2, kLayoutMpeg2Video };

// Units of 100 ns, rounded to the nearest: 30000/1001 frames per second gives 333667. An unknown
// or invalid rate gives 0 and spares av_rescale a zero divisor.
int64_t AvgTimePerFrame(AVRational frameRate) {
    if (frameRate.num <= 0 || frameRate.den <= 0) return 0;
    return av_rescale(10000000, frameRate.den, frameRate.num);
}

// The fixed part of VIDEOINFOHEADER (|second| false) or VIDEOINFOHEADER2, bitmap header included.
void PutVideoInfo(std::vector<uint8_t> *out, const AVCodecParameters *par, AVRational frameRate,
                  bool second, uint32_t fourcc, uint32_t bitmapExtra) {
    // Each rectangle is left, top, right, bottom, and both cover the whole picture.
    for (int rect = 0; rect < 2; rect++) {  // rcSource, rcTarget
        PutU32(out, 0);
        PutU32(out, 0);
        PutU32(out, (uint32_t)par->width);
        PutU32(out, (uint32_t)par->height);
    }
    int64_t bitRate = par->bit_rate;
    // A rate that does not fit the u32 field is sent as 0 rather than cut to its low bits.
    PutU32(out, bitRate > 0 && bitRate <= UINT32_MAX ? (uint32_t)bitRate : 0);
    PutU32(out, 0);  // dwBitErrorRate
    PutU64(out, (uint64_t)AvgTimePerFrame(frameRate));
    // These six u32 move the bitmap header from offset 48 to 72. ParseVideo reads the aspect at 56
    // and 60 and the delay at 68, so their order and number are fixed.
    if (second) {
        int aspectX = 0, aspectY = 0;
        if (par->sample_aspect_ratio.num > 0 && par->sample_aspect_ratio.den > 0) {
            // The header wants the aspect of the whole picture, FFmpeg has that of one pixel.
            // 720x576 with 16:15 pixels gives 11520:8640, reduced to 4:3. An unknown pixel aspect
            // leaves 0:0, which ParseVideo takes as not given.
            av_reduce(&aspectX, &aspectY, (int64_t)par->width * par->sample_aspect_ratio.num,
                      (int64_t)par->height * par->sample_aspect_ratio.den, INT32_MAX);
        }
        PutU32(out, 0);  // interlace flags
        PutU32(out, 0);  // copy protection flags
        PutU32(out, (uint32_t)aspectX);
        PutU32(out, (uint32_t)aspectY);
        PutU32(out, 0);  // control flags
        // Reserved, ours: the stream's reorder delay in pictures (FFmpeg's video_delay, which
        // the demuxer may have found by decoding when the headers do not say).
        PutU32(out, (uint32_t)std::min(std::max(par->video_delay, 0), kMaxReorderDelay));
    }
    PutU32(out, (uint32_t)(kBitmapHeaderSize + bitmapExtra));
    PutU32(out, (uint32_t)par->width);
    PutU32(out, (uint32_t)par->height);
    PutU16(out, 1);  // planes
    PutU16(out, (uint32_t)(par->bits_per_coded_sample > 0 ? par->bits_per_coded_sample : 0));
    PutU32(out, fourcc);
    for (int i = 0; i < 5; i++) PutU32(out, 0);  // image size, resolution, colour counts
}

// The first switch picks the layout, the FOURCC and the private data for the codec, the second
// writes the block. |subtype|, |format| and |block| are not touched before the last check has
// passed, so a refusal leaves them as they were.
bool BuildVideoType(const AVCodecParameters *par, AVRational frameRate, Guid *subtype, Guid *format,
                    std::vector<uint8_t> *block, std::string *why) {
    if (par->width <= 0 || par->height <= 0) {
        *why = "the video stream has no picture size";
        return false;
    }
    AVCodecID id = par->codec_id;
    const uint8_t *extra = par->extradata;
    size_t extraSize = par->extradata && par->extradata_size > 0 ? (size_t)par->extradata_size : 0;

    VideoLayout layout = kLayoutVideoInfo;
    uint32_t fourcc = 0;
    std::vector<uint8_t> sequenceHeader;
    // FFmpeg marks an unknown profile or level with a negative number, which would become a huge
    // value in the u32 field; it is sent as 0.
    uint32_t profile = par->profile >= 0 ? (uint32_t)par->profile : 0;
    uint32_t level = par->level >= 0 ? (uint32_t)par->level : 0;
    uint32_t flags = 0;
    switch (id) {
    case AV_CODEC_ID_H264: {
        layout = kLayoutMpeg2Video;
        // An avcC record starts with its version, 1, while Annex B starts with a zero byte, so one
        // byte tells them apart.
        if (extraSize && extra[0] == 1) {
            // avcC: length-prefixed samples; SPS and PPS behind big-endian u16 lengths.
            std::vector<Nal> nals;
            unsigned nalLength = 0;
            if (!ParseAvcC(extra, extraSize, &nals, &nalLength, why)) return false;
            // Two bits could also say 3, but lengths are 1, 2 or 4 bytes. AvcCFromSequenceHeader
            // refuses 3 as well, so the type would be useless to the receiver.
            if (nalLength == 3) {
                *why = "the avcC record has a NAL length size of 3";
                return false;
            }
            // Only what a receiver can rebuild the record from (an SPS first of all).
            std::vector<uint8_t> rebuilt;
            // A trial run: |rebuilt| is thrown away. It makes the sender fail here, with a reason,
            // instead of the receiver when it does the same with the sequence header.
            if (!BuildAvcC(nals, nalLength, &rebuilt, why)) return false;
            for (const Nal &nal : nals) {
                PutBE16(&sequenceHeader, (uint32_t)nal.size);
                PutBytes(&sequenceHeader, nal.data, nal.size);
            }
            fourcc = MKTAG('A', 'V', 'C', '1');
            // For AVC1 the flags field carries the NAL length size, from which ParseVideo restores
            // the record. Profile and level are taken from the record too and override those in
            // |par|.
            flags = nalLength;
            profile = extra[1];
            level = extra[3];
        } else if (!extraSize || IsAnnexB(extra, extraSize)) {
            // Annex B bytes go out unchanged, start codes included. A stream without private data
            // also lands here and gets an empty sequence header.
            PutBytes(&sequenceHeader, extra, extraSize);
            fourcc = MKTAG('H', '2', '6', '4');
            std::vector<Nal> nals;
            // The result is not needed: without private data the list stays empty and the loop
            // does nothing, so profile and level keep the values from |par|.
            SplitAnnexB(extra, extraSize, &nals);
            for (const Nal &nal : nals) {
                if ((nal.data[0] & 0x1F) == 7 && nal.size >= 4) {
                    profile = nal.data[1];
                    level = nal.data[3];
                    break;
                }
            }
            // FFmpeg may add flags above the low byte of an H.264 profile: constrained baseline is
            // 578, that is 66 + 512. The mask leaves the 66 that the bitstream itself would hold.
            profile &= 0xFF;
        } else {
            *why = "the H.264 private data is neither avcC nor Annex B";
            return false;
        }
        break;
    }
    case AV_CODEC_ID_MPEG1VIDEO:
    case AV_CODEC_ID_MPEG2VIDEO:
        layout = kLayoutMpeg2Video;
        PutBytes(&sequenceHeader, extra, extraSize);
        // MPEG-2 is recognised by its own subtype GUID, and this FOURCC merely fills the bitmap
        // header, so a missing one is no reason to refuse it.
        if (!VideoTagFromCodec(id, 0, &fourcc)) fourcc = 0;
        break;
    case AV_CODEC_ID_HEVC:
    case AV_CODEC_ID_VP8:
    case AV_CODEC_ID_VP9:
    case AV_CODEC_ID_AV1:
        layout = kLayoutVideoInfo2;
        if (!VideoTagFromCodec(id, par->codec_tag, &fourcc)) {
            *why = "no FOURCC for this codec";
            return false;
        }
        break;
    default:
        if (!VideoTagFromCodec(id, par->codec_tag, &fourcc)) {
            *why = std::string("no FOURCC for the codec ") + avcodec_get_name(id);
            return false;
        }
        break;
    }
    // The same limit as in SetExtradata, so that the sender does not build a type whose private
    // data the receiver would turn down. It also keeps the size casts below within 32 bits.
    if (extraSize > kMaxExtradata) {
        *why = "the codec's private data is too large";
        return false;
    }

    block->clear();
    switch (layout) {
    case kLayoutVideoInfo:
        // The last argument adds the private data to the bitmap header's size: 20 bytes of it make
        // the size 60.
        PutVideoInfo(block, par, frameRate, false, fourcc, (uint32_t)extraSize);
        PutBytes(block, extra, extraSize);
        break;
    case kLayoutVideoInfo2:
        PutVideoInfo(block, par, frameRate, true, fourcc, 0);
        PutBytes(block, extra, extraSize);
        break;
    case kLayoutMpeg2Video:
        PutVideoInfo(block, par, frameRate, true, fourcc, 0);
        PutU32(block, 0);  // dwStartTimeCode
        // This size ends up at offset 116 and the flags at 128, where ParseVideo reads them and
        // FitMediaType corrects the size.
        PutU32(block, (uint32_t)sequenceHeader.size());
        PutU32(block, profile);
        PutU32(block, level);
        PutU32(block, flags);
        PutBytes(block, sequenceHeader.data(), sequenceHeader.size());
        break;
    }
    *subtype = id == AV_CODEC_ID_MPEG2VIDEO ? kSubtypeMpeg2Video : TagGuid(fourcc);
    *format = layout == kLayoutVideoInfo    ? kFormatVideoInfo
              : layout == kLayoutVideoInfo2 ? kFormatVideoInfo2
                                            : kFormatMpeg2Video;
    return true;
}

// The channel mask of a layout in the native order, or 0.
uint32_t ChannelMask(const AVChannelLayout &layout) {
    // The header's mask field has 32 bits. 0 stands for no mask: the layout is custom or
    // unspecified, or uses a channel beyond bit 31.
    if (layout.order != AV_CHANNEL_ORDER_NATIVE || layout.u.mask > UINT32_MAX) return 0;
    return (uint32_t)layout.u.mask;
}

bool BuildAudioType(const AVCodecParameters *par, Guid *subtype, std::vector<uint8_t> *block,
                    std::string *why) {
    AVCodecID id = par->codec_id;
    int channels = par->ch_layout.nb_channels;
    if (channels <= 0 || channels > kMaxChannels) {
        *why = "the audio stream has no usable channel count";
        return false;
    }
    if (par->sample_rate <= 0 || (uint32_t)par->sample_rate > kMaxSampleRate) {
        *why = "the audio stream has no usable sample rate";
        return false;
    }
    // Bits per sample as stored, and as meant (a 24-bit FLAC stream stores none).
    unsigned bits = par->bits_per_coded_sample > 0 ? (unsigned)par->bits_per_coded_sample : 0;
    // The order of these fallbacks matters: the stored width, the codec's fixed width, then the
    // meant width. A 24-bit FLAC stream ends with 24 for both, while 24-bit samples stored in 32
    // keep 32 and 24.
    if (!bits) bits = (unsigned)av_get_bits_per_sample(id);
    unsigned validBits = par->bits_per_raw_sample > 0 ? (unsigned)par->bits_per_raw_sample : 0;
    if (!bits) bits = validBits;
    if (!validBits) validBits = bits;
    uint32_t tag = 0;
    bool eac3 = id == AV_CODEC_ID_EAC3;
    // E-AC-3 has no tag of its own and is told by its GUID. Its |tag| stays 0 through the rest of
    // the function, which steers it past the cases below that depend on a tag.
    if (!eac3 && !AudioTagFromCodec(id, bits, &tag)) {
        *why = std::string("no wave format tag for the codec ") + avcodec_get_name(id);
        return false;
    }
    const uint8_t *extra = par->extradata;
    size_t extraSize = par->extradata && par->extradata_size > 0 ? (size_t)par->extradata_size : 0;

    // Raw samples (the wave PCM tags, QuickTime's big-endian and 8-bit PCM): one block is
    // one sample of every channel.
    bool raw = IsPcmTag(tag) || (tag > 0xFFFF && av_get_exact_bits_per_sample(id) > 0 &&
                                 strncmp(avcodec_get_name(id), "pcm_", 4) == 0);
    uint32_t blockAlign = par->block_align > 0 ? (uint32_t)par->block_align : 0;
    // Two channels of 24 bits give 2 * 3 = 6 bytes. At 48000 Hz the byte rate below then becomes
    // 288000.
    if (raw && !blockAlign) blockAlign = (uint32_t)channels * ((bits + 7) / 8);
    uint64_t avgBytes = par->bit_rate > 0 ? (uint64_t)par->bit_rate / 8 : 0;
    if (raw && !avgBytes) avgBytes = (uint64_t)par->sample_rate * blockAlign;
    if (avgBytes > UINT32_MAX) avgBytes = 0;

    // The codec's extra bytes after WAVEFORMATEX (or after the extensible part).
    std::vector<uint8_t> codecExtra;
    if (tag == kTagHeAac) {
        // The receiver finds the AudioSpecificConfig by this field. ParseAudio skips the twelve
        // bytes written here for payload 0 and takes the rest as the config; for payload 1 it
        // keeps nothing.
        PutU16(&codecExtra, extraSize ? 0 : 1);  // payload: raw with the config, or ADTS
        PutU16(&codecExtra, 0xFE);               // profile and level: not given
        PutU16(&codecExtra, 0);                  // HEAACWAVEINFO
        PutU16(&codecExtra, 0);
        PutU32(&codecExtra, 0);
        PutBytes(&codecExtra, extra, extraSize);
    } else if (tag == kTagMpeg) {
        // MPEG1WAVEFORMAT: layer 2, bit rate, mode, no emphasis, MPEG-1 at 32 kHz and above.
        PutU16(&codecExtra, 2);
        PutU32(&codecExtra,
               par->bit_rate > 0 && par->bit_rate <= UINT32_MAX ? (uint32_t)par->bit_rate : 0);
        PutU16(&codecExtra, channels == 1 ? 8 : 1);
        PutU16(&codecExtra, 0);
        PutU16(&codecExtra, 1);
        PutU16(&codecExtra, par->sample_rate >= 32000 ? 0x10 : 0);
        PutU32(&codecExtra, 0);
        PutU32(&codecExtra, 0);
    } else if (tag == kTagMp3) {
        // MPEGLAYER3WAVEFORMAT: one frame per block; 1152 samples per frame from 32 kHz up.
        uint64_t samplesPerFrame = par->sample_rate >= 32000 ? 1152 : 576;
        // Frame size in bytes, rounded down: 128000 bit/s at 44100 Hz gives 1152 * 128000 / 8 /
        // 44100 = 417. An unknown bit rate gives 0. The product is 64 bits wide, since 1152 times
        // the rate soon passes 32 bits.
        uint64_t frameBytes = par->bit_rate > 0 ? samplesPerFrame * (uint64_t)par->bit_rate / 8 /
                                                      (uint64_t)par->sample_rate
                                                : 0;
        PutU16(&codecExtra, 1);
        PutU32(&codecExtra, 2);
        PutU16(&codecExtra, frameBytes <= 0xFFFF ? (uint32_t)frameBytes : 0);
        PutU16(&codecExtra, 1);
        PutU16(&codecExtra, 0);
    } else if (!raw) {
        // Other codecs pass their extradata on as it is. For raw samples the branch is not taken:
        // what matters about them is already in the fixed fields.
        PutBytes(&codecExtra, extra, extraSize);
    }

    uint32_t mask = ChannelMask(par->ch_layout);
    bool defaultLayout = true;
    // With one or two channels the plain header implies the default layout. A different mask, such
    // as a single channel that is not the centre, can be told only by the extensible form. Without
    // a mask there is nothing to tell and the plain form will do.
    if (mask && channels <= 2) {
        AVChannelLayout standard;
        av_channel_layout_default(&standard, channels);
        defaultLayout = ChannelMask(standard) == mask;
        av_channel_layout_uninit(&standard);
    }
    // Beyond two channels, beyond 16 bits, with a FOURCC or for E-AC-3 the plain header is not
    // enough. The codec's own bytes move behind the extensible part, and cbSize counts both.
    bool extensible =
        eac3 || tag > 0xFFFF || channels > 2 || bits > 16 || validBits > 16 || !defaultLayout;
    size_t cbSize = codecExtra.size() + (extensible ? kExtensibleExtra : 0);
    // cbSize is a u16, a far tighter limit on private data than the one for video.
    if (cbSize > 0xFFFF) {
        *why = "the codec's private data does not fit a WAVEFORMATEX";
        return false;
    }
    Guid subformat = eac3 ? kSubtypeEac3 : TagGuid(tag);

    block->clear();
    PutU16(block, extensible ? kTagExtensible : tag);  // a FOURCC only as the SubFormat
    PutU16(block, (uint32_t)channels);
    PutU32(block, (uint32_t)par->sample_rate);
    PutU32(block, (uint32_t)avgBytes);
    // A block size too large for its u16 becomes 0, not a truncated number that would look valid.
    PutU16(block, blockAlign <= 0xFFFF ? blockAlign : 0);
    PutU16(block, bits <= 0xFFFF ? bits : 0);
    PutU16(block, (uint32_t)cbSize);
    if (extensible) {
        PutU16(block, validBits <= 0xFFFF ? validBits : 0);
        PutU32(block, mask);
        PutGuid(block, subformat);
    }
    PutBytes(block, codecExtra.data(), codecExtra.size());
    *subtype = subformat;
    return true;
}

// ---- Parsing ----------------------------------------------------------------------------------

struct Header {
    Guid major, subtype, format;
    uint32_t fixedSize, temporalCompression, sampleSize, formatLength;
    // Points into the bytes given to ParseHeader, so a Header is usable only as long as they stay
    // in place. It is followed by |formatLength| bytes that have been checked to exist.
    const uint8_t *block;
};

bool ParseHeader(const uint8_t *data, size_t size, Header *header, std::string *why) {
    // Three GUIDs and four u32 make the 64 bytes. This test also keeps the subtraction in the
    // format length check from wrapping.
    if (!data || size < kMediaTypeHeaderSize) {
        *why = "the media type is shorter than its 64-byte header";
        return false;
    }
    header->major = GetGuid(data);
    header->subtype = GetGuid(data + 16);
    header->format = GetGuid(data + 32);
    header->fixedSize = GetU32(data + 48);
    header->temporalCompression = GetU32(data + 52);
    header->sampleSize = GetU32(data + 56);
    header->formatLength = GetU32(data + 60);
    // Bytes left over behind the format block are accepted and not looked at.
    if (header->formatLength > size - kMediaTypeHeaderSize) {
        *why = "the format length runs past the end of the media type";
        return false;
    }
    header->block = data + kMediaTypeHeaderSize;
    return true;
}

bool SetExtradata(AVCodecParameters *par, const uint8_t *data, size_t size, std::string *why) {
    // The old buffer goes first, so with size 0 or on a refusal |par| has no private data and a
    // size of 0.
    av_freep(&par->extradata);
    par->extradata_size = 0;
    if (!size) return true;
    if (size > kMaxExtradata) {
        *why = "the codec's private data is too large";
        return false;
    }
    // Decoders may read beyond the end of the extradata in large steps. FFmpeg asks for this much
    // padding, zeroed, and does not count it in the size.
    par->extradata = (uint8_t *)av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE);
    if (!par->extradata) {
        *why = "out of memory";
        return false;
    }
    memcpy(par->extradata, data, size);
    par->extradata_size = (int)size;
    return true;
}

// The codec's private data from the sequence header of an AVC1 MPEG2VIDEOINFO: parameter sets
// behind big-endian u16 lengths, rebuilt into an avcC record.
bool AvcCFromSequenceHeader(const uint8_t *data, size_t size, unsigned nalLength,
                            std::vector<uint8_t> *avcc, std::string *why) {
    if (nalLength != 1 && nalLength != 2 && nalLength != 4) {
        *why = "the AVC1 media type has no valid NAL length size";
        return false;
    }
    std::vector<Nal> nals;
    size_t at = 0;
    // Each round takes one length and its set: 00 04 67 64 00 1F 00 02 68 EE yields two, of 4 and
    // 2 bytes. An empty header skips the loop and is refused by BuildAvcC for want of an SPS.
    while (at < size) {
        if (size - at < 2) {
            *why = "the AVC1 sequence header ends inside a length";
            return false;
        }
        size_t length = GetBE16(data + at);
        // The units are handed to BuildAvcC, which reads their first byte, so a length of 0 is
        // refused here rather than skipped as ParseAvcC does.
        if (!length || size - at - 2 < length) {
            *why = "a parameter set runs past the AVC1 sequence header";
            return false;
        }
        nals.push_back({data + at + 2, length});
        at += 2 + length;
    }
    return BuildAvcC(nals, nalLength, avcc, why);
}

bool ParseVideo(const Header &header, AVCodecParameters *par, std::string *why) {
    const uint8_t *block = header.block;
    size_t length = header.formatLength;
    size_t bitmapAt = 0, fixedSize = 0;
    if (header.format == kFormatVideoInfo) {
        bitmapAt = 48;
        fixedSize = kVideoInfoSize;
    } else if (header.format == kFormatVideoInfo2) {
        bitmapAt = 72;
        fixedSize = kVideoInfo2Size;
    } else if (header.format == kFormatMpeg2Video) {
        bitmapAt = 72;
        fixedSize = kMpeg2VideoInfoSize;
    } else {
        *why = "the video format type is not VideoInfo, VideoInfo2 or MPEG2Video";
        return false;
    }
    // This one check covers the reads at fixed offsets further down, including 116 and 128 for the
    // longest layout. A new fixed field has to stay within |fixedSize|.
    if (length < fixedSize) {
        *why = "the video format block is shorter than its layout";
        return false;
    }
    const uint8_t *bitmap = block + bitmapAt;
    uint32_t bitmapSize = GetU32(bitmap);
    int32_t width = (int32_t)GetU32(bitmap + 4);
    int32_t height = (int32_t)GetU32(bitmap + 8);
    // A negative height means rows stored from the top; the sign says nothing about a compressed
    // picture. INT32_MIN has no positive counterpart, so it stays negative and is refused by the
    // next check.
    if (height < 0 && height != INT32_MIN) height = -height;  // top-down
    if (bitmapSize < kBitmapHeaderSize || width <= 0 || height <= 0 ||
        av_image_check_size((unsigned)width, (unsigned)height, 0, nullptr) < 0) {
        *why = "the bitmap header is malformed";
        return false;
    }

    uint32_t fourcc = 0;
    AVCodecID id = AV_CODEC_ID_NONE;
    if (header.subtype == kSubtypeMpeg2Video) {
        // |fourcc| remains 0 on this path, and with it the codec tag stored below.
        id = AV_CODEC_ID_MPEG2VIDEO;
    } else if (IsTagGuid(header.subtype, &fourcc)) {
        id = VideoCodecFromTag(fourcc);
    } else {
        *why = "the video subtype is neither a FOURCC nor MPEG-2 video";
        return false;
    }
    if (id == AV_CODEC_ID_NONE) {
        *why = "the video subtype names no codec";
        return false;
    }

    // The codec's private data.
    const uint8_t *extra = block + fixedSize;
    size_t extraSize = length - fixedSize;
    std::vector<uint8_t> avcc;
    if (header.format == kFormatMpeg2Video) {
        uint32_t sequenceSize = GetU32(block + 116);
        uint32_t nalLength = GetU32(block + 128);
        if (sequenceSize > extraSize) {
            *why = "the sequence header runs past the format block";
            return false;
        }
        // Private data ends where the sequence header does; bytes behind it are ignored.
        extraSize = sequenceSize;
        // AVC1 is turned back into an avcC record, which tells the decoder that its samples are
        // length-prefixed. For other H.264 tags the header is passed on unchanged. The comparison
        // ignores case, so 'avc1' is treated alike.
        if (id == AV_CODEC_ID_H264 && Upper4(fourcc) == MKTAG('A', 'V', 'C', '1')) {
            if (!AvcCFromSequenceHeader(extra, extraSize, nalLength, &avcc, why)) return false;
            // |extra| now points into |avcc|, which has to live until SetExtradata has copied it.
            extra = avcc.data();
            extraSize = avcc.size();
        }
    } else if (bitmapSize > kBitmapHeaderSize) {
        // The bitmap header's size counts the private data behind it.
        if (bitmapSize - kBitmapHeaderSize > extraSize) {
            *why = "the bitmap header's size runs past the format block";
            return false;
        }
        // A size of 60 means 20 bytes of private data, and what follows them is ignored. With
        // exactly 40 the header says nothing about it, and the whole rest of the block is taken,
        // which is how BuildVideoType writes VideoInfo2.
        extraSize = bitmapSize - kBitmapHeaderSize;
    }
    if (!SetExtradata(par, extra, extraSize, why)) return false;

    par->codec_type = AVMEDIA_TYPE_VIDEO;
    par->codec_id = id;
    par->codec_tag = fourcc;
    par->width = width;
    par->height = height;
    par->bits_per_coded_sample = GetU16(bitmap + 14);
    par->bit_rate = GetU32(block + 32);
    par->sample_aspect_ratio = {0, 1};
    par->video_delay = 0;
    // The short VideoInfo layout has neither aspect nor delay; its bytes at these offsets belong
    // to the bitmap header.
    if (fixedSize >= kVideoInfo2Size) {
        // Clamped while still unsigned: a sender with other contents in the reserved field gives
        // at most 16 and cannot turn into a negative delay.
        par->video_delay = (int)std::min<uint32_t>(GetU32(block + 68), kMaxReorderDelay);
        uint32_t aspectX = GetU32(block + 56), aspectY = GetU32(block + 60);
        if (aspectX && aspectY && aspectX <= INT32_MAX && aspectY <= INT32_MAX) {
            // Undoes the step in PutVideoInfo: 4:3 at 720x576 gives 4 * 576 : 3 * 720 = 2304:2160,
            // reduced to pixels of 16:15.
            av_reduce(&par->sample_aspect_ratio.num, &par->sample_aspect_ratio.den,
                      (int64_t)aspectX * height, (int64_t)aspectY * width, INT32_MAX);
        }
    }
    return true;
}

bool ParseAudio(const Header &header, AVCodecParameters *par, std::string *why) {
    if (header.format != kFormatWaveFormatEx) {
        *why = "the audio format type is not WaveFormatEx";
        return false;
    }
    const uint8_t *block = header.block;
    size_t length = header.formatLength;
    // Sixteen bytes are the old form without cbSize, which is accepted and read as no extra bytes.
    if (length < 16) {
        *why = "the WAVEFORMATEX is cut short";
        return false;
    }
    uint32_t tag = GetU16(block);
    unsigned channels = GetU16(block + 2);
    uint32_t sampleRate = GetU32(block + 4);
    uint32_t avgBytes = GetU32(block + 8);
    unsigned blockAlign = GetU16(block + 12);
    unsigned bits = GetU16(block + 14);
    size_t cbSize = length >= kWaveFormatExSize ? GetU16(block + 16) : 0;
    // The minimum keeps the subtraction at 0 for a block of 16 or 17 bytes, where taking 18 away
    // would wrap to a huge allowance.
    if (cbSize > length - std::min(length, kWaveFormatExSize)) {
        *why = "the WAVEFORMATEX extra size runs past the format block";
        return false;
    }
    if (channels == 0 || channels > kMaxChannels) {
        *why = "the channel count is out of range";
        return false;
    }
    if (sampleRate == 0 || sampleRate > kMaxSampleRate) {
        *why = "the sample rate is out of range";
        return false;
    }
    // For a block without cbSize this is just a placeholder that is never read, since |extraSize|
    // is 0.
    const uint8_t *extra = length >= kWaveFormatExSize ? block + kWaveFormatExSize : block;
    size_t extraSize = cbSize;

    unsigned validBits = 0;
    uint32_t mask = 0;
    AVCodecID id = AV_CODEC_ID_NONE;
    // The plain form has no subformat, so one is made from its tag. The comparison with the
    // subtype below then works for both forms.
    Guid subformat = TagGuid(tag);
    if (tag == kTagExtensible) {
        if (extraSize < kExtensibleExtra) {
            *why = "the WAVEFORMATEXTENSIBLE is cut short";
            return false;
        }
        validBits = GetU16(extra);
        mask = GetU32(extra + 2);
        subformat = GetGuid(extra + 6);
        extra += kExtensibleExtra;
        extraSize -= kExtensibleExtra;
        // IsTagGuid replaces |tag| by the real one from the subformat, so the code below sees the
        // codec's tag for either form. E-AC-3 leaves it at 0xFFFE. A subformat that again says
        // extensible is refused, as it names no codec.
        if (subformat == kSubtypeEac3) {
            id = AV_CODEC_ID_EAC3;
        } else if (!IsTagGuid(subformat, &tag) || tag == kTagExtensible) {
            *why = "the WAVEFORMATEXTENSIBLE subformat is not a wave format tag";
            return false;
        }
    }
    // The subtype names the same codec as the format block (E-AC-3 may come with the AC-3 tag).
    uint32_t subtypeTag = 0;
    // A plain header with the AC-3 tag is E-AC-3 if the subtype says so. Otherwise the two must
    // agree, except that a subtype made of the extensible tag is accepted and the subformat
    // decides.
    if (tag != kTagExtensible && header.subtype == kSubtypeEac3 &&
        AudioCodecFromTag(tag, bits) == AV_CODEC_ID_AC3) {
        id = AV_CODEC_ID_EAC3;
    } else if (header.subtype != subformat &&
               !(IsTagGuid(header.subtype, &subtypeTag) && subtypeTag == kTagExtensible)) {
        *why = "the audio subtype disagrees with the format block";
        return false;
    }
    // Already set for E-AC-3, which must not go through the tag lookup: its tag is 0xFFFE or that
    // of AC-3.
    if (id == AV_CODEC_ID_NONE) id = AudioCodecFromTag(tag, bits);
    if (id == AV_CODEC_ID_NONE) {
        *why = "the wave format tag names no codec";
        return false;
    }

    // The codec's private data, where the layout carries it.
    if (tag == kTagHeAac) {
        if (extraSize < kHeAacInfoSize) {
            *why = "the HEAACWAVEINFO is cut short";
            return false;
        }
        unsigned payload = GetU16(extra);
        if (payload == 0) {
            // Only the config behind the twelve bytes is private data. The structure itself means
            // nothing to the decoder.
            extra += kHeAacInfoSize;
            extraSize -= kHeAacInfoSize;
        } else if (payload == 1) {
            extraSize = 0;  // ADTS: every frame carries its configuration
        } else {
            *why = "the AAC payload type is neither raw nor ADTS";
            return false;
        }
    } else if (tag == kTagMpeg || tag == kTagMp3 || IsPcmTag(tag)) {
        extraSize = 0;  // the layout's own fields, no private data
    }
    if (!SetExtradata(par, extra, extraSize, why)) return false;

    par->codec_type = AVMEDIA_TYPE_AUDIO;
    par->codec_id = id;
    // E-AC-3 gets no tag, because the one at hand is not its own.
    par->codec_tag = id == AV_CODEC_ID_EAC3 ? 0 : tag;
    par->sample_rate = (int)sampleRate;
    // Widened before the multiplication, since a u32 byte rate times 8 can pass 32 bits.
    par->bit_rate = (int64_t)avgBytes * 8;
    par->block_align = (int)blockAlign;
    par->bits_per_coded_sample = (int)bits;
    par->bits_per_raw_sample = (int)validBits;
    av_channel_layout_uninit(&par->ch_layout);
    // A mask counts only if it has one bit per channel: 0x3F fits six channels. With more than two
    // channels and no matching mask just the number is kept, and the positions stay unspecified
    // instead of being guessed.
    if (mask && av_popcount64(mask) == (int)channels) {
        av_channel_layout_from_mask(&par->ch_layout, mask);
    } else if (channels <= 2 && !(tag == kTagExtensible && mask)) {
        av_channel_layout_default(&par->ch_layout, (int)channels);
    } else {
        par->ch_layout.order = AV_CHANNEL_ORDER_UNSPEC;
        par->ch_layout.nb_channels = (int)channels;
    }
#if FF_API_OLD_CHANNEL_LAYOUT
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    // Older users of the struct read these two fields, so they are kept in step with |ch_layout|
    // where the library still has them.
    par->channels = par->ch_layout.nb_channels;
    par->channel_layout =
        par->ch_layout.order == AV_CHANNEL_ORDER_NATIVE ? par->ch_layout.u.mask : 0;
#pragma GCC diagnostic pop
#endif
    return true;
}

}  // namespace

bool MediaTypeFromCodecParameters(const AVCodecParameters *par, AVRational frameRate,
                                  std::vector<uint8_t> *mediaType, std::string *why) {
    std::string ignored;
    // A caller that does not want the reason may pass null; the functions below write through
    // |why| without checking.
    if (!why) why = &ignored;
    if (!par || !mediaType) {
        *why = "no codec parameters";
        return false;
    }
    Guid major, subtype, format;
    std::vector<uint8_t> block;
    uint32_t fixedSize = 0, temporalCompression = 0, sampleSize = 0;
    if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
        if (!BuildVideoType(par, frameRate, &subtype, &format, &block, why)) return false;
        major = TagGuid(kMajorVideo);
        const AVCodecDescriptor *descriptor = avcodec_descriptor_get(par->codec_id);
        // 0 says that each sample stands alone, which holds for codecs with intra pictures only. A
        // codec without a descriptor is treated as using other pictures.
        temporalCompression = descriptor && (descriptor->props & AV_CODEC_PROP_INTRA_ONLY) ? 0 : 1;
    } else if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
        if (!BuildAudioType(par, &subtype, &block, why)) return false;
        major = TagGuid(kMajorAudio);
        format = kFormatWaveFormatEx;
        uint32_t tag = 0;
        if (IsTagGuid(subtype, &tag) && IsPcmTag(tag)) {
            fixedSize = 1;
            // Offset 12 is the block alignment that BuildAudioType wrote: 4 for 16-bit stereo. PCM
            // sent under a QuickTime FOURCC does not come here and keeps both fields at 0.
            sampleSize = GetU16(block.data() + 12);
        }
    } else {
        *why =
            std::string("a ") +
            (av_get_media_type_string(par->codec_type) ? av_get_media_type_string(par->codec_type)
                                                       : "unknown") +
            " stream has no media type";
        return false;
    }
    if (block.size() > UINT32_MAX - kMediaTypeHeaderSize) {
        *why = "the format block is too large";
        return false;
    }
    // The output is first touched here, after the last check, so a refusal leaves the caller's
    // bytes as they were.
    mediaType->clear();
    mediaType->reserve(kMediaTypeHeaderSize + block.size());
    PutGuid(mediaType, major);
    PutGuid(mediaType, subtype);
    PutGuid(mediaType, format);
    PutU32(mediaType, fixedSize);
    PutU32(mediaType, temporalCompression);
    PutU32(mediaType, sampleSize);
    PutU32(mediaType, (uint32_t)block.size());
    PutBytes(mediaType, block.data(), block.size());
    return true;
}

bool CodecParametersFromMediaType(const uint8_t *data, size_t size, AVCodecParameters *par,
                                  std::string *why) {
    std::string ignored;
    if (!why) why = &ignored;
    if (!par) {
        *why = "no codec parameters to fill";
        return false;
    }
    // Holds a pointer into |data|, which must stay valid until the parser has run; the private
    // data is copied, so |par| does not depend on it afterwards.
    Header header;
    if (!ParseHeader(data, size, &header, why)) return false;
    uint32_t major = 0;
    if (!IsTagGuid(header.major, &major) || (major != kMajorVideo && major != kMajorAudio)) {
        *why = "the major type is neither video nor audio";
        return false;
    }
    // Filled apart and copied over |par| only on success: a refusal leaves |par| as it was.
    AVCodecParameters *fresh = avcodec_parameters_alloc();
    if (!fresh) {
        *why = "out of memory";
        return false;
    }
    bool ok =
        major == kMajorVideo ? ParseVideo(header, fresh, why) : ParseAudio(header, fresh, why);
    if (ok && avcodec_parameters_copy(par, fresh) < 0) {
        *why = "out of memory";
        ok = false;
    }
    // Reached on success and on a refusal alike, so the scratch parameters and their extradata do
    // not leak.
    avcodec_parameters_free(&fresh);
    return ok;
}

namespace {

// Drops the SEI units from Annex B bytes. |isSei| tells a unit's type by its first byte.
template <typename IsSei>
bool StripAnnexB(const uint8_t *data, size_t size, IsSei isSei, std::vector<uint8_t> *out) {
    std::vector<Nal> nals;
    // Fails unless the bytes begin with a start code, which includes empty input.
    if (!SplitAnnexB(data, size, &nals)) return false;
    out->clear();
    for (const Nal &nal : nals) {
        if (isSei(nal.data[0])) continue;
        static const uint8_t kStartCode[] = {0, 0, 0, 1};
        // Kept units get a four-byte start code whatever they had before, so one with a three-byte
        // code grows by a byte. The final size is therefore compared anew in FitMediaType.
        PutBytes(out, kStartCode, 4);
        PutBytes(out, nal.data, nal.size);
    }
    return true;
}

// Drops the SEI arrays (prefix and suffix, types 39 and 40) from an hvcC record.
bool StripHvcC(const uint8_t *data, size_t size, std::vector<uint8_t> *out) {
    constexpr size_t kFixed = 23;  // up to and including numOfArrays
    if (size < kFixed || data[0] != 1) return false;
    // Copies the 22 bytes before the array count. The count is appended once it is known how many
    // arrays stay, and the arrays are gathered apart until then.
    out->assign(data, data + kFixed - 1);
    std::vector<uint8_t> arrays;
    unsigned kept = 0;
    size_t at = kFixed;
    for (unsigned i = 0; i < data[kFixed - 1]; i++) {
        // An array starts with a byte holding its unit type and a u16 with its number of units;
        // each unit has a u16 length of its own. The units are walked even in an array that is
        // dropped, since that is the way to find the next one.
        if (size - at < 3) return false;
        size_t begin = at;
        unsigned type = data[at] & 0x3F;
        unsigned count = GetBE16(data + at + 1);
        at += 3;
        for (unsigned n = 0; n < count; n++) {
            if (size - at < 2 || size - at - 2 < GetBE16(data + at)) return false;
            at += 2 + GetBE16(data + at);
        }
        if (type == 39 || type == 40) continue;
        // Copies the array whole, its three-byte head included. With arrays of types 32, 33, 34
        // and 39 the first three are kept and the count becomes 3.
        PutBytes(&arrays, data + begin, at - begin);
        kept++;
    }
    out->push_back((uint8_t)kept);
    PutBytes(out, arrays.data(), arrays.size());
    PutBytes(out, data + at, size - at);  // nothing follows in a well-formed record
    return true;
}

// Drops the SEI units from an AVC1 sequence header (parameter sets behind u16 lengths).
bool StripLengthPrefixed(const uint8_t *data, size_t size, std::vector<uint8_t> *out) {
    out->clear();
    size_t at = 0;
    while (at < size) {
        if (size - at < 2) return false;
        size_t length = GetBE16(data + at);
        if (!length || size - at - 2 < length) return false;
        // The length was checked to be nonzero, so the unit's first byte exists. Type 6 is SEI;
        // other units are copied together with their length.
        if ((data[at + 2] & 0x1F) != 6) PutBytes(out, data + at, 2 + length);
        at += 2 + length;
    }
    return true;
}

}  // namespace

bool FitMediaType(std::vector<uint8_t> *mediaType, size_t maxSize) {
    if (!mediaType) return false;
    // A type that fits is left alone, SEI included. Stripping is the fallback for one that is too
    // large, and it applies to H.264 and HEVC video.
    if (mediaType->size() <= maxSize) return true;
    Header header;
    std::string why;
    if (!ParseHeader(mediaType->data(), mediaType->size(), &header, &why)) return false;
    uint32_t major = 0, fourcc = 0;
    // MPEG-2 video has a subtype that is no tag GUID, so it ends here as well.
    if (!IsTagGuid(header.major, &major) || major != kMajorVideo ||
        !IsTagGuid(header.subtype, &fourcc)) {
        return false;
    }
    AVCodecID id = VideoCodecFromTag(fourcc);
    const uint8_t *block = header.block;
    size_t length = header.formatLength;
    auto isH264Sei = [](uint8_t first) { return (first & 0x1F) == 6; };
    auto isHevcSei = [](uint8_t first) {
        // HEVC keeps the type in the six bits above the lowest one, so 0x4E is type 39. H.264 has
        // it in the low five.
        unsigned type = (first >> 1) & 0x3F;
        return type == 39 || type == 40;
    };

    std::vector<uint8_t> stripped;
    // A new type is put together from the old header, the old fixed part and the stripped data.
    // |header| still points into |*mediaType|, which must not change before the swap at the end.
    std::vector<uint8_t> rebuilt(mediaType->begin(), mediaType->begin() + kMediaTypeHeaderSize);
    if (header.format == kFormatMpeg2Video && id == AV_CODEC_ID_H264 &&
        length >= kMpeg2VideoInfoSize) {
        uint32_t sequenceSize = GetU32(block + 116);
        if (sequenceSize > length - kMpeg2VideoInfoSize) return false;
        const uint8_t *sequence = block + kMpeg2VideoInfoSize;
        bool ok = Upper4(fourcc) == MKTAG('A', 'V', 'C', '1')
                      ? StripLengthPrefixed(sequence, sequenceSize, &stripped)
                      : StripAnnexB(sequence, sequenceSize, isH264Sei, &stripped);
        if (!ok) return false;
        PutBytes(&rebuilt, block, kMpeg2VideoInfoSize);
        // The fixed part was copied with the old size in it. This field counts the sequence
        // header, so it has to match the stripped bytes or ParseVideo would refuse the type.
        SetU32(&rebuilt, kMediaTypeHeaderSize + 116, (uint32_t)stripped.size());
    } else if ((header.format == kFormatVideoInfo2 || header.format == kFormatVideoInfo) &&
               id == AV_CODEC_ID_HEVC) {
        size_t fixedSize = header.format == kFormatVideoInfo2 ? kVideoInfo2Size : kVideoInfoSize;
        // 112 - 40 = 72 or 88 - 40 = 48, the same offsets as in ParseVideo.
        size_t bitmapAt = fixedSize - kBitmapHeaderSize;
        if (length < fixedSize) return false;
        const uint8_t *record = block + fixedSize;
        size_t recordSize = length - fixedSize;
        uint32_t bitmapSize = GetU32(block + bitmapAt);
        if (bitmapSize > kBitmapHeaderSize) {
            // With a larger size the record ends where the bitmap header says; otherwise it is the
            // whole rest of the block, as ParseVideo reads it.
            if (bitmapSize - kBitmapHeaderSize > recordSize) return false;
            recordSize = bitmapSize - kBitmapHeaderSize;
        }
        bool ok = IsAnnexB(record, recordSize)
                      ? StripAnnexB(record, recordSize, isHevcSei, &stripped)
                      : StripHvcC(record, recordSize, &stripped);
        if (!ok) return false;
        PutBytes(&rebuilt, block, fixedSize);
        // Corrected only where the size counted the private data before. A size of 40 stays, and
        // the length of the format block alone tells where the data ends.
        if (bitmapSize > kBitmapHeaderSize) {
            SetU32(&rebuilt, kMediaTypeHeaderSize + bitmapAt,
                   (uint32_t)(kBitmapHeaderSize + stripped.size()));
        }
    } else {
        return false;
    }
    PutBytes(&rebuilt, stripped.data(), stripped.size());
    // Offset 60 is the format length in the 64-byte header. It is computed last, when the new
    // block is complete.
    SetU32(&rebuilt, 60, (uint32_t)(rebuilt.size() - kMediaTypeHeaderSize));
    // The stripped type takes the place of the old one even if it is still above |maxSize|; the
    // result is then false, but the caller's bytes have changed. The earlier refusals leave them
    // alone.
    mediaType->swap(rebuilt);
    return mediaType->size() <= maxSize;
}

bool MediaTypeIsAnnexB(const uint8_t *data, size_t size) {
    Header header;
    std::string why;
    if (!ParseHeader(data, size, &header, &why)) return false;
    uint32_t major = 0, fourcc = 0;
    // Decided by the FOURCC alone: H.264 under any tag but AVC1, in either case, counts as Annex
    // B. The format block is not looked into, though ParseHeader still requires it to be complete.
    return IsTagGuid(header.major, &major) && major == kMajorVideo &&
           IsTagGuid(header.subtype, &fourcc) && VideoCodecFromTag(fourcc) == AV_CODEC_ID_H264 &&
           Upper4(fourcc) != MKTAG('A', 'V', 'C', '1');
}

uint32_t StreamRotation(const AVStream *stream) {
    size_t size = 0;
    const uint8_t *matrix = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
    // The matrix is nine int32, 36 bytes; anything shorter is treated like a missing one.
    if (!matrix || size < 9 * sizeof(int32_t)) return 0;
    // The library gives the angle counterclockwise, so the sign is turned to get clockwise
    // degrees.
    double theta = -av_display_rotation_get(reinterpret_cast<const int32_t *>(matrix));
    // Only NaN differs from itself; the library returns it for a matrix that cannot be inverted.
    if (theta != theta) return 0;  // not a rotation
    // Rounded to whole degrees and brought into 0 to 359: a library angle of -90 gives 90, and one
    // of 90 gives -90 and then 270.
    long degrees = std::lround(theta) % 360;
    return uint32_t(degrees < 0 ? degrees + 360 : degrees);
}

}  // namespace qtvmedia
