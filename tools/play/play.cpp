// play.cpp - qtvmm-play's session, outputs and check.
//
// Threads: the session (the file source as the server, the channel and the driver) runs on a
// thread of its own; the engine's Run presents on the calling thread; the engine reads and
// decodes every stream on threads of its own. Each frame goes to its stream's Collector as it
// is presented: paced, from the thread that runs Run (for every stream); fast, and after Run
// has returned, from the stream's reader. The engine calls one stream's onFrame one at a time,
// each call ordered after the one before, so a Collector (one per stream, sharing nothing with
// the others) needs no lock of its own; its counts are atomics for the progress line, its
// frames are read once the engine is gone. Stops wait until the engine has presented
// everything it read.
#include "tools/play/play.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/md5.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <SDL.h>
#include <nlohmann/json.hpp>

#include "host/media/audio_convert.h"
#include "host/media/decoding_engine.h"
#include "host/media/sample_descriptor.h"
#include "host/reference_host.h"
#include "host/wire_codec.h"
#include "tools/play/measure.h"
#include "tools/sim/file_source.h"
#include "tools/sim/session.h"

namespace qtvplay {
namespace {

using Clock = std::chrono::steady_clock;

// Ctrl-C and SIGTERM: the first ends the session cleanly (summary, JSON, outputs), a second
// one ends the process at once (the handlers are reset on delivery).
std::atomic<int> gStopSignal{0};

// av_strerror writes a generic text even for a code it does not know, so its result need not be
// tested.
std::string AvError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(code, text, sizeof text);
    return text;
}

// The high half of each byte comes first: 0x3f at index i becomes '3' at 2i and 'f' at 2i + 1.
std::string Hex(const uint8_t md5[16]) {
    static const char digits[] = "0123456789abcdef";
    std::string out(32, '0');
    for (int i = 0; i < 16; ++i) {
        out[2 * i] = digits[md5[i] >> 4];
        out[2 * i + 1] = digits[md5[i] & 15];
    }
    return out;
}

// The contact sheet: thumbnails of pictures spread over the stream. The stride doubles
// whenever the kept set is full, so whatever the stream's length the kept pictures are
// spread evenly over it.
const int kSheetPictures = 12;
const int kSheetColumns = 4;
// Twice what the sheet shows, so that halving a full set of 24 still leaves 12 to choose from.
const size_t kKeep = 2 * kSheetPictures;
const int kThumbWidth = 240;

// |rgb| holds height rows of width * 3 bytes with no padding between them. Each failure sets
// |error| and falls through to the one cleanup at the end.
bool WritePng(const std::string &path, int width, int height, const std::vector<uint8_t> &rgb,
              std::string *error) {
    const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_PNG);
    if (!codec) {
        *error = "FFmpeg has no PNG encoder";
        return false;
    }
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    AVFrame *frame = av_frame_alloc();
    AVPacket *packet = av_packet_alloc();
    bool ok = false;
    if (ctx && frame && packet) {
        ctx->width = width;
        ctx->height = height;
        ctx->pix_fmt = AV_PIX_FMT_RGB24;
        // The encoder needs some time base set by its caller; with a single picture the value does
        // not affect the image.
        ctx->time_base = AVRational{1, 25};
        frame->format = AV_PIX_FMT_RGB24;
        frame->width = width;
        frame->height = height;
        if (avcodec_open2(ctx, codec, nullptr) >= 0 && av_frame_get_buffer(frame, 0) >= 0) {
            // Copied row by row because the frame's linesize may be larger than width * 3, while
            // the source rows are packed.
            for (int y = 0; y < height; ++y)
                std::memcpy(frame->data[0] + size_t(y) * frame->linesize[0],
                            rgb.data() + size_t(y) * width * 3, size_t(width) * 3);
            // The null frame starts the flush, so the packet comes out at once even if the encoder
            // would otherwise hold the picture back for more input.
            if (avcodec_send_frame(ctx, frame) >= 0 && avcodec_send_frame(ctx, nullptr) >= 0 &&
                avcodec_receive_packet(ctx, packet) >= 0) {
                std::ofstream out(path, std::ios::binary);
                out.write(reinterpret_cast<const char *>(packet->data), packet->size);
                ok = bool(out);
                if (!ok) *error = path + ": cannot write";
            } else {
                *error = path + ": the PNG encoder failed";
            }
        } else {
            *error = path + ": the PNG encoder failed";
        }
    } else {
        *error = "out of memory";
    }
    // FFmpeg's free functions accept null pointers, so this cleanup serves every path, including
    // one where only some of the three allocations succeeded.
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
    return ok;
}

// Tests a path without creating or truncating anything, so that Play can refuse a bad output
// before the session starts. An existing file must be writable itself; for a new one the directory
// must allow writing and searching.
bool WritableFile(const std::string &path, std::string *error) {
    namespace fs = std::filesystem;
    // The overloads that take an error code do not throw; a path that cannot be examined simply
    // reads as not being a directory or not existing.
    std::error_code ec;
    fs::path p(path);
    // A bare name such as out.json has an empty parent path, which stands for the current
    // directory.
    fs::path parent = p.parent_path().empty() ? fs::path(".") : p.parent_path();
    if (fs::is_directory(p, ec)) {
        *error = path + ": is a directory";
        return false;
    }
    if (!fs::is_directory(parent, ec)) {
        *error = path + ": its directory " + parent.string() + " does not exist";
        return false;
    }
    if (fs::exists(p, ec) ? access(path.c_str(), W_OK) != 0
                          : access(parent.c_str(), W_OK | X_OK) != 0) {
        *error = path + ": not writable";
        return false;
    }
    return true;
}

}  // namespace

// ---- Collector ----

struct Collector::Outputs {
    std::string dir;
    // The stream's number within its kind, used in the file names: the first video stream has k 0
    // and writes video-0.md5 and video-0.png.
    int k = 0;
    // Video: hashes and the contact sheet.
    FILE *md5 = nullptr;
    // Kept from picture to picture; sws_getCachedContext replaces it when the picture's size or
    // format changes.
    SwsContext *sws = nullptr;
    // Zero until the first picture sets them, then fixed. Every thumbnail has this size, which the
    // sheet's layout and its row copies depend on.
    int thumbW = 0, thumbH = 0;
    // A picture becomes a thumbnail when its index, counted by seen, is a multiple of stride.
    uint64_t stride = 1, seen = 0;
    // Each thumbnail goes with its picture's index, which decides whether it survives when the
    // stride doubles.
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> thumbs;
    // Audio: the WAV file, written by libavformat's WAV muxer once the first frame gives the
    // rate and channels.
    std::string wavPath;
    // Null until there are samples to write, or until Finish opens an empty file. Finish sets it
    // back to null once the file is closed.
    AVFormatContext *wav = nullptr;
    // Samples per channel written so far, which is also the time of the next packet.
    int64_t wavSamples = 0;
    qtvmedia::AudioConvert convert;  // to s16 at the first frame's rate and layout
    uint64_t dataBytes = 0;
    std::vector<uint8_t> pcm;
    // Set at the first error and never cleared: Add and WriteWav then write nothing more, and
    // Finish returns the error kept here. Frames are still counted and recorded.
    bool failed = false;
    std::string error;

    // Closes what is still open when a run ends before Finish, without writing a WAV trailer.
    // Finish nulls the handles it closes itself, so nothing is closed twice.
    ~Outputs() {
        if (md5) std::fclose(md5);
        if (wav) {
            avio_closep(&wav->pb);
            avformat_free_context(wav);
        }
        sws_freeContext(sws);
        qtvmedia::AudioConvertFree(&convert);
    }
};

// |video| picks the branch that Add, OpenOutputs and Finish take. Without |hash| the frames are
// still counted and recorded with their times, but their MD5 stays zero.
Collector::Collector(bool video, bool hash) : video_(video), hash_(hash) {}
// Defined here, where Outputs is a complete type, because destroying out_ has to destroy an
// Outputs.
Collector::~Collector() = default;

// Called before the first Add, so that a path that cannot be used stops the run before anything
// plays. An existing hash file is emptied here; a WAV file is only checked, since its header needs
// the rate and channels of the first frame.
bool Collector::OpenOutputs(const std::string &dir, int k, std::string *error) {
    out_.reset(new Outputs());
    out_->dir = dir;
    out_->k = k;
    std::string base = dir + "/" + (video_ ? "video-" : "audio-") + std::to_string(k);
    if (video_) {
        // The contact sheet is written at the end: its path is checked now.
        if (!WritableFile(base + ".png", error)) return false;
        out_->md5 = std::fopen((base + ".md5").c_str(), "w");
        if (!out_->md5) {
            *error = base + ".md5: cannot be written";
            return false;
        }
    } else {
        out_->wavPath = base + ".wav";
        if (!WritableFile(out_->wavPath, error)) return false;
    }
    return true;
}

