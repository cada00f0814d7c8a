// decoding_engine.cpp - the decoding media engine: QTVMMA procedures, one reader thread per
// accepted stream, and presentation on the thread that calls Run().
//
// The shape is a player's: a packet queue per stream (here the driver's ring), a decoder per
// stream feeding a frame queue, one presentation clock, pictures shown or dropped against it.
//
// Threads and locks.
// - The reader of a stream is the only thread that reads its ring and the only one that decodes
//   it: it peeks a sample's descriptor, reads the whole sample into a packet, hands it to
//   libavcodec and queues each frame in the stream's FrameQueue. While that queue is full it
//   waits, reading nothing: the ring holds what is not decoded yet and flow control holds the
//   server back. An empty ring is read again a few times, then after pauses that grow from
//   50 us to 1 ms (the interface has no data notification: polling is the way, and an idle
//   stream costs one wake-up a millisecond).
// - Presentation (Run, the main thread, as SDL wants) takes frames from the queues, each queue's
//   lock held only for the hand-over; it keeps the Clock and calls SDL holding no lock at all.
// - onFrame gets the decoder's frames as they are presented: a queued frame keeps a reference of
//   the decoder's frame it was made from, and presentation hands it over as the frame comes due
//   (shown, handed to the audio device, or come due with no window or device). A stream's
//   Stream::handOver is held across each onFrame call, so that its frames go out one at a time
//   and in order: presentation's while Run() runs, the reader's at decode once it has returned
//   (Run hands over what is still queued first, holding every stream's handOver from the moment
//   it marks itself gone) and, fast and headless, all along.
// - Impl::mutex guards the list of streams and the group bookkeeping; it is taken on create,
//   stop and end of stream and once per presentation turn, never per sample. It is never held
//   while a driver callback runs: the driver calls back into the engine from inside them (a
//   stop inside a release). The figures of a stream are atomics.
// - A stream's reader is joined, with no lock held, before the stream is released (callback 3),
//   unless it has read the end of stream already: a released stream is never read again, and
//   a stream that ended presents what it read to the end.
//
// A bad sample (a record that cannot be read whole, a decode error) makes decoding go on from
// the next sync point after it. With frame threads libavcodec reports an error some packets
// after the one that caused it (as many as it decodes at once, less one), so the reader keeps a
// short log of the packets it sent, finds the bad one by that delay, and drops every frame made
// from a packet between it and the next sync point (frames carry their packet's sequence in
// pkt_pos); packets after the error up to a sync point are not sent at all. The frames kept are
// then the same whatever the number of threads.
#include "host/media/decoding_engine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/mathematics.h>
#include <libavutil/samplefmt.h>
}

#include "driver/media_engine.h"
#include "host/media/audio_convert.h"
#include "host/media/clock.h"
#include "host/media/frame_queue.h"
#include "host/media/media_type.h"
#include "host/media/presenter.h"
#include "host/media/sample_descriptor.h"
#include "host/media/video_filter.h"
#include "host/reference_host.h"

namespace qtvmedia {
namespace {

using SteadyClock = std::chrono::steady_clock;

const int64_t kTicksPerSecond = 10000000;  // media time is in 100 ns
const AVRational kTimeBase = {1, 10000000};
// A ring record is its sample's bytes behind a 4-byte length word (the ring's contract): a
// sample longer than the ring less that word cannot be in it.
const uint64_t kRecordPrefix = 4;
// Reads of an empty ring: this many again at once (a server's next command is often on its
// way), then sleeps from the first pause, doubled after every few up to the longest: the first
// milliseconds of an idle ring are watched closely, a ring idle for longer costs a wake-up a
// millisecond. (No yields: the server's thread is often the one that would take the processor,
// for the rest of its time slice.)
const int kQuickRereads = 4;
const int kPausesPerStep = 4;
const auto kFirstPause = std::chrono::microseconds(50);
const auto kLongestPause = std::chrono::milliseconds(1);
// Frames waiting for presentation, at most: this many, or this much media time; when fast,
// a few.
const size_t kFrameQueueCount = 48;
const int64_t kFrameQueueSpan = kTicksPerSecond / 2;
const size_t kFastFrameQueueCount = 4;
// Packets remembered for finding the one a late decode error belongs to.
const size_t kSentLogLength = 64;
// Errors in a row while draining after which the decoder is given up.
const int kDrainErrors = 64;
// Frame ranges dropped after bad samples, at most (the oldest goes).
const size_t kDropRanges = 8;
// The presentation clock starts once every stream has a first frame, or this long after the
// first one came.
const int64_t kStartWait = kTicksPerSecond * 3 / 10;
// Audio kept queued on the device ahead of the clock.
const int64_t kAudioLead = kTicksPerSecond / 4;
// The presentation clock jumps to the audio device's position when they differ by more.
const int64_t kClockSnap = kTicksPerSecond / 10;
// With no stream accepted, Run() ends this long after the last create.
const int64_t kRefusedOnlyWait = kTicksPerSecond / 2;
// A reader that starts again on a flush after the end may find the ring still saying the end:
// the driver empties the ring only once the flush has reached the engine. An end read before
// the ring has said anything else is taken for the end once it has lasted this long.
const int64_t kStaleEnd = kTicksPerSecond / 5;
// Presentation turns: at most this long apart.
const int64_t kTurn = 40000, kFastTurn = 10000;

// The wall clock in 100 ns.
int64_t WallNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               SteadyClock::now().time_since_epoch())
               .count() /
           100;
}

const int64_t kOpen = INT64_MAX;  // a drop range whose sync point has not been sent yet

// Frames made from packets of sequence [from, until) are dropped.
struct DropRange {
    int64_t from = 0, until = kOpen;
};

// A packet handed to the decoder: its place among those since the decoder was opened or
// flushed, its sequence, and whether it is a sync point.
struct SentPacket {
    uint64_t index = 0;
    int64_t sequence = 0;
    bool sync = false;
};

struct Stream {
    DecodedStreamReport report;  // the fixed fields; the figures are below
    std::atomic<uint64_t> samplesConsumed{0}, pictures{0}, picturesShown{0}, audioSamples{0};
    std::atomic<uint64_t> decodeErrors{0}, flushDrops{0};
    std::atomic<uint32_t> largestRecord{0};
    std::atomic<bool> ended{false};
    // Flushes the server sent (StreamControl tag 2 or 3); frames decoded before the latest are
    // dropped. |readerFlushes| is the count the reader has taken in (the reader's own): from
    // then on it passes over samples up to the first marked discontinuity.
    std::atomic<uint32_t> flushes{0};
    std::atomic<bool> seekFlush{false};  // the latest flush came with the seek code
    uint32_t readerFlushes = 0;
    bool awaitingNew = false;
    std::atomic<bool> ringDry{false};  // the reader's latest read found the ring empty
    std::atomic<uint64_t> stalls{0}, lateDrops{0}, endWaits{0};
    std::atomic<int64_t> stallTicks{0}, endWaitTicks{0};

    // Under Impl::mutex.
    MmStream *mm = nullptr;  // null once released
    EngineCallbacks *callbacks = nullptr;
    SampleRing *ring = nullptr;
    uint32_t bufferSize = 0;
    bool live = false;     // ours to release (accepted by create, not yet released)
    bool reading = false;  // has a reader (accepted with a ring)
    std::thread reader;

    std::atomic<bool> stopRequested{false};  // the reader stops
    // Stopped while presentation ran: what is decoded from then on was never presented and does
    // not reach onFrame.
    std::atomic<bool> discard{false};
    // Held across every onFrame call of the stream (see the top of the file).
    std::mutex handOver;
    // The reader is done with the ring and the driver (it may still decode and present what it
    // read): a release need not wait for it.
    std::atomic<bool> pastRing{false};
    std::atomic<bool> readerDone{true};
    // The reader's pauses on an empty ring; a stop wakes it.
    std::mutex wakeLock;
    std::condition_variable wake;

    AVCodecContext *codec = nullptr;
    AVCodecParameters *parameters = nullptr;  // what it was opened from (a seek opens it anew)
    bool reopen = false;                      // the next sample starts a new decoder
    AVMediaType type = AVMEDIA_TYPE_UNKNOWN;
    int rotation = 0;                 // quarter turns for the window, in degrees
    std::atomic<bool> device{false};  // its samples go to the audio device
    FrameQueue frames;

