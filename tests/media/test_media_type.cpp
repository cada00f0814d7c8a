// Media types both ways: every stream of the test clips survives building, serialising and
// parsing with the codec parameters its decoder needs (and decodes to the same bytes), the
// layouts carry the documented tags and GUIDs, malformed media types are refused cleanly, and
// oversized configuration records are made to fit.
#include "host/media/media_type.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/md5.h>
}

namespace {

using qtvmedia::CodecParametersFromMediaType;
using qtvmedia::FitMediaType;
using qtvmedia::MediaTypeFromCodecParameters;
using qtvmedia::MediaTypeIsAnnexB;

// avcodec_parameters_free takes the address of a pointer and nulls it. Here that pointer is the
// operator's own copy, which is enough because unique_ptr drops its value afterwards. The call
// also frees extradata, so a test that attaches private data must allocate it with the av_malloc
// family.
struct ParDeleter {
    void operator()(AVCodecParameters *par) const { avcodec_parameters_free(&par); }
};
using ParPtr = std::unique_ptr<AVCodecParameters, ParDeleter>;
// A fresh set has codec type unknown, codec id none and null extradata. The refusal tests build on
// that blank state when they check that a failed parse attached nothing.
ParPtr NewPar() { return ParPtr(avcodec_parameters_alloc()); }

// avformat_close_input closes the file and frees the context, so the stream and codecpar pointers
// taken from it die with the FormatPtr. Tests keep the FormatPtr alive while they use them.
struct FormatDeleter {
    void operator()(AVFormatContext *format) const { avformat_close_input(&format); }
};
using FormatPtr = std::unique_ptr<AVFormatContext, FormatDeleter>;

// The directory comes from a macro the build defines as a string. Callers add the slash
// themselves.
std::string ClipsDir() { return QTVMM_MEDIA_CLIPS_DIR; }

// The libraries' own messages about the broken inputs below are expected: keep them quiet.
const bool kQuiet = (av_log_set_level(AV_LOG_FATAL), true);

// Returns null when the file cannot be opened or its streams cannot be probed, so callers test the
// pointer. Packets read while probing are kept by the demuxer and still come out of av_read_frame,
// so a decode afterwards starts at the beginning.
FormatPtr OpenClip(const std::string &path) {
    AVFormatContext *format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return nullptr;
    // Ownership starts here because a failed avformat_open_input has already freed its context.
    // From this line on, the early return below closes the file through the deleter.
    FormatPtr owned(format);
    if (avformat_find_stream_info(format, nullptr) < 0) return nullptr;
    return owned;
}

// The clips that were made (clips.txt: "<file> <notes>", or "<file> skipped ...").
std::vector<std::string> Clips() {
    std::vector<std::string> clips;
    std::ifstream list(ClipsDir() + "/clips.txt");
    std::string line;
    while (std::getline(list, line)) {
        std::istringstream words(line);
        std::string file, first;
        // A failed extraction leaves its string empty. A blank line therefore gives an empty file
        // name and is dropped, while a line with a name and no notes still counts as a clip that
        // was made.
        words >> file >> first;
        if (!file.empty() && first != "skipped") clips.push_back(file);
    }
    return clips;
}

// Reads little-endian whatever the host's byte order. The cast comes before the shift because a
// byte of 0x80 or more shifted left by 24 would overflow int. There is no bounds check: at + 3
// must lie inside the vector.
uint32_t U32(const std::vector<uint8_t> &bytes, size_t at) {
    return (uint32_t)bytes[at] | (uint32_t)bytes[at + 1] << 8 | (uint32_t)bytes[at + 2] << 16 |
           (uint32_t)bytes[at + 3] << 24;
}
uint16_t U16(const std::vector<uint8_t> &bytes, size_t at) {
    return (uint16_t)(bytes[at] | bytes[at + 1] << 8);
}
// Overwrites four bytes in place, lowest byte first, and never grows the vector. Tests that change
// the size of a media type resize it first and then store the new length with this.
void SetU32(std::vector<uint8_t> *bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; i++) (*bytes)[at + i] = (uint8_t)(value >> (8 * i));
}
// Takes 32 bits but stores the low 16, so a value of 0x10000 would be written as 0.
void SetU16(std::vector<uint8_t> *bytes, size_t at, uint32_t value) {
    (*bytes)[at] = (uint8_t)value;
    (*bytes)[at + 1] = (uint8_t)(value >> 8);
}

// The first field of the GUID at |at|, and whether the rest is -0000-0010-8000-00AA00389B71.
bool IsTagGuidAt(const std::vector<uint8_t> &bytes, size_t at, uint32_t *tag) {
    // These are the last twelve bytes as they lie in memory. The second and third GUID fields,
    // 0000 and 0010, are little-endian, which gives 00 00 10 00; the final eight bytes follow in
    // reading order.
    static const uint8_t kTail[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                                      0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    *tag = U32(bytes, at);
    return memcmp(bytes.data() + at + 4, kTail, 12) == 0;
}

// Formats a GUID the way it is usually printed: the first three fields are read as little-endian
// numbers and the last eight bytes in order. The result has 36 upper-case characters, so it can be
// compared directly with the constants below, which must stay upper case too.
std::string GuidAt(const std::vector<uint8_t> &bytes, size_t at) {
    char text[40];
    snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", U32(bytes, at),
             U16(bytes, at + 4), U16(bytes, at + 6), bytes[at + 8], bytes[at + 9], bytes[at + 10],
             bytes[at + 11], bytes[at + 12], bytes[at + 13], bytes[at + 14], bytes[at + 15]);
    return text;
}

const char kFormatVideoInfo[] = "05589F80-C356-11CE-BF01-00AA0055595A";
const char kFormatVideoInfo2[] = "F72A76A0-EB0A-11D0-ACE4-0000C0CC16BA";
const char kFormatMpeg2Video[] = "E06D80E3-DB46-11CF-B4D1-00805F6CBBEA";
const char kFormatWaveFormatEx[] = "05589F81-C356-11CE-BF01-00AA0055595A";
const char kSubtypeMpeg2Video[] = "E06D8026-DB46-11CF-B4D1-00805F6CBBEA";

// The lowest byte is the first character, matching how the code lies in memory. For example
// 0x31435641 gives the bytes 41 56 43 31, which read "AVC1".
std::string Fourcc(uint32_t tag) {
    std::string text;
    for (int i = 0; i < 4; i++) text += (char)((tag >> (8 * i)) & 0xFF);
    return text;
}

// Upper-cases ASCII letters byte by byte and leaves digits, spaces and other values alone: 'x' is
// 0x78 and becomes 0x58, 'X'. It lets "xvid" and "XVID" compare equal, since containers differ in
// the case they store.
uint32_t Upper4(uint32_t tag) {
    uint32_t upper = 0;
    for (int i = 0; i < 4; i++) {
        uint32_t c = (tag >> (8 * i)) & 0xFF;
        if (c >= 'a' && c <= 'z') c -= 32;
        upper |= c << (8 * i);
    }
    return upper;
}

// Decodes every packet of one stream of |path| with a decoder opened from |par| and returns
// the MD5 of all decoded pictures (planes packed) or samples, with the number of frames.
struct Decoded {
    // The defaults are also what comes back when the clip does not open or has no decoder. Two
    // such failed runs compare equal, so a test must check separately that the reference run
    // produced frames.
    int frames = 0;
    // Counts packets the decoder refused, or is 1 when the decoder could not be opened.
    int errors = 0;
    std::string md5;
};