namespace {

// Opens the WAV muxer: 16-bit PCM at |rate| and |layout|. false with o.error.
bool OpenWav(Collector::Outputs &o, int rate, const AVChannelLayout &layout) {
    // Each step runs only if ret is still good, so a failure anywhere reaches the one cleanup
    // below. The muxer belongs to this function until the end, when o.wav takes it over.
    const char *path = o.wavPath.c_str();
    AVFormatContext *mux = nullptr;
    AVStream *st = nullptr;
    int ret = avformat_alloc_output_context2(&mux, nullptr, "wav", path);
    if (ret >= 0) {
        mux->flags |= AVFMT_FLAG_BITEXACT;  // the header and samples only
        st = avformat_new_stream(mux, nullptr);
        if (!st) ret = AVERROR(ENOMEM);
    }
    if (ret >= 0) {
        AVCodecParameters *par = st->codecpar;
        par->codec_type = AVMEDIA_TYPE_AUDIO;
        par->codec_id = AV_CODEC_ID_PCM_S16LE;
        par->sample_rate = rate;
        ret = av_channel_layout_copy(&par->ch_layout, &layout);
        par->bits_per_coded_sample = 16;
        // The bytes of one sample across all channels: 2 for mono, 4 for stereo.
        par->block_align = 2 * layout.nb_channels;
        // One tick is one sample, so WriteWav can use its running sample count as the packet time
        // without conversion.
        st->time_base = AVRational{1, rate};
    }
    if (ret >= 0) ret = avio_open(&mux->pb, path, AVIO_FLAG_WRITE);
    if (ret >= 0) ret = avformat_write_header(mux, nullptr);
    if (ret < 0) {
        // The test guards the access to mux->pb, as the allocation itself may have failed;
        // avformat_free_context takes null.
        if (mux) avio_closep(&mux->pb);
        avformat_free_context(mux);
        o.failed = true;
        o.error = o.wavPath + ": cannot be written: " + AvError(ret);
        return false;
    }
    o.wav = mux;
    return true;
}

// Appends |bytes| of interleaved 16-bit samples to the WAV file.
void WriteWav(Collector::Outputs &o, const uint8_t *data, size_t bytes) {
    // Without the test for zero bytes, a conversion that gives no output yet would open the file
    // too early or write an empty packet.
    if (o.failed || bytes == 0) return;
    // By the time there are bytes to write, the converter has its output rate and layout, and the
    // header is made from those.
    if (!o.wav && !OpenWav(o, o.convert.outRate, o.convert.outLayout)) return;
    AVPacket *packet = av_packet_alloc();
    int ret = packet ? av_new_packet(packet, static_cast<int>(bytes)) : AVERROR(ENOMEM);
    if (ret >= 0) {
        std::memcpy(packet->data, data, bytes);
        // 4096 bytes of stereo are 4096 / (2 * 2) = 1024 samples. The lower bound of one channel
        // keeps the division from being by zero.
        int64_t samples = int64_t(bytes) / (2 * std::max(1, o.convert.outLayout.nb_channels));
        packet->pts = packet->dts = o.wavSamples;
        packet->duration = samples;
        packet->stream_index = 0;
        o.wavSamples += samples;
        // av_write_frame leaves the packet with its caller, so it is freed below on success and on
        // failure. With a single stream there is nothing to interleave.
        ret = av_write_frame(o.wav, packet);
    }
    av_packet_free(&packet);
    if (ret < 0) {
        o.failed = true;
        o.error = o.wavPath + ": cannot be written: " + AvError(ret);
        return;
    }
    o.dataBytes += bytes;
}

}  // namespace

// Takes a decoded frame in three steps: count it, record its hash and time for Compare, then feed
// the output files if there are any. The frame's data is read only during the call, so the caller
// may release it afterwards. Calls for one stream must not overlap.
void Collector::Add(const AVFrame *frame, int64_t pts100ns) {
    FrameRecord record;
    // A frame that is not hashed, or whose size cannot be computed, then has a defined value for
    // Compare to look at.
    std::memset(record.md5, 0, sizeof record.md5);
    record.pts = pts100ns;
    // A frame without a time leaves the last known one standing, so the progress line does not
    // lose its place.
    if (pts100ns != AV_NOPTS_VALUE) latestPts_ = pts100ns;
    if (video_) {
        pictures_++;
        if (hash_) {
            AVPixelFormat format = static_cast<AVPixelFormat>(frame->format);
            // Alignment 1 packs the rows without padding. Two decodings with different linesizes
            // then hash alike as long as the pixels agree. A 1920x1080 yuv420p picture packs into
            // 3110400 bytes.
            int size = av_image_get_buffer_size(format, frame->width, frame->height, 1);
            if (size > 0) {
                std::vector<uint8_t> packed(static_cast<size_t>(size));
                av_image_copy_to_buffer(packed.data(), size, frame->data, frame->linesize, format,
                                        frame->width, frame->height, 1);
                av_md5_sum(record.md5, packed.data(), size);
            }
        }
    } else {
        record.samples = static_cast<uint32_t>(frame->nb_samples);
        audioSamples_ += static_cast<uint64_t>(frame->nb_samples);
        if (hash_) {
            AVSampleFormat format = static_cast<AVSampleFormat>(frame->format);
            int channels = frame->ch_layout.nb_channels;
            int bytes = av_get_bytes_per_sample(format);
            AVMD5 *md5 = av_md5_alloc();
            if (md5) {
                av_md5_init(md5);
                // Planar sound has one buffer per channel, hashed in channel order; interleaved
                // sound has a single buffer with all channels. For 1024 stereo float samples that
                // is two updates of 4096 bytes or one of 8192. extended_data also covers layouts
                // with more channels than data has room for.
                if (av_sample_fmt_is_planar(format)) {
                    for (int c = 0; c < channels; ++c)
                        av_md5_update(md5, frame->extended_data[c],
                                      size_t(frame->nb_samples) * bytes);
                } else {
                    av_md5_update(md5, frame->extended_data[0],
                                  size_t(frame->nb_samples) * bytes * channels);
                }
                av_md5_final(md5, record.md5);
                av_free(md5);
            }
        }
    }
    // Recorded before the outputs are looked at, so a failed file does not shorten the list that
    // the check compares.
    frames_.push_back(record);
    if (!out_ || out_->failed) return;
    Outputs &o = *out_;
    if (video_) {
        std::fprintf(o.md5, "%s\n", Hex(record.md5).c_str());
        // Counts from 0, so the first picture is a multiple of any stride and stays on the sheet.
        uint64_t n = o.seen++;
        if (n % o.stride != 0) return;
        if (o.thumbW == 0) {
            o.thumbW = kThumbWidth;
            // Keeps the first picture's shape at an even height of at least 2: 1920x1080 gives 240
            // * 1080 / 1920 = 135, made even as 134.
            o.thumbH = std::max(2, int(std::lround(double(kThumbWidth) * frame->height /
                                                   std::max(1, frame->width))) &
                                       ~1);
            // At most 480 rows, so a very tall picture is squeezed and does not stretch the whole
            // sheet.
            o.thumbH = std::min(o.thumbH, 2 * kThumbWidth);
        }
        o.sws = sws_getCachedContext(o.sws, frame->width, frame->height,
                                     static_cast<AVPixelFormat>(frame->format), o.thumbW, o.thumbH,
                                     AV_PIX_FMT_RGB24, SWS_BILINEAR, nullptr, nullptr, nullptr);
        // Without a scaler only the thumbnail is missing; the picture's hash line is already
        // written.
        if (!o.sws) return;
        std::vector<uint8_t> rgb(size_t(o.thumbW) * o.thumbH * 3);
        uint8_t *dst[4] = {rgb.data(), nullptr, nullptr, nullptr};
        int dstStride[4] = {o.thumbW * 3, 0, 0, 0};
        sws_scale(o.sws, frame->data, frame->linesize, 0, frame->height, dst, dstStride);
        o.thumbs.emplace_back(n, std::move(rgb));
        // With stride 1 the set fills at pictures 0 to 23. The even ones stay, 12 in all, and the
        // stride becomes 2. It fills again at picture 46, and then the multiples of 4 stay. Memory
        // is therefore bounded at 24 thumbnails however long the stream is.
        if (o.thumbs.size() >= kKeep) {
            uint64_t next = o.stride * 2;
            std::vector<std::pair<uint64_t, std::vector<uint8_t>>> kept;
            for (auto &t : o.thumbs)
                if (t.first % next == 0) kept.push_back(std::move(t));
            o.thumbs.swap(kept);
            // Must change together with the kept set: from here on only pictures that would have
            // survived the thinning are added.
            o.stride = next;
        }
        return;
    }
    // Audio: to interleaved s16 at the stream's own rate and channels (libswresample's
    // defaults, as the ffmpeg command line converts), the first frame's rate and layout
    // throughout, following any change of the decoder's sample format.
    o.pcm.clear();
    std::string why;
    if (!qtvmedia::AudioConvertFrame(&o.convert, frame, &o.pcm, &why)) {
        // From here on the stream adds nothing to its WAV file, while its frames go on being
        // counted and recorded above.
        o.failed = true;
        o.error = "audio-" + std::to_string(o.k) + ".wav: " + why;
        return;
    }
    // The converter may have given nothing for this frame; WriteWav ignores an empty buffer.
    WriteWav(o, o.pcm.data(), o.pcm.size());
}