    // The reader's own.
    AudioConvert convert;
    VideoFilter filter;
    bool convertFailed = false;
    bool filterTold = false;  // the window's filter failed, and the user was told
    // References of the decoder's frames handed to the window's filter and not out of it yet
    // (it may hold one back), oldest first: each picture out of it takes its own along.
    std::deque<AVFrame *> pending;
    bool seenSync = false;  // the server marks sync points
    bool skipping = false;  // packets are passed over up to the next sync point
    bool fed = false;       // a packet went to the decoder
    uint64_t taken = 0;     // packets the decoder took since it was opened or flushed
    uint64_t drainResults = 0;
    bool draining = false;
    int64_t audioEnd = 0;  // media time at the end of the last audio frame queued
    // Audio: the decoded samples still to drop at the start (a sample's trim start, the
    // decoder's own skip at its start), and the sample the latest frame came from.
    int64_t trimLeft = 0;
    int64_t trimPos = INT64_MIN;
    int errorDelay = 0;  // packets between a packet and the report of its error
    std::deque<SentPacket> sent;
    std::deque<DropRange> drops;

    // Presentation's own (and Reports, under figuresLock).
    std::mutex figuresLock;
    std::vector<float> lateness;  // ms, one per presented frame
    // Presentation's own: the media time up to which the stream has been presented, the latest
    // frame's start and length (a frame of unknown length lasts as long as the gap before it),
    // and the stall under way (wall time of its start; 0: none).
    int64_t presentedEnd = INT64_MIN, lastPts = INT64_MIN, lastGap = 0;
    int64_t stallWall = 0, stallMedia = 0;
    uint64_t stallConsumed = 0;  // samples read when the stall began
};

bool g_instanceExists = false;

}  // namespace

struct DecodingEngine::Impl {
    DecodingEngineOptions options;
    mutable std::mutex mutex;
    std::vector<std::unique_ptr<Stream>> streams;  // creation order, released ones kept
    std::set<uint32_t> groupsReported;
    // The video stream in the window: written under the mutex, read by the readers without it.
    std::atomic<Stream *> shown{nullptr};
    uint64_t creates = 0;
    int64_t lastCreate = 0;
    std::atomic<bool> presenterGone{false};  // Run() has returned: nothing more is queued
    std::atomic<bool> windowed{false};       // pictures are kept for a window
    // The server's controls: playback paused; flushes of any stream (the presentation starts
    // over from the next frame); the presentation's media time.
    std::atomic<bool> serverPaused{false};
    std::atomic<uint32_t> flushTotal{0};
    std::atomic<int64_t> presentedTime{INT64_MIN};

    Stream *Find(MmStream *mm) {
        for (auto &st : streams)
            if (st->live && st->mm == mm) return st.get();
        return nullptr;
    }

    // Whether frames are queued for presentation at all.
    bool Queueing() const { return !(options.headless && options.fast) && !presenterGone; }

    uint32_t Create(MmStream *mm, StreamSetupRecord *record);
    void Stop(MmStream *mm);
    void Notify(MmStream *mm, const ItemValue *entries, uint32_t count);
    void Shutdown();
    void Release(Stream *st);
    void ReaderMain(Stream *st);
    void Feed(Stream *st, AVPacket *packet, uint32_t flags, AVFrame *frame);
    int OpenDecoder(const AVCodec *decoder, const AVCodecParameters *par, AVCodecContext **out);
    bool Reopen(Stream *st);
    bool EndAndAwaitRestart(Stream *st, AVFrame *frame);
    void Decode(Stream *st, const AVPacket *packet, AVFrame *frame);
    void BadSample(Stream *st);
    void Deliver(Stream *st, AVFrame *frame);
    bool Trim(Stream *st, AVFrame *frame);
    void Queue(Stream *st, QueuedFrame *frame);
    void HandOver(Stream *st, const AVFrame *frame);
    void HandOverPending(Stream *st);
    AVFrame *PendingSource(Stream *st, const AVFrame *picture);
    void QueueOldestPending(Stream *st);
    void ResetWindowFilter(Stream *st);
    void DrainOutputs(Stream *st);
    void ReaderEnded(Stream *st);
    bool Run(const std::function<bool()> &stop);
};

namespace {

DecodingEngine::Impl *g_impl = nullptr;  // the one engine whose table is in use

// ---- Helpers ----

std::string ErrorText(int error) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(error, text, sizeof text);
    return text;
}

double Percentile(std::vector<float> values, double q) {
    if (values.empty()) return 0;
    size_t k = static_cast<size_t>(q * (values.size() - 1) + 0.5);
    std::nth_element(values.begin(), values.begin() + k, values.end());
    return values[k];
}

std::string TimeText(int64_t ticks) {
    if (ticks < 0) ticks = 0;
    int64_t ms = ticks / 10000;
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld.%03lld", (long long)(ms / 60000),
                  (long long)(ms / 1000 % 60), (long long)(ms % 1000));
    return text;
}

void AtLeast(std::atomic<uint32_t> *figure, uint32_t value) {
    uint32_t now = figure->load();
    while (now < value && !figure->compare_exchange_weak(now, value)) {}
}

void AtLeastTime(std::atomic<int64_t> *time, int64_t value) {
    int64_t now = time->load();
    while (now < value && !time->compare_exchange_weak(now, value)) {}
}

// ---- The QTVMMA procedures ----

u32 QTVAPI MmaGetProperties(ItemValue *entries, u32 count) {
    // The reference engine's answers: the buffer-level flow controller among them.
    const std::map<uint32_t, uint32_t> properties = qtvhost::EngineConfig().properties;
    for (u32 i = 0; entries && i < count; ++i) {
        auto known = properties.find(entries[i].tag);
        if (known == properties.end() || !entries[i].value || entries[i].size < 4) continue;
        uint32_t value = known->second;
        std::memcpy(entries[i].value, &value, sizeof value);
    }
    return S_OK;
}

u32 QTVAPI MmaSetProperties(ItemValue *, u32) { return S_OK; }

// A format change mid-stream is not followed: the decoder keeps the type it was created with.
u32 QTVAPI MmaChangeFormat(MmStream *, ItemValue *, u8, u32, u32) { return S_OK; }

u32 QTVAPI MmaStreamOperation(u32 operation, MmStream *stream, StreamSetupRecord *record) {
    DecodingEngine::Impl *impl = g_impl;
    if (!impl || !stream) return E_FAIL;
    if (operation == MMA_OPERATION_CREATE) return impl->Create(stream, record);
    if (operation == MMA_OPERATION_STOP) impl->Stop(stream);
    return S_OK;
}

u32 QTVAPI MmaShutdown(void) {
    if (g_impl) g_impl->Shutdown();
    return S_OK;
}

u32 QTVAPI MmaNotifyStream(MmStream *stream, ItemValue *entries, u32 count) {
    if (g_impl && stream && entries) g_impl->Notify(stream, entries, count);
    return S_OK;
}

const QtvTableEntry kTable[QTVMMA_TABLE_SIZE] = {
    (QtvTableEntry)&MmaGetProperties,
    (QtvTableEntry)&MmaSetProperties,
    nullptr,
    nullptr,
    (QtvTableEntry)&MmaChangeFormat,
    (QtvTableEntry)&MmaStreamOperation,
    (QtvTableEntry)&MmaShutdown,
    (QtvTableEntry)&MmaNotifyStream,
};

// The driver's callbacks, reached through the stream's context as the interface says.
EngineCallbacks *CallbacksOf(MmStream *mm) {
    return mm && mm->context ? mm->context->callbacks : nullptr;
}

}  // namespace

// ---- Create, stop, shutdown ----

