// The decoding media engine behind the loaded driver: a small server in the test demuxes a clip
// (libavformat), creates its streams with their media types and sends every packet with the
// descriptor convention, paced by what the engine has consumed; the engine decodes and presents
// headless. What it decodes must equal decoding the file directly, picture for picture and
// sample for sample; what it cannot decode is refused without holding the group's end back;
// bad samples are counted and passed over; a flush between a peek and its read drops only what
// cannot be read whole.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/pixdesc.h>
}

#include <SDL.h>

#include "host/media/audio_convert.h"
#include "host/media/decoding_engine.h"
#include "host/media/media_type.h"
#include "host/media/sample_descriptor.h"
#include "host/media/video_filter.h"
#include "tests/fixture.h"
#include "tests/media/clip_server.h"

namespace {

using qtvmedia::DecodedStreamReport;
using qtvmedia::SampleInfo;
using qtvwire::Bytes;

const auto kPatience = std::chrono::seconds(60);

std::string ClipPath(const std::string &name) {
    const char *dir = std::getenv("QTVMM_MEDIA_CLIPS");
    return std::string(dir ? dir : "media-clips") + "/" + name;
}

bool Exists(const std::string &path) {
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f) std::fclose(f);
    return f != nullptr;
}

// What a decoder gave for one stream: a hash and a time per frame, and the samples per channel.
struct Decoded {
    std::vector<uint64_t> hashes;
    std::vector<int64_t> pts;  // 100 ns
    std::vector<int> samples;  // audio: each frame's, per channel
    uint64_t audioSamples = 0;
};

// The frame's bytes, planes packed without padding.
uint64_t FrameHash(const AVFrame *frame) {
    uint64_t hash = 14695981039346656037ull;
    if (frame->nb_samples > 0) {
        AVSampleFormat format = static_cast<AVSampleFormat>(frame->format);
        int channels = frame->ch_layout.nb_channels;
        int planar = av_sample_fmt_is_planar(format);
        size_t bytes =
            size_t(frame->nb_samples) * av_get_bytes_per_sample(format) * (planar ? 1 : channels);
        for (int p = 0; p < (planar ? channels : 1); ++p)
            hash = qtvhost::Fnv1a64(frame->extended_data[p], bytes, hash);
        return hash;
    }
    AVPixelFormat format = static_cast<AVPixelFormat>(frame->format);
    const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(format);
    for (int p = 0; p < av_pix_fmt_count_planes(format); ++p) {
        int width = av_image_get_linesize(format, frame->width, p);
        int height = frame->height;
        if (d && (p == 1 || p == 2) && !(d->flags & AV_PIX_FMT_FLAG_RGB))
            height = AV_CEIL_RSHIFT(frame->height, d->log2_chroma_h);
        for (int y = 0; y < height; ++y)
            hash = qtvhost::Fnv1a64(frame->data[p] + size_t(y) * frame->linesize[p], width, hash);
    }
    return hash;
}

void Add(Decoded *out, const AVFrame *frame, int64_t pts100ns) {
    out->hashes.push_back(FrameHash(frame));
    out->pts.push_back(pts100ns);
    out->samples.push_back(frame->nb_samples);
    out->audioSamples += frame->nb_samples;
}

// Every stream of |path| that has a media type, decoded straight from the file.
std::map<int, Decoded> DecodeDirectly(const std::string &path) {
    std::map<int, Decoded> out;
    AVFormatContext *format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return out;
    avformat_find_stream_info(format, nullptr);
    std::map<int, AVCodecContext *> decoders;
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        AVStream *s = format->streams[i];
        std::vector<uint8_t> type;
        std::string why;
        if (!qtvmedia::MediaTypeFromCodecParameters(s->codecpar, s->avg_frame_rate, &type, &why))
            continue;
        const AVCodec *codec = avcodec_find_decoder(s->codecpar->codec_id);
        if (!codec) continue;
        AVCodecContext *c = avcodec_alloc_context3(codec);
        avcodec_parameters_to_context(c, s->codecpar);
        // Packets go in with their times in 100 ns, each converted on its own, as the server
        // sends them: the decoder's own timestamp arithmetic (a trim moves the first time)
        // then runs at the engine's resolution.
        c->pkt_timebase = AVRational{1, 10000000};
        if (avcodec_open2(c, codec, nullptr) < 0) {
            avcodec_free_context(&c);
            continue;
        }
        decoders[int(i)] = c;
        out[int(i)];
    }
    AVPacket *packet = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    auto drain = [&](int index) {
        AVCodecContext *c = decoders[index];
        while (avcodec_receive_frame(c, frame) >= 0) {
            Add(&out[index], frame, frame->best_effort_timestamp);
            av_frame_unref(frame);
        }
    };
    while (av_read_frame(format, packet) >= 0) {
        auto it = decoders.find(packet->stream_index);
        if (it != decoders.end()) {
            AVRational base = format->streams[packet->stream_index]->time_base;
            packet->pts = qtvmedia::To100ns(packet->pts, base);
            packet->dts = qtvmedia::To100ns(packet->dts, base);
            packet->duration = qtvmedia::To100ns(packet->duration, base);
            avcodec_send_packet(it->second, packet);
            drain(packet->stream_index);
        }
        av_packet_unref(packet);
    }
    for (auto &d : decoders) {
        avcodec_send_packet(d.second, nullptr);
        drain(d.first);
        avcodec_free_context(&d.second);
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avformat_close_input(&format);
    return out;
}

// A raw sample with its own descriptor (for synthetic streams).
qtvwire::Item RawSample(uint32_t sequence, int64_t start100ns, const Bytes &data,
                        uint32_t flags = qtvmedia::kSampleSync | qtvmedia::kSampleTimeValid) {
    SampleInfo info;
    info.sequence = sequence;
    info.start100ns = start100ns;
    info.flags = flags;
    info.length = uint32_t(data.size());
    qtvwire::Item item;
    item.tag = SAMPLE_TAG_SAMPLE;
    item.value.resize(qtvmedia::kDescriptorSize + data.size());
    qtvmedia::EncodeDescriptor(info, item.value.data());
    if (!data.empty())
        std::memcpy(item.value.data() + qtvmedia::kDescriptorSize, data.data(), data.size());
    return item;
}