// Opens the clip again on its own, so each call starts from the first packet and two calls differ
// only in |par|. The index must be valid for the clip, and |par| may come from another context
// because its contents are copied into the decoder.
Decoded DecodeStream(const std::string &path, int index, const AVCodecParameters *par) {
    Decoded result;
    FormatPtr format = OpenClip(path);
    const AVCodec *codec = avcodec_find_decoder(par->codec_id);
    if (!format || !codec) return result;
    AVCodecContext *context = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(context, par);
    // AVCodecParameters has no time base, so the decoder gets it from the container. Both runs of
    // a comparison get the same one and interpret packet timestamps alike.
    context->pkt_timebase = format->streams[index]->time_base;
    // One thread keeps frames and packet errors in step with the packets sent, so the counts of
    // two runs can be compared.
    context->thread_count = 1;
    if (avcodec_open2(context, codec, nullptr) < 0) {
        avcodec_free_context(&context);
        result.errors = 1;
        return result;
    }
    AVMD5 *md5 = av_md5_alloc();
    av_md5_init(md5);
    AVPacket *packet = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    std::vector<uint8_t> buffer;
    // Takes frames until the decoder wants more input, reaches its end or fails. It has to run
    // after each packet: a decoder whose output is not collected refuses further packets, and that
    // would be counted as an error.
    auto drain = [&]() {
        while (avcodec_receive_frame(context, frame) == 0) {
            result.frames++;
            if (context->codec_type == AVMEDIA_TYPE_VIDEO) {
                // Alignment 1 packs the rows tightly, so the padding behind each row, whose
                // contents are not picture data, stays out of the hash. A 64x48 YUV 4:2:0 picture
                // with 8 bits packs to 64 * 48 * 3 / 2 = 4608 bytes.
                int size = av_image_get_buffer_size((AVPixelFormat)frame->format, frame->width,
                                                    frame->height, 1);
                // A negative size is an error code; it empties the buffer, so such a frame is
                // counted but adds nothing to the hash.
                buffer.resize(size > 0 ? size : 0);
                av_image_copy_to_buffer(buffer.data(), size, frame->data, frame->linesize,
                                        (AVPixelFormat)frame->format, frame->width, frame->height,
                                        1);
                av_md5_update(md5, buffer.data(), buffer.size());
            } else {
                AVSampleFormat sampleFormat = (AVSampleFormat)frame->format;
                int channels = frame->ch_layout.nb_channels;
                // This is the size for one channel. With 1024 samples of 16 bits it is 2048: a
                // planar frame has that much in every plane, while an interleaved stereo frame has
                // 2048 * 2 = 4096 bytes in its single plane.
                int bytes = av_get_bytes_per_sample(sampleFormat) * frame->nb_samples;
                if (av_sample_fmt_is_planar(sampleFormat)) {
                    // extended_data reaches every channel even when there are more than the fixed
                    // data array holds. Planes are hashed one after another within each frame, so
                    // equal hashes also need the same split into frames.
                    for (int c = 0; c < channels; c++) {
                        av_md5_update(md5, frame->extended_data[c], bytes);
                    }
                } else {
                    av_md5_update(md5, frame->extended_data[0], bytes * channels);
                }
            }
            av_frame_unref(frame);
        }
    };
    // Packets of the other streams are read and dropped, since a demuxer delivers them
    // interleaved.
    while (av_read_frame(format.get(), packet) >= 0) {
        if (packet->stream_index == index) {
            if (avcodec_send_packet(context, packet) < 0) result.errors++;
            drain();
        }
        // av_read_frame hands over a reference with each packet, skipped ones included, and it
        // must be released before the packet is reused.
        av_packet_unref(packet);
    }
    // A null packet puts the decoder into draining mode. Without it, pictures held back for
    // reordering would be missing from the count and the hash.
    avcodec_send_packet(context, nullptr);
    drain();
    uint8_t digest[16];
    av_md5_final(md5, digest);
    char text[33];
    // Each call writes two digits and a terminator, and the next call overwrites that terminator.
    // The last one lands in text[32], hence the 33 characters.
    for (int i = 0; i < 16; i++) snprintf(text + 2 * i, 3, "%02x", digest[i]);
    result.md5 = text;
    av_free(md5);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
    return result;
}

// What the decoder of |original| needs came back in |parsed|.
void ExpectSameParameters(const AVCodecParameters *original, const AVCodecParameters *parsed) {
    // Uses EXPECT throughout, so one run reports every field that was lost. Fields whose layout
    // cannot carry them are compared under a condition, and a new codec with such a layout has to
    // be added to those conditions.
    EXPECT_EQ(parsed->codec_type, original->codec_type);
    EXPECT_EQ(parsed->codec_id, original->codec_id);
    if (original->codec_type == AVMEDIA_TYPE_VIDEO) {
        EXPECT_EQ(parsed->width, original->width);
        EXPECT_EQ(parsed->height, original->height);
        EXPECT_EQ(parsed->bits_per_coded_sample, original->bits_per_coded_sample);
        // A FOURCC the RIFF tables know for this codec travels as it is (XVID, DIV3...).
        const AVCodecTag *const tables[] = {avformat_get_riff_video_tags(), nullptr};
        // The list of tables ends with a null pointer because av_codec_get_id walks it until then.
        // Tags that these tables do not map to this codec are not compared, since building may
        // replace them.
        if (original->codec_tag &&
            av_codec_get_id(tables, original->codec_tag) == original->codec_id) {
            EXPECT_EQ(Upper4(parsed->codec_tag), Upper4(original->codec_tag))
                << Fourcc(parsed->codec_tag) << " for " << Fourcc(original->codec_tag);
        }
        // A numerator of 0 means the ratio is unknown. av_cmp_q compares values and not terms, so
        // 12:11 matches 24:22; that matters because the ratio is recomputed from a picture aspect
        // and may come back reduced.
        if (original->sample_aspect_ratio.num && original->codec_id != AV_CODEC_ID_MPEG4 &&
            original->codec_id != AV_CODEC_ID_MSMPEG4V2 &&
            original->codec_id != AV_CODEC_ID_MSMPEG4V3 && original->codec_id != AV_CODEC_ID_WMV1 &&
            original->codec_id != AV_CODEC_ID_WMV2 && original->codec_id != AV_CODEC_ID_MJPEG) {
            // The layouts with a picture aspect (all but VIDEOINFOHEADER) keep it.
            EXPECT_EQ(av_cmp_q(parsed->sample_aspect_ratio, original->sample_aspect_ratio), 0);
        }
    } else {
        EXPECT_EQ(parsed->sample_rate, original->sample_rate);
        EXPECT_EQ(parsed->ch_layout.nb_channels, original->ch_layout.nb_channels);
        // A channel mask exists for the native order alone. For other orders the channel count
        // checked above is as much as can be expected back.
        if (original->ch_layout.order == AV_CHANNEL_ORDER_NATIVE) {
            EXPECT_EQ(av_channel_layout_compare(&parsed->ch_layout, &original->ch_layout), 0);
        }
        // strncmp is nonzero for names that do not begin with "pcm_", so compressed audio must
        // return its block size even when it is 0. For PCM without one the expected value is
        // computed: stereo with 16 bits gives 2 * 16 / 8 = 4.
        if (original->block_align || strncmp(avcodec_get_name(original->codec_id), "pcm_", 4)) {
            EXPECT_EQ(parsed->block_align, original->block_align);
        } else {
            // PCM whose container gives no block (QuickTime): one sample of every channel.
            EXPECT_EQ(parsed->block_align, original->ch_layout.nb_channels *
                                               av_get_bits_per_sample(original->codec_id) / 8);
        }
        if (original->bits_per_coded_sample) {
            EXPECT_EQ(parsed->bits_per_coded_sample, original->bits_per_coded_sample);
        }
        // The division rounds down to whole bytes first: 64005 bits per second travel as 8000
        // bytes and come back as 64000.
        EXPECT_EQ(parsed->bit_rate, original->bit_rate / 8 * 8);  // carried in bytes per second
    }
    // The private data, except where the layout's own fields replace it.
    bool carried = original->codec_id != AV_CODEC_ID_MP2 && original->codec_id != AV_CODEC_ID_MP3 &&
                   strncmp(avcodec_get_name(original->codec_id), "pcm_", 4) != 0;
    if (carried) {
        // The ranges cover extradata_size bytes and leave out the zeroed padding behind them. A
        // null pointer with size 0 gives an empty vector, so absent private data must come back
        // absent.
        std::vector<uint8_t> a(original->extradata, original->extradata + original->extradata_size);
        std::vector<uint8_t> b(parsed->extradata, parsed->extradata + parsed->extradata_size);
        EXPECT_EQ(b, a);
    }
}