uint32_t DecodingEngine::Impl::Create(MmStream *mm, StreamSetupRecord *record) {
    std::unique_ptr<Stream> st(new Stream());
    st->report.groupId = mm->groupId;
    st->report.streamId = mm->streamId;
    {
        std::lock_guard<std::mutex> lock(mutex);
        creates++;
        lastCreate = WallNow();
        if (Find(mm)) return E_UNEXPECTED;  // the same stream twice: keep the first
    }
    // The media type: the tag 1 item that points at the record's media-type block; the
    // rotation: a tag 2 item.
    const uint8_t *type = nullptr;
    uint32_t typeSize = 0;
    if (record) {
        for (const ItemValue &item : record->items) {
            if (item.tag == QTVMM_SETUP_TAG_MEDIA_TYPE && record->mediaType &&
                item.value == record->mediaType && !type) {
                type = record->mediaType;
                typeSize = item.size;
            }
            if (item.tag == QTVMM_SETUP_TAG_VALUE && item.value == &record->tag2Value &&
                item.size >= 4) {
                st->rotation = VideoFilterQuarterTurn(record->tag2Value);
            }
        }
    }
    st->report.mediaTypeSize = typeSize;
    std::string why;
    AVCodecParameters *par = avcodec_parameters_alloc();
    const AVCodec *decoder = nullptr;
    if (!type) {
        why = "no media type";
    } else if (!par) {
        why = "out of memory";
    } else if (!CodecParametersFromMediaType(type, typeSize, par, &why)) {
        if (why.empty()) why = "the media type does not parse";
    } else if (par->codec_type != AVMEDIA_TYPE_VIDEO && par->codec_type != AVMEDIA_TYPE_AUDIO) {
        why = "neither video nor audio";
    } else if (!(decoder = avcodec_find_decoder(par->codec_id))) {
        const char *name = avcodec_get_name(par->codec_id);
        why = std::string("no decoder for ") + (name ? name : "the codec");
    }
    if (par && par->codec_id != AV_CODEC_ID_NONE)
        st->report.codec = avcodec_get_name(par->codec_id);
    if (decoder) {
        AVCodecContext *codec = nullptr;
        int error = OpenDecoder(decoder, par, &codec);
        if (error < 0) {
            why = "the decoder does not open: " + ErrorText(error);
        } else {
            st->codec = codec;
            st->type = par->codec_type;
            // Frame threads hold this many packets besides the one being decoded; an error is
            // reported that many packets late (FFV1 keeps one thread fewer in flight).
            if (codec->active_thread_type & FF_THREAD_FRAME)
                st->errorDelay = std::max(0, codec->thread_count - 1 -
                                                 (codec->codec_id == AV_CODEC_ID_FFV1 ? 1 : 0));
        }
    }
    if (st->codec) {
        st->parameters = par;
        par = nullptr;
    }
    avcodec_parameters_free(&par);
    if (!st->codec) {
        st->report.refusal = why;
        std::lock_guard<std::mutex> lock(mutex);
        streams.push_back(std::move(st));
        return E_ABORT;  // the driver keeps the record and answers E_ABORT
    }

    // Taken over: ring, flow controller, acknowledgement, record back.
    EngineCallbacks *callbacks = CallbacksOf(mm);
    uint32_t ringResult = callbacks ? callbacks->allocateRing(mm) : ALLOCATE_RING_REFUSED;
    Stream *raw = st.get();
    raw->frames.maxCount = options.fast ? kFastFrameQueueCount : kFrameQueueCount;
    raw->frames.maxSpan = options.fast ? INT64_MAX : kFrameQueueSpan;
    {
        std::lock_guard<std::mutex> lock(mutex);
        raw->mm = mm;
        raw->callbacks = callbacks;
        raw->live = true;
        raw->ring = mm->ring;
        raw->bufferSize = mm->bufferSize;
        raw->report.accepted = ringResult == ALLOCATE_RING_DONE;
        if (!raw->report.accepted) raw->report.refusal = "the ring was refused";
        raw->reading = raw->report.accepted && raw->ring;
        if (!raw->reading) raw->ended = true;
        // Not done from the moment it reads: Run() must not take the stream for finished
        // before its thread has started.
        if (raw->reading) raw->readerDone = false;
        if (raw->reading) {
            // The first video stream is shown, the first audio stream heard (not when fast,
            // nor headless).
            bool deviceTaken = false;
            for (auto &o : streams) deviceTaken |= o->device.load();
            if (raw->type == AVMEDIA_TYPE_VIDEO && !shown.load()) shown = raw;
            raw->device = raw->type == AVMEDIA_TYPE_AUDIO && !deviceTaken && !options.fast &&
                          !options.headless && windowed;
        }
        streams.push_back(std::move(st));
    }
    if (callbacks) callbacks->flowControllerCreate(mm, options.streamFactor, options.levelInBytes);
    {
        // The reader starts before the acknowledgement: the server sends its first samples as
        // soon as it has it, and they find the reader watching the ring.
        std::lock_guard<std::mutex> lock(mutex);
        if (!raw->reading) {
            avcodec_free_context(&raw->codec);
        } else {
            raw->reader = std::thread(&Impl::ReaderMain, this, raw);
        }
    }
    // A new thread may wait on this thread's processor until it blocks: let it start.
    if (raw->reading) std::this_thread::yield();
    if (callbacks) {
        callbacks->sendStreamAck(mm, ringResult == ALLOCATE_RING_DONE ? S_OK : E_ABORT);
        callbacks->releaseSetupRecord(record);
    }
    return S_OK;
}

// Stops the reader and joins it (never from itself), then gives the stream back to the driver.
// What the stream had queued for presentation goes, unless it had read its end: then only the
// ring goes, and what it read is presented to the end.
void DecodingEngine::Impl::Release(Stream *st) {
    std::thread reader;
    MmStream *mm = nullptr;
    EngineCallbacks *callbacks = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!st->live) return;
        st->live = false;
        st->stopRequested = true;
        mm = st->mm;
        callbacks = st->callbacks;
        // A reader that has read the end presents the rest of what it read (joined by the
        // destructor); any other stops here, and what it queued or decodes from now on is never
        // presented.
        if (!st->pastRing && st->reader.joinable() &&
            st->reader.get_id() != std::this_thread::get_id()) {
            reader = std::move(st->reader);
            if (!presenterGone) st->discard = true;
        }
    }
    if (reader.joinable()) {
        {
            std::lock_guard<std::mutex> lock(st->wakeLock);
            st->wake.notify_all();
        }
        FrameQueueAbort(&st->frames);
        reader.join();
    }
    if (callbacks) callbacks->releaseStream(mm);
    std::lock_guard<std::mutex> lock(mutex);
    st->mm = nullptr;
    st->ring = nullptr;
    st->ended = true;
    uint32_t groupId = st->report.groupId;
    bool groupLeft = std::any_of(streams.begin(), streams.end(), [&](const auto &o) {
        return o->live && o->report.groupId == groupId;
    });
    if (!groupLeft) groupsReported.erase(groupId);
}

void DecodingEngine::Impl::Stop(MmStream *mm) {
    Stream *st = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex);
        st = Find(mm);
    }
    if (st) Release(st);
}

// The server's StreamControl items (the start notice and the host's notices come here too and
// change nothing). A flush drops what the stream has decoded and queued: the driver empties the
// ring once this returns, and the server's next sample is marked a discontinuity.
void DecodingEngine::Impl::Notify(MmStream *mm, const ItemValue *entries, uint32_t count) {
    Stream *st = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex);
        st = Find(mm);
    }
    if (!st) return;
    bool flush = false, seek = false;
    for (uint32_t i = 0; i < count; ++i) {
        const ItemValue &e = entries[i];
        uint32_t code = 0;
        if (e.tag == QTVMM_CONTROL_TAG_FLUSH || e.tag == QTVMM_CONTROL_TAG_FLUSH_ALSO) flush = true;
        if ((e.tag == kControlTagCode || e.tag == kControlTagSeek) && e.value && e.size >= 4)
            std::memcpy(&code, e.value, 4);
        if (code == kControlSeek && e.tag == kControlTagSeek) seek = true;
        if (code == kControlPause) serverPaused = true;
        if (code == kControlResume) serverPaused = false;
    }
    if (!flush) return;
    st->seekFlush = seek;
    st->flushes++;
    flushTotal++;
    // The reader, if waiting for room, goes on and finds the flush.
    FrameQueueClear(&st->frames);
    std::lock_guard<std::mutex> lock(st->wakeLock);
    st->wake.notify_all();
}

void DecodingEngine::Impl::Shutdown() {
    std::vector<Stream *> held;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto &st : streams) {
            if (st->live) {
                st->stopRequested = true;
                held.push_back(st.get());
            }
        }
        groupsReported.clear();
    }
    for (Stream *st : held) Release(st);
}

// ---- Reading ----

void DecodingEngine::Impl::ReaderEnded(Stream *st) {
    uint32_t groupId = 0;
    EngineCallbacks *callbacks = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex);
        st->ended = true;
        groupId = st->report.groupId;
        // A read that ends because the stream is being stopped is no end of the group.
        if (st->stopRequested || groupsReported.count(groupId)) return;
        // Streams refused, or without a ring, never read an end: the driver counts them as
        // drained, and so does the engine.
        for (auto &o : streams) {
            if (o->live && o->reading && o->report.groupId == groupId && !o->stopRequested &&
                !o->ended) {
                return;
            }
        }
        groupsReported.insert(groupId);
        callbacks = st->callbacks;
    }
    if (callbacks) callbacks->reportGroupEnded(groupId);
}