// The media type of 16-bit stereo PCM at 8 kHz.
Bytes PcmType() {
    AVCodecParameters *par = avcodec_parameters_alloc();
    par->codec_type = AVMEDIA_TYPE_AUDIO;
    par->codec_id = AV_CODEC_ID_PCM_S16LE;
    par->format = AV_SAMPLE_FMT_S16;
    par->sample_rate = 8000;
    av_channel_layout_default(&par->ch_layout, 2);
    par->bits_per_coded_sample = 16;
    par->block_align = 4;
    std::vector<uint8_t> type;
    std::string why;
    EXPECT_TRUE(qtvmedia::MediaTypeFromCodecParameters(par, AVRational{0, 1}, &type, &why)) << why;
    avcodec_parameters_free(&par);
    return type;
}

class DecodingEngineTest : public qtvtest::DriverTest {
protected:
    DecodingEngineTest() { openOnSetUp_ = false; }

    std::unique_ptr<qtvmedia::DecodingEngine> engine_;
    std::unique_ptr<qtvtest::ClipServer> server_;
    qtvmedia::DecodingEngineOptions options_;
    std::mutex lock_;
    std::map<uint32_t, Decoded> decoded_;  // by stream id
    // Every onFrame call, by stream id: its time, whether it came on the thread that runs Run()
    // (the test's), and then the presentation's clock.
    struct Call {
        int64_t pts = 0, clock = INT64_MIN;
        bool onRunThread = false;
    };
    std::map<uint32_t, std::vector<Call>> calls_;
    std::thread::id runThread_;
    uint32_t frameSize_ = 2049;

    void ConfigureHost(qtvhost::HostConfig &config) override {
        config.transport.frameSize = frameSize_;
    }

    // Builds the engine (options_ as the test set them) and opens the channel onto it.
    void Open() {
        server_.reset(new qtvtest::ClipServer(host(), frameSize_));
        runThread_ = std::this_thread::get_id();
        options_.onFrame = [this](uint32_t, uint32_t streamId, const AVFrame *frame) {
            Call call;
            call.pts = frame->pts;
            call.onRunThread = std::this_thread::get_id() == runThread_;
            if (call.onRunThread) call.clock = engine_->PresentedTime();
            std::lock_guard<std::mutex> guard(lock_);
            Add(&decoded_[streamId], frame, frame->pts);
            calls_[streamId].push_back(call);
        };
        options_.onSampleRead = [this](uint32_t, uint32_t streamId, uint32_t) {
            server_->SampleRead(streamId);
        };
#if defined(__SANITIZE_THREAD__)
        // FFmpeg's frame threads are not instrumented: one decoding thread per stream there.
        if (options_.decoderThreads == 0) options_.decoderThreads = 1;
#endif
        engine_.reset(new qtvmedia::DecodingEngine(options_));
        host().UseMediaEngineTable(engine_->Table());
        ASSERT_EQ(host().OpenChannel(), STATUS_OK);
        opened_ = true;
    }

    void TearDown() override {
        DriverTest::TearDown();
        engine_.reset();
    }

    uint32_t Create(uint32_t groupId, uint32_t streamId, uint32_t bufferSize, const Bytes *type) {
        return server_->Create(groupId, streamId, bufferSize, type);
    }
    void SendSample(uint32_t groupId, uint32_t streamId, const qtvwire::Item &item,
                    uint32_t window) {
        ASSERT_TRUE(server_->SendSample(groupId, streamId, item, window)) << "the engine stalled";
    }
    void SendEnd(uint32_t groupId, uint32_t streamId) {
        ASSERT_EQ(server_->SendEnd(groupId, streamId), STATUS_OK);
    }
    std::set<uint32_t> AwaitGroupEnd(uint32_t groupId, const std::set<uint32_t> &ids) {
        return server_->AwaitGroupEnd(groupId, ids);
    }

    // Paced, every frame of |streamId| reached onFrame as it was presented: on the thread that
    // runs Run(), once its time had come.
    void ExpectHandedOverAsPresented(uint32_t streamId) {
        std::lock_guard<std::mutex> guard(lock_);
        size_t elsewhere = 0, early = 0;
        for (const Call &c : calls_[streamId]) {
            if (!c.onRunThread) elsewhere++;
            if (c.onRunThread && c.pts > c.clock) early++;
        }
        EXPECT_EQ(elsewhere, 0u) << "frames handed over off the thread that presents";
        EXPECT_EQ(early, 0u) << "frames handed over before they came due";
    }

    const DecodedStreamReport *Report(const std::vector<DecodedStreamReport> &reports,
                                      uint32_t streamId) {
        for (const DecodedStreamReport &r : reports)
            if (r.streamId == streamId) return &r;
        return nullptr;
    }

    qtvtest::ClipServer::Result
    PlayFile(const std::string &path, uint32_t ringSize,
             const std::function<void(uint32_t, uint32_t, qtvwire::Item *)> &mangle = {}) {
        qtvtest::ClipServer::Result result = server_->Play(path, ringSize, mangle);
        EXPECT_TRUE(result.opened) << path;
        EXPECT_TRUE(result.delivered) << "the engine stalled";
        return result;
    }

    // Presents until every accepted stream has been read, decoded and presented (a session
    // run on this thread is over by then); false when that takes longer than the patience.
    bool Finish() {
        auto deadline = std::chrono::steady_clock::now() + kPatience;
        bool played = engine_->Run([&] { return std::chrono::steady_clock::now() > deadline; });
        return played && std::chrono::steady_clock::now() <= deadline;
    }

    // Runs the session on a thread of its own while this thread presents (Run), as a player
    // does; returns Run's answer.
    bool RunSession(const std::function<void()> &session) {
        std::atomic<bool> over{false};
        std::thread server([&] {
            session();
            over.store(true);
        });
        bool result = engine_->Run([&] { return false; });
        server.join();
        EXPECT_TRUE(over.load());
        return result;
    }
};

// ---- Decoded through the driver = decoded directly ----

struct ClipCase {
    const char *clip;
    bool fast;           // no pacing (else the system clock paces, headless)
    uint32_t frameSize;  // the transport's
    uint32_t ringSize;   // small rings: samples span many packets and the server is held back
    // In a window (SDL's dummy video driver), which turns and deinterlaces the pictures it
    // shows: onFrame still gets the decoder's own, each once, in order.
    bool window = false;
};

// Named by its fields (gtest would otherwise print its bytes, padding and all).
void PrintTo(const ClipCase &c, std::ostream *os) {
    *os << c.clip << (c.fast ? " fast" : " paced") << (c.window ? " window" : "") << " frame "
        << c.frameSize << " ring " << c.ringSize;
}