// Completes and closes the stream's files and returns the first error met while writing them. Call
// it once, after the last Add; without outputs it has nothing to do and succeeds. For video it
// also builds the contact sheet, for audio it writes the converter's remainder and the trailer.
bool Collector::Finish(std::string *error) {
    if (!out_) return true;
    Outputs &o = *out_;
    if (o.failed) {
        *error = o.error;
        return false;
    }
    if (video_) {
        // The hash lines are buffered, so a full disk may show only at this flush.
        bool ok = std::fflush(o.md5) == 0;
        std::fclose(o.md5);
        // Keeps the destructor from closing the file a second time.
        o.md5 = nullptr;
        if (!ok) {
            *error = o.dir + "/video-" + std::to_string(o.k) + ".md5: cannot be written";
            return false;
        }
        // A stream without thumbnails succeeds with its hash file alone; there is no size to lay a
        // sheet out with.
        if (o.thumbs.empty()) return true;
        // Twelve of the kept pictures, evenly spread.
        std::vector<const std::vector<uint8_t> *> pick;
        size_t kept = o.thumbs.size();
        size_t n = std::min<size_t>(kSheetPictures, kept);
        // Steps through the whole set by integer division: 20 kept pictures give the indexes 0, 1,
        // 3, 5, 6, 8, 10, 11, 13, 15, 16 and 18.
        for (size_t i = 0; i < n; ++i) pick.push_back(&o.thumbs[i * kept / n].second);
        int columns = std::min<int>(kSheetColumns, int(n));
        // Rounded up, so a last row may be partly filled: 12 pictures take 3 rows of 4, and 5 take
        // 2 rows.
        int rows = int((n + columns - 1) / columns);
        int gap = 4;
        // A gap on both sides of every column: four columns of 240 with gaps of 4 make 960 + 20 =
        // 980 pixels.
        int width = columns * o.thumbW + (columns + 1) * gap;
        int height = rows * o.thumbH + (rows + 1) * gap;
        // The fill value is the dark grey that shows in the gaps and in the unused cells of the
        // last row.
        std::vector<uint8_t> sheet(size_t(width) * height * 3, 32);
        for (size_t i = 0; i < pick.size(); ++i) {
            // Picture 5 of a four-column sheet is in column 1 of row 1, so with thumbnails 240
            // wide its left edge is at 4 + 244 = 248.
            int x0 = gap + int(i % columns) * (o.thumbW + gap);
            int y0 = gap + int(i / columns) * (o.thumbH + gap);
            for (int y = 0; y < o.thumbH; ++y)
                std::memcpy(&sheet[(size_t(y0 + y) * width + x0) * 3],
                            &(*pick[i])[size_t(y) * o.thumbW * 3], size_t(o.thumbW) * 3);
        }
        return WritePng(o.dir + "/video-" + std::to_string(o.k) + ".png", width, height, sheet,
                        error);
    }
    o.pcm.clear();
    std::string why;
    // What the converter still gives at the end has to reach the file before the trailer is
    // written.
    if (!qtvmedia::AudioConvertDrain(&o.convert, &o.pcm, &why)) {
        *error = "audio-" + std::to_string(o.k) + ".wav: " + why;
        return false;
    }
    WriteWav(o, o.pcm.data(), o.pcm.size());
    // Tested again because the write just above may have been the first to fail.
    if (o.failed) {
        *error = o.error;
        return false;
    }
    // A stream that gave no sample still gets a valid (empty) file.
    if (!o.wav) {
        AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
        // The converter's rate is used when it knows one, otherwise 48000, and mono stands in for
        // an unknown layout. The header needs valid values even with no samples behind it.
        int rate = qtvmedia::AudioConvertRate(o.convert);
        if (!OpenWav(o, rate > 0 ? rate : 48000,
                     o.convert.outLayout.nb_channels > 0 ? o.convert.outLayout : mono)) {
            *error = o.error;
            return false;
        }
    }
    // Writing the trailer lets the muxer go back and fill in the sizes in the WAV header, so the
    // file must still be open here.
    int ret = av_write_trailer(o.wav);
    // The close can report a write error that was still pending, so its result counts too. It runs
    // even when the trailer failed.
    int closed = avio_closep(&o.wav->pb);
    avformat_free_context(o.wav);
    // Tells the destructor that the file is already closed and freed.
    o.wav = nullptr;
    if (ret < 0 || closed < 0) {
        *error = o.wavPath + ": cannot be written: " + AvError(ret < 0 ? ret : closed);
        return false;
    }
    return true;
}

// ---- Decoding directly ----

bool DecodeDirect(const std::string &file, const std::vector<Collector *> &collectors, int threads,
                  std::vector<uint64_t> *decodeErrors, std::string *error,
                  std::vector<bool> *badEnd) {
    AVFormatContext *format = nullptr;
    int ret = qtvsim::OpenLocalMedia(file, &format);
    if (ret < 0) {
        *error = file + ": cannot open as a media file: " + AvError(ret);
        return false;
    }
    ret = avformat_find_stream_info(format, nullptr);
    if (ret < 0) {
        avformat_close_input(&format);
        *error = file + ": cannot read its streams: " + AvError(ret);
        return false;
    }
    // One entry per stream of the file, with 0 for those that are not decoded, so the caller can
    // index it by file stream index.
    decodeErrors->assign(format->nb_streams, 0);
    // Errors and damaged pictures of each stream, and their number before its latest packet:
    // what its last sample (and the decoder's flush) gave.
    std::vector<uint64_t> faults(format->nb_streams, 0), faultsBefore(format->nb_streams, 0);
    // An entry stays null for a stream that nobody asked for or whose decoder would not open; its
    // packets are then read and dropped.
    std::vector<AVCodecContext *> decoders(format->nb_streams, nullptr);
    for (unsigned i = 0; i < format->nb_streams && i < collectors.size(); ++i) {
        if (!collectors[i]) continue;
        const AVCodecParameters *par = format->streams[i]->codecpar;
        const AVCodec *codec = avcodec_find_decoder(par->codec_id);
        AVCodecContext *ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
        if (!ctx || avcodec_parameters_to_context(ctx, par) < 0) {
            avcodec_free_context(&ctx);
            // The collector stays empty. Compare then reports a different number of frames if the
            // engine did present some.
            continue;
        }
        // The packets' times in 100 ns, each converted on its own, as the file source sends
        // them: what the decoder derives from them (trimmed audio) is then the same both ways.
        ctx->pkt_timebase = AVRational{1, 10000000};
        ctx->thread_count = threads;
        if (avcodec_open2(ctx, codec, nullptr) < 0) {
            avcodec_free_context(&ctx);
            continue;
        }
        decoders[i] = ctx;
    }
    AVPacket *packet = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    // Takes every frame the decoder has ready. EAGAIN means it wants more input and EOF that the
    // flush is complete; any other error counts as a decode error and ends this round. Frames go
    // to the stream's collector in output order, as they do from the engine.
    auto drain = [&](unsigned i) {
        while (true) {
            int r = avcodec_receive_frame(decoders[i], frame);
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) break;
            if (r < 0) {
                (*decodeErrors)[i]++;
                faults[i]++;
                break;
            }
            // Damage the decoder could conceal still counts as a fault for the end-of-file test,
            // though not as a decode error.
            if ((frame->flags & AV_FRAME_FLAG_CORRUPT) || frame->decode_error_flags) faults[i]++;
            // The decoder's best-effort time, as the engine presents it.
            int64_t pts = frame->best_effort_timestamp != AV_NOPTS_VALUE
                              ? frame->best_effort_timestamp
                              : frame->pts;
            collectors[i]->Add(frame, pts);
            av_frame_unref(frame);
        }
    };
    // Polling the signal here lets Ctrl-C end the second decoding too; Report looks at the signal
    // afterwards and drops the comparison.
    while (gStopSignal == 0 && av_read_frame(format, packet) >= 0) {
        unsigned i = static_cast<unsigned>(packet->stream_index);
        if (i < decoders.size() && decoders[i]) {
            AVRational tb = format->streams[i]->time_base;
            // Decoders are given times in the time base set on them above. A stream that counts in
            // 1/90000 s has its 90000 turned into 10000000, which is one second.
            packet->pts = qtvmedia::To100ns(packet->pts, tb);
            packet->dts = qtvmedia::To100ns(packet->dts, tb);
            packet->duration = packet->duration > 0 ? qtvmedia::To100ns(packet->duration, tb) : 0;
            packet->time_base = AVRational{1, 10000000};
            // Taken before every packet, so after the loop it holds the count from before the last
            // one. Faults beyond it come from the last sample or the flush: 2 before and 3 at the
            // end mark a bad end, while 2 and 2 mean that the damage lies earlier.
            faultsBefore[i] = faults[i];
            int r = avcodec_send_packet(decoders[i], packet);
            if (r < 0 && r != AVERROR(EAGAIN)) {
                (*decodeErrors)[i]++;
                faults[i]++;
            }
            // Emptying the decoder after each packet makes room for the next one.
            drain(i);
        }
        av_packet_unref(packet);
    }
    for (unsigned i = 0; i < decoders.size(); ++i) {
        if (!decoders[i]) continue;
        // A null packet puts the decoder into its flush, which releases the pictures held back for
        // reordering or by its threads. Without it the last frames would be missing from the
        // comparison.
        avcodec_send_packet(decoders[i], nullptr);
        drain(i);
        if (badEnd && faults[i] > faultsBefore[i]) {
            // Grown only when a stream ends badly, so it may stay empty; readers must test the
            // index against its size.
            badEnd->resize(decoders.size(), false);
            (*badEnd)[i] = true;
        }
        avcodec_free_context(&decoders[i]);
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avformat_close_input(&format);
    return true;
}

// Sorts the caller's values in place, so copy them first if their order matters. Both results are
// nearest ranks: 1, 2, 3 and 10 give a median of 3 (index 2) and a p99 of 10 (index 3). No values
// give 0 for both.
void Percentiles(std::vector<double> *values, double *median, double *p99) {
    *median = *p99 = 0;
    if (values->empty()) return;
    std::sort(values->begin(), values->end());
    size_t n = values->size();
    *median = (*values)[n / 2];
    *p99 = (*values)[std::min(n - 1, static_cast<size_t>(std::ceil(0.99 * double(n))) - 1)];
}

// ---- Playing ----