namespace {

// Makes |*packet| (null, or one the decoder is done with) a packet of |size| bytes, zeroed
// padding after them. Its buffer is read into again when nothing else holds it (a frame thread
// or a frame may still) and it is large enough; otherwise a new one is made. false when out of
// memory (|*packet| is then null).
bool PreparePacket(AVPacket **packet, int size) {
    AVPacket *p = *packet;
    if (p && p->buf && av_buffer_is_writable(p->buf) &&
        p->buf->size >= static_cast<size_t>(size) + AV_INPUT_BUFFER_PADDING_SIZE) {
        AVBufferRef *buf = p->buf;
        p->buf = nullptr;
        av_packet_unref(p);  // side data, times and flags go; the buffer is kept
        p->buf = buf;
        p->data = buf->data;
        p->size = size;
        std::memset(p->data + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
        return true;
    }
    if (p) {
        av_packet_unref(p);
    } else if (!(p = av_packet_alloc())) {
        return false;
    }
    if (av_new_packet(p, size) < 0) {
        av_packet_free(&p);
        *packet = nullptr;
        return false;
    }
    *packet = p;
    return true;
}

}  // namespace

void DecodingEngine::Impl::ReaderMain(Stream *st) {
    SampleRing *ring = nullptr;
    QtvSampleRingReadProc read = nullptr;
    uint64_t bufferSize = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        ring = st->ring;
        read = st->callbacks ? st->callbacks->sampleRingRead : nullptr;
        bufferSize = st->bufferSize;
    }
    const uint32_t groupId = st->report.groupId, streamId = st->report.streamId;
    int emptyReads = 0;          // in a row
    int64_t restartedAt = 0;     // started again on a flush after the end, and read nothing yet
    AVPacket *packet = nullptr;  // the next sample is read into it
    AVFrame *frame = av_frame_alloc();
    auto stopping = [&] { return st->stopRequested.load(); };
    auto pause = [&] {
        if (emptyReads < kQuickRereads) {
            emptyReads++;
            return;
        }
        int doublings = std::min((emptyReads - kQuickRereads) / kPausesPerStep, 16);
        auto wait =
            std::min<std::chrono::microseconds>(kFirstPause * (1 << doublings), kLongestPause);
        emptyReads++;
        std::unique_lock<std::mutex> lock(st->wakeLock);
        st->wake.wait_for(lock, wait, stopping);
    };
    // A sample was lost before it reached the decoder: the decoder goes on from the next sync
    // point.
    auto lost = [&](bool decodeError, bool flushDrop) {
        if (decodeError) st->decodeErrors++;
        if (flushDrop) st->flushDrops++;
        st->skipping = true;
    };
    while (read && frame) {
        if (stopping()) break;
        uint8_t descriptor[kDescriptorSize];
        uint32_t result = read(ring, descriptor, 0, kDescriptorSize, 0);
        if (result == MM_S_END_OF_STREAM) {
            if (restartedAt != 0 && WallNow() - restartedAt < kStaleEnd) {
                pause();  // the end from before the flush, until the driver empties the ring
                continue;
            }
            restartedAt = 0;
            // The end: presented to the last, unless the server seeks meanwhile.
            if (EndAndAwaitRestart(st, frame)) {
                emptyReads = 0;
                restartedAt = WallNow();
                continue;
            }
            break;
        }
        restartedAt = 0;
        if (result != S_OK) {  // nothing yet (or a ring that answers oddly): try again
            st->ringDry = true;
            pause();
            continue;
        }
        emptyReads = 0;
        SampleInfo info = DecodeDescriptor(descriptor);
        uint64_t length = kDescriptorSize + static_cast<uint64_t>(info.length);
        if (length + kRecordPrefix > bufferSize) {
            // No record of this ring can be that long: the length word is wrong. Drop it.
            read(ring, nullptr, 0, kDescriptorSize, 1);
            lost(true, false);
            continue;
        }
        if (options.onSamplePeeked) options.onSamplePeeked(groupId, streamId, info.sequence);
        if (!PreparePacket(&packet, static_cast<int>(length))) {
            read(ring, nullptr, 0, kDescriptorSize, 1);
            lost(true, false);
            continue;
        }
        result = read(ring, packet->data, 0, static_cast<uint32_t>(length), 1);
        if (result == MM_S_END_OF_STREAM || result == MM_E_NO_SAMPLE) {
            if (result == MM_S_END_OF_STREAM) {  // closed or ended since the peek
                if (EndAndAwaitRestart(st, frame)) {
                    emptyReads = 0;
                    continue;
                }
                break;
            }
            continue;  // emptied since the peek
        }
        if (result != S_OK) {
            // The ring refused a read past its oldest record: either a flush put a shorter
            // record there, which stays and is read whole next time, or the record is shorter
            // than its own length word says, which is dropped.
            uint8_t again[kDescriptorSize];
            uint32_t repeek = read(ring, again, 0, kDescriptorSize, 0);
            if (repeek != S_OK || std::memcmp(again, descriptor, kDescriptorSize) != 0) continue;
            read(ring, nullptr, 0, kDescriptorSize, 1);
            lost(true, false);
            continue;
        }
        if (std::memcmp(packet->data, descriptor, kDescriptorSize) != 0) {
            // The ring has no record identity: a flush between the peek and this read made it
            // take the first record written after the flush, cut to the peeked length.
            lost(false, true);
            continue;
        }
        st->samplesConsumed++;
        st->ringDry = false;
        AtLeast(&st->largestRecord, static_cast<uint32_t>(length + kRecordPrefix));
        if (options.onSampleRead) options.onSampleRead(groupId, streamId, info.sequence);
        // After a seek's flush: samples from before it (read before the driver emptied the
        // ring) are passed over up to the first one the server marks a discontinuity.
        // (After a bare flush every sample read from then on is decoded.)
        uint32_t flushes = st->flushes.load();
        if (flushes != st->readerFlushes) {
            st->readerFlushes = flushes;
            st->awaitingNew = st->seekFlush.load();
            // What the window's filter holds back is from before the flush.
            ResetWindowFilter(st);
        }
        if (st->awaitingNew) {
            if (!(info.flags & kSampleDiscontinuity)) {
                st->flushDrops++;
                continue;
            }
            st->awaitingNew = false;
            st->skipping = false;
            st->drops.clear();
            st->reopen = true;
        }
        packet->data += kDescriptorSize;
        packet->size = static_cast<int>(info.length);
        packet->pts = (info.flags & kSampleTimeValid) ? info.start100ns : AV_NOPTS_VALUE;
        packet->dts = AV_NOPTS_VALUE;
        packet->duration = info.duration100ns;
        packet->time_base = kTimeBase;
        packet->pos = info.sequence;  // comes back as the frames' pkt_pos
        if (info.flags & kSampleSync) packet->flags |= AV_PKT_FLAG_KEY;
        if (info.flags & kSamplePreroll) packet->flags |= AV_PKT_FLAG_DISCARD;
        if (info.trimStart || info.trimEnd) {
            uint8_t *skip = av_packet_new_side_data(packet, AV_PKT_DATA_SKIP_SAMPLES, 10);
            if (skip) {
                AV_WL32(skip, info.trimStart);
                AV_WL32(skip + 4, info.trimEnd);
                skip[8] = skip[9] = 0;
            }
        }
        Feed(st, packet, info.flags, frame);
    }
    av_packet_free(&packet);
    st->pastRing = true;
    // What the decoder, the window's filter and the converter still hold (unless drained at
    // the end already); a stop no longer waits for it.
    if (frame && !st->readerDone) {
        st->draining = true;
        st->drainResults = 0;
        Decode(st, nullptr, frame);
        DrainOutputs(st);
    }
    av_frame_free(&frame);
    st->readerDone = true;
}

// The end was read: the group's end reported, what the decoder, the window's filter and the
// converter hold drained, the reader done. Then it waits for a flush (the server seeks while
// what was read is still presented) or the stream's stop. true when reading starts again: the
// stream is live, its ring still the engine's, and a new end of the group will be reported.
bool DecodingEngine::Impl::EndAndAwaitRestart(Stream *st, AVFrame *frame) {
    ReaderEnded(st);
    st->pastRing = true;
    if (frame) {
        st->draining = true;
        st->drainResults = 0;
        Decode(st, nullptr, frame);
        DrainOutputs(st);
    }
    st->readerDone = true;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!st->live || st->stopRequested) return false;
            if (st->flushes.load() != st->readerFlushes) {
                st->pastRing = false;
                st->readerDone = false;
                st->ended = false;
                st->draining = false;
                groupsReported.erase(st->report.groupId);
                break;
            }
        }
        std::unique_lock<std::mutex> lock(st->wakeLock);
        st->wake.wait_for(lock, std::chrono::milliseconds(5));
    }
    // The window's filter and the converter were drained: they start over.
    ResetWindowFilter(st);
    AudioConvertFree(&st->convert);
    return true;
}

// ---- Decoding ----

// One sample for the decoder, under the bad-sample rule.
void DecodingEngine::Impl::Feed(Stream *st, AVPacket *packet, uint32_t flags, AVFrame *frame) {
    const bool sync = (flags & kSampleSync) != 0;
    st->seenSync |= sync;
    // A server that marks no sync point at all gets every sample decoded.
    if (st->skipping && !sync && st->seenSync) return;
    st->skipping = false;
    if (sync) {
        for (DropRange &d : st->drops)
            if (d.until == kOpen) d.until = packet->pos;
    }
    if ((flags & kSampleDiscontinuity) && st->fed) {
        // After the server's seek a decoder opened anew, as one that starts at the new place
        // decodes (a flush keeps some state: an audio decoder's noise generator, for one);
        // a flush where it does not open.
        if (!st->reopen || !Reopen(st)) avcodec_flush_buffers(st->codec);
        st->taken = 0;
        st->sent.clear();
        st->trimLeft = 0;
        st->trimPos = INT64_MIN;
    }
    st->reopen = false;
    st->fed = true;
    Decode(st, packet, frame);
}