class DecodingEngineClipTest : public DecodingEngineTest,
                               public ::testing::WithParamInterface<ClipCase> {
protected:
    void ConfigureHost(qtvhost::HostConfig &config) override {
        frameSize_ = GetParam().frameSize;
        DecodingEngineTest::ConfigureHost(config);
    }
};

TEST_P(DecodingEngineClipTest, DecodesAsTheFileDecodesDirectly) {
    const ClipCase &c = GetParam();
    std::string path = ClipPath(c.clip);
    if (!Exists(path)) GTEST_SKIP() << c.clip << " was not made (encoder missing)";
    std::map<int, Decoded> direct = DecodeDirectly(path);
    ASSERT_FALSE(direct.empty());

    options_.headless = !c.window;
    options_.fast = c.fast;
    if (c.window) {
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
    }
    Open();
    qtvtest::ClipServer::Result played;
    EXPECT_TRUE(RunSession([&] { played = PlayFile(path, c.ringSize); }));
    EXPECT_EQ(played.accepted, played.created);
    EXPECT_EQ(played.ended, played.created) << "the group's end was not reported for every stream";

    std::vector<DecodedStreamReport> reports = engine_->Reports();
    for (const auto &d : direct) {
        uint32_t id = uint32_t(d.first);
        SCOPED_TRACE("stream " + std::to_string(id));
        const DecodedStreamReport *r = Report(reports, id);
        ASSERT_NE(r, nullptr);
        EXPECT_TRUE(r->accepted) << r->refusal;
        EXPECT_TRUE(r->ended);
        EXPECT_EQ(r->decodeErrors, 0u);
        EXPECT_EQ(r->flushDrops, 0u);
        EXPECT_EQ(r->samplesConsumed, server_->SamplesSent(id));
        EXPECT_GT(r->largestRecord, 0u);
        EXPECT_LE(r->largestRecord, c.ringSize);
        if (!c.fast) ExpectHandedOverAsPresented(id);
        std::lock_guard<std::mutex> guard(lock_);
        const Decoded &got = decoded_[id];
        EXPECT_EQ(got.hashes.size(), d.second.hashes.size());
        EXPECT_EQ(got.hashes, d.second.hashes);
        EXPECT_EQ(got.pts, d.second.pts);
        EXPECT_EQ(got.audioSamples, d.second.audioSamples);
        EXPECT_EQ(r->audioSamples, d.second.audioSamples);
        if (d.second.audioSamples == 0) {
            EXPECT_EQ(r->pictures, d.second.hashes.size());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Clips, DecodingEngineClipTest,
    ::testing::Values(
        // H.264 (frame threads, reordering) with AAC (priming as preroll) in MP4.
        ClipCase{"h264_aac.mp4", true, 2049, 64 * 1024},
        // Opus with its pre-skip and end trim in WebM; VP9.
        ClipCase{"opus.webm", true, 2049, 16 * 1024}, ClipCase{"vp9.webm", true, 700, 64 * 1024},
        // Paced by the system clock, as a headless player plays.
        ClipCase{"h264_aac.mp4", false, 2049, 128 * 1024},
        // Shown in a window: turned a quarter, and deinterlaced (which holds a picture back).
        ClipCase{"rotated.mp4", false, 2049, 128 * 1024, true},
        ClipCase{"interlaced.mpg", false, 2049, 128 * 1024, true}),
    [](const ::testing::TestParamInfo<ClipCase> &info) {
        std::string name = info.param.clip;
        for (char &ch : name)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name + (info.param.fast ? "_fast" : "_paced") +
               (info.param.window ? "_window" : "") + "_" + std::to_string(info.param.frameSize);
    });

// Fast and headless, decoding is presenting and Run() need not run: the group's end is reported
// as the end is read, before the decoder gives its last pictures (frame threads and reordering
// hold several). A session that ends there and destroys the engine at once still finds every
// picture handed over: the destructor waits for those readers to finish. (A destructor that cut
// them short lost pictures in some of the rounds, as the race fell.)
TEST_F(DecodingEngineTest, DestroyedRightAfterTheGroupEndsHandsOverTheDecodersLastPictures) {
    std::string path = ClipPath("h264_b.avi");
    if (!Exists(path)) GTEST_SKIP() << "h264_b.avi was not made";
    std::map<int, Decoded> direct = DecodeDirectly(path);
    ASSERT_EQ(direct.count(0), 1u);
    options_.fast = true;
    options_.decoderThreads = 16;
#if defined(__SANITIZE_THREAD__)
    options_.decoderThreads = 1;  // FFmpeg's frame threads are not instrumented
#endif
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Open();
        qtvtest::ClipServer::Result played = PlayFile(path, 64 * 1024);
        EXPECT_EQ(played.ended, played.created);
        ASSERT_EQ(Close(), STATUS_OK);
        engine_.reset();
        std::lock_guard<std::mutex> guard(lock_);
        EXPECT_EQ(decoded_[0].hashes, direct[0].hashes);
        decoded_.clear();
        calls_.clear();
    }
}

// ---- Refusals ----

TEST_F(DecodingEngineTest, RefusedStreamsAreAbortedAndTheGroupStillEnds) {
    options_.fast = true;
    Open();
    host().Settings().Set("Server", "TesselMMAMaximumBufferSize", 256);  // KiB
    Bytes pcm = PcmType();
    Bytes garbage(90, 0x5A);
    Bytes truncated(pcm.begin(), pcm.begin() + 70);
    Bytes unknown = pcm;  // a wave format tag nobody knows, in the subtype and the format block
    for (size_t at : {size_t(16), size_t(64)}) unknown[at] = unknown[at + 1] = 0x77;
    struct Refused {
        uint32_t id;
        const Bytes *type;
        uint32_t bufferSize;
        const char *what;
    } refused[] = {
        {2, &garbage, 4096, "garbage"},
        {3, nullptr, 4096, "no media type"},
        {4, &truncated, 4096, "truncated format block"},
        {5, &unknown, 4096, "unknown subtype"},
        {6, &pcm, 1 << 20, "ring above the host's limit"},
    };
    ASSERT_EQ(Create(1, 1, 64 * 1024, &pcm), S_OK);
    for (const Refused &r : refused)
        EXPECT_EQ(Create(1, r.id, r.bufferSize, r.type), E_ABORT) << r.what;

    Bytes data(4000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 31);
    for (uint32_t seq = 0; seq < 5; ++seq)
        SendSample(1, 1, RawSample(seq, seq * 1250000, data), 32768);
    SendEnd(1, 1);
    std::set<uint32_t> all = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(AwaitGroupEnd(1, all), all);
    EXPECT_TRUE(Finish());

    std::vector<DecodedStreamReport> reports = engine_->Reports();
    const DecodedStreamReport *good = Report(reports, 1);
    ASSERT_NE(good, nullptr);
    EXPECT_TRUE(good->accepted);
    EXPECT_EQ(good->codec, "pcm_s16le");
    EXPECT_EQ(good->audioSamples, 5u * 1000);
    EXPECT_EQ(good->mediaTypeSize, pcm.size());
    for (const Refused &r : refused) {
        const DecodedStreamReport *report = Report(reports, r.id);
        ASSERT_NE(report, nullptr) << r.what;
        EXPECT_FALSE(report->accepted) << r.what;
        EXPECT_FALSE(report->refusal.empty()) << r.what;
    }
}

// ---- Bad samples ----

// With frame threads a decoder reports an error some packets after the one that caused it;
// decoding must still go on from the next sync point after the bad sample, so that the pictures
// kept are the same whatever the number of decoder threads.
TEST_F(DecodingEngineTest, BadSamplesAreCountedAndDecodingGoesOnFromTheNextSyncPoint) {
    std::string path = ClipPath("h264.mp4");
    if (!Exists(path)) GTEST_SKIP() << "h264.mp4 was not made";
    // The clip has 25 pictures with a sync point every 12 (samples 0, 12 and 24). A sample
    // overwritten with noise: early in a group of pictures (its error is reported before the
    // next sync point is sent, whatever the threads), or just before a sync point (with several
    // threads its error is reported after that sync point was sent); with the first, sample 5
    // claims more data than the ring can hold.
    const uint32_t kNone = 0xFFFFFFFFu;
    const struct {
        uint32_t noise, tooLong;
        uint64_t errors;
    } cases[] = {{3, 5, 2}, {10, kNone, 1}};
    const int kThreads[] = {1, 3, 8};
    for (const auto &c : cases) {
        std::vector<uint64_t> first;  // the hashes with one thread
        for (int threads : kThreads) {
#if defined(__SANITIZE_THREAD__)
            // FFmpeg's frame threads are not instrumented.
            if (threads > 1) continue;
#endif
            SCOPED_TRACE("noise in sample " + std::to_string(c.noise) + ", " +
                         std::to_string(threads) + " decoder threads");
            if (engine_) {
                ASSERT_EQ(Close(), STATUS_OK);
                engine_.reset();
                decoded_.clear();
            }
            options_.fast = true;
            options_.decoderThreads = threads;
            Open();
            qtvtest::ClipServer::Result played =
                PlayFile(path, 64 * 1024, [&](uint32_t, uint32_t seq, qtvwire::Item *item) {
                    if (seq == c.noise) {
                        for (size_t i = qtvmedia::kDescriptorSize; i < item->value.size(); ++i)
                            item->value[i] = 0xFF;
                    }
                    if (seq == c.tooLong) AV_WL32(item->value.data() + 28, 0x7FFFFFF0u);
                });
            ASSERT_EQ(played.accepted.size(), 1u);
            EXPECT_EQ(played.ended, played.created);
            EXPECT_TRUE(Finish());
            std::vector<DecodedStreamReport> reports = engine_->Reports();
            ASSERT_EQ(reports.size(), 1u);
            const DecodedStreamReport &r = reports[0];
            EXPECT_TRUE(r.ended);
            EXPECT_GE(r.decodeErrors, c.errors);
            // Those decoded before the first bad sample and those from the sync point after
            // the last one on are kept.
            EXPECT_GE(r.pictures, 13u);
            EXPECT_LT(r.pictures, 25u);
            std::lock_guard<std::mutex> guard(lock_);
            const std::vector<uint64_t> &got = decoded_[reports[0].streamId].hashes;
            EXPECT_EQ(got.size(), r.pictures);
            if (first.empty())
                first = got;
            else
                EXPECT_EQ(got, first) << "other pictures than with one decoder thread";
        }
    }
}

// ---- A flush between peek and read ----

struct FlushCase {
    const char *name;
    std::vector<uint32_t> after;  // bytes of the samples written after the flush
    uint64_t flushDrops;
};

TEST_F(DecodingEngineTest, AFlushBetweenPeekAndReadDropsOnlyWhatCannotBeReadWhole) {
    const FlushCase cases[] = {
        {"longer record after the flush", {8000, 400}, 1},
        {"shorter record after the flush", {400, 800}, 0},
    };
    const std::vector<uint32_t> before = {1200, 2000, 4000, 800};
    const uint32_t kPeeked = 2;
    std::atomic<uint32_t> currentStream{0};
    std::atomic<bool> ready{false};
    std::atomic<int> flushes{0};  // flushes delivered (with the samples after them)
    std::atomic<bool> fired{false};
    const FlushCase *current = nullptr;
    options_.fast = true;
    options_.onSamplePeeked = [&](uint32_t, uint32_t streamId, uint32_t sequence) {
        if (streamId != currentStream.load() || sequence != kPeeked || fired.exchange(true)) return;
        while (!ready.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // This thread is the channel's now: the test thread waits.
        EXPECT_EQ(
            Send(CMD_STREAM_CONTROL, qtvwire::StreamControl(1, streamId, {qtvwire::Item{2, {}}})),
            STATUS_OK);
        std::vector<qtvwire::Item> items;
        for (size_t k = 0; k < current->after.size(); ++k)
            items.push_back(RawSample(100 + uint32_t(k), 0, Bytes(current->after[k], 7)));
        items.push_back(qtvwire::EndOfStreamItem());
        for (const Bytes &packet : qtvwire::SplitMessage(
                 CMD_SAMPLE_DATA, qtvwire::SampleData(1, streamId, items), 1500)) {
            EXPECT_EQ(host().Deliver(packet), STATUS_OK);
        }
        flushes.fetch_add(1);
    };
    Open();
    Bytes pcm = PcmType();
    uint32_t streamId = 0;
    for (const FlushCase &c : cases) {
        SCOPED_TRACE(c.name);
        current = &c;
        ++streamId;
        flushes.store(0);
        fired.store(false);
        ready.store(false);
        currentStream.store(streamId);
        ASSERT_EQ(Create(1, streamId, 64 * 1024, &pcm), S_OK);
        std::vector<qtvwire::Item> items;
        for (size_t k = 0; k < before.size(); ++k)
            items.push_back(RawSample(uint32_t(k), 0, Bytes(before[k], 3)));
        for (const Bytes &packet : qtvwire::SplitMessage(
                 CMD_SAMPLE_DATA, qtvwire::SampleData(1, streamId, items), 1500)) {
            ASSERT_EQ(host().Deliver(packet), STATUS_OK);
        }
        ready.store(true);
        auto start = std::chrono::steady_clock::now();
        while (flushes.load() == 0 && std::chrono::steady_clock::now() - start < kPatience)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(flushes.load(), 1);
        std::set<uint32_t> self = {streamId};
        ASSERT_EQ(AwaitGroupEnd(1, self), self);
        EXPECT_TRUE(Finish());
        // Samples 0 and 1 were read before the peek, 2 and 3 went with the flush, and of the
        // records after it those the case says.
        uint64_t bytes = before[0] + before[1];
        for (size_t k = c.flushDrops; k < c.after.size(); ++k) bytes += c.after[k];
        std::vector<DecodedStreamReport> reports = engine_->Reports();
        const DecodedStreamReport *r = Report(reports, streamId);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->flushDrops, c.flushDrops);
        EXPECT_EQ(r->decodeErrors, 0u);
        EXPECT_EQ(r->audioSamples, bytes / 4);
        EXPECT_EQ(Send(CMD_STOP_STREAM, qtvwire::StopStream(1, streamId)), STATUS_OK);
    }
}

// ---- The server's controls ----

// The window's keys that belong to the server's player reach onKey and do nothing in the engine;
// Escape still quits. SDL's dummy video driver gives a window without a display.
TEST(DecodingEngineWindow, PlayerKeysGoToTheCallback) {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    qtvmedia::DecodingEngineOptions options;
    options.headless = false;
    using Key = qtvmedia::DecodingEngineOptions::Key;
    std::vector<Key> keys;
    options.onKey = [&](Key key) { keys.push_back(key); };
    qtvmedia::DecodingEngine engine(options);
    // One key a turn (the window answers the first key of a turn), as the user presses them;
    // the window is open by the first turn.
    const SDL_Keycode codes[] = {SDLK_SPACE, SDLK_RIGHT, SDLK_LEFT, SDLK_q, SDLK_ESCAPE};
    size_t pushed = 0;
    auto start = std::chrono::steady_clock::now();
    bool finished = engine.Run([&] {
        if (pushed < sizeof codes / sizeof codes[0] && keys.size() == pushed) {
            SDL_Event event;
            std::memset(&event, 0, sizeof event);
            event.type = SDL_KEYDOWN;
            event.key.keysym.sym = codes[pushed++];
            SDL_PushEvent(&event);
        }
        return std::chrono::steady_clock::now() - start > kPatience;
    });
    // One key a turn: Escape, the last, quits.
    EXPECT_FALSE(finished);
    EXPECT_EQ(keys, (std::vector<Key>{Key::Pause, Key::SeekForward, Key::SeekBack, Key::Stop}));
    EXPECT_FALSE(engine.ServerPaused());
}

// A seek: the flush with the seek code, then the server's samples from the new place, the first
// marked a discontinuity; a sample still unmarked after the flush is from before it and never
// decoded. The pause and resume codes halt and free the engine's clock.
TEST_F(DecodingEngineTest, ServerControlsPauseResumeAndSeek) {
    options_.fast = true;
    Open();
    Bytes pcm = PcmType();
    ASSERT_EQ(Create(1, 1, 64 * 1024, &pcm), S_OK);
    auto control = [&](std::vector<qtvwire::Item> items) {
        EXPECT_EQ(Send(CMD_STREAM_CONTROL, qtvwire::StreamControl(1, 1, items)), STATUS_OK);
    };
    control({qtvwire::U32Item(qtvmedia::kControlTagCode, qtvmedia::kControlPause)});
    EXPECT_TRUE(engine_->ServerPaused());
    control({qtvwire::U32Item(qtvmedia::kControlTagCode, qtvmedia::kControlResume)});
    EXPECT_FALSE(engine_->ServerPaused());

    qtvwire::Item seek;
    seek.tag = qtvmedia::kControlTagSeek;
    for (uint32_t word : {qtvmedia::kControlSeek, 5000000u, 0u, 0u, 0u})
        qtvwire::PutU32(seek.value, word);
    control({qtvwire::Item{2, {}}, seek});
    const uint32_t timed = qtvmedia::kSampleSync | qtvmedia::kSampleTimeValid;
    std::vector<qtvwire::Item> items = {
        RawSample(7, 0, Bytes(400, 1), timed),  // from before the flush
        RawSample(8, 5000000, Bytes(800, 2), timed | qtvmedia::kSampleDiscontinuity),
        RawSample(9, 5050000, Bytes(400, 3), timed), qtvwire::EndOfStreamItem()};
    for (const Bytes &packet :
         qtvwire::SplitMessage(CMD_SAMPLE_DATA, qtvwire::SampleData(1, 1, items), 1500))
        ASSERT_EQ(host().Deliver(packet), STATUS_OK);
    std::set<uint32_t> self = {1};
    ASSERT_EQ(AwaitGroupEnd(1, self), self);
    EXPECT_TRUE(Finish());
    std::vector<DecodedStreamReport> reports = engine_->Reports();
    const DecodedStreamReport *r = Report(reports, 1);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->flushDrops, 1u);
    EXPECT_EQ(r->audioSamples, (800u + 400u) / 4);
    EXPECT_EQ(Send(CMD_STOP_STREAM, qtvwire::StopStream(1, 1)), STATUS_OK);
}