namespace {

// A time in 100 ns as seconds, "none" when unknown.
std::string TimeText(int64_t pts) {
    if (pts == AV_NOPTS_VALUE) return "none";
    char text[48];
    // Seven decimals show every step of 100 ns, so two times that differ by one unit print
    // differently.
    std::snprintf(text, sizeof text, "%.7f s", double(pts) / 1e7);
    return text;
}

// First difference between two decodings of one stream; empty when they are the same.
std::string Compare(const std::vector<FrameRecord> &got, const std::vector<FrameRecord> &want,
                    bool video) {
    const char *unit = video ? "picture" : "audio frame";
    // The frames both sides have are compared first, so a difference in content is named by its
    // index before a mere difference in number. Within a frame the hash comes first, then the
    // time, then the sample count.
    size_t n = std::min(got.size(), want.size());
    for (size_t i = 0; i < n; ++i) {
        if (std::memcmp(got[i].md5, want[i].md5, 16) != 0)
            return std::string(unit) + " " + std::to_string(i) + ": hash " + Hex(got[i].md5) +
                   ", decoded directly " + Hex(want[i].md5);
        if (got[i].pts != want[i].pts)
            return std::string(unit) + " " + std::to_string(i) + ": time " + TimeText(got[i].pts) +
                   ", decoded directly " + TimeText(want[i].pts);
        if (got[i].samples != want[i].samples)
            return std::string(unit) + " " + std::to_string(i) + ": " +
                   std::to_string(got[i].samples) + " samples, decoded directly " +
                   std::to_string(want[i].samples);
    }
    if (got.size() != want.size())
        return std::to_string(got.size()) + " " + unit + "s, decoded directly " +
               std::to_string(want.size());
    return std::string();
}

// Arrival-to-read latency. Of all samples, and of those that arrived at the head of their
// stream's ring (every earlier sample already read): the path itself, without the wait behind
// earlier samples that a full ring adds.
struct Latency {
    // Guards all the fields below: the session's arrivals and the engine's reads are reported by
    // different threads.
    std::mutex lock;
    std::vector<std::vector<Clock::time_point>> arrived;  // by scenario position
    std::vector<std::vector<bool>> atHead;
    // Compared with an arriving sample's index to tell whether anything is still queued ahead of
    // it.
    std::vector<uint64_t> read;  // samples read, by position
    // In microseconds; headUs is the subset of us whose samples arrived at the ring's head.
    std::vector<double> us, headUs;
};

// The engine's presentation events, as they came, and the wall time of the open (100 ns).
struct Presentation {
    // Guards events, which the engine's callback appends to and Report takes away.
    std::mutex lock;
    std::vector<qtvmedia::PresentationEvent> events;
    int64_t origin = 0;
};

// After the session: the outputs finished, the check, the verdicts, the summary and the JSON.
// The exit status.
int Report(const PlayConfig &config, const qtvsim::FileSource &source,
           const std::vector<std::unique_ptr<Collector>> &played,
           const qtvsim::SessionResult &result,
           const std::vector<qtvmedia::DecodedStreamReport> &reports, Latency &latency,
           Presentation &presentation, PlayOutcome *outcome, bool headless,
           const nlohmann::json &controls, bool reshaped) {
    const std::vector<qtvsim::FileStreamInfo> &streams = source.Streams();
    const std::vector<int> &offered = source.Offered();
    // A local copy because it can still change: a signal during the direct decoding sets both this
    // and the outcome's flag.
    bool stopped = outcome->stopped;
    std::string error;

    // Outputs.
    bool badInput = false;
    // The texts of what went wrong, for the summary and the JSON. The exit status is decided
    // separately by badInput, checkFailed and leftOut.
    std::vector<std::string> problems;
    // Done after a stopped run too, so that the files hold everything played up to the stop and
    // are properly closed.
    for (int index : offered)
        if (!played[index]->Finish(&error)) {
            problems.push_back(error);
            badInput = true;
        }

    // The check: the same file decoded directly (not after a stop: nothing to compare).
    std::vector<std::unique_ptr<Collector>> direct(streams.size());
    std::vector<uint64_t> directErrors;
    std::vector<bool> badEnd;
    // Nor after a seek or a stop by the server's player: the output is not the whole file.
    bool checked = config.check && !stopped && !reshaped;
    if (config.check && reshaped && !config.quiet)
        std::fprintf(stderr, "qtvmm-play: --check left out: a seek or a stop played only part of "
                             "the file\n");
    if (checked) {
        std::vector<Collector *> pointers(streams.size(), nullptr);
        for (int index : offered) {
            direct[index].reset(new Collector(streams[index].kind == "video", true));
            // The vector lends plain pointers and |direct| keeps the ownership. Streams not
            // offered stay null, which DecodeDirect takes as not wanted.
            pointers[index] = direct[index].get();
        }
        Clock::time_point t0 = Clock::now();
        if (!DecodeDirect(config.file, pointers, config.decoderThreads, &directErrors, &error,
                          &badEnd)) {
            problems.push_back(error);
            badInput = true;
            // With no complete second decoding there is nothing to compare with, and no stream may
            // be given the verdict of a match.
            checked = false;
        }
        outcome->directSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
        // A decoding cut off by a signal is shorter than the played one and would show up as a
        // false mismatch.
        if (gStopSignal != 0) {
            stopped = outcome->stopped = true;
            checked = false;
        }
    }

    // Verdicts.
    nlohmann::json doc;
    doc["file"] = config.file;
    doc["duration_s"] = source.DurationSeconds();
    nlohmann::json jstreams = nlohmann::json::array();
    bool checkFailed = false;
    // Both count audio and video streams only: media is all of them in the file, leftOut those not
    // sent, refused or stopped early. Their difference goes into the INCOMPLETE verdict.
    int leftOut = 0, media = 0;
    std::vector<std::string> lines;
    int videoStreams = 0;
    // Counted beforehand because the remark about which video is shown makes sense only when
    // several were offered.
    for (const qtvsim::FileStreamInfo &info : streams)
        if (info.kind == "video" && info.offered) videoStreams++;
    for (const qtvsim::FileStreamInfo &info : streams) {
        nlohmann::json j;
        j["index"] = info.index;
        j["kind"] = info.kind;
        if (info.kindIndex >= 0) j["k"] = info.kindIndex;
        j["codec"] = info.codec;
        j["offered"] = info.offered;
        if (!info.note.empty()) j["note"] = info.note;
        bool video = info.kind == "video";
        bool playable = video || info.kind == "audio";
        if (playable) media++;
        std::string name =
            info.kindIndex >= 0 ? info.kind + "-" + std::to_string(info.kindIndex) : info.kind;
        std::string verdict;
        char text[768];
        if (!info.offered) {
            // Audio and video left out make the run incomplete; other kinds are not played.
            verdict = playable ? "NOT SENT" : "not sent";
            if (playable) leftOut++;
            j["verdict"] = verdict;
            jstreams.push_back(j);
            std::snprintf(text, sizeof text, "  %d %-8s %-10s %s: %s", info.index, name.c_str(),
                          info.codec.c_str(), verdict.c_str(), info.note.c_str());
            lines.push_back(text);
            continue;
        }
        const qtvsim::StreamResult *sim = nullptr;
        // The session and the engine know a stream by its index in the file, so the two lookups
        // match on that. Either may find nothing, and the values below then fall back to 0.
        for (const qtvsim::StreamResult &r : result.streams)
            if (r.streamId == uint32_t(info.index)) sim = &r;
        const qtvmedia::DecodedStreamReport *report = nullptr;
        for (const qtvmedia::DecodedStreamReport &r : reports)
            if (r.groupId == qtvsim::kFileGroupId && r.streamId == uint32_t(info.index))
                report = &r;
        const Collector &got = *played[info.index];
        j["media_type_size"] = info.mediaType.size();
        j["ring_size"] = info.ringBytes;
        j["samples_sent"] = sim ? sim->sentSamples : 0;
        j["sample_bytes"] = info.bytes;
        j["largest_sample"] = info.largestSample;
        j["samples_consumed"] = report ? report->samplesConsumed : 0;
        j["pictures"] = got.Pictures();
        j["audio_samples"] = got.AudioSamples();
        j["decode_errors"] = report ? report->decodeErrors : 0;
        j["lateness_median_ms"] = report ? report->latenessMedianMs : 0;
        j["lateness_p99_ms"] = report ? report->latenessP99Ms : 0;
        j["largest_record"] = report ? report->largestRecord : 0;
        if (video) j["shown"] = report && report->shown;
        j["stalls"] = report ? report->stalls : 0;
        j["stall_s"] = report ? report->stallSeconds : 0;
        j["end_waits"] = report ? report->endWaits : 0;
        j["end_wait_s"] = report ? report->endWaitSeconds : 0;
        if (video) j["late_drops"] = report ? report->lateDrops : 0;
        // The per-stream counts add up in the outcome, and the presentation figures further down
        // take their totals from there.
        if (report) {
            outcome->stalls += report->stalls;
            outcome->stallSeconds += report->stallSeconds;
            outcome->lateDrops += report->lateDrops;
            outcome->endWaits += report->endWaits;
            outcome->endWaitSeconds += report->endWaitSeconds;
        }
        j["server_pauses"] = sim ? sim->pauses : 0;
        j["server_waits"] = sim ? sim->waits : 0;
        j["flow_level_negative"] = sim ? sim->flowLevelNegative : 0;
        j["flow_level_positive"] = sim ? sim->flowLevelPositive : 0;
        j["acknowledged"] = sim && sim->acked ? qtvwire::ResultName(sim->ackResult) : "no";
        if (!info.stopped.empty()) j["stopped"] = info.stopped;
        bool ok = true;
        // The order of these cases matters. A missing report must be caught before it is read, and
        // a user's stop or an early stop of the stream must be recognised before the test for its
        // end, or an interrupted stream would be called a failure.
        if (!report || !sim) {
            verdict = "FAIL: the engine never saw the stream";
            ok = false;
        } else if (!report->accepted) {
            // Refused cleanly: E_ABORT on the wire and nothing consumed.
            ok = sim->acked && sim->ackResult != 0 && report->samplesConsumed == 0;
            verdict = std::string(ok ? "refused" : "FAIL: refused uncleanly") +
                      (report->refusal.empty() ? "" : ": " + report->refusal);
            j["refusal"] = report->refusal;
            if (ok) leftOut++;  // not played all the same
        } else if (stopped) {
            verdict = "stopped";
        } else if (!info.stopped.empty()) {
            verdict = "STOPPED EARLY: " + info.stopped;
            // Output that stops early is no failed check, but it makes the whole run incomplete.
            leftOut++;
        } else if (!report->ended) {
            verdict = "FAIL: the engine did not reach its end";
            ok = false;
        } else if (checked) {
            // Returns the first difference as text, so an empty string is the match.
            std::string diff = Compare(got.Frames(), direct[info.index]->Frames(), video);
            ok = diff.empty();
            verdict = ok ? "match" : "MISMATCH: " + diff;
            j["direct_decode_errors"] =
                size_t(info.index) < directErrors.size() ? directErrors[info.index] : 0;
        } else {
            verdict = "played";
        }
        // Two empty lists compare as equal; the added words keep such a match from being mistaken
        // for one on real data.
        if (ok && info.samples == 0 && info.stopped.empty())
            verdict += " (the file holds no sample of it)";
        // The size is tested because the list stays empty without a check or a bad end. The match
        // itself may still hold, as both decodings meet the same damage, but the run ends as bad
        // input.
        if (size_t(info.index) < badEnd.size() && badEnd[info.index]) {
            problems.push_back(config.file + ": damaged or cut short: the last sample of " + name +
                               " does not decode (the file ends inside it)");
            badInput = true;
        }
        // One failed stream is enough to fail the run, though bad input takes precedence in the
        // status.
        if (!ok) checkFailed = true;
        j["verdict"] = verdict;
        jstreams.push_back(j);
        outcome->pictures += got.Pictures();
        outcome->audioSamples += got.AudioSamples();
        outcome->sampleBytes += info.bytes;
        uint64_t errors = report ? report->decodeErrors : 0;
        std::string errorText =
            errors ? "  " + std::to_string(errors) + " decode error" + (errors == 1 ? "" : "s")
                   : std::string();
        std::snprintf(text, sizeof text, "  %d %-8s %-10s %5llu samples %7llu %s%s  %s", info.index,
                      name.c_str(), info.codec.c_str(),
                      static_cast<unsigned long long>(info.samples),
                      static_cast<unsigned long long>(video ? got.Pictures() : got.AudioSamples()),
                      video ? "pictures" : "audio samples", errorText.c_str(), verdict.c_str());
        lines.push_back(text);
        if (video && videoStreams > 1 && report && report->shown)
            lines.push_back("    (the video stream shown" +
                            std::string(headless ? "" : " in the window; v shows the next") + ")");
    }
    doc["streams"] = jstreams;

    // The session's own checks (traffic, acknowledgements, ends, memory, host contract).
    nlohmann::json jchecks = nlohmann::json::array();
    // |scope| is empty for a check of the whole session and names the stream otherwise. After a
    // stop, failed stream checks and "session completes" are recorded but do not fail the run;
    // other failed session checks still do.
    auto addCheck = [&](const std::string &scope, const qtvsim::Check &c) {
        if (!c.ok) {
            // A stop by the user leaves the session unfinished: that is no fault.
            if (stopped && (c.name == "session completes" || scope.size())) {
                jchecks.push_back({{"name", scope + c.name}, {"ok", c.ok}, {"detail", c.detail}});
                return;
            }
            problems.push_back(scope + c.name + (c.detail.empty() ? "" : ": " + c.detail));
            checkFailed = true;
        }
        jchecks.push_back({{"name", scope + c.name}, {"ok", c.ok}, {"detail", c.detail}});
    };
    for (const qtvsim::Check &c : result.checks) addCheck("", c);
    for (const qtvsim::StreamResult &r : result.streams)
        for (const qtvsim::Check &c : r.checks) addCheck(r.name + ": ", c);
    doc["session_checks"] = jchecks;

    std::vector<double> lat, headLat;
    {
        std::lock_guard<std::mutex> guard(latency.lock);
        lat = latency.us;
        headLat = latency.headUs;
    }
    // Copied before Percentiles sorts the vectors, so the outcome keeps the samples in the order
    // they were read.
    outcome->latencyUs = lat;
    outcome->headLatencyUs = headLat;
    double median = 0, p99 = 0, headMedian = 0, headP99 = 0;
    Percentiles(&lat, &median, &p99);
    Percentiles(&headLat, &headMedian, &headP99);
    doc["latency_arrival_to_read_us"] = {{"median", median}, {"p99", p99}, {"samples", lat.size()}};
    doc["latency_arrival_to_read_at_ring_head_us"] = {
        {"median", headMedian}, {"p99", headP99}, {"samples", headLat.size()}};
    doc["session_seconds"] = outcome->sessionSeconds;
    doc["controls"] = controls;
    if (checked) doc["direct_seconds"] = outcome->directSeconds;
    if (!headless) doc["pictures_shown"] = outcome->picturesShown;

    // What the viewer lived: startup, stalls, late drops, A/V sync; the presentation log.
    std::vector<qtvmedia::PresentationEvent> events;
    {
        std::lock_guard<std::mutex> guard(presentation.lock);
        // Takes the events away under the lock and leaves an empty list, so the long list is not
        // copied.
        events.swap(presentation.events);
    }
    // A fast run is not paced, so its wall times say nothing of what a viewer would see, and the
    // figures are left out.
    if (!config.fast) {
        nlohmann::json jp;
        nlohmann::json jstart = nlohmann::json::object();
        for (const FirstPresented &f : FirstPresentations(events)) {
            // Seconds from the start of the run: an event 2500000 units after the origin is 0.25
            // s.
            double at = double(f.wall - presentation.origin) / 1e7;
            if (f.streamId < streams.size()) {
                const qtvsim::FileStreamInfo &info = streams[f.streamId];
                jstart[info.kind + "-" + std::to_string(info.kindIndex)] = at;
                // The startup is the earliest first picture over all video streams; a negative
                // value means none was found yet.
                if (info.kind == "video" &&
                    (outcome->startupSeconds < 0 || at < outcome->startupSeconds))
                    outcome->startupSeconds = at;
            }
        }
        SyncFigures sync = AvSync(events);
        outcome->syncPairs = sync.pairs;
        outcome->syncMedianMs = sync.medianMs;
        outcome->syncP99Ms = sync.p99Ms;
        outcome->syncMaxMs = sync.maxMs;
        // A run without any picture gets null in the JSON, which cannot be taken for a startup of
        // zero seconds.
        if (outcome->startupSeconds >= 0)
            jp["startup_s"] = outcome->startupSeconds;
        else
            jp["startup_s"] = nullptr;
        jp["first_presented_s"] = jstart;
        jp["stalls"] = outcome->stalls;
        jp["stall_s"] = outcome->stallSeconds;
        jp["late_drops"] = outcome->lateDrops;
        jp["end_waits"] = outcome->endWaits;
        jp["end_wait_s"] = outcome->endWaitSeconds;
        jp["av_sync_ms"] = {{"pairs", sync.pairs},
                            {"median", sync.medianMs},
                            {"p99_abs", sync.p99Ms},
                            {"max_abs", sync.maxMs},
                            {"audio_device", sync.device}};
        doc["presentation"] = jp;
    }
    if (!config.presentationLog.empty()) {
        auto name = [&streams](uint32_t id) {
            // An id that is no index into the file's streams is written as its number.
            if (id >= streams.size()) return std::to_string(id);
            return streams[id].kind + "-" + std::to_string(streams[id].kindIndex);
        };
        if (!WritePresentationLog(config.presentationLog, events, presentation.origin, name,
                                  &error)) {
            problems.push_back(error);
            badInput = true;
        }
    }

    // The source keeps its read error to itself during the run, so a file that broke off midway is
    // noticed here.
    if (!source.ReadError().empty()) {
        problems.push_back(config.file + ": damaged or cut short: " + source.ReadError());
        badInput = true;
    }
    // Only one status can be returned, so the gravest wins: bad input, then a failed check, then
    // an incomplete run. A damaged file with a mismatch therefore reports bad input.
    int status = badInput      ? kExitBadInput
                 : checkFailed ? kExitCheckFailed
                 : leftOut     ? kExitIncomplete
                               : kExitOk;
    // PASS is kept for runs that were compared with the direct decoding; others say "played".
    // Three audio and video streams with one left out read "INCOMPLETE: 2 of 3".
    std::string verdict = status == kExitOk            ? (checked ? "PASS" : "played")
                          : status == kExitCheckFailed ? "FAIL"
                          : status == kExitIncomplete
                              ? "INCOMPLETE: " + std::to_string(media - leftOut) + " of " +
                                    std::to_string(media) + " audio and video streams played"
                              : "BAD INPUT";
    if (stopped) verdict += " (stopped by the user)";
    // Ended by a signal: the shell's status for it (the outputs are complete all the same).
    if (gStopSignal != 0) status = 128 + gStopSignal;
    doc["verdict"] = verdict;
    doc["exit_status"] = status;
    doc["stopped"] = stopped;
    doc["problems"] = problems;

    if (!config.quiet) {
        std::printf("qtvmm-play: %s (%.2f s), %zu of %zu streams sent\n", config.file.c_str(),
                    source.DurationSeconds(), offered.size(), streams.size());
        for (const std::string &l : lines) std::printf("%s\n", l.c_str());
        if (!headless)
            std::printf("  %llu pictures shown in the window\n",
                        static_cast<unsigned long long>(outcome->picturesShown));
        if (!config.fast) {
            // to_string gives six decimals, of which the first five characters stay: 0.123456
            // shows as 0.123 and 12.345678 as 12.34.
            std::string startup = outcome->startupSeconds >= 0
                                      ? std::to_string(outcome->startupSeconds).substr(0, 5) + " s"
                                      : std::string("no picture");
            std::printf("  startup %s, %llu stalls (%.2f s), %llu pictures dropped late\n",
                        startup.c_str(), static_cast<unsigned long long>(outcome->stalls),
                        outcome->stallSeconds, static_cast<unsigned long long>(outcome->lateDrops));
            // Without a pair the figures are all zero and would read as perfect sync.
            if (outcome->syncPairs > 0)
                std::printf("  A/V sync %+.1f ms median, within +-%.1f ms at p99, %.1f ms at most "
                            "(%llu pictures)\n",
                            outcome->syncMedianMs, outcome->syncP99Ms, outcome->syncMaxMs,
                            static_cast<unsigned long long>(outcome->syncPairs));
        }
        for (const std::string &p : problems) std::printf("  problem: %s\n", p.c_str());
        std::printf("verdict: %s\n", verdict.c_str());
        std::fflush(stdout);
    }
    // The summary already lists the problems; a quiet run has no summary and gets them on stderr.
    for (const std::string &p : problems)
        if (config.quiet) std::fprintf(stderr, "qtvmm-play: %s\n", p.c_str());
    if (!config.jsonPath.empty()) {
        std::ofstream out(config.jsonPath);
        out << doc.dump(2) << "\n";
        if (!out) {
            std::fprintf(stderr, "qtvmm-play: %s: cannot be written\n", config.jsonPath.c_str());
            // Only an OK status gives way, so an earlier and more telling failure is still the one
            // returned.
            if (status == kExitOk) status = kExitBadInput;
        }
    }
    outcome->status = status;
    return status;
}

}  // namespace