// A decoder for |par| with the engine's settings: the engine's time base, its threads, and for
// audio the trim left to the engine (Trim). 0 with |*out| set, or the error (nothing kept).
int DecodingEngine::Impl::OpenDecoder(const AVCodec *decoder, const AVCodecParameters *par,
                                      AVCodecContext **out) {
    AVCodecContext *codec = avcodec_alloc_context3(decoder);
    int error = codec ? avcodec_parameters_to_context(codec, par) : AVERROR(ENOMEM);
    if (error >= 0) {
        codec->pkt_timebase = kTimeBase;
        codec->thread_count = options.decoderThreads;
        codec->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
        if (par->codec_type == AVMEDIA_TYPE_AUDIO) codec->flags2 |= AV_CODEC_FLAG2_SKIP_MANUAL;
        error = avcodec_open2(codec, decoder, nullptr);
    }
    if (error < 0) {
        avcodec_free_context(&codec);
        return error;
    }
    *out = codec;
    return 0;
}

// Opens the stream's decoder anew from its parameters, with the same settings; false (the old
// one kept) when it does not open.
bool DecodingEngine::Impl::Reopen(Stream *st) {
    const AVCodec *decoder =
        st->parameters ? avcodec_find_decoder(st->parameters->codec_id) : nullptr;
    AVCodecContext *codec = nullptr;
    if (!decoder || OpenDecoder(decoder, st->parameters, &codec) < 0) return false;
    avcodec_free_context(&st->codec);
    st->codec = codec;
    return true;
}

// A decode error was reported: finds the packet it belongs to and drops what the decoder makes
// of it and of the packets after it up to the next sync point.
void DecodingEngine::Impl::BadSample(Stream *st) {
    st->decodeErrors++;
    if (!st->seenSync || st->sent.empty()) return;
    // The error is the result of the packet |errorDelay| before the last one taken (when
    // draining, the results come one by one after that).
    uint64_t last = st->taken > 0 ? st->taken - 1 : 0;
    uint64_t index = last >= uint64_t(st->errorDelay) ? last - st->errorDelay : 0;
    if (st->draining) index += st->drainResults;
    index = std::max(index, st->sent.front().index);
    DropRange range;
    bool found = false;
    for (const SentPacket &p : st->sent) {
        if (!found && p.index >= index) {
            range.from = p.sequence;
            found = true;
            continue;
        }
        if (found && p.sync) {
            range.until = p.sequence;
            break;
        }
    }
    if (!found) return;
    // Already dropped from an earlier bad sample on: nothing new.
    for (const DropRange &d : st->drops)
        if (range.from >= d.from && range.from < d.until) return;
    if (st->drops.size() >= kDropRanges) st->drops.pop_front();
    st->drops.push_back(range);
    // No sync point sent after it yet: pass over the packets up to the next one.
    if (range.until == kOpen) st->skipping = true;
}

// Sends one packet (null: drain) and takes every frame out.
void DecodingEngine::Impl::Decode(Stream *st, const AVPacket *packet, AVFrame *frame) {
    bool sent = false;
    int errors = 0;  // in a row while draining
    while (!sent) {
        int error = avcodec_send_packet(st->codec, packet);
        sent = error != AVERROR(EAGAIN);
        if (sent && packet) {
            SentPacket p;
            p.index = st->taken++;
            p.sequence = packet->pos;
            p.sync = (packet->flags & AV_PKT_FLAG_KEY) != 0;
            st->sent.push_back(p);
            if (st->sent.size() > kSentLogLength) st->sent.pop_front();
        }
        if (error < 0 && error != AVERROR(EAGAIN) && error != AVERROR_EOF) BadSample(st);
        for (;;) {
            error = avcodec_receive_frame(st->codec, frame);
            if (error == AVERROR(EAGAIN) || error == AVERROR_EOF) break;
            if (st->draining) st->drainResults++;
            if (error < 0) {
                BadSample(st);
                if (!st->draining || ++errors > kDrainErrors) break;
                continue;
            }
            errors = 0;
            Deliver(st, frame);
            av_frame_unref(frame);
        }
        if (!sent && error != AVERROR(EAGAIN)) break;  // stuck
    }
}

// The trim of a decoded audio frame, as libavcodec skips but once per sample: the decoders run
// with AV_CODEC_FLAG2_SKIP_MANUAL, and libavcodec tells on each frame what it would skip. It
// tells a sample's skip-samples side data (its trim) on every frame decoded from it, which it
// would drop from each (a packet of several ADPCM blocks); here it is taken on the sample's
// first frame only and runs on across its frames. The decoder's own skip at its start (Opus's
// pre-skip) is told once, on its first frame, and replaced by a trim, as libavcodec does. A
// frame the decoder marks discarded uses up as much of what is to skip. The end trim is dropped
// from a frame it does not exceed, as libavcodec does. false: nothing of the frame is left.
bool DecodingEngine::Impl::Trim(Stream *st, AVFrame *frame) {
    const AVFrameSideData *side = av_frame_get_side_data(frame, AV_FRAME_DATA_SKIP_SAMPLES);
    int64_t skip = 0, padding = 0;
    if (side && side->size >= 10) {
        skip = AV_RL32(side->data);
        padding = AV_RL32(side->data + 4);
    }
    const bool first = frame->pkt_pos != st->trimPos || frame->pkt_pos < 0;
    st->trimPos = frame->pkt_pos;
    if (first && skip > 0) st->trimLeft = skip;
    av_frame_remove_side_data(frame, AV_FRAME_DATA_SKIP_SAMPLES);
    const int64_t samples = frame->nb_samples;
    const int rate = frame->sample_rate > 0 ? frame->sample_rate : st->codec->sample_rate;
    if (frame->flags & AV_FRAME_FLAG_DISCARD) {
        st->trimLeft = std::max<int64_t>(0, st->trimLeft - samples);
        return false;
    }
    if (st->trimLeft > 0 && st->trimLeft >= samples) {
        st->trimLeft -= samples;
        return false;
    }
    if (st->trimLeft > 0) {
        const int dropped = static_cast<int>(st->trimLeft);
        const int channels = frame->ch_layout.nb_channels;
        const AVSampleFormat format = static_cast<AVSampleFormat>(frame->format);
        av_samples_copy(frame->extended_data, frame->extended_data, 0, dropped,
                        frame->nb_samples - dropped, channels, format);
        if (rate > 0) {
            int64_t shift = av_rescale_q(dropped, AVRational{1, rate}, kTimeBase);
            if (frame->pts != AV_NOPTS_VALUE) frame->pts += shift;
            if (frame->best_effort_timestamp != AV_NOPTS_VALUE)
                frame->best_effort_timestamp += shift;
            if (frame->pkt_dts != AV_NOPTS_VALUE) frame->pkt_dts += shift;
            if (frame->pkt_duration >= shift) frame->pkt_duration -= shift;
        }
        frame->nb_samples -= dropped;
        st->trimLeft = 0;
    }
    if (padding > 0 && padding <= frame->nb_samples) {
        if (padding == frame->nb_samples) return false;
        frame->nb_samples -= static_cast<int>(padding);
        if (rate > 0) {
            int64_t cut = av_rescale_q(padding, AVRational{1, rate}, kTimeBase);
            if (frame->pkt_duration >= cut) frame->pkt_duration -= cut;
        }
    }
    return true;
}