// ---- What reaches onFrame, paced ----

// Paced and headless, a frame reaches onFrame when it comes due, on the thread that runs Run():
// what a seek's flush or a stop drops from the queue (half a second is decoded ahead) never
// reaches it; when Run() returns, what is queued is handed over first, then the rest as it is
// decoded, so the stream is there whole, in order.
enum class MidRun { Seek, Stop, RunReturns };

void PrintTo(MidRun what, std::ostream *os) {
    *os << (what == MidRun::Seek ? "a seek" : what == MidRun::Stop ? "a stop" : "Run() returns");
}

class DecodingEnginePacedTest : public DecodingEngineTest,
                                public ::testing::WithParamInterface<MidRun> {};

TEST_P(DecodingEnginePacedTest, FramesReachOnFrameAsTheyArePresented) {
    const MidRun what = GetParam();
    options_.headless = true;
    options_.fast = false;
    Open();
    Bytes pcm = PcmType();
    ASSERT_EQ(Create(1, 1, 64 * 1024, &pcm), S_OK);
    const uint32_t timed = qtvmedia::kSampleSync | qtvmedia::kSampleTimeValid;
    const int64_t kTenth = 1000000;  // a sample: 800 frames at 8 kHz
    auto deliver = [&](const std::vector<qtvwire::Item> &items) {
        for (const Bytes &packet :
             qtvwire::SplitMessage(CMD_SAMPLE_DATA, qtvwire::SampleData(1, 1, items), 1500))
            ASSERT_EQ(host().Deliver(packet), STATUS_OK);
    };
    auto awaitPresented = [&](int64_t time) {
        auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (engine_->PresentedTime() < time && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    std::vector<int64_t> want;  // what must reach onFrame after the first samples
    std::thread session([&] {
        // A second of sound, at once.
        std::vector<qtvwire::Item> first;
        for (uint32_t k = 0; k < 10; ++k) first.push_back(RawSample(k, k * kTenth, Bytes(3200)));
        if (what == MidRun::RunReturns) first.push_back(qtvwire::EndOfStreamItem());
        deliver(first);
        awaitPresented(3 * kTenth);
        if (what == MidRun::Seek) {
            qtvwire::Item seek;
            seek.tag = qtvmedia::kControlTagSeek;
            for (uint32_t word : {qtvmedia::kControlSeek, 50000000u, 0u, 0u, 0u})
                qtvwire::PutU32(seek.value, word);
            EXPECT_EQ(Send(CMD_STREAM_CONTROL,
                           qtvwire::StreamControl(1, 1, {qtvwire::Item{2, {}}, seek})),
                      STATUS_OK);
            deliver(
                {RawSample(10, 50 * kTenth, Bytes(3200), timed | qtvmedia::kSampleDiscontinuity),
                 RawSample(11, 51 * kTenth, Bytes(3200)), RawSample(12, 52 * kTenth, Bytes(3200)),
                 qtvwire::EndOfStreamItem()});
            want = {50 * kTenth, 51 * kTenth, 52 * kTenth};
        } else if (what == MidRun::Stop) {
            EXPECT_EQ(Send(CMD_STOP_STREAM, qtvwire::StopStream(1, 1)), STATUS_OK);
        }
    });
    // Returns once the stream is presented to its end or stopped, or (RunReturns) at 0.3 s.
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    engine_->Run([&] {
        return (what == MidRun::RunReturns && engine_->PresentedTime() >= 3 * kTenth) ||
               std::chrono::steady_clock::now() > deadline;
    });
    session.join();
    if (what == MidRun::RunReturns) {
        // The rest is decoded and handed over on the reader's thread.
        deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            {
                std::lock_guard<std::mutex> guard(lock_);
                if (calls_[1].size() >= 10 || std::chrono::steady_clock::now() > deadline) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    std::vector<int64_t> got;
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (const Call &c : calls_[1]) got.push_back(c.pts);
    }
    // The first second from its start, in order (RunReturns: all of it), then what the seek
    // wants and nothing else.
    ASSERT_GE(got.size(), want.size());
    size_t before = got.size() - want.size();
    EXPECT_EQ(std::vector<int64_t>(got.begin() + before, got.end()), want);
    for (size_t k = 0; k < before; ++k) EXPECT_EQ(got[k], int64_t(k) * kTenth) << "frame " << k;
    if (what == MidRun::RunReturns) {
        EXPECT_EQ(before, 10u);
    } else {
        EXPECT_GE(before, 1u);  // the first came due before the seek or stop was sent
        ExpectHandedOverAsPresented(1);
    }
    if (what != MidRun::Stop) {
        EXPECT_EQ(Send(CMD_STOP_STREAM, qtvwire::StopStream(1, 1)), STATUS_OK);
    }
}

INSTANTIATE_TEST_SUITE_P(MidRun, DecodingEnginePacedTest,
                         ::testing::Values(MidRun::Seek, MidRun::Stop, MidRun::RunReturns),
                         [](const ::testing::TestParamInfo<MidRun> &info) {
                             return info.param == MidRun::Seek   ? std::string("Seek")
                                    : info.param == MidRun::Stop ? std::string("Stop")
                                                                 : std::string("RunReturns");
                         });

// ---- Samples one at a time ----

// Every sample waits for the one before it to be read, some after a pause (the ring drained for
// longer and longer), in sizes that grow and shrink, a few trimmed: each is decoded whole, with
// its own trim only, whichever packet the engine read it into.
TEST_F(DecodingEngineTest, SamplesSentOneAtATimeAfterPausesAreEachDecodedWhole) {
    options_.fast = true;
    Open();
    Bytes pcm = PcmType();
    ASSERT_EQ(Create(1, 1, 64 * 1024, &pcm), S_OK);
    struct Case {
        uint32_t frames;  // of 4 bytes
        int pauseMs;      // before it is sent
        uint16_t trimStart, trimEnd;
    } cases[] = {
        {1000, 0, 10, 0}, {100, 0, 0, 0},  {900, 0, 0, 0},  {50, 1, 0, 20}, {1000, 3, 0, 0},
        {10, 0, 0, 0},    {700, 10, 5, 5}, {700, 25, 0, 0}, {1, 0, 0, 0},   {300, 0, 0, 0},
    };
    std::vector<uint64_t> want;
    uint64_t wantSamples = 0;
    uint32_t seq = 0;
    for (const Case &c : cases) {
        if (c.pauseMs) std::this_thread::sleep_for(std::chrono::milliseconds(c.pauseMs));
        Bytes data(size_t(c.frames) * 4);
        for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + seq * 13);
        SampleInfo info;
        info.sequence = seq;
        info.start100ns = int64_t(seq) * 1250000;
        info.flags = qtvmedia::kSampleSync | qtvmedia::kSampleTimeValid;
        info.trimStart = c.trimStart;
        info.trimEnd = c.trimEnd;
        info.length = uint32_t(data.size());
        qtvwire::Item item;
        item.tag = SAMPLE_TAG_SAMPLE;
        item.value.resize(qtvmedia::kDescriptorSize + data.size());
        qtvmedia::EncodeDescriptor(info, item.value.data());
        std::memcpy(item.value.data() + qtvmedia::kDescriptorSize, data.data(), data.size());
        // A window of one sample: it goes once the ring is empty.
        SendSample(1, 1, item, uint32_t(item.value.size()) + 4);
        size_t kept = size_t(c.frames - c.trimStart - c.trimEnd) * 4;
        want.push_back(
            qtvhost::Fnv1a64(data.data() + size_t(c.trimStart) * 4, kept, 14695981039346656037ull));
        wantSamples += c.frames - c.trimStart - c.trimEnd;
        seq++;
    }
    SendEnd(1, 1);
    std::set<uint32_t> self = {1};
    EXPECT_EQ(AwaitGroupEnd(1, self), self);
    EXPECT_TRUE(Finish());
    std::vector<DecodedStreamReport> reports = engine_->Reports();
    const DecodedStreamReport *r = Report(reports, 1);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->samplesConsumed, seq);
    EXPECT_EQ(r->decodeErrors, 0u);
    EXPECT_EQ(r->audioSamples, wantSamples);
    std::lock_guard<std::mutex> guard(lock_);
    EXPECT_EQ(decoded_[1].hashes, want);
}

// A sample that decodes into several frames (a WAV packet of four ADPCM blocks): its trim start
// drops that many of the first samples decoded from it, across its frames where it is longer
// than one, and nothing of its later frames.
TEST_F(DecodingEngineTest, ATrimDropsTheFirstSamplesOfASampleOnceAcrossItsFrames) {
    std::string path = ClipPath("adpcm_ms.wav");
    if (!Exists(path)) GTEST_SKIP() << "adpcm_ms.wav was not made";
    std::map<int, Decoded> direct = DecodeDirectly(path);
    ASSERT_EQ(direct.count(0), 1u);
    const Decoded &whole = direct[0];
    ASSERT_GE(whole.samples.size(), 4u);
    const int block = whole.samples[0];
    options_.fast = true;
    // Within the first frame, exactly one frame, and into the third.
    for (int trim : {block / 2 + 200, block, 2 * block + 100}) {
        SCOPED_TRACE("trim " + std::to_string(trim));
        if (engine_) {
            ASSERT_EQ(Close(), STATUS_OK);
            engine_.reset();
            decoded_.clear();
        }
        Open();
        qtvtest::ClipServer::Result played =
            PlayFile(path, 64 * 1024, [trim](uint32_t, uint32_t sequence, qtvwire::Item *item) {
                if (sequence != 0) return;
                SampleInfo info = qtvmedia::DecodeDescriptor(item->value.data());
                info.trimStart = uint16_t(trim);
                qtvmedia::EncodeDescriptor(info, item->value.data());
            });
        ASSERT_EQ(played.accepted.count(0), 1u);
        EXPECT_TRUE(Finish());
        std::lock_guard<std::mutex> guard(lock_);
        const Decoded &got = decoded_[0];
        // The frames the trim takes whole are gone, the one it ends in is cut, the rest whole.
        size_t cutFrame = size_t(trim / block);
        int left = block - trim % block;
        std::vector<uint64_t> after(whole.hashes.begin() + cutFrame + 1, whole.hashes.end());
        EXPECT_EQ(got.audioSamples, whole.audioSamples - uint64_t(trim));
        ASSERT_FALSE(got.samples.empty());
        if (left == block) {
            EXPECT_EQ(got.hashes,
                      std::vector<uint64_t>(whole.hashes.begin() + cutFrame, whole.hashes.end()));
        } else {
            EXPECT_EQ(got.samples[0], left);
            EXPECT_EQ(std::vector<uint64_t>(got.hashes.begin() + 1, got.hashes.end()), after);
        }
    }
}

// ---- What the window does to pictures, and the s16 conversion ----

AVFrame *Picture(int width, int height, int64_t pts, const std::function<uint8_t(int, int)> &luma) {
    AVFrame *f = av_frame_alloc();
    f->format = AV_PIX_FMT_YUV420P;
    f->width = width;
    f->height = height;
    f->pts = pts;
    EXPECT_GE(av_frame_get_buffer(f, 0), 0);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) f->data[0][y * f->linesize[0] + x] = luma(x, y);
    for (int p = 1; p < 3; ++p)
        for (int y = 0; y < height / 2; ++y)
            std::memset(f->data[p] + y * f->linesize[p], 128, size_t(width / 2));
    return f;
}