namespace {

// Does no more than store the number. The loops that poll gStopSignal do the actual ending, on
// their own threads.
void OnStopSignal(int signal) { gStopSignal = signal; }

// A number of seconds: not negative, at most a year (so that it converts to any clock),
// nothing after it.
bool ParseSeconds(const std::string &text, double *value) {
    // strtod would skip leading blanks without complaint, so they are refused here.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
    char *end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so an old value would
    // spoil the test below.
    errno = 0;
    double v = std::strtod(text.c_str(), &end);
    // The end pointer refuses trailing text such as "5s". Written as !(v >= 0), the test also
    // refuses a NaN, which a plain v < 0 would let through; infinity fails the upper limit of 366
    // * 86400 = 31622400 seconds.
    if (errno != 0 || end != text.c_str() + text.size() || !(v >= 0) || v > 366 * 86400.0)
        return false;
    *value = v;
    return true;
}

// Holds the two handlers for as long as it lives and puts the former ones back afterwards. Play
// keeps it alive through Report, so a signal during the direct decoding is noticed as well.
class StopSignals {
public:
    StopSignals() {
        // A signal left over from an earlier run in the same process must not end this one.
        gStopSignal = 0;
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        action.sa_handler = OnStopSignal;
        // Delivery restores the default action of the signal that came. The other signal keeps the
        // handler until it arrives itself.
        action.sa_flags = SA_RESETHAND;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, &oldInt_);
        sigaction(SIGTERM, &action, &oldTerm_);
    }
    ~StopSignals() {
        sigaction(SIGINT, &oldInt_, nullptr);
        sigaction(SIGTERM, &oldTerm_, nullptr);
    }
    // A copy would restore the old handlers a second time, possibly while the first object is
    // still in use.
    StopSignals(const StopSignals &) = delete;
    StopSignals &operator=(const StopSignals &) = delete;

private:
    struct sigaction oldInt_, oldTerm_;
};