void DecodingEngine::Impl::Deliver(Stream *st, AVFrame *frame) {
    if (st->type == AVMEDIA_TYPE_AUDIO && !Trim(st, frame)) return;
    // Made from a packet between a bad sample and the next sync point: dropped.
    if (frame->pkt_pos >= 0) {
        for (const DropRange &d : st->drops)
            if (frame->pkt_pos >= d.from && frame->pkt_pos < d.until) return;
    }
    // Decoded from before a flush, or from a sample the server marked preroll.
    if (st->flushes.load() != st->readerFlushes || st->awaitingNew) return;
    if (frame->flags & AV_FRAME_FLAG_DISCARD) return;
    int64_t pts =
        frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp : frame->pts;
    frame->pts = pts;
    if (st->type == AVMEDIA_TYPE_VIDEO)
        st->pictures++;
    else
        st->audioSamples += frame->nb_samples;
    if ((frame->flags & AV_FRAME_FLAG_CORRUPT) || frame->decode_error_flags) st->decodeErrors++;
    if (!Queueing()) {
        // Fast and headless, decoding is presenting; once Run() has returned, frames are only
        // handed over (after those the window's filter still held).
        HandOverPending(st);
        HandOver(st, frame);
        if (pts != AV_NOPTS_VALUE) AtLeastTime(&presentedTime, pts);
        if (st->type == AVMEDIA_TYPE_VIDEO && st == shown.load() && options.onPresented)
            options.onPresented(st->report.streamId, pts, st->readerFlushes);
        return;  // nothing is queued (fast and headless, or over)
    }

    QueuedFrame queued;
    queued.pts = pts == AV_NOPTS_VALUE ? 0 : pts;
    // The decoder's own frame goes along, to be handed to onFrame once presented.
    AVFrame *source = options.onFrame ? av_frame_clone(frame) : nullptr;
    if (st->type == AVMEDIA_TYPE_VIDEO) {
        queued.duration = frame->pkt_duration;
        // Every video stream keeps its pictures, so that v shows the next one at once.
        if (!windowed) {
            queued.source = source;
            Queue(st, &queued);
            return;
        }
        // Deinterlaced and turned for the window, on references of the decoder's frame.
        if (source) st->pending.push_back(source);
        std::vector<AVFrame *> pictures;
        st->filter.rotation = st->rotation;
        bool filtered = VideoFilterPush(&st->filter, frame, &pictures);
        if (st->filter.failed && !st->filterTold) {
            std::fprintf(stderr, "qtvmm: stream %u: %s\n", st->report.streamId,
                         st->filter.error.c_str());
            st->filterTold = true;
        }
        if (!filtered && source && !st->pending.empty() && st->pending.back() == source)
            st->pending.pop_back();  // its own entry below
        for (AVFrame *picture : pictures) {
            QueuedFrame q;
            q.pts = picture->pts == AV_NOPTS_VALUE ? queued.pts : picture->pts;
            q.duration = picture->pkt_duration;
            q.picture = picture;
            q.source = PendingSource(st, picture);
            Queue(st, &q);
        }
        if (!filtered) {
            queued.source = source;
            Queue(st, &queued);  // lost for the window; its time still paces
        }
        return;
    }
    int rate = frame->sample_rate > 0 ? frame->sample_rate : st->codec->sample_rate;
    if (rate > 0) queued.duration = av_rescale(frame->nb_samples, kTicksPerSecond, rate);
    st->audioEnd = queued.pts + queued.duration;
    if (st->device && !st->convertFailed) {
        std::string why;
        if (!AudioConvertFrame(&st->convert, frame, &queued.audio, &why)) {
            std::fprintf(stderr, "qtvmm: stream %u: %s; the sound is not played\n",
                         st->report.streamId, why.c_str());
            st->convertFailed = true;
            queued.audio.clear();
        }
        queued.rate = AudioConvertRate(st->convert);
        queued.channels = AudioConvertChannels(st->convert);
    }
    queued.source = source;
    Queue(st, &queued);
}

void DecodingEngine::Impl::Queue(Stream *st, QueuedFrame *frame) {
    frame->flushes = st->readerFlushes;
    if (FrameQueuePush(&st->frames, frame)) return;
    // Aborted: by a stop (discarded), or Run() has returned, having handed over what was
    // queued before this: this one follows.
    if (frame->source) HandOver(st, frame->source);
    QueuedFrameFree(frame);
}

// onFrame for one frame of |st|, unless the stream was stopped while presentation ran.
void DecodingEngine::Impl::HandOver(Stream *st, const AVFrame *frame) {
    if (!options.onFrame || !frame) return;
    std::lock_guard<std::mutex> lock(st->handOver);
    if (!st->discard) options.onFrame(st->report.groupId, st->report.streamId, frame);
}

// Once Run() has returned: the frames the window's filter still held go to onFrame alone.
void DecodingEngine::Impl::HandOverPending(Stream *st) {
    for (AVFrame *&f : st->pending) {
        HandOver(st, f);
        av_frame_free(&f);
    }
    st->pending.clear();
}

// The decoder's frame that |picture|, out of the window's filter, was made from (taken over by
// the caller; null when none is pending of its time). Pending frames before it never came out
// of the filter: they are queued first, as times alone, so that onFrame still gets them, in
// order.
AVFrame *DecodingEngine::Impl::PendingSource(Stream *st, const AVFrame *picture) {
    auto match = std::find_if(st->pending.begin(), st->pending.end(),
                              [&](const AVFrame *f) { return f->pts == picture->pts; });
    if (match == st->pending.end()) return nullptr;
    while (st->pending.front() != *match) QueueOldestPending(st);
    AVFrame *source = st->pending.front();
    st->pending.pop_front();
    return source;
}

// Queues the oldest pending decoder frame by its time alone: the window's filter never gave a
// picture of it back.
void DecodingEngine::Impl::QueueOldestPending(Stream *st) {
    QueuedFrame q;
    q.source = st->pending.front();
    st->pending.pop_front();
    q.pts = q.source->pts == AV_NOPTS_VALUE ? 0 : q.source->pts;
    q.duration = q.source->pkt_duration;
    Queue(st, &q);
}

// The window's filter starts over, empty (after a flush, or drained at the end).
void DecodingEngine::Impl::ResetWindowFilter(Stream *st) {
    for (AVFrame *&f : st->pending) av_frame_free(&f);
    st->pending.clear();
    VideoFilterFree(&st->filter);
    st->filter = VideoFilter();
}

// At the end: what the window's filter and the converter still hold.
void DecodingEngine::Impl::DrainOutputs(Stream *st) {
    if (!Queueing()) {
        HandOverPending(st);
        return;
    }
    if (st->type == AVMEDIA_TYPE_VIDEO && windowed) {
        std::vector<AVFrame *> pictures;
        VideoFilterPush(&st->filter, nullptr, &pictures);
        for (AVFrame *picture : pictures) {
            QueuedFrame q;
            q.pts = picture->pts == AV_NOPTS_VALUE ? 0 : picture->pts;
            q.duration = picture->pkt_duration;
            q.picture = picture;
            q.source = PendingSource(st, picture);
            Queue(st, &q);
        }
        // Frames the filter never gave back: their times alone.
        while (!st->pending.empty()) QueueOldestPending(st);
    }
    if (st->device && !st->convertFailed) {
        QueuedFrame q;
        std::string why;
        if (AudioConvertDrain(&st->convert, &q.audio, &why) && !q.audio.empty()) {
            q.pts = st->audioEnd;  // right after the last frame
            q.rate = AudioConvertRate(st->convert);
            q.channels = AudioConvertChannels(st->convert);
            q.duration = av_rescale(q.audio.size() / (2 * std::max(q.channels, 1)), kTicksPerSecond,
                                    std::max(q.rate, 1));
            Queue(st, &q);
        }
    }
}

// ---- Presentation ----