TEST(VideoFilterTest, TurnsPicturesByQuarterTurnsAndLeavesTheDecodersFrameAsItWas) {
    const int W = 8, H = 4;
    auto luma = [](int x, int y) { return uint8_t(16 + 8 * y + x); };
    struct Case {
        int rotation;
        int width, height;                      // of the picture shown
        std::function<uint8_t(int, int)> want;  // its luma at (x, y)
    } cases[] = {
        {0, W, H, [&](int x, int y) { return luma(x, y); }},
        {90, H, W, [&](int x, int y) { return luma(y, H - 1 - x); }},
        {180, W, H, [&](int x, int y) { return luma(W - 1 - x, H - 1 - y); }},
        {270, H, W, [&](int x, int y) { return luma(W - 1 - y, x); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.rotation) + " degrees");
        AVFrame *in = Picture(W, H, 0, luma);
        uint64_t before = FrameHash(in);
        qtvmedia::VideoFilter filter;
        filter.rotation = c.rotation;
        std::vector<AVFrame *> out;
        EXPECT_TRUE(qtvmedia::VideoFilterPush(&filter, in, &out));
        EXPECT_TRUE(qtvmedia::VideoFilterPush(&filter, nullptr, &out));
        EXPECT_EQ(FrameHash(in), before) << "the decoder's frame changed";
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0]->width, c.width);
        EXPECT_EQ(out[0]->height, c.height);
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x)
                EXPECT_EQ(out[0]->data[0][y * out[0]->linesize[0] + x], c.want(x, y))
                    << "at " << x << "," << y;
        for (AVFrame *f : out) av_frame_free(&f);
        av_frame_free(&in);
        qtvmedia::VideoFilterFree(&filter);
    }
    const struct {
        long long degrees;
        int turn;
    } turns[] = {{0, 0}, {44, 0}, {46, 90}, {-90, 270}, {180, 180}, {450, 90}, {315, 0}};
    for (const auto &t : turns) EXPECT_EQ(qtvmedia::VideoFilterQuarterTurn(t.degrees), t.turn);
}