// Whether a window can be opened: a display to show it on. SDL would otherwise fall back to an
// invisible window without a word. An explicit SDL_VIDEODRIVER is the user's choice.
bool HaveDisplay(std::string *why) {
    const char *driver = std::getenv("SDL_VIDEODRIVER");
    if (driver && *driver) return true;
    const char *x11 = std::getenv("DISPLAY");
    const char *wayland = std::getenv("WAYLAND_DISPLAY");
    // A variable that is set but empty counts as unset.
    if ((!x11 || !*x11) && (!wayland || !*wayland)) {
        *why = "no display (neither DISPLAY nor WAYLAND_DISPLAY is set)";
        return false;
    }
    // A display named but not there (a stale DISPLAY): asked of that kind of display only, so
    // that SDL tries no other and falls back to no invisible window.
    const char *kind = wayland && *wayland ? "wayland" : "x11";
    // Only a trial: the video system is opened and closed again before the engine sets up its own.
    // When both variables are set, Wayland alone is tried.
    if (SDL_VideoInit(kind) != 0) {
        *why = std::string("no display (") + SDL_GetError() + ")";
        return false;
    }
    SDL_VideoQuit();
    return true;
}

// Gives " (25%)" for 30 of 120 and nothing when the length is unknown. The limits hold it between
// 0 and 100, as a time played can lie a little outside the stated length.
std::string Percent(double part, double whole) {
    if (whole <= 0) return std::string();
    char text[32];
    std::snprintf(text, sizeof text, " (%.0f%%)",
                  std::min(100.0, std::max(0.0, 100 * part / whole)));
    return text;
}

}  // namespace

// Splits at the first colon and then at the first equals sign: "12:seek=90" gives at 12, kind Seek
// and value 90. |control| is written only on success, so after a failure the caller's value is
// unchanged.
bool ParseControlAt(const std::string &text, ControlAt *control, std::string *why) {
    size_t colon = text.find(':');
    ControlAt c;
    if (colon == std::string::npos || !ParseSeconds(text.substr(0, colon), &c.at)) {
        *why = "'" + text + "': expected T:pause=D, T:seek=S or T:stop, T in seconds";
        return false;
    }
    std::string action = text.substr(colon + 1);
    size_t equals = action.find('=');
    // With no equals sign, equals is npos and substr takes the whole action as the name, which is
    // how "stop" is read.
    std::string name = action.substr(0, equals);
    std::string value = equals == std::string::npos ? std::string() : action.substr(equals + 1);
    // "stop=" with or without a value is refused by the last branch, just as a pause or seek
    // without one is.
    if (name == "stop" && equals == std::string::npos) {
        c.kind = ControlAt::Stop;
    } else if ((name == "pause" || name == "seek") && equals != std::string::npos) {
        c.kind = name == "pause" ? ControlAt::Pause : ControlAt::Seek;
        if (!ParseSeconds(value, &c.value)) {
            *why = "'" + text + "': " + name + " needs seconds (a number from 0 to a year)";
            return false;
        }
    } else {
        *why = "'" + text + "': the action is pause=D, seek=S or stop";
        return false;
    }
    *control = c;
    return true;
}

namespace {

// The server's player: the scripted controls and the window's keys, given on the session's
// thread, and each control's latency: from the command leaving the server to its effect (the
// last old picture presented for a pause or a stop, the first new one for a seek).
struct Controls {
    struct Record {
        std::string action;
        double at = -1;        // media time it was given at (seconds), -1: a key
        double value = 0;      // pause: seconds; seek: the new start
        double sentAt = 0;     // wall seconds since the start of the run
        uint32_t flushes = 0;  // seek: the stream's flushes once it went out
        bool open = true;      // pause, stop: pictures still count as old ones
        double effectAt = -1;  // wall seconds of the effect
    };
    // Guards keys and records, which the engine's callbacks and the session's thread share. next,
    // pausedByScript, lastTime and resumeAt are used by the session's thread alone and need no
    // lock.
    std::mutex lock;
    std::deque<qtvmedia::DecodingEngineOptions::Key> keys;  // from the window
    std::vector<Record> records;
    size_t next = 0;  // the next scripted control
    bool pausedByScript = false;
    double lastTime = 0;         // the latest media time presented, or the latest seek's place
    Clock::time_point resumeAt;  // of a scripted pause
    Clock::time_point started;

    double Since(Clock::time_point t) const {
        return std::chrono::duration<double>(t - started).count();
    }
    // A picture was presented (the shown video stream), |flushes| the stream's count.
    void Presented(uint32_t flushes) {
        // Taken before the lock, so that waiting for it does not add to the measured latency.
        double now = Since(Clock::now());
        std::lock_guard<std::mutex> guard(lock);
        // A seek keeps the first picture whose flush count has reached its own. An open pause or
        // stop moves its effect on with each picture, so the last one remains: a pause sent at
        // 10.00 s with pictures at 10.02 and 10.05 has a latency of 50 ms.
        for (Record &r : records) {
            if (r.action == "seek") {
                if (r.effectAt < 0 && flushes >= r.flushes) r.effectAt = now;
            } else if (r.open) {
                r.effectAt = now;
            }
        }
    }
    void Add(Record r) {
        std::lock_guard<std::mutex> guard(lock);
        records.push_back(std::move(r));
    }
    // Playback resumed: pictures from now on are no longer old ones of a pause.
    void Resumed() {
        // Stops stay open, since no resume follows them. Without closing the pauses, every picture
        // after the resume would push their effect later.
        std::lock_guard<std::mutex> guard(lock);
        for (Record &o : records)
            if (o.action == "pause") o.open = false;
    }
};

}  // namespace