bool DecodingEngine::Impl::Run(const std::function<bool()> &stop) {
    Presenter presenter;
    bool windowOpen = false;
    if (!options.headless) {
        std::string why;
        windowOpen = presenter.OpenWindow(options.title, &why);
        if (!windowOpen) std::fprintf(stderr, "qtvmm: %s; playing without a window\n", why.c_str());
    }
    std::vector<Stream *> list;
    {
        std::lock_guard<std::mutex> lock(mutex);
        windowed = windowOpen;
        if (!windowOpen) {
            for (auto &st : streams) st->device = false;
        }
    }
    // The clock runs from the first frame's time once started; with the audio device playing,
    // the device's position sets it.
    Clock clock;
    int serial = 0;
    bool started = false, paused = false, localPaused = false;
    uint32_t flushesSeen = flushTotal.load();
    int64_t firstSeen = 0;
    int64_t deviceEnd = 0;  // media time at the end of what was queued on the device
    bool deviceQueued = false;
    int64_t lastTitle = 0;
    bool quit = false, toldShowError = false;
    std::string state = "waiting";
    // Presentation events, when paced (fast, nothing is due).
    int64_t pausedSince = INT64_MIN;  // wall time the device paused (INT64_MIN: playing)
    const std::function<void(const PresentationEvent &)> onEvent =
        options.fast ? nullptr : options.onPresentation;
    // A stall ends (the stream has something to present again, or no longer plays).
    auto endStall = [&](Stream *st, int64_t at) {
        if (st->stallWall == 0) return;
        PresentationEvent event;
        event.kind = PresentationEvent::Stall;
        event.groupId = st->report.groupId;
        event.streamId = st->report.streamId;
        event.media = st->stallMedia;
        event.wall = st->stallWall;
        event.held = at - st->stallWall;
        // Nothing read while it lasted, and the stream is at its end now: not a sample late but
        // the decoder's last frames, held until the ring said the end (once every stream of the
        // group has drained).
        event.atEnd = st->samplesConsumed == st->stallConsumed && (st->pastRing || st->ended);
        if (event.atEnd) {
            st->endWaits++;
            st->endWaitTicks += event.held;
        } else {
            st->stalls++;
            st->stallTicks += event.held;
        }
        st->stallWall = 0;
        if (onEvent) onEvent(event);
    };

    for (;;) {
        if (stop && stop()) break;
        bool nextVideo = false;
        if (windowOpen) {
            Presenter::Input input = presenter.Poll();
            if (input == Presenter::Input::Quit) {
                quit = true;
                break;
            }
            using Key = DecodingEngineOptions::Key;
            if (options.onKey) {
                // The server's player decides: it pauses, seeks or stops over the channel.
                if (input == Presenter::Input::TogglePause) options.onKey(Key::Pause);
                if (input == Presenter::Input::SeekBack) options.onKey(Key::SeekBack);
                if (input == Presenter::Input::SeekForward) options.onKey(Key::SeekForward);
                if (input == Presenter::Input::Stop) options.onKey(Key::Stop);
            } else {
                if (input == Presenter::Input::Stop) {
                    quit = true;
                    break;
                }
                if (input == Presenter::Input::TogglePause && started) {
                    localPaused = !localPaused;
                }
            }
            nextVideo = input == Presenter::Input::NextVideo;
        }
        // Paused by the server (or, without it, by the key): the clock halts, the sound pauses.
        bool wantPaused = localPaused || serverPaused.load();
        if (wantPaused != paused) {
            paused = wantPaused;
            if (started) {
                int64_t wall = WallNow();
                ClockSetPaused(&clock, paused, wall);
                presenter.PauseAudio(paused);
                // What the device held when it paused plays that much later.
                if (paused) {
                    pausedSince = wall;
                } else if (pausedSince != INT64_MIN && onEvent) {
                    PresentationEvent event;
                    event.kind = PresentationEvent::Paused;
                    event.wall = pausedSince;
                    event.held = wall - pausedSince;
                    onEvent(event);
                }
                if (!paused) pausedSince = INT64_MIN;
            }
        }
        // A flush: presentation starts over from the first frame after it, the device's queue
        // dropped.
        uint32_t flushesNow = flushTotal.load();
        if (flushesNow != flushesSeen) {
            flushesSeen = flushesNow;
            started = false;
            firstSeen = 0;
            deviceQueued = false;
            presenter.ClearAudio();
            presentedTime = INT64_MIN;
        }
        const int64_t now = WallNow();
        Stream *shownNow = nullptr;
        bool done = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            list.clear();
            bool anyAccepted = false;
            for (auto &st : streams) {
                if (!st->reading) continue;
                anyAccepted = true;
                list.push_back(st.get());
            }
            if (nextVideo && shown.load()) {
                // The next video stream still playing after the one shown, round the list.
                auto at = std::find(list.begin(), list.end(), shown.load());
                for (size_t k = 1; at != list.end() && k <= list.size(); ++k) {
                    Stream *o = list[(size_t(at - list.begin()) + k) % list.size()];
                    if (o->type == AVMEDIA_TYPE_VIDEO && o->live) {
                        shown = o;
                        break;
                    }
                }
            }
            shownNow = shown;
            if (!anyAccepted) done = creates > 0 && now - lastCreate > kRefusedOnlyWait;
        }
        if (done) break;
        if (!list.empty()) {
            // Done: every accepted stream read, decoded and presented.
            bool allDone = true;
            for (Stream *st : list)
                if (!st->readerDone || FrameQueueSize(&st->frames) > 0) allDone = false;
            // (Paused by the server, the device's queue would never drain: a stop then.)
            if (allDone && (presenter.QueuedAudioBytes() == 0 || serverPaused)) break;
        }

        AVFrame *show = nullptr;
        uint32_t shownFlushes = 0;
        int64_t showDuration = 0;
        int64_t untilDue = INT64_MAX;  // media time to the next frame due (not on the device)
        int64_t media = 0;
        // The oldest frame of |st|, unless a flush came since it was decoded (it is dropped).
        auto popCurrent = [&](Stream *st, QueuedFrame *f) {
            if (!FrameQueuePop(&st->frames, f)) return false;
            if (f->flushes == st->flushes.load()) return true;
            QueuedFrameFree(f);
            return false;
        };
        // |held|: for audio on the device, what it holds not yet heard ahead of the frame.
        auto present = [&](Stream *st, QueuedFrame *f, int64_t late, int64_t held) {
            // Presented (a picture dropped late has come due all the same): the decoder's frame
            // goes to onFrame.
            HandOver(st, f->source);
            av_frame_free(&f->source);
            {
                std::lock_guard<std::mutex> lock(st->figuresLock);
                st->lateness.push_back(float(std::max<int64_t>(0, late)) / 1e4f);
            }
            int64_t gap = f->duration > 0                                    ? f->duration
                          : st->lastPts != INT64_MIN && f->pts > st->lastPts ? f->pts - st->lastPts
                                                                             : st->lastGap;
            st->lastGap = gap;
            st->lastPts = f->pts;
            st->presentedEnd = std::max(st->presentedEnd, f->pts + gap);
            PresentationEvent event;
            event.groupId = st->report.groupId;
            event.streamId = st->report.streamId;
            event.media = f->pts;
            event.wall = now;
            event.duration = f->duration;
            if (f->picture && st == shownNow) {
                if (show) {
                    // Never on the screen: a later picture is due already.
                    st->lateDrops++;
                    PresentationEvent drop = event;
                    drop.kind = PresentationEvent::LateDrop;
                    drop.media = show->pts;
                    drop.duration = showDuration;
                    if (onEvent) onEvent(drop);
                }
                av_frame_free(&show);
                shownFlushes = f->flushes;
                show = f->picture;
                showDuration = f->duration;
                f->picture = nullptr;
            }
            if (st->type == AVMEDIA_TYPE_VIDEO && st == shownNow && !windowOpen) {
                st->picturesShown++;
                if (options.onPresented)
                    options.onPresented(st->report.streamId, f->pts, f->flushes);
                event.kind = PresentationEvent::Picture;
                if (onEvent) onEvent(event);
            } else if (st->type == AVMEDIA_TYPE_AUDIO) {
                event.kind = PresentationEvent::Audio;
                event.held = held;
                event.device = st->device;
                if (onEvent) onEvent(event);
            }
            if (options.fast) presentedTime = std::max(presentedTime.load(), f->pts);
            av_frame_free(&f->picture);
        };
        // Frames decoded before their stream's latest flush are dropped unpresented.
        for (Stream *st : list) {
            std::lock_guard<std::mutex> lock(st->frames.lock);
            std::deque<QueuedFrame> &q = st->frames.frames;
            bool dropped = false;
            while (!q.empty() && q.front().flushes != st->flushes.load()) {
                QueuedFrameFree(&q.front());
                q.pop_front();
                dropped = true;
            }
            if (dropped) st->frames.room.notify_all();
        }
        if (options.fast) {
            // As soon as decoded: everything queued is presented now.
            for (Stream *st : list) {
                QueuedFrame f;
                while (popCurrent(st, &f)) present(st, &f, 0, 0);
            }
            state = "playing fast";
        } else {
            if (!started) {
                // Start once every reading stream has a first frame (or is done), or a while
                // after the first frame came; at the earliest first time.
                bool any = false, all = true;
                int64_t first = INT64_MAX;
                for (Stream *st : list) {
                    int64_t pts = 0;
                    if (FrameQueueFront(&st->frames, &pts, nullptr)) {
                        any = true;
                        first = std::min(first, pts);
                    } else if (!st->readerDone) {
                        all = false;
                    }
                }
                if (any && firstSeen == 0) firstSeen = now;
                if (any && (all || now - firstSeen >= kStartWait)) {
                    started = true;
                    ClockSetAt(&clock, first, now, ++serial);
                    if (paused) ClockSetPaused(&clock, true, now);
                    state = "playing";
                }
            }
            if (started) {
                if (presenter.HasAudio() && deviceQueued && !paused) {
                    // The device's position: what was queued less what is not heard yet (SDL's
                    // queue and the device's own buffer). That figure moves in steps of a
                    // device buffer: the clock follows it smoothly, and at once only when it is
                    // far off (a start, an underrun).
                    size_t heldBytes = presenter.HeldAudioBytes();
                    if (heldBytes > 0) {
                        int64_t held = av_rescale(int64_t(heldBytes), kTicksPerSecond,
                                                  presenter.AudioBytesPerSecond());
                        int64_t position = deviceEnd - held;
                        int64_t drift = position - ClockGet(clock, now);
                        if (drift > kClockSnap || drift < -kClockSnap)
                            ClockSetAt(&clock, position, now, ++serial);
                        else
                            ClockSetAt(&clock, ClockGet(clock, now) + drift / 16, now,
                                       clock.serial);
                    }
                }
                media = ClockGet(clock, now);
                presentedTime = media;
                for (Stream *st : list) {
                    if (paused) break;
                    if (st->device && !presenter.HasAudio()) {
                        // The device opens at the first frame's rate and channels.
                        QueuedFrame f;
                        int64_t pts = 0;
                        if (!FrameQueueFront(&st->frames, &pts, nullptr)) continue;
                        {
                            std::lock_guard<std::mutex> lock(st->frames.lock);
                            f.rate = st->frames.frames.front().rate;
                            f.channels = st->frames.frames.front().channels;
                        }
                        std::string why;
                        if (!presenter.OpenAudio(f.rate, f.channels, &why)) {
                            std::fprintf(stderr, "qtvmm: %s; the sound is not played\n",
                                         why.c_str());
                            st->device = false;
                        } else {
                            presenter.PauseAudio(false);
                        }
                    }
                    int64_t pts = 0, duration = 0;
                    while (FrameQueueFront(&st->frames, &pts, &duration)) {
                        if (st->device) {
                            // Kept ahead of the clock on the device's queue.
                            int64_t held =
                                av_rescale(int64_t(presenter.QueuedAudioBytes()), kTicksPerSecond,
                                           presenter.AudioBytesPerSecond());
                            if (held >= kAudioLead || pts > media + kAudioLead) break;
                            QueuedFrame f;
                            if (!popCurrent(st, &f)) continue;
                            // It plays once what the device holds has played.
                            int64_t heard =
                                av_rescale(int64_t(presenter.HeldAudioBytes()), kTicksPerSecond,
                                           presenter.AudioBytesPerSecond());
                            present(st, &f, media + heard - f.pts, heard);
                            deviceEnd = f.pts + f.duration;
                            if (!presenter.QueueAudio(f.audio.data(), f.audio.size())) {
                                std::fprintf(stderr, "qtvmm: %s; the sound is not played\n",
                                             presenter.Error().c_str());
                                st->device = false;
                            }
                            deviceQueued = true;
                            continue;
                        }
                        if (pts > media) break;
                        QueuedFrame f;
                        if (!popCurrent(st, &f)) continue;
                        present(st, &f, media - f.pts, 0);
                    }
                    if (!st->device && FrameQueueFront(&st->frames, &pts, nullptr))
                        untilDue = std::min(untilDue, pts - media);
                }
                // Stalls: a stream still reading whose ring ran dry and whose presentation has
                // nothing more while its next media time is due (the device's queue played
                // out, for the sound).
                for (Stream *st : list) {
                    bool dry = !paused && !st->ended && !st->pastRing &&
                               st->presentedEnd != INT64_MIN && st->ringDry &&
                               FrameQueueSize(&st->frames) == 0 && media >= st->presentedEnd;
                    if (dry && st->stallWall == 0) {
                        st->stallWall = now;
                        st->stallMedia = media;
                        st->stallConsumed = st->samplesConsumed;
                    } else if (!dry) {
                        endStall(st, now);
                    }
                }
                state = paused ? "paused" : "playing";
            }
        }
        if (show) {
            int64_t pts = show->pts;
            bool shownOk = presenter.Show(show);
            av_frame_free(&show);
            if (shownOk) {
                if (shownNow) shownNow->picturesShown++;
                if (options.onPictureShown) options.onPictureShown(pts);
                if (options.onPresented && shownNow)
                    options.onPresented(shownNow->report.streamId, pts, shownFlushes);
                if (shownNow && onEvent) {
                    PresentationEvent event;
                    event.kind = PresentationEvent::Picture;
                    event.groupId = shownNow->report.groupId;
                    event.streamId = shownNow->report.streamId;
                    event.media = pts;
                    event.wall = WallNow();
                    event.duration = showDuration;
                    onEvent(event);
                }
            } else if (!toldShowError) {
                std::fprintf(stderr, "qtvmm: %s\n", presenter.Error().c_str());
                toldShowError = true;
            }
        }
        if (windowOpen && now - lastTitle > 2000000) {
            lastTitle = now;
            presenter.SetTitle(options.title + "  " + TimeText(started ? media : 0) + "  " + state);
        }
        // A turn ends at the latest when the next frame is due.
        int64_t turn = options.fast ? kFastTurn : kTurn;
        if (untilDue != INT64_MAX) turn = std::min(turn, std::max<int64_t>(untilDue, 1000));
        std::this_thread::sleep_for(std::chrono::microseconds(turn / 10));
    }
    // From here on frames are decoded and handed to onFrame only: what is queued now goes first
    // (each stream's handOver held until then, so its reader's frames follow), then the
    // readers waiting for room go on.
    std::vector<Stream *> all;
    std::vector<std::unique_lock<std::mutex>> handOvers;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto &st : streams) {
            all.push_back(st.get());
            handOvers.emplace_back(st->handOver);
        }
        presenterGone = true;
    }
    for (Stream *st : all) endStall(st, WallNow());
    for (size_t i = 0; i < all.size(); ++i) {
        Stream *st = all[i];
        std::deque<QueuedFrame> left;
        FrameQueueAbort(&st->frames, &left);
        for (QueuedFrame &f : left) {
            if (f.flushes == st->flushes.load() && !st->discard && f.source && options.onFrame)
                options.onFrame(st->report.groupId, st->report.streamId, f.source);
            QueuedFrameFree(&f);
        }
        handOvers[i].unlock();
    }
    return !quit;
}