// A moving edge in an interlaced picture: the second field shows it 8 pixels on, so the lines
// of the two fields differ there (combing). Deinterlaced, neighbouring lines agree again.
TEST(VideoFilterTest, DeinterlacesPicturesMarkedInterlaced) {
    const int W = 64, H = 32;
    qtvmedia::VideoFilter filter;
    std::vector<AVFrame *> out;
    auto comb = [](const AVFrame *f, int x0) {
        int sum = 0, n = 0;
        for (int y = 8; y < H - 8; ++y)
            for (int x = x0; x < x0 + 8; ++x, ++n)
                sum += std::abs(f->data[0][y * f->linesize[0] + x] -
                                f->data[0][(y + 1) * f->linesize[0] + x]);
        return sum / n;
    };
    const int kPictures = 4;
    for (int k = 0; k < kPictures; ++k) {
        int edge = 16 + 8 * k;
        AVFrame *in = Picture(W, H, k * 400000, [&](int x, int y) {
            return uint8_t(x < edge + (y % 2 ? 8 : 0) ? 235 : 16);
        });
        in->interlaced_frame = 1;
        in->top_field_first = 1;
        EXPECT_GT(comb(in, edge), 100);
        EXPECT_TRUE(qtvmedia::VideoFilterPush(&filter, in, &out));
        av_frame_free(&in);
    }
    EXPECT_TRUE(qtvmedia::VideoFilterPush(&filter, nullptr, &out));
    ASSERT_EQ(out.size(), size_t(kPictures));
    for (int k = 0; k < kPictures; ++k) {
        EXPECT_EQ(out[k]->pts, k * 400000);
        EXPECT_LT(comb(out[k], 16 + 8 * k), 60) << "picture " << k << " still combed";
    }
    for (AVFrame *f : out) av_frame_free(&f);
    qtvmedia::VideoFilterFree(&filter);
}