// Checks the options and paths, sets up source, collectors and engine, and then runs the session
// on a second thread while the engine presents on this one. After both have ended it hands
// everything to Report, whose status it returns. Most of the callbacks refer to locals of this
// function, so the engine and the session must end before those go.
int Play(const PlayConfig &config, PlayOutcome *outcome) {
    // Returns the status it was given, so a caller can report a failure and leave in one
    // statement.
    auto fail = [&](int status, const std::string &message) {
        std::fprintf(stderr, "qtvmm-play: %s\n", message.c_str());
        outcome->status = status;
        return status;
    };
    if (config.frame < 64 || config.frame > 65534)
        return fail(kExitBadInput, "--frame: must be between 64 and 65534");
    if (config.ringKib < 1 || config.ringKib > 4u * 1024 * 1024 ||
        config.videoRingKib > 4u * 1024 * 1024)
        return fail(kExitBadInput, "--ring-kib: must be between 1 and 4194304");

    // Every output path first.
    std::string error;
    if (!config.outDir.empty()) {
        std::error_code ec;
        // Its error is not looked at: the test that follows accepts a directory that was already
        // there as well as one just made, and refuses everything else.
        std::filesystem::create_directories(config.outDir, ec);
        if (!std::filesystem::is_directory(config.outDir, ec))
            return fail(kExitBadInput, config.outDir + ": cannot be made a directory");
        if (access(config.outDir.c_str(), W_OK | X_OK) != 0)
            return fail(kExitBadInput, config.outDir + ": not writable");
    }
    // Checked now although it is written at the very end, so that a long run is not lost to a
    // mistyped path.
    if (!config.jsonPath.empty() && !WritableFile(config.jsonPath, &error))
        return fail(kExitBadInput, error);
    if (!config.presentationLog.empty() && !WritableFile(config.presentationLog, &error))
        return fail(kExitBadInput, error);
    // The driver's settings: its largest ring bounds the rings the file source asks for.
    uint32_t maxRing = 30240u * 1024u;
    if (!config.settings.empty()) {
        qtvhost::HostSettings settings;
        std::string why;
        if (access(config.settings.c_str(), R_OK) != 0 || !settings.LoadFile(config.settings, &why))
            return fail(kExitBadInput,
                        config.settings + ": cannot be read" + (why.empty() ? "" : ": " + why));
        // The setting is in KiB. Its default of 30240 gives 30965760 bytes, the same as without a
        // settings file.
        maxRing = settings.Read("Server", "TesselMMAMaximumBufferSize", 30240u) * 1024u;
    }
    if (access(config.file.c_str(), R_OK) != 0)
        return fail(kExitBadInput, config.file + ": cannot be read: " + std::strerror(errno));
    struct stat st;
    if (stat(config.file.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return fail(kExitBadInput, config.file + ": is a directory");
    // --check decodes the file a second time: a pipe or device cannot be read twice.
    if (config.check && stat(config.file.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        return fail(kExitBadInput, config.file +
                                       ": not a regular file (a pipe or device): --check reads "
                                       "the file twice; play it without --check");

    // The scenario: the file's streams in group 1.
    qtvsim::Scenario scenario;
    scenario.name = std::filesystem::path(config.file).filename().string();
    scenario.file = config.file;
    // The largest accepted option, 65534, becomes 65535 here, which still fits in 16 bits.
    scenario.frameSize = config.frame + 1;
    // The largest media type a CreateStream packet carries: the packet less its header, the
    // setup header and the item's header.
    qtvwire::Item emptyItem;
    emptyItem.tag = 1;
    // Measured by building a setup with one empty item, so the figure follows the wire codec by
    // itself if its headers change.
    size_t setupOverhead = qtvwire::StreamSetup(1, 0, 0, {emptyItem}).size();
    size_t maxPayload = scenario.MaxPacket() - 4;
    // Both sizes are unsigned, so a payload of 60 against an overhead of 72 would wrap to a huge
    // number; the test makes it 0.
    size_t maxMediaType = maxPayload > setupOverhead ? maxPayload - setupOverhead : 0;
    qtvsim::FileSource source;
    source.SetTimingThreads(config.decoderThreads);
    if (!source.Open(config.file, maxMediaType, &error)) {
        // Two failures are told apart: a file that cannot be opened is bad input, while a readable
        // one without a stream to send is an incomplete run that still gets its verdict and JSON.
        if (!source.NoPlayableStream()) return fail(kExitBadInput, error);
        // A valid file, nothing in it that can be sent.
        int status = fail(kExitIncomplete, error);
        if (!config.quiet) std::printf("verdict: NOTHING PLAYED\n");
        if (!config.jsonPath.empty()) {
            nlohmann::json doc, list = nlohmann::json::array();
            for (const qtvsim::FileStreamInfo &info : source.Streams())
                list.push_back({{"index", info.index},
                                {"kind", info.kind},
                                {"codec", info.codec},
                                {"offered", false},
                                {"note", info.note},
                                {"verdict", "not sent"}});
            doc["file"] = config.file;
            doc["streams"] = list;
            doc["verdict"] = "NOTHING PLAYED";
            doc["exit_status"] = status;
            doc["problems"] = {error};
            std::ofstream out(config.jsonPath);
            out << doc.dump(2) << "\n";
        }
        return status;
    }
    uint32_t ring = config.ringKib * 1024u;
    // A video ring of 0 means that none was asked for, and the common size is used.
    uint32_t videoRing = (config.videoRingKib ? config.videoRingKib : config.ringKib) * 1024u;
    source.AddStreams(&scenario, videoRing, ring, maxRing, config.videoRingKib == 0);
    const std::vector<qtvsim::FileStreamInfo> &streams = source.Streams();
    const std::vector<int> &offered = source.Offered();
    // Hashes cost about as much as decoding: only when something reads them.
    bool hash = config.hash && (config.check || !config.outDir.empty());

    // Collectors of what the engine presents, by file stream index.
    std::vector<std::unique_ptr<Collector>> played(streams.size());
    // The list is indexed by file stream index and stays null for streams not offered; the frame
    // callback tests for that.
    for (int index : offered) {
        played[index].reset(new Collector(streams[index].kind == "video", hash));
        if (!config.outDir.empty() &&
            !played[index]->OpenOutputs(config.outDir, streams[index].kindIndex, &error))
            return fail(kExitBadInput, error);
    }
    if (!config.quiet)
        for (const qtvsim::FileStreamInfo &info : streams)
            if (!info.note.empty())
                std::fprintf(stderr, "qtvmm-play: %s stream %d (%s): %s\n", info.kind.c_str(),
                             info.index, info.codec.c_str(), info.note.c_str());

    Latency latency;
    // These lists go by a stream's position among the offered ones, not by its index in the file.
    latency.arrived.resize(offered.size());
    latency.atHead.resize(offered.size());
    latency.read.assign(offered.size(), 0);
    // Leads from the file's index to that position, or -1: with streams 0 and 2 offered out of
    // three it holds 0, -1, 1.
    std::vector<int> positionOf(streams.size(), -1);
    for (size_t p = 0; p < offered.size(); ++p) positionOf[offered[p]] = int(p);

    qtvmedia::DecodingEngineOptions engineOptions;
    // A fast run is not paced for viewing and so opens no window.
    engineOptions.headless = config.headless || config.fast;
    std::string noDisplay;
    // A missing display is no error; the run goes on without a window, and Report gets the
    // engine's setting, not the option, to word its summary.
    if (!engineOptions.headless && !HaveDisplay(&noDisplay)) {
        std::fprintf(stderr, "qtvmm-play: %s: playing headless (no window, no sound)\n",
                     noDisplay.c_str());
        engineOptions.headless = true;
    }
    engineOptions.fast = config.fast;
    engineOptions.decoderThreads = config.decoderThreads;
    engineOptions.title = "qtvmm-play: " + scenario.name;
    engineOptions.onFrame = [&played](uint32_t, uint32_t streamId, const AVFrame *frame) {
        if (streamId < played.size() && played[streamId]) played[streamId]->Add(frame, frame->pts);
    };
    // Atomic because the engine's callback counts while the session runs; it is read after the
    // engine is gone.
    std::atomic<uint64_t> shown{0};
    engineOptions.onPictureShown = [&shown](int64_t) { shown++; };
    Presentation presentation;
    engineOptions.onPresentation = [&presentation](const qtvmedia::PresentationEvent &event) {
        std::lock_guard<std::mutex> guard(presentation.lock);
        presentation.events.push_back(event);
    };
    engineOptions.onSampleRead = [&latency, &positionOf](uint32_t, uint32_t streamId,
                                                         uint32_t sequence) {
        // The clock is read before the lock is taken, so contention does not count as latency.
        Clock::time_point now = Clock::now();
        if (streamId >= positionOf.size() || positionOf[streamId] < 0) return;
        int position = positionOf[streamId];
        std::lock_guard<std::mutex> guard(latency.lock);
        const std::vector<Clock::time_point> &times = latency.arrived[position];
        latency.read[position]++;
        // A sample whose arrival was not noted has no start time; it counts as read but gives no
        // latency.
        if (sequence < times.size()) {
            double us = std::chrono::duration<double, std::micro>(now - times[sequence]).count();
            latency.us.push_back(us);
            if (latency.atHead[position][sequence]) latency.headUs.push_back(us);
        }
    };
    Controls controls;
    controls.started = Clock::now();
    engineOptions.onPresented = [&controls](uint32_t, int64_t, uint32_t flushes) {
        controls.Presented(flushes);
    };
    // Keys are only queued here. The server is driven from the session's thread, which picks them
    // up in onControl.
    engineOptions.onKey = [&controls](qtvmedia::DecodingEngineOptions::Key key) {
        std::lock_guard<std::mutex> guard(controls.lock);
        controls.keys.push_back(key);
    };
    // Held by pointer so that it can be destroyed before the collectors are read. It must exist
    // before the session's options, which take its table.
    std::unique_ptr<qtvmedia::DecodingEngine> engine(new qtvmedia::DecodingEngine(engineOptions));

    qtvsim::Options options;
    options.library = config.library;
    options.settings = config.settings;
    options.speed = config.fast ? 1e6 : 1;
    double duration = source.DurationSeconds();
    // Grows with the file: ten minutes allow 120 + 2400 = 2520 s in a fast run and 60 + 1200 =
    // 1260 s headless.
    options.timeoutSeconds = config.fast       ? 120 + 4 * duration
                             : config.headless ? 60 + 2 * duration
                                               : 1e9;  // a window may be paused at will
    options.source = &source;
    options.timeline = false;
    options.engineTable = engine->Table();
    options.link = config.link;
    options.linkWallTime = config.fast;  // a run without pacing races its session clock
    // A scripted pause lengthens the run by its own duration and must not use up the time limit.
    for (const ControlAt &c : config.controls)
        if (c.kind == ControlAt::Pause) options.timeoutSeconds += c.value;
    // The server's player. The shown video stream's flushes tell a seek's first new picture.
    int videoPosition = -1;
    for (size_t p = 0; p < offered.size() && videoPosition < 0; ++p)
        if (streams[offered[p]].kind == "video") videoPosition = int(p);
    // Written on the session's thread and read by Report after the join, so it needs no lock.
    bool reshaped = false;  // a seek or a stop: the output is no longer the whole file
    // Each call deals with the window's keys first, then with the end of a scripted pause, and
    // last with the scripted controls that are due.
    options.onControl = [&](qtvsim::Server &server, double now) {
        using Key = qtvmedia::DecodingEngineOptions::Key;
        // The media time in seconds from the file's start, or -1 while nothing has been presented.
        // A fast run goes by what was sent, as its presentation keeps no pace. Each known time is
        // also kept in lastTime.
        auto mediaNow = [&]() -> double {
            double at = -1;
            if (config.fast) {
                at = source.SentSeconds();
            } else {
                int64_t t = engine->PresentedTime();
                if (t != INT64_MIN) at = double(t) / 1e7 - source.StartSeconds();
            }
            if (at >= 0) controls.lastTime = at;
            return at;
        };
        // Stamps the time before the command is given, so the latency includes the command itself.
        auto record = [&](const char *action, double at, double value) {
            Controls::Record r;
            r.action = action;
            r.at = at;
            r.value = value;
            r.sentAt = controls.Since(Clock::now());
            return r;
        };
        auto pause = [&](double at, double seconds) {
            // A pause during a pause changes nothing and leaves no record.
            if (server.Paused()) return;
            Controls::Record r = record("pause", at, seconds);
            server.Pause(now);
            controls.Add(r);
        };
        auto resume = [&] {
            server.Resume(now);
            controls.Resumed();
        };
        auto seek = [&](double at, double to) {
            Controls::Record r = record("seek", at, to);
            bool done = server.Seek(to, now);
            if (!done) {
                std::fprintf(stderr, "qtvmm-play: the seek to %.3f s was not made (%s)\n", to,
                             "the file cannot seek, or playback has ended");
                r.open = false;
            }
            // Only a seek that was made spoils the comparison with the whole file; a refused one
            // leaves no record either.
            reshaped |= done;
            // While the engine has no newer time to give, mediaNow leaves this value alone, so the
            // next arrow key counts from the place just sought.
            if (done) controls.lastTime = to;
            // Read after the seek, so it includes the flush the seek caused. Presented takes the
            // first picture with at least this count as the first new one.
            if (videoPosition >= 0) r.flushes = server.Streams()[videoPosition].flushes;
            if (done) controls.Add(r);
        };
        auto stop = [&](double at) {
            Controls::Record r = record("stop", at, 0);
            server.StopAll(now);
            reshaped = true;
            controls.Add(r);
        };
        std::deque<Key> keys;
        {
            std::lock_guard<std::mutex> guard(controls.lock);
            // The keys are taken out under the lock and handled without it, because Add and
            // Resumed lock the same mutex and would otherwise block for good.
            keys.swap(controls.keys);
        }
        for (Key key : keys) {
            if (key == Key::Pause) {
                if (server.Paused()) {
                    resume();
                    // A resume by hand also cancels the end of a scripted pause, which lets the
                    // next scripted control through.
                    controls.pausedByScript = false;
                } else {
                    pause(-1, 0);
                }
            } else if (key == Key::SeekBack || key == Key::SeekForward) {
                // From the media time presented; right after a seek, from its place.
                mediaNow();
                double at = controls.lastTime;
                // Going back from 4 s lands at 0, not at -6.
                seek(-1, std::max(0.0, at + (key == Key::SeekBack ? -10.0 : 10.0)));
            } else if (key == Key::Stop) {
                stop(-1);
            }
        }
        // Measured on the wall clock, because media time stands still during a pause.
        if (controls.pausedByScript && Clock::now() >= controls.resumeAt) {
            controls.pausedByScript = false;
            if (server.Paused()) resume();
        }
        // Several controls that are due go out in one call, in the order given. A scripted pause
        // holds back all those after it until it has ended.
        while (!controls.pausedByScript && controls.next < config.controls.size()) {
            const ControlAt &c = config.controls[controls.next];
            // A control at 0 goes out at once. Without that exception it would wait for the first
            // presentation, as mediaNow gives -1 until then.
            if (c.at > 0 && mediaNow() < c.at) break;
            controls.next++;
            if (c.kind == ControlAt::Pause) {
                pause(c.at, c.value);
                controls.pausedByScript = true;
                controls.resumeAt = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                       std::chrono::duration<double>(c.value));
            } else if (c.kind == ControlAt::Seek) {
                seek(c.at, c.value);
            } else {
                stop(c.at);
            }
        }
    };
    // The signals between the two threads: presented opens the gate for the stops, abort ends the
    // session early, and sessionDone lets the engine's Run return.
    std::atomic<bool> presented{false}, abort{false}, sessionDone{false};
    options.stopGate = [&presented] { return presented.load(); };
    options.abort = &abort;
    options.onSampleArrived = [&latency](int stream, uint32_t index) {
        Clock::time_point now = Clock::now();
        std::lock_guard<std::mutex> guard(latency.lock);
        std::vector<Clock::time_point> &times = latency.arrived[stream];
        // Grown to the sample's index, so that the index can be used directly even if earlier ones
        // were not reported.
        if (times.size() <= index) {
            times.resize(index + 1);
            latency.atHead[stream].resize(index + 1);
        }
        times[index] = now;
        // Sample 5 is at the head once samples 0 to 4, five in all, have been read; with only
        // three read it waits behind two others.
        latency.atHead[stream][index] = latency.read[stream] >= index;
    };
    // The progress line: media time played of the file's length, and each stream's count.
    Clock::time_point lastProgress = Clock::now();
    // Runs while the engine is presenting, so it reads only the collectors' counters and latest
    // time, not their lists of frames.
    auto progressLine = [&]() {
        int64_t latest = INT64_MIN;
        // The stream that is furthest ahead sets the position; if none has a time yet, the line
        // shows 0.0.
        for (int index : offered) latest = std::max(latest, played[index]->LatestPts());
        double at = latest == INT64_MIN ? 0.0 : double(latest) / 1e7 - source.StartSeconds();
        char text[128];
        std::string line;
        if (duration > 0)
            std::snprintf(text, sizeof text, "%7.1f of %.1f s", std::max(0.0, at), duration);
        else
            std::snprintf(text, sizeof text, "%7.1f s", std::max(0.0, at));
        line = text + Percent(at, duration);
        for (int index : offered) {
            const Collector &c = *played[index];
            bool video = streams[index].kind == "video";
            std::snprintf(text, sizeof text, "  %s-%d %llu %s", streams[index].kind.c_str(),
                          streams[index].kindIndex,
                          static_cast<unsigned long long>(video ? c.Pictures() : c.AudioSamples()),
                          video ? "pictures" : "samples");
            line += text;
        }
        return line;
    };
    if (config.progress) {
        options.onStep = [&](double) {
            Clock::time_point now = Clock::now();
            // Separate lines come once a second to keep a log short; a line that is redrawn in
            // place can change five times a second.
            auto every = config.progressLines ? std::chrono::milliseconds(1000)
                                              : std::chrono::milliseconds(200);
            if (now - lastProgress < every) return;
            lastProgress = now;
            std::string line = progressLine();
            // Either a line of its own, or a carriage return and an erase to the line's end, so
            // that a shorter text leaves nothing of the longer one before it.
            if (config.progressLines)
                std::fprintf(stderr, "qtvmm-play: %s\n", line.c_str());
            else
                std::fprintf(stderr, "\r\033[K%s", line.c_str());
            std::fflush(stderr);
        };
    }

    qtvsim::SessionResult result;
    std::string sessionError;
    bool sessionOk = false;
    Clock::time_point started = Clock::now();
    // The steady clock in units of 100 ns, to be subtracted from the events' wall times:
    // 1234567890 ns become 12345678 units.
    presentation.origin =
        std::chrono::duration_cast<std::chrono::nanoseconds>(started.time_since_epoch()).count() /
        100;
    bool finished = true;
    {
        // Lives to the end of this block, and so through the join and Report.
        StopSignals signals;
        // result, sessionError and sessionOk are written on this thread and must not be read
        // before the join.
        std::thread channel([&] {
            sessionOk = qtvsim::RunSession(scenario, options, &result, &sessionError);
            sessionDone = true;
        });
        // Presents on the calling thread until the session is done or a signal arrives.
        finished = engine->Run([&sessionDone] { return sessionDone.load() || gStopSignal != 0; });
        // Run may return normally because of the signal, which still has to count as an
        // interrupted run.
        if (gStopSignal != 0) finished = false;
        // Must come before the join: the session holds its stops back until this is set, and the
        // join would wait for a session that waits for it.
        presented = true;
        // Also before the join, so that a session cut short does not play on to the end of the
        // file.
        if (!finished) abort = true;
        channel.join();
        outcome->sessionSeconds = std::chrono::duration<double>(Clock::now() - started).count();
        if (config.progress && !config.progressLines) {
            std::fputs("\r\033[K", stderr);
            std::fflush(stderr);
        }
        // Taken while the engine still exists, since the next line destroys it.
        std::vector<qtvmedia::DecodedStreamReport> reports = engine->Reports();
        // After this no callback can add to the collectors, the events or the controls, so Report
        // reads the recorded frames without a lock.
        engine.reset();
        if (!sessionOk) return fail(kExitBadInput, sessionError);
        // Stopped from this side by a signal or an early end of Run, or aborted on the session's
        // side.
        outcome->stopped = !finished || result.aborted;
        outcome->picturesShown = shown.load();
        // Each control and its latency: the command leaving the server to its effect.
        nlohmann::json jcontrols = nlohmann::json::array();
        {
            std::lock_guard<std::mutex> guard(controls.lock);
            for (const Controls::Record &r : controls.records) {
                nlohmann::json j;
                j["action"] = r.action;
                // A scripted control has the media time it was set for; -1 marks one given by a
                // key.
                if (r.at >= 0)
                    j["at_s"] = r.at;
                else
                    j["key"] = true;
                if (r.action == "pause") j["pause_s"] = r.value;
                if (r.action == "seek") j["to_s"] = r.value;
                j["sent_s"] = r.sentAt;
                // No picture after a pause or a stop: it took effect at once.
                double latency = r.effectAt >= 0      ? 1000.0 * (r.effectAt - r.sentAt)
                                 : r.action != "seek" ? 0.0
                                                      : -1.0;
                // A seek after which no new picture came has no latency to give and is written as
                // null.
                if (latency >= 0)
                    j["latency_ms"] = latency;
                else
                    j["latency_ms"] = nullptr;
                jcontrols.push_back(j);
            }
        }
        // Called inside the block so that the signal handlers are still in place while it decodes
        // the file again.
        return Report(config, source, played, result, reports, latency, presentation, outcome,
                      engineOptions.headless, jcontrols, reshaped);
    }
}

}  // namespace qtvplay