// ---- DecodingEngine ----

DecodingEngine::DecodingEngine(const DecodingEngineOptions &options) : impl_(new Impl()) {
    if (g_instanceExists) {
        std::fprintf(stderr, "DecodingEngine: only one may exist at a time\n");
        std::abort();
    }
    g_instanceExists = true;
    impl_->options = options;
    impl_->windowed = !options.headless;
    g_impl = impl_;
}

DecodingEngine::~DecodingEngine() {
    // The driver has shut the engine down by now (MmaShutdown released every stream); what is
    // left stops here. A released stream's reader that is still running had read its end (or
    // was stopped on its own thread): it touches neither the ring nor the driver any more, and
    // hands over what its decoder, the window's filter and the converter still hold before it
    // ends (a bounded drain: nothing waits for room once the queues are aborted). The engine
    // waits for that: a session may end while the last frames are still coming out, and they
    // must reach onFrame all the same.
    impl_->Shutdown();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        for (auto &st : impl_->streams)
            if (st->reader.joinable()) threads.push_back(std::move(st->reader));
    }
    for (auto &st : impl_->streams) {
        {
            std::lock_guard<std::mutex> lock(st->wakeLock);
            st->wake.notify_all();
        }
        FrameQueueAbort(&st->frames);
    }
    for (std::thread &t : threads) t.join();
    for (auto &st : impl_->streams) {
        FrameQueueClear(&st->frames);
        avcodec_free_context(&st->codec);
        avcodec_parameters_free(&st->parameters);
        AudioConvertFree(&st->convert);
        impl_->ResetWindowFilter(st.get());
    }
    if (g_impl == impl_) g_impl = nullptr;
    g_instanceExists = false;
    delete impl_;
}

QtvServiceTable DecodingEngine::Table() { return kTable; }

bool DecodingEngine::Run(const std::function<bool()> &stop) { return impl_->Run(stop); }

int64_t DecodingEngine::PresentedTime() const { return impl_->presentedTime.load(); }

bool DecodingEngine::ServerPaused() const { return impl_->serverPaused.load(); }

std::vector<DecodedStreamReport> DecodingEngine::Reports() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    std::vector<DecodedStreamReport> out;
    for (auto &st : impl_->streams) {
        DecodedStreamReport r = st->report;
        r.samplesConsumed = st->samplesConsumed;
        r.pictures = st->pictures;
        r.picturesShown = st->picturesShown;
        r.audioSamples = st->audioSamples;
        r.decodeErrors = st->decodeErrors;
        r.flushDrops = st->flushDrops;
        r.largestRecord = st->largestRecord;
        r.ended = st->ended;
        r.stalls = st->stalls;
        r.stallSeconds = double(st->stallTicks.load()) / double(kTicksPerSecond);
        r.lateDrops = st->lateDrops;
        r.endWaits = st->endWaits;
        r.endWaitSeconds = double(st->endWaitTicks.load()) / double(kTicksPerSecond);
        r.shown = st.get() == impl_->shown;
        std::lock_guard<std::mutex> figures(st->figuresLock);
        r.latenessMedianMs = Percentile(st->lateness, 0.5);
        r.latenessP99Ms = Percentile(st->lateness, 0.99);
        out.push_back(r);
    }
    return out;
}

}  // namespace qtvmedia