// The decoder may change its sample format (or rate) from one frame to the next: every sample
// still comes out, at the first frame's rate, as the same s16 values.
TEST(AudioConvertTest, FollowsChangesOfSampleFormatAndRate) {
    const int kSamples = 100;
    auto make = [&](AVSampleFormat format, int rate) {
        AVFrame *f = av_frame_alloc();
        f->format = format;
        f->sample_rate = rate;
        f->nb_samples = kSamples;
        av_channel_layout_default(&f->ch_layout, 2);
        EXPECT_GE(av_frame_get_buffer(f, 0), 0);
        for (int i = 0; i < kSamples; ++i) {
            for (int ch = 0; ch < 2; ++ch) {
                int16_t v = int16_t((i * 300 + ch * 1000) - 15000);
                switch (format) {
                case AV_SAMPLE_FMT_S16:
                    reinterpret_cast<int16_t *>(f->data[0])[i * 2 + ch] = v;
                    break;
                case AV_SAMPLE_FMT_S32:
                    reinterpret_cast<int32_t *>(f->data[0])[i * 2 + ch] = int32_t(v) * 65536;
                    break;
                case AV_SAMPLE_FMT_FLTP:
                    reinterpret_cast<float *>(f->data[ch])[i] = v / 32768.0f;
                    break;
                default: ADD_FAILURE(); break;
                }
            }
        }
        return f;
    };
    qtvmedia::AudioConvert convert;
    std::vector<uint8_t> out;
    std::string why;
    for (AVSampleFormat format : {AV_SAMPLE_FMT_S16, AV_SAMPLE_FMT_FLTP, AV_SAMPLE_FMT_S32}) {
        AVFrame *f = make(format, 8000);
        EXPECT_TRUE(qtvmedia::AudioConvertFrame(&convert, f, &out, &why)) << why;
        av_frame_free(&f);
    }
    EXPECT_TRUE(qtvmedia::AudioConvertDrain(&convert, &out, &why)) << why;
    EXPECT_EQ(qtvmedia::AudioConvertChannels(convert), 2);
    EXPECT_EQ(qtvmedia::AudioConvertRate(convert), 8000);
    ASSERT_EQ(out.size(), size_t(3 * kSamples * 2 * 2));
    const int16_t *s = reinterpret_cast<const int16_t *>(out.data());
    for (int part = 0; part < 3; ++part)
        for (int i = 0; i < kSamples; ++i)
            for (int ch = 0; ch < 2; ++ch)
                ASSERT_NEAR(s[(part * kSamples + i) * 2 + ch], (i * 300 + ch * 1000) - 15000, 1)
                    << "part " << part << " sample " << i;
    // A frame at twice the rate comes out resampled to the first rate: half as many samples.
    AVFrame *f = make(AV_SAMPLE_FMT_S16, 16000);
    size_t before = out.size();
    EXPECT_TRUE(qtvmedia::AudioConvertFrame(&convert, f, &out, &why)) << why;
    EXPECT_TRUE(qtvmedia::AudioConvertDrain(&convert, &out, &why)) << why;
    av_frame_free(&f);
    EXPECT_NEAR(double(out.size() - before) / 4, kSamples / 2, 2);
    qtvmedia::AudioConvertFree(&convert);
}