// Every audio and video stream of every clip: built, parsed, the same codec parameters, and
// decoded from the parsed parameters to the same bytes as from the original ones. Streams of
// other kinds have no media type.
TEST(MediaTypeRoundTrip, EveryStreamOfEveryClip) {
    std::vector<std::string> clips = Clips();
    // Without a floor a missing or empty list would make the loop below run zero times and the
    // test pass.
    ASSERT_GE(clips.size(), 30u) << "clips.txt in " << ClipsDir() << " lists too few clips";
    for (const std::string &clip : clips) {
        std::string path = ClipsDir() + "/" + clip;
        FormatPtr format = OpenClip(path);
        ASSERT_TRUE(format) << path;
        for (unsigned i = 0; i < format->nb_streams; i++) {
            const AVStream *stream = format->streams[i];
            const AVCodecParameters *original = stream->codecpar;
            SCOPED_TRACE(clip + " stream " + std::to_string(i) + " (" +
                         avcodec_get_name(original->codec_id) + ")");
            std::vector<uint8_t> mediaType;
            std::string why;
            bool built =
                MediaTypeFromCodecParameters(original, stream->avg_frame_rate, &mediaType, &why);
            // Refusal must come with a reason as well as the false result. After that there is
            // nothing to parse, so the loop moves on.
            if (original->codec_type != AVMEDIA_TYPE_VIDEO &&
                original->codec_type != AVMEDIA_TYPE_AUDIO) {
                EXPECT_FALSE(built);
                EXPECT_FALSE(why.empty());
                continue;
            }
            ASSERT_TRUE(built) << why;
            // A serialised type is a 64-byte header followed by the format block. The header has
            // the major type at 0, the subtype at 16, the format type at 32, the sample size at 56
            // and the block's length at 60. The length must match the bytes that really follow.
            ASSERT_EQ(U32(mediaType, 60), mediaType.size() - 64);
            ParPtr parsed = NewPar();
            ASSERT_TRUE(CodecParametersFromMediaType(mediaType.data(), mediaType.size(),
                                                     parsed.get(), &why))
                << why;
            ExpectSameParameters(original, parsed.get());
            // The reorder delay, where the layout carries it (all but VIDEOINFOHEADER).
            if (original->codec_type == AVMEDIA_TYPE_VIDEO &&
                GuidAt(mediaType, 32) != kFormatVideoInfo) {
                EXPECT_EQ(parsed->video_delay, original->video_delay);
            }

            // The reference decode uses the demuxer's parameters and the second one those that
            // went through the media type. File, packets and decoder are the same, so a difference
            // comes from the parameters.
            Decoded direct = DecodeStream(path, (int)i, original);
            Decoded through = DecodeStream(path, (int)i, parsed.get());
            // empty_audio.mkv: an audio track without packets.
            bool emptyTrack =
                clip.rfind("empty_", 0) == 0 && original->codec_type == AVMEDIA_TYPE_AUDIO;
            // The comparisons below also hold when both decodes fail in the same way, so this line
            // is what proves that something was decoded.
            EXPECT_EQ(direct.frames > 0, !emptyTrack);
            EXPECT_EQ(through.frames, direct.frames);
            // The error counts are compared with each other and not with zero: a clip may contain
            // a packet its decoder refuses, as long as both runs refuse as many.
            EXPECT_EQ(through.errors, direct.errors);
            EXPECT_EQ(through.md5, direct.md5);
        }
    }
}

// The layout, subtype and tags of one stream per family, as a receiver reads them.
TEST(MediaTypeLayout, FamiliesUseTheirLayouts) {
    struct Case {
        const char *clip;
        const char *format;     // format type GUID
        const char *subtype;    // FOURCC, "tag:N" for a wave tag, or a GUID
        uint32_t formatTag;     // WAVEFORMATEX wFormatTag (audio)
        uint32_t subformatTag;  // WAVEFORMATEXTENSIBLE subformat (0: not extensible)
    };
    // Wave tags are written in decimal because std::stoul reads them so: tag:5648 is 0x1610. The
    // subtype names the codec even when wFormatTag is 0xFFFE, as for aac51.m4a, where the codec's
    // tag appears a second time in the subformat.
    const Case cases[] = {
        {"h264.mp4", kFormatMpeg2Video, "AVC1", 0, 0},
        {"h264.ts", kFormatMpeg2Video, "H264", 0, 0},
        {"hevc.mkv", kFormatVideoInfo2, "HVC1", 0, 0},
        {"vp9.webm", kFormatVideoInfo2, "VP90", 0, 0},
        {"av1.mkv", kFormatVideoInfo2, "AV01", 0, 0},
        {"mpeg1.mpg", kFormatMpeg2Video, "mpg1", 0, 0},
        {"mpeg2.ts", kFormatMpeg2Video, kSubtypeMpeg2Video, 0, 0},
        {"mpeg4.avi", kFormatVideoInfo, "XVID", 0, 0},
        {"msmpeg4v3.avi", kFormatVideoInfo, "MP43", 0, 0},
        {"wmv2.asf", kFormatVideoInfo, "WMV2", 0, 0},
        {"mjpeg.avi", kFormatVideoInfo, "MJPG", 0, 0},
        {"aac.m4a", kFormatWaveFormatEx, "tag:5648", 0x1610, 0},
        {"aac51.m4a", kFormatWaveFormatEx, "tag:5648", 0xFFFE, 0x1610},
        {"mp3.mp3", kFormatWaveFormatEx, "tag:85", 0x0055, 0},
        {"mp2.mp2", kFormatWaveFormatEx, "tag:80", 0x0050, 0},
        {"opus.ogg", kFormatWaveFormatEx, "tag:28751", 0x704F, 0},
        {"flac16.flac", kFormatWaveFormatEx, "tag:61868", 0xF1AC, 0},
        {"flac24.flac", kFormatWaveFormatEx, "tag:61868", 0xFFFE, 0xF1AC},
        {"wma2.asf", kFormatWaveFormatEx, "tag:353", 0x0161, 0},
        {"pcm_u8.wav", kFormatWaveFormatEx, "tag:1", 0x0001, 0},
        {"pcm_s16le.wav", kFormatWaveFormatEx, "tag:1", 0x0001, 0},
        {"pcm_s24le.wav", kFormatWaveFormatEx, "tag:1", 0xFFFE, 0x0001},
        {"pcm_f32le.wav", kFormatWaveFormatEx, "tag:3", 0xFFFE, 0x0003},
        {"pcm_s16le_51.wav", kFormatWaveFormatEx, "tag:1", 0xFFFE, 0x0001},
        {"alaw.wav", kFormatWaveFormatEx, "tag:6", 0x0006, 0},
        {"adpcm_ms.wav", kFormatWaveFormatEx, "tag:2", 0x0002, 0},
        {"eac3.eac3", kFormatWaveFormatEx, "A7FB87AF-2D02-42FB-A4D4-05CD93843BDD", 0xFFFE, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.clip);
        FormatPtr format = OpenClip(ClipsDir() + "/" + c.clip);
        // Reports the clip and goes on, because an ASSERT would leave the whole test and hide the
        // result of the remaining rows.
        if (!format) {
            ADD_FAILURE() << "cannot open " << c.clip;
            continue;
        }
        const AVStream *stream = format->streams[0];
        std::vector<uint8_t> mt;
        std::string why;
        ASSERT_TRUE(
            MediaTypeFromCodecParameters(stream->codecpar, stream->avg_frame_rate, &mt, &why))
            << why;
        uint32_t major = 0, subtype = 0;
        ASSERT_TRUE(IsTagGuidAt(mt, 0, &major));
        EXPECT_EQ(GuidAt(mt, 32), c.format);
        std::string expected = c.subtype;
        // A printed GUID has 36 characters, and the other two notations in the table are shorter,
        // so the length alone tells which one a row uses.
        if (expected.size() == 36) {
            EXPECT_EQ(GuidAt(mt, 16), expected);
        } else {
            ASSERT_TRUE(IsTagGuidAt(mt, 16, &subtype)) << GuidAt(mt, 16);
            if (expected.compare(0, 4, "tag:") == 0) {
                EXPECT_EQ(subtype, (uint32_t)std::stoul(expected.substr(4)));
            } else {
                EXPECT_EQ(Fourcc(subtype), expected);
            }
        }
        const size_t block = 64;
        if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            EXPECT_EQ(Fourcc(major), "vids");
            // The bitmap header starts 48 bytes into a VIDEOINFOHEADER and 72 bytes into the two
            // larger layouts, since MPEG2VIDEOINFO begins with a VIDEOINFOHEADER2. In the small
            // layout that is byte 64 + 48 = 112 of the media type, with the width at 116 and the
            // height at 120.
            size_t bitmap = block + (std::string(c.format) == kFormatVideoInfo ? 48 : 72);
            EXPECT_EQ(U32(mt, bitmap + 4), (uint32_t)stream->codecpar->width);
            EXPECT_EQ(U32(mt, bitmap + 8), (uint32_t)stream->codecpar->height);
            if (std::string(c.subtype) == "AVC1") {
                EXPECT_EQ(U32(mt, block + 128), 4u);       // dwFlags: the NAL length size
                // Each parameter set follows a two-byte length, so byte 2 is the NAL header. Its
                // low five bits are the NAL type: 0x67 & 0x1F is 7.
                EXPECT_EQ(mt[block + 132 + 2] & 0x1F, 7);  // first the SPS
            }
            // U32 reads little-endian, so the start code 00 00 00 01 appears as 0x01000000. The
            // short form 00 00 01 fills the low three bytes as 0x010000, and the mask drops the
            // NAL header behind it.
            if (std::string(c.subtype) == "H264") {
                // Annex B: a start code first.
                EXPECT_TRUE(U32(mt, block + 132) == 0x01000000u ||
                            (U32(mt, block + 132) & 0xFFFFFF) == 0x010000u);
            }
            // subtype is still 0 for a row whose subtype is a full GUID, as with mpeg2.ts; there
            // is no tag to compare in that case.
            if (subtype) {
                EXPECT_EQ(U32(mt, bitmap + 16), subtype);  // biCompression
            }
        } else {
            EXPECT_EQ(Fourcc(major), "auds");
            EXPECT_EQ(U16(mt, block), c.formatTag);
            EXPECT_EQ(U16(mt, block + 2), stream->codecpar->ch_layout.nb_channels);
            EXPECT_EQ(U32(mt, block + 4), (uint32_t)stream->codecpar->sample_rate);
            // cbSize counts the bytes behind the 18-byte WAVEFORMATEX. The next check allows
            // neither a gap nor trailing bytes.
            size_t cbSize = U16(mt, block + 16);
            EXPECT_EQ(mt.size(), block + 18 + cbSize);
            size_t extra = block + 18;
            if (c.formatTag == 0xFFFE) {
                // The extensible part takes 22 bytes: two for the valid bits, four for the channel
                // mask and sixteen for the subformat GUID. That puts the mask at extra + 2 and the
                // GUID at extra + 6. Stopping here keeps the reads below inside the block.
                ASSERT_GE(cbSize, 22u);
                uint32_t subformat = 0;
                if (c.subformatTag) {
                    ASSERT_TRUE(IsTagGuidAt(mt, extra + 6, &subformat));
                    EXPECT_EQ(subformat, c.subformatTag);
                } else {
                    EXPECT_EQ(GuidAt(mt, extra + 6), c.subtype);
                }
                if (stream->codecpar->ch_layout.order == AV_CHANNEL_ORDER_NATIVE) {
                    EXPECT_EQ(U32(mt, extra + 2), stream->codecpar->ch_layout.u.mask);
                }
                // The codec's own data follows the extensible part, so the checks below work for
                // both forms of the header.
                extra += 22;
            }
            // The codec's real tag, wherever it is stored. It is 0xFFFE for E-AC-3, which has
            // neither a plain tag nor a tag in its subformat, so none of the branches below
            // applies to it.
            uint32_t tag = c.subformatTag ? c.subformatTag : c.formatTag;
            if (tag == 0x1610) {
                EXPECT_EQ(U16(mt, extra), 0);  // raw payload
                EXPECT_EQ(U16(mt, extra + 2), 0xFE);
                // Twelve bytes of AAC fields come before the decoder configuration, which must be
                // the stream's extradata unchanged and reach to the end of the media type.
                ASSERT_EQ(mt.size() - extra - 12, (size_t)stream->codecpar->extradata_size);
                EXPECT_EQ(0, memcmp(mt.data() + extra + 12, stream->codecpar->extradata,
                                    stream->codecpar->extradata_size));
            } else if (tag == 0x0055) {
                EXPECT_EQ(cbSize, 12u);
                EXPECT_EQ(U16(mt, extra), 1);  // MPEGLAYER3_ID_MPEG
            } else if (tag == 0x0050) {
                EXPECT_EQ(cbSize, 22u);
                EXPECT_EQ(U16(mt, extra), 2);  // layer 2
            } else if (tag == 0x0001 || tag == 0x0003) {
                EXPECT_EQ(U32(mt, 56), U16(mt, block + 12));  // sample size = block align
            }
        }
    }
}