// ---- Stop and close midway ----

TEST_F(DecodingEngineTest, StopAndCloseMidwayReleaseEveryStream) {
    options_.fast = true;
    Open();
    Bytes pcm = PcmType();
    ASSERT_EQ(Create(2, 1, 64 * 1024, &pcm), S_OK);
    ASSERT_EQ(Create(2, 2, 64 * 1024, &pcm), S_OK);
    for (uint32_t seq = 0; seq < 3; ++seq) {
        SendSample(2, 1, RawSample(seq, 0, Bytes(1000, 1)), 32768);
        SendSample(2, 2, RawSample(seq, 0, Bytes(1000, 2)), 32768);
    }
    // Stream 1 is stopped without an end; stream 2 is still reading when the channel closes.
    ASSERT_EQ(Send(CMD_STOP_STREAM, qtvwire::StopStream(2, 1)), STATUS_OK);
    std::vector<DecodedStreamReport> reports = engine_->Reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_TRUE(reports[0].ended);
    EXPECT_FALSE(reports[1].ended);
    for (const qtvwire::ClientMessage &m : DrainMessages())
        EXPECT_NE(m.command, MSG_STREAM_STATUS) << "a stop is no end of the group";
    EXPECT_EQ(Close(), STATUS_OK);
    reports = engine_->Reports();
    EXPECT_TRUE(reports[1].ended);
    // The fixture checks that the driver's memory all went back.
}

}  // namespace