// The cases no clip shows, built by hand.
TEST(MediaTypeRoundTrip, HandBuiltParameters) {
    // fill sets up blank parameters, the loop below builds and parses the media type, and check
    // sees both the bytes and the parsed result. What holds for every case is checked in the loop,
    // so some checks are empty.
    struct Case {
        const char *name;
        std::function<void(AVCodecParameters *)> fill;
        std::function<void(const std::vector<uint8_t> &, const AVCodecParameters *)> check;
    };
    // Gives a codec, a default layout for the channel count and a rate. Block size, bit depth and
    // tag stay unset, so the builder has to derive what the layout needs. The fill functions
    // capture this lambda by reference, so it must outlive the table.
    auto audio = [](AVCodecParameters *par, AVCodecID id, int channels, int rate) {
        par->codec_type = AVMEDIA_TYPE_AUDIO;
        par->codec_id = id;
        av_channel_layout_default(&par->ch_layout, channels);
        par->sample_rate = rate;
    };
    const Case cases[] = {
        {"64-bit float PCM",
         [&](AVCodecParameters *par) { audio(par, AV_CODEC_ID_PCM_F64LE, 2, 96000); },
         [](const std::vector<uint8_t> &mt, const AVCodecParameters *parsed) {
             EXPECT_EQ(parsed->codec_id, AV_CODEC_ID_PCM_F64LE);
             EXPECT_EQ(U16(mt, 64), 0xFFFE);
             // Two channels of 64 bits make 2 * 64 / 8 = 16 bytes.
             EXPECT_EQ(parsed->block_align, 16);
         }},
        {"64-bit integer PCM",
         [&](AVCodecParameters *par) { audio(par, AV_CODEC_ID_PCM_S64LE, 1, 8000); },
         [](const std::vector<uint8_t> &, const AVCodecParameters *parsed) {
             EXPECT_EQ(parsed->codec_id, AV_CODEC_ID_PCM_S64LE);
         }},
        {"AAC in ADTS (no configuration)",
         [&](AVCodecParameters *par) { audio(par, AV_CODEC_ID_AAC, 2, 44100); },
         [](const std::vector<uint8_t> &mt, const AVCodecParameters *parsed) {
             EXPECT_EQ(U16(mt, 64 + 18), 1);  // payload type ADTS
             EXPECT_EQ(parsed->codec_id, AV_CODEC_ID_AAC);
             EXPECT_EQ(parsed->extradata_size, 0);
         }},
        {"stereo with a layout other than front left and right",
         [&](AVCodecParameters *par) {
             audio(par, AV_CODEC_ID_PCM_S16LE, 2, 48000);
             av_channel_layout_uninit(&par->ch_layout);
             // The count stays two, as with the default layout, so the mask alone shows whether
             // this one survived. A plain WAVEFORMATEX has no field for a mask, which is why the
             // check expects the extensible tag.
             av_channel_layout_from_mask(&par->ch_layout, AV_CH_FRONT_CENTER | AV_CH_LOW_FREQUENCY);
         },
         [](const std::vector<uint8_t> &mt, const AVCodecParameters *parsed) {
             EXPECT_EQ(U16(mt, 64), 0xFFFE);
             EXPECT_EQ(parsed->ch_layout.u.mask, AV_CH_FRONT_CENTER | AV_CH_LOW_FREQUENCY);
         }},
        {"eight channels without a known layout",
         [&](AVCodecParameters *par) {
             audio(par, AV_CODEC_ID_PCM_S16LE, 2, 48000);
             av_channel_layout_uninit(&par->ch_layout);
             // The order is set by hand because av_channel_layout_default would choose a known
             // layout for eight channels and the type would then carry a mask.
             par->ch_layout.order = AV_CHANNEL_ORDER_UNSPEC;
             par->ch_layout.nb_channels = 8;
         },
         [](const std::vector<uint8_t> &mt, const AVCodecParameters *parsed) {
             // The mask lies behind the 18-byte WAVEFORMATEX and the two bytes of valid bits, at
             // 18 + 2 = 20.
             EXPECT_EQ(U32(mt, 64 + 20), 0u);  // no channel mask
             EXPECT_EQ(parsed->ch_layout.order, AV_CHANNEL_ORDER_UNSPEC);
             EXPECT_EQ(parsed->ch_layout.nb_channels, 8);
             EXPECT_EQ(parsed->block_align, 16);
         }},
        {"H.264 without private data (parameter sets in the stream)",
         [](AVCodecParameters *par) {
             par->codec_type = AVMEDIA_TYPE_VIDEO;
             par->codec_id = AV_CODEC_ID_H264;
             par->width = 64;
             par->height = 48;
         },
         [](const std::vector<uint8_t> &mt, const AVCodecParameters *parsed) {
             // With no avcC record to give a NAL length size, the type has to announce Annex B,
             // and the decoder takes its parameter sets from the packets.
             EXPECT_TRUE(MediaTypeIsAnnexB(mt.data(), mt.size()));
             EXPECT_EQ(parsed->extradata_size, 0);
         }},
        // Codecs without a RIFF tag go by QuickTime's: video as the bitmap header's FOURCC
        // (the stream's own tag kept: it tells the ProRes profile), audio as an extensible
        // block's SubFormat (a FOURCC does not fit wFormatTag).
        {"ProRes 4444 keeps its own FOURCC",
         [](AVCodecParameters *par) {
             par->codec_type = AVMEDIA_TYPE_VIDEO;
             par->codec_id = AV_CODEC_ID_PRORES;
             par->codec_tag = MKTAG('a', 'p', '4', 'h');
             par->width = 64;
             par->height = 48;
         },
         [](const std::vector<uint8_t> &mt, const AVCodecParameters *parsed) {
             uint32_t tag = 0;
             EXPECT_TRUE(IsTagGuidAt(mt, 16, &tag));
             EXPECT_EQ(Fourcc(tag), "ap4h");
             EXPECT_EQ(parsed->codec_tag, MKTAG('a', 'p', '4', 'h'));
         }},
        {"DNxHD",
         [](AVCodecParameters *par) {
             par->codec_type = AVMEDIA_TYPE_VIDEO;
             par->codec_id = AV_CODEC_ID_DNXHD;
             par->width = 64;
             par->height = 48;
         },
         [](const std::vector<uint8_t> &, const AVCodecParameters *parsed) {
             // The stream sets no tag of its own here, so this one was chosen from the codec id.
             EXPECT_EQ(Fourcc(parsed->codec_tag), "AVdn");
         }},
        {"ALAC with its private data",
         [&](AVCodecParameters *par) {
             audio(par, AV_CODEC_ID_ALAC, 2, 44100);
             // The libraries may read a little past extradata, so it needs zeroed padding that
             // extradata_size does not count. The parameters free it later, which requires an av_
             // allocation.
             par->extradata = (uint8_t *)av_mallocz(36 + AV_INPUT_BUFFER_PADDING_SIZE);
             // Every byte differs, so a shift or a cut in the private data would show in the check
             // of the last byte.
             for (int i = 0; i < 36; i++) par->extradata[i] = (uint8_t)i;
             par->extradata_size = 36;
         },
         [](const std::vector<uint8_t> &mt, const AVCodecParameters *parsed) {
             uint32_t tag = 0;
             EXPECT_EQ(U16(mt, 64), 0xFFFE);
             EXPECT_TRUE(IsTagGuidAt(mt, 64 + 24, &tag));
             EXPECT_EQ(Fourcc(tag), "alac");
             // The subtype in the header and the SubFormat in the block name the same codec. The
             // SubFormat lies at 18 + 6 = 24 in the block.
             EXPECT_EQ(GuidAt(mt, 16), GuidAt(mt, 64 + 24));
             ASSERT_EQ(parsed->extradata_size, 36);
             EXPECT_EQ(parsed->extradata[35], 35);
         }},
        {"TrueHD", [&](AVCodecParameters *par) { audio(par, AV_CODEC_ID_TRUEHD, 6, 48000); },
         [](const std::vector<uint8_t> &, const AVCodecParameters *) {}},
        {"16-bit big-endian PCM",
         [&](AVCodecParameters *par) { audio(par, AV_CODEC_ID_PCM_S16BE, 2, 48000); },
         [](const std::vector<uint8_t> &mt, const AVCodecParameters *parsed) {
             uint32_t tag = 0;
             EXPECT_TRUE(IsTagGuidAt(mt, 64 + 24, &tag));
             EXPECT_EQ(Fourcc(tag), "twos");
             // Two channels of 16 bits: 2 * 16 / 8 = 4.
             EXPECT_EQ(parsed->block_align, 4);
         }},
        {"24-bit big-endian PCM",
         [&](AVCodecParameters *par) { audio(par, AV_CODEC_ID_PCM_S24BE, 2, 48000); },
         [](const std::vector<uint8_t> &, const AVCodecParameters *) {}},
        {"64-bit big-endian float PCM",
         [&](AVCodecParameters *par) { audio(par, AV_CODEC_ID_PCM_F64BE, 1, 48000); },
         [](const std::vector<uint8_t> &, const AVCodecParameters *) {}},
        {"MPEG audio layer 1",
         [&](AVCodecParameters *par) { audio(par, AV_CODEC_ID_MP1, 2, 48000); },
         [](const std::vector<uint8_t> &mt, const AVCodecParameters *) {
             uint32_t tag = 0;
             EXPECT_TRUE(IsTagGuidAt(mt, 64 + 24, &tag));
             EXPECT_EQ(Fourcc(tag), ".mp1");
         }},
        {"signed 8-bit PCM",
         [&](AVCodecParameters *par) { audio(par, AV_CODEC_ID_PCM_S8, 1, 8000); },
         [](const std::vector<uint8_t> &, const AVCodecParameters *parsed) {
             EXPECT_EQ(parsed->bits_per_coded_sample, 8);
         }},
        // The reorder delay travels in the reserved word of the VIDEOINFOHEADER2 part, within
        // what a decoder keeps.
        {"H.264 with a reorder delay of 2",
         [](AVCodecParameters *par) {
             par->codec_type = AVMEDIA_TYPE_VIDEO;
             par->codec_id = AV_CODEC_ID_H264;
             par->width = 64;
             par->height = 48;
             par->video_delay = 2;
         },
         [](const std::vector<uint8_t> &mt, const AVCodecParameters *parsed) {
             EXPECT_EQ(U32(mt, 64 + 68), 2u);
             EXPECT_EQ(parsed->video_delay, 2);
         }},
        {"HEVC with a reorder delay beyond any decoder's",
         [](AVCodecParameters *par) {
             par->codec_type = AVMEDIA_TYPE_VIDEO;
             par->codec_id = AV_CODEC_ID_HEVC;
             par->width = 64;
             par->height = 48;
             par->video_delay = 40;
         },
         [](const std::vector<uint8_t> &mt, const AVCodecParameters *parsed) {
             // The 40 is clamped to 16 while building. The delay therefore does not come back as
             // it was, which is why it is checked per case and not in the shared loop.
             EXPECT_EQ(U32(mt, 64 + 68), 16u);
             EXPECT_EQ(parsed->video_delay, 16);
         }},
        {"pixels of 12:11 on 176x144: a 4:3 picture",
         [](AVCodecParameters *par) {
             par->codec_type = AVMEDIA_TYPE_VIDEO;
             par->codec_id = AV_CODEC_ID_VP8;
             par->width = 176;
             par->height = 144;
             par->sample_aspect_ratio = {12, 11};
         },
         [](const std::vector<uint8_t> &mt, const AVCodecParameters *parsed) {
             // The picture aspect is 176 * 12 : 144 * 11 = 2112 : 1584, which reduces to 4 : 3.
             // Parsing goes back the same way: 4 * 144 : 3 * 176 = 576 : 528 = 12 : 11.
             EXPECT_EQ(U32(mt, 64 + 56), 4u);
             EXPECT_EQ(U32(mt, 64 + 60), 3u);
             EXPECT_EQ(av_cmp_q(parsed->sample_aspect_ratio, AVRational{12, 11}), 0);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ParPtr par = NewPar();
        c.fill(par.get());
        std::vector<uint8_t> mt;
        std::string why;
        ASSERT_TRUE(MediaTypeFromCodecParameters(par.get(), {25, 1}, &mt, &why)) << why;
        ParPtr parsed = NewPar();
        ASSERT_TRUE(CodecParametersFromMediaType(mt.data(), mt.size(), parsed.get(), &why)) << why;
        // These hold for every case, video included, where channels and rate are 0 on both sides.
        // For the cases with an empty check they are the whole test.
        EXPECT_EQ(parsed->codec_id, par->codec_id);
        EXPECT_EQ(parsed->ch_layout.nb_channels, par->ch_layout.nb_channels);
        EXPECT_EQ(parsed->sample_rate, par->sample_rate);
        c.check(mt, parsed.get());
    }
}

// Streams without a media type: other kinds, codecs without a RIFF or QuickTime tag, no size or
// channels.
TEST(MediaTypeRoundTrip, StreamsWithoutMediaTypeAreRefused) {
    struct Case {
        const char *name;
        AVMediaType type;
        AVCodecID id;
        int width, channels;
        // In the avcC rows byte 5 holds the number of SPS in its low five bits: 0xE0 means none
        // and 0xE1 means one. The cut record then announces an SPS of 20 bytes with four left. The
        // last row starts with neither the record's version byte 1 nor a start code.
        std::vector<uint8_t> extradata;
    };
    const Case cases[] = {
        {"subtitles", AVMEDIA_TYPE_SUBTITLE, AV_CODEC_ID_SUBRIP, 0, 0, {}},
        {"data", AVMEDIA_TYPE_DATA, AV_CODEC_ID_NONE, 0, 0, {}},
        {"video codec without FOURCC", AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_CDXL, 64, 0, {}},
        {"audio codec without tag", AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_ATRAC9, 0, 2, {}},
        {"planar PCM", AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_PCM_S16LE_PLANAR, 0, 2, {}},
        {"video without size", AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_VP9, 0, 0, {}},
        {"audio without channels", AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_OPUS, 0, 0, {}},
        // A receiver could not rebuild the record: it has a PPS but no SPS.
        {"avcC without SPS",
         AVMEDIA_TYPE_VIDEO,
         AV_CODEC_ID_H264,
         64,
         0,
         {1, 100, 0, 13, 0xFF, 0xE0, 1, 0, 4, 0x68, 0xEE, 0x3C, 0x80}},
        {"avcC cut inside its SPS",
         AVMEDIA_TYPE_VIDEO,
         AV_CODEC_ID_H264,
         64,
         0,
         {1, 100, 0, 13, 0xFF, 0xE1, 0, 20, 0x67, 100, 0, 13}},
        {"H.264 private data neither avcC nor Annex B",
         AVMEDIA_TYPE_VIDEO,
         AV_CODEC_ID_H264,
         64,
         0,
         {0x67, 100, 0, 13}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ParPtr par = NewPar();
        par->codec_type = c.type;
        par->codec_id = c.id;
        par->width = c.width;
        // One number serves both dimensions: 64 gives a 64x64 picture and 0 the case without a
        // size.
        par->height = c.width;
        // Set for every row, so a missing sample rate cannot be the reason an audio row is
        // refused.
        par->sample_rate = 48000;
        // With 0 channels the layout stays empty, which is what the row without channels tests.
        if (c.channels) av_channel_layout_default(&par->ch_layout, c.channels);
        if (!c.extradata.empty()) {
            par->extradata =
                (uint8_t *)av_mallocz(c.extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE);
            memcpy(par->extradata, c.extradata.data(), c.extradata.size());
            par->extradata_size = (int)c.extradata.size();
        }
        std::vector<uint8_t> mt;
        std::string why;
        EXPECT_FALSE(MediaTypeFromCodecParameters(par.get(), {0, 1}, &mt, &why));
        EXPECT_FALSE(why.empty());
    }
}

// ---- Malformed media types ------------------------------------------------------------------

std::vector<uint8_t> BuildFromClip(const char *clip) {
    std::vector<uint8_t> mt;
    FormatPtr format = OpenClip(ClipsDir() + "/" + clip);
    // An unopened clip gives an empty vector. Callers assert that the result is not empty before
    // they use it.
    if (!format) return mt;
    std::string why;
    MediaTypeFromCodecParameters(format->streams[0]->codecpar, format->streams[0]->avg_frame_rate,
                                 &mt, &why);
    return mt;
}

// Each case mutates a valid media type; the parser must refuse it, say why, and leave the
// caller's parameters as they were.
TEST(MediaTypeParse, MalformedTypesAreRefused) {
    struct Case {
        const char *name;
        const char *clip;
        // A mutation that changes the size also rewrites the length at 60, unless that mismatch is
        // what it tests. Otherwise the outer length check would refuse the type before the
        // intended check is reached. Mutations use the smallest wrong value where they can, such
        // as 87 bytes for a layout of 48 + 40 = 88.
        std::function<void(std::vector<uint8_t> *)> mutate;
    };
    // Audio fields: tag at B, channels at B + 2, rate at B + 4, bits at B + 14 and cbSize at B +
    // 16. A VIDEOINFOHEADER has its bitmap header at B + 48 and the width at B + 52; the larger
    // layouts have width and height at B + 76 and B + 80. MPEG2VIDEOINFO has the sequence header's
    // length at B + 116, dwFlags at B + 128 and the header itself at B + 132.
    const size_t B = 64;  // the format block
    const Case cases[] = {
        {"empty", "aac.m4a", [](std::vector<uint8_t> *mt) { mt->clear(); }},
        {"header cut short", "aac.m4a", [](std::vector<uint8_t> *mt) { mt->resize(63); }},
        {"header only, format length kept", "h264.mp4",
         [](std::vector<uint8_t> *mt) { mt->resize(64); }},
        {"format length one past the end", "aac.m4a",
         [](std::vector<uint8_t> *mt) { SetU32(mt, 60, (uint32_t)mt->size() - 64 + 1); }},
        {"format length huge", "h264.mp4",
         [](std::vector<uint8_t> *mt) { SetU32(mt, 60, 0xFFFFFFFF); }},
        {"major type neither video nor audio", "aac.m4a",
         [](std::vector<uint8_t> *mt) { (*mt)[0] ^= 1; }},
        {"major type GUID tail damaged", "h264.mp4",
         [](std::vector<uint8_t> *mt) { (*mt)[15] ^= 0x80; }},
        {"video subtype neither FOURCC nor MPEG-2", "vp9.webm",
         [](std::vector<uint8_t> *mt) { (*mt)[16 + 9] ^= 1; }},
        {"video FOURCC of no codec", "mpeg4.avi",
         [](std::vector<uint8_t> *mt) { SetU32(mt, 16, 0x21212121); }},
        {"unknown video format type", "vp9.webm",
         [](std::vector<uint8_t> *mt) { (*mt)[32] ^= 1; }},
        {"audio format type not WaveFormatEx", "aac.m4a",
         [](std::vector<uint8_t> *mt) { (*mt)[32] ^= 1; }},
        {"VIDEOINFOHEADER shorter than its layout", "mjpeg.avi",
         [](std::vector<uint8_t> *mt) { mt->resize(64 + 87); SetU32(mt, 60, 87); }},
        {"bitmap size below 40", "mjpeg.avi",
         [&](std::vector<uint8_t> *mt) { SetU32(mt, B + 48, 39); }},
        {"bitmap size past the block", "mpeg4.avi",
         [&](std::vector<uint8_t> *mt) { SetU32(mt, B + 48, (uint32_t)mt->size()); }},
        {"bitmap size huge", "wmv2.asf",
         [&](std::vector<uint8_t> *mt) { SetU32(mt, B + 48, 0xFFFFFFF0); }},
        {"zero width", "mpeg4.avi", [&](std::vector<uint8_t> *mt) { SetU32(mt, B + 52, 0); }},
        {"absurd picture size", "vp9.webm",
         [&](std::vector<uint8_t> *mt) {
             // Both values are positive as signed numbers, so a check for zero or negative sizes
             // is not enough to refuse them.
             SetU32(mt, B + 76, 0x7FFFFFFF);
             SetU32(mt, B + 80, 0x7FFFFFFF);
         }},
        {"height of INT32_MIN", "vp9.webm",
         [&](std::vector<uint8_t> *mt) { SetU32(mt, B + 80, 0x80000000); }},
        {"sequence header past the block", "mpeg2.ts",
         [&](std::vector<uint8_t> *mt) { SetU32(mt, B + 116, (uint32_t)mt->size() - 64 - 131); }},
        {"sequence header size huge", "h264.mp4",
         [&](std::vector<uint8_t> *mt) { SetU32(mt, B + 116, 0xFFFFFFFF); }},
        {"MPEG2VIDEOINFO cut before the sequence header", "h264.mp4",
         [](std::vector<uint8_t> *mt) { mt->resize(64 + 131); SetU32(mt, 60, 131); }},
        {"AVC1 NAL length size 3", "h264.mp4",
         [&](std::vector<uint8_t> *mt) { SetU32(mt, B + 128, 3); }},
        {"AVC1 NAL length size 0", "h264.mp4",
         [&](std::vector<uint8_t> *mt) { SetU32(mt, B + 128, 0); }},
        {"AVC1 parameter set past the sequence header", "h264.mp4",
         [&](std::vector<uint8_t> *mt) {
             (*mt)[B + 132] = 0xFF;
             (*mt)[B + 133] = 0xFF;
         }},
        {"AVC1 parameter set of length 0", "h264.mp4",
         [&](std::vector<uint8_t> *mt) {
             (*mt)[B + 132] = 0;
             (*mt)[B + 133] = 0;
         }},
        {"AVC1 sequence header ending inside a length", "h264.mp4",
         [&](std::vector<uint8_t> *mt) {
             uint32_t size = U32(*mt, B + 116);
             // Adds one byte behind the last parameter set and raises both lengths with it. The
             // outer sizes stay consistent, and the fault appears when walking the sets, where one
             // byte remains of a two-byte length.
             mt->insert(mt->begin() + B + 132 + size, 0x00);
             SetU32(mt, B + 116, size + 1);
             SetU32(mt, 60, U32(*mt, 60) + 1);
         }},
        {"AVC1 without an SPS", "h264.mp4",
         [&](std::vector<uint8_t> *mt) {
             // Keep only the last parameter set (the PPS).
             uint32_t size = U32(*mt, B + 116);
             size_t at = B + 132, last = at;
             // Walks the length-prefixed sets and leaves last at the start of the final one. With
             // sets of 25 and 4 bytes the header has 27 + 6 = 33 bytes: at goes 0, 27, 33 and last
             // stops at 27.
             while (at < B + 132 + size) {
                 last = at;
                 at += 2 + ((*mt)[at] << 8 | (*mt)[at + 1]);
             }
             mt->erase(mt->begin() + B + 132, mt->begin() + last);
             // size and last are still the values from before the erase. In the example above 33 -
             // 27 = 6 bytes remain, the length field and its four-byte set.
             SetU32(mt, B + 116, (uint32_t)(B + 132 + size - last));
             SetU32(mt, 60, (uint32_t)mt->size() - 64);
         }},
        {"WAVEFORMATEX cut short", "pcm_s16le.wav",
         [](std::vector<uint8_t> *mt) { mt->resize(64 + 15); SetU32(mt, 60, 15); }},
        {"cbSize one past the end", "opus.ogg",
         [&](std::vector<uint8_t> *mt) { SetU16(mt, B + 16, U16(*mt, B + 16) + 1); }},
        {"cbSize huge", "pcm_s16le.wav",
         [&](std::vector<uint8_t> *mt) { SetU16(mt, B + 16, 0xFFFF); }},
        {"no channels", "mp3.mp3", [&](std::vector<uint8_t> *mt) { SetU16(mt, B + 2, 0); }},
        {"too many channels", "pcm_s16le.wav",
         [&](std::vector<uint8_t> *mt) { SetU16(mt, B + 2, 0xFFFF); }},
        {"no sample rate", "vorbis.ogg", [&](std::vector<uint8_t> *mt) { SetU32(mt, B + 4, 0); }},
        {"absurd sample rate", "vorbis.ogg",
         [&](std::vector<uint8_t> *mt) { SetU32(mt, B + 4, 0xFFFFFFFF); }},
        {"wave tag of no codec", "wma2.asf",
         [&](std::vector<uint8_t> *mt) {
             // Tag and subtype change together; otherwise the type would be refused because the
             // two disagree, which the next case tests.
             SetU16(mt, B, 0x7777);
             SetU32(mt, 16, 0x7777);
         }},
        {"audio subtype disagreeing with the format", "wma2.asf",
         [](std::vector<uint8_t> *mt) { SetU32(mt, 16, 0x0160); }},
        {"PCM of 40 bits", "pcm_s16le.wav",
         [&](std::vector<uint8_t> *mt) { SetU16(mt, B + 14, 40); }},
        {"float PCM of 16 bits", "pcm_f32le.wav",
         [&](std::vector<uint8_t> *mt) { SetU16(mt, B + 14, 16); }},
        {"extensible with cbSize below 22", "pcm_s24le.wav",
         [&](std::vector<uint8_t> *mt) { SetU16(mt, B + 16, 21); }},
        {"extensible subformat not a wave tag", "pcm_s24le.wav",
         [&](std::vector<uint8_t> *mt) { (*mt)[B + 18 + 6 + 10] ^= 1; }},
        {"extensible subformat naming extensible", "aac51.m4a",
         [&](std::vector<uint8_t> *mt) { SetU32(mt, B + 18 + 6, 0xFFFE); }},
        {"HEAACWAVEINFO cut short", "aac.m4a",
         [&](std::vector<uint8_t> *mt) {
             // Eleven bytes are one short of the AAC fields in front of the configuration. cbSize
             // and the format length are lowered to match, so nothing else is inconsistent.
             mt->resize(B + 18 + 11);
             SetU16(mt, B + 16, 11);
             SetU32(mt, 60, 18 + 11);
         }},
        {"AAC payload type LOAS", "aac.m4a",
         [&](std::vector<uint8_t> *mt) { SetU16(mt, B + 18, 3); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> mt = BuildFromClip(c.clip);
        ASSERT_FALSE(mt.empty()) << c.clip;
        // Parsing the type before the mutation proves that it was accepted, so the refusal below
        // comes from the mutation.
        ParPtr before = NewPar();
        std::string why;
        ASSERT_TRUE(CodecParametersFromMediaType(mt.data(), mt.size(), before.get(), &why))
            << "the unmutated type: " << why;
        c.mutate(&mt);
        ParPtr par = NewPar();
        par->codec_id = AV_CODEC_ID_FLV1;  // something to keep
        why.clear();
        EXPECT_FALSE(CodecParametersFromMediaType(mt.data(), mt.size(), par.get(), &why));
        EXPECT_FALSE(why.empty());
        EXPECT_EQ(par->codec_id, AV_CODEC_ID_FLV1);
        // NewPar starts with null extradata, so a parser that filled in private data before
        // finding the fault would show here.
        EXPECT_EQ(par->extradata, nullptr);
    }
}

// A media type cut anywhere (its format length then runs past the end) is refused; a copy in a
// buffer of exactly its size is read without reading past it (the address sanitizer sees).
TEST(MediaTypeParse, EveryCutIsRefused) {
    // Between them these clips cover the three video layouts and extensible audio, so cuts fall
    // inside each kind of structure.
    for (const char *clip : {"h264.mp4", "hevc.mkv", "aac51.m4a", "opus.webm", "mpeg4.avi"}) {
        SCOPED_TRACE(clip);
        std::vector<uint8_t> mt = BuildFromClip(clip);
        ASSERT_FALSE(mt.empty());
        // Stops one byte short of the full size, because the complete type is valid.
        for (size_t cut = 0; cut < mt.size(); cut++) {
            // A vector may own more memory than its size, which would hide a read past the end.
            // This allocation ends exactly at the cut, apart from the one byte given to a cut of
            // 0.
            std::unique_ptr<uint8_t[]> exact(new uint8_t[cut ? cut : 1]);
            memcpy(exact.get(), mt.data(), cut);
            ParPtr par = NewPar();
            std::string why;
            ASSERT_FALSE(CodecParametersFromMediaType(exact.get(), cut, par.get(), &why))
                << "cut at " << cut;
        }
    }
}

// ---- Fitting a packet, Annex B --------------------------------------------------------------

// Decodes |path|'s first stream from the parameters of a media type.
Decoded DecodeThrough(const std::string &path, const std::vector<uint8_t> &mt) {
    ParPtr par = NewPar();
    std::string why;
    // A type that does not parse gives a result with no frames, which callers notice when they
    // compare the counts.
    if (!CodecParametersFromMediaType(mt.data(), mt.size(), par.get(), &why)) return Decoded();
    return DecodeStream(path, 0, par.get());
}

// An oversized HEVC type must shrink by losing SEI from its configuration record, and the decoder
// must not notice: both versions have to give the same pictures.
TEST(FitMediaType, StripsSeiFromHevcRecord) {
    std::string path = ClipsDir() + "/hevc.mkv";
    std::vector<uint8_t> mt = BuildFromClip("hevc.mkv");
    ASSERT_GT(mt.size(), 2048u) << "the encoder's settings SEI is expected in the record";
    std::vector<uint8_t> original = mt;
    // The limit is inclusive: a type of exactly that size counts as fitting and must not be
    // touched.
    EXPECT_TRUE(FitMediaType(&mt, mt.size()));  // fits already: unchanged
    EXPECT_EQ(mt, original);
    ASSERT_TRUE(FitMediaType(&mt, 1950));
    EXPECT_LT(mt.size(), 1950u);
    // Removing bytes without rewriting the format length would leave it pointing past the end, and
    // the parser refuses such a type.
    EXPECT_EQ(U32(mt, 60), mt.size() - 64);
    ParPtr par = NewPar();
    std::string why;
    ASSERT_TRUE(CodecParametersFromMediaType(mt.data(), mt.size(), par.get(), &why)) << why;
    // The record keeps its VPS, SPS and PPS arrays and nothing else.
    ASSERT_GT(par->extradata_size, 23);
    // The fixed part of the record is 23 bytes long, and its last byte is the number of NAL arrays
    // that follow. The size check above keeps this read inside the data.
    EXPECT_EQ(par->extradata[22], 3);
    Decoded full = DecodeThrough(path, original);
    Decoded fitted = DecodeThrough(path, mt);
    EXPECT_GT(full.frames, 0);
    EXPECT_EQ(fitted.frames, full.frames);
    EXPECT_EQ(fitted.md5, full.md5);
}

TEST(FitMediaType, StripsSeiFromAnnexBSequenceHeader) {
    FormatPtr format = OpenClip(ClipsDir() + "/h264.ts");
    ASSERT_TRUE(format);
    ParPtr par = NewPar();
    // The copy has its own extradata, so the edits below leave the clip's parameters intact for
    // the reference decode at the end.
    avcodec_parameters_copy(par.get(), format->streams[0]->codecpar);
    // The parameter sets, then a long SEI (user data unregistered) as some encoders write.
    std::vector<uint8_t> extra(par->extradata, par->extradata + par->extradata_size);
    std::vector<uint8_t> sets = extra;
    const uint8_t sei[] = {0, 0, 0, 1, 0x06, 0x05, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    extra.insert(extra.end(), sei, sei + sizeof sei);
    // Filler without zero bytes, so no start code appears inside it and the SEI remains one NAL
    // unit. Together with its 14 leading bytes and the closing 0x80 it adds 2015 bytes, more than
    // the limit of 1000 used below.
    extra.insert(extra.end(), 2000, 0x41);
    extra.push_back(0x80);
    // Frees the copied data before the pointer is replaced. The new block comes from the same
    // allocator because the parameters will free it.
    av_freep(&par->extradata);
    par->extradata = (uint8_t *)av_mallocz(extra.size() + AV_INPUT_BUFFER_PADDING_SIZE);
    memcpy(par->extradata, extra.data(), extra.size());
    par->extradata_size = (int)extra.size();

    std::vector<uint8_t> mt;
    std::string why;
    ASSERT_TRUE(MediaTypeFromCodecParameters(par.get(), {25, 1}, &mt, &why)) << why;
    ASSERT_GT(mt.size(), 2048u);
    ASSERT_TRUE(FitMediaType(&mt, 1000));
    ParPtr parsed = NewPar();
    ASSERT_TRUE(CodecParametersFromMediaType(mt.data(), mt.size(), parsed.get(), &why)) << why;
    // What is left are the parameter sets (each behind a four-byte start code).
    Decoded direct = DecodeStream(ClipsDir() + "/h264.ts", 0, format->streams[0]->codecpar);
    Decoded fitted = DecodeStream(ClipsDir() + "/h264.ts", 0, parsed.get());
    // Start codes may grow from three to four bytes when the header is rewritten, so a few extra
    // bytes are allowed. The SEI with its 2015 bytes would not pass.
    EXPECT_LT(parsed->extradata_size, (int)sets.size() + 8);
    EXPECT_EQ(fitted.md5, direct.md5);
}

// These types hold no SEI that could be dropped. The call must then report failure and leave the
// vector as it was, so that a caller never gets a half-shortened type.
TEST(FitMediaType, OtherTypesCannotShrink) {
    for (const char *clip : {"vorbis.ogg", "vp9.webm", "pcm_s16le.wav"}) {
        SCOPED_TRACE(clip);
        std::vector<uint8_t> mt = BuildFromClip(clip);
        ASSERT_FALSE(mt.empty());
        std::vector<uint8_t> original = mt;
        // The limit leaves six bytes for the format block, less than the 18 of a bare
        // WAVEFORMATEX, so the types cannot fit.
        EXPECT_FALSE(FitMediaType(&mt, 70));
        EXPECT_EQ(mt, original);
    }
}

// The answer is true for H.264 with start codes alone. H.264 with length prefixes, as from MP4,
// gives false, and so do other codecs and audio.
TEST(MediaTypeIsAnnexB, TellsH264Forms) {
    struct Case {
        const char *clip;
        bool annexB;
    };
    const Case cases[] = {{"h264.ts", true},   {"h264.h264", true}, {"h264.mp4", false},
                          {"hevc.mp4", false}, {"mpeg2.ts", false}, {"aac.m4a", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.clip);
        std::vector<uint8_t> mt = BuildFromClip(c.clip);
        ASSERT_FALSE(mt.empty());
        EXPECT_EQ(MediaTypeIsAnnexB(mt.data(), mt.size()), c.annexB);
        // One byte short of the header is too little to tell anything, so even the Annex B clips
        // must give false.
        EXPECT_FALSE(MediaTypeIsAnnexB(mt.data(), 63));
    }
    // A null pointer with size 0 must be answered from the size, without reading any data.
    EXPECT_FALSE(MediaTypeIsAnnexB(nullptr, 0));
}

}  // namespace
