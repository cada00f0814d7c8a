// decoding_engine.cpp - the decoding media engine: QTVMMA procedures, one reader and one decoder
// thread per accepted stream, and presentation on the thread that calls Run().
//
// Threads and locks. One mutex (Impl::mutex) guards every stream's figures, queues and flags.
// It is never held while a driver callback runs: the driver calls back into the engine from
// inside them (a read that tells the flow controller, which notifies the stream; a stop inside
// a release). Each waiting thread has a condition variable of its own (a stream's reader, its
// decoder, the presenter) and a flag, set under the mutex while it waits, so that a hand-off
// wakes exactly the one thread that waits for it, and only when it waits: a queue that is
// neither empty nor full moves packets and frames without a wake-up. The stop and abort flags
// are also atomics, so the hot loops look at them without the mutex. The reader of a stream is the only thread that reads its ring; it is joined, with
// the mutex released, before the stream is released (callback 3). Decoder threads never touch
// the driver, so a stream's decoding may go on after the stream is released (its packets are
// the engine's own); the presenter never touches the driver either.
//
// The road of a sample: the reader peeks the 32-byte descriptor, waits until the packet queue
// has room (so that the ring, not the engine, holds what is not decoded yet, and flow control
// holds the server back), consumes descriptor and data in one read into an AVPacket, checks
// that the record consumed is the one peeked, and queues the packet. The decoder sends it to
// libavcodec (preroll as AV_PKT_FLAG_DISCARD, trim as AV_PKT_DATA_SKIP_SAMPLES, so the decoder
// drops what is not to be presented exactly as when it reads a file), hands each frame to
// onFrame and queues what is to be presented, waiting while the presentation queue is full.
// The decoder takes every queued packet at each turn (small audio samples then cost one
// hand-off per queueful, not one each) and gives the packets it is done with back to the
// reader, which reads the next samples into their buffers when nothing else holds them. On an
// empty ring the reader reads again a few times, then sleeps, longer as it stays empty, up to
// 1 ms: a sample that arrives soon after the last is read at once, an idle stream costs next
// to nothing.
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
#include <libavutil/channel_layout.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "buffering/sample_ring.h"
#include "channel/message_catalogue.h"
#include "host/host_internal.h"
#include "host/media/media_type.h"
#include "host/media/presenter.h"
#include "host/media/sample_descriptor.h"
#include "host/reference_host.h"

namespace qtvmedia {
namespace {

using Clock = std::chrono::steady_clock;

const int64_t kTicksPerSecond = 10000000;  // media time is in 100 ns
const AVRational kTimeBase = {1, 10000000};
// Reads of an empty ring: this many again at once (a server's next command is often on its
// way), then sleeps from the first pause, doubled after every few up to the longest: the first
// milliseconds of an idle ring are watched closely, a ring idle for longer costs a wake-up a
// millisecond. (No yields: the server's thread is often the one that would take the processor,
// for the rest of its time slice.)
const int kQuickRereads = 4;
const int kPausesPerStep = 4;
const auto kFirstPause = std::chrono::microseconds(50);
const auto kLongestPause = std::chrono::milliseconds(1);
// Packets read ahead of the decoder, at most (the ring holds the rest). The decoder takes the
// whole queue at once, so up to twice this is out of the ring while it decodes.
const size_t kPacketQueueCount = 16;
const size_t kPacketQueueBytes = 4u << 20;
// Packets kept for the reader to read into again.
const size_t kSparePackets = 2 * kPacketQueueCount;
// Frames waiting for presentation, at most: this many, or this much media time.
const size_t kFrameQueueCount = 48;
const int64_t kFrameQueueSpan = kTicksPerSecond / 2;
// The presentation clock starts once every stream has a first frame, or this long after the
// first one came.
const auto kStartWait = std::chrono::milliseconds(300);
// Audio kept queued on the device ahead of the clock.
const int64_t kAudioLead = kTicksPerSecond / 4;
// The presentation clock jumps to the audio device's position when they differ by more.
const int64_t kClockSnap = kTicksPerSecond / 10;
// With no stream accepted, Run() ends this long after the last create.
const auto kRefusedOnlyWait = std::chrono::milliseconds(500);

// One frame waiting for presentation: the picture itself for the window, the s16 samples for
// the audio device, and otherwise its time alone.
struct Pending {
    int64_t pts = 0;       // 100 ns
    int64_t duration = 0;  // 100 ns
    AVFrame *picture = nullptr;
    std::vector<uint8_t> audio;
    int rate = 0, channels = 0;  // of |audio|
};

struct QueuedPacket {
    AVPacket *packet = nullptr;
    uint32_t flags = 0;   // kSample*
    bool resync = false;  // a sample before this one was lost: decode from a sync point
};

struct Stream {
    DecodedStreamReport report;
    MmStream *mm = nullptr;  // null once released
    SampleRing *ring = nullptr;
    uint32_t bufferSize = 0;
    bool live = false;     // ours to release (accepted by create, not yet released)
    bool reading = false;  // has a reader (accepted with a ring)
    std::atomic<bool> stopRequested{false};  // the reader stops (written under the mutex)
    bool readerDone = true, decoderDone = true;
    std::thread reader, decoder;

    AVCodecContext *codec = nullptr;
    AVMediaType type = AVMEDIA_TYPE_UNKNOWN;
    bool window = false;        // its pictures go to the window
    bool device = false;        // its samples go to the audio device
    SwrContext *swr = nullptr;  // the decoder thread's
    int swrRate = 0, swrChannels = 0;
    bool seenSync = false;  // the decoder thread's: the server marks sync points

    std::deque<QueuedPacket> packets;
    size_t packetBytes = 0;
    std::vector<AVPacket *> spare;  // done with by the decoder: the reader reads into them again
    std::deque<Pending> frames;
    // The reader waits for room in the packet queue (or, on an empty ring, for its pause to
    // pass) on |readerWake|, the decoder for packets or room in the frame queue on
    // |decoderWake|; each flag says so while it does.
    std::condition_variable readerWake, decoderWake;
    bool readerWaiting = false, decoderWaiting = false;
    std::vector<float> lateness;  // ms, one per presented frame
};

bool g_instanceExists = false;

}  // namespace

struct DecodingEngine::Impl {
    DecodingEngineOptions options;
    mutable std::mutex mutex;
    std::condition_variable presenterWake;  // Run() waits on it between turns
    bool presenterWaiting = false;
    std::vector<std::unique_ptr<Stream>> streams;  // creation order, released ones kept
    std::set<uint32_t> groupsReported;
    std::atomic<bool> aborting{false};  // the engine is being destroyed (written under the mutex)
    bool presenterGone = false;         // Run() has returned: decoders queue nothing more
    bool paused = false;
    uint64_t creates = 0;
    Clock::time_point lastCreate;

    Stream *Find(MmStream *mm) {
        for (auto &st : streams)
            if (st->live && st->mm == mm) return st.get();
        return nullptr;
    }

    // Whether the decoder should queue frames for presentation at all.
    bool Queueing() const { return !(options.headless && options.fast) && !presenterGone; }

    // Wake-ups, with the mutex held: the thread is told only when it waits.
    void WakeReader(Stream *st) {
        if (st->readerWaiting) st->readerWake.notify_one();
    }
    void WakeDecoder(Stream *st) {
        if (st->decoderWaiting) st->decoderWake.notify_one();
    }
    void WakePresenter() {
        if (presenterWaiting) presenterWake.notify_one();
    }
    void WakeEveryone() {
        for (auto &st : streams) {
            WakeReader(st.get());
            WakeDecoder(st.get());
        }
        WakePresenter();
    }
    // Waits on |wake| until |ready| holds, with |waiting| set meanwhile.
    template <typename Ready>
    static void WaitFor(std::unique_lock<std::mutex> &lock, std::condition_variable &wake,
                        bool &waiting, Ready ready) {
        while (!ready()) {
            waiting = true;
            wake.wait(lock);
            waiting = false;
        }
    }

    uint32_t Create(MmStream *mm, StreamSetupRecord *record);
    void Stop(MmStream *mm);
    void Shutdown();
    void Release(Stream *st);
    void ReaderMain(Stream *st);
    void DecoderMain(Stream *st);
    bool Decode(Stream *st, AVFrame *frame, const QueuedPacket *item, bool *waitSync);
    void Deliver(Stream *st, AVFrame *frame);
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

uint32_t RingFill(SampleRing *ring) {
    // The ring's own count of bytes held, read under its lock (the ring comes from the driver of
    // this build; the figure is for the report only).
    if (!ring || !ring->lock) return 0;
    qtvhost::HostMutexLock(ring->lock);
    uint32_t used = ring->used;
    qtvhost::HostMutexUnlock(ring->lock);
    return used;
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

u32 QTVAPI MmaNotifyStream(MmStream *, ItemValue *, u32) { return S_OK; }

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

}  // namespace

// ---- Create, stop, shutdown ----

uint32_t DecodingEngine::Impl::Create(MmStream *mm, StreamSetupRecord *record) {
    std::unique_ptr<Stream> st(new Stream());
    st->report.groupId = mm->groupId;
    st->report.streamId = mm->streamId;
    {
        std::lock_guard<std::mutex> lock(mutex);
        creates++;
        lastCreate = Clock::now();
        if (Find(mm)) return E_UNEXPECTED;  // the same stream twice: keep the first
    }
    // The media type: the tag 1 item that points at the record's media-type block.
    const uint8_t *type = nullptr;
    uint32_t typeSize = 0;
    if (record && record->mediaType) {
        for (const ItemValue &item : record->items) {
            if (item.tag == SETUP_TAG_MEDIA_TYPE && item.value == record->mediaType) {
                type = record->mediaType;
                typeSize = item.size;
                break;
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
        AVCodecContext *codec = avcodec_alloc_context3(decoder);
        int error = codec ? avcodec_parameters_to_context(codec, par) : AVERROR(ENOMEM);
        if (error >= 0) {
            codec->pkt_timebase = kTimeBase;
            codec->thread_count = options.decoderThreads;
            codec->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
            error = avcodec_open2(codec, decoder, nullptr);
        }
        if (error < 0) {
            why = "the decoder does not open: " + ErrorText(error);
            avcodec_free_context(&codec);
        } else {
            st->codec = codec;
            st->type = par->codec_type;
        }
    }
    avcodec_parameters_free(&par);
    if (!st->codec) {
        st->report.refusal = why;
        std::lock_guard<std::mutex> lock(mutex);
        streams.push_back(std::move(st));
        return E_ABORT;  // the driver keeps the record and answers E_ABORT
    }

    // Taken over: ring, flow controller, acknowledgement, record back, as the playing engine.
    qtvhost::HostNoteContext(mm->context);
    EngineCallbacks *callbacks = qtvhost::HostMediaEngine::Callbacks(mm);
    uint32_t ringResult = callbacks ? callbacks->allocateRing(mm) : ALLOCATE_RING_REFUSED;
    Stream *raw = st.get();
    {
        std::lock_guard<std::mutex> lock(mutex);
        raw->mm = mm;
        raw->live = true;
        raw->ring = mm->ring;
        raw->bufferSize = mm->bufferSize;
        raw->report.accepted = ringResult == ALLOCATE_RING_DONE;
        if (!raw->report.accepted) raw->report.refusal = "the ring was refused";
        raw->reading = raw->report.accepted && raw->ring;
        if (!raw->reading) raw->report.ended = true;
        // Not done from the moment it reads: Run() must not take the stream for finished
        // before its threads have started.
        if (raw->reading) raw->readerDone = raw->decoderDone = false;
        if (raw->reading && !options.headless) {
            // The first video stream is shown, the first audio stream heard (not when fast).
            bool windowTaken = false, deviceTaken = false;
            for (auto &o : streams) {
                windowTaken |= o->window;
                deviceTaken |= o->device;
            }
            raw->window = raw->type == AVMEDIA_TYPE_VIDEO && !windowTaken;
            raw->device = raw->type == AVMEDIA_TYPE_AUDIO && !deviceTaken && !options.fast;
        }
        streams.push_back(std::move(st));
    }
    if (callbacks) callbacks->flowControllerCreate(mm, options.streamFactor, options.levelInBytes);
    {
        // The threads start before the acknowledgement: the server sends its first samples as
        // soon as it has it, and they find the reader watching the ring.
        std::lock_guard<std::mutex> lock(mutex);
        if (!raw->reading) {
            avcodec_free_context(&raw->codec);
        } else {
            raw->reader = std::thread(&Impl::ReaderMain, this, raw);
            raw->decoder = std::thread(&Impl::DecoderMain, this, raw);
        }
        WakePresenter();
    }
    // New threads may wait on this thread's processor until it blocks: let them start.
    if (raw->reading) std::this_thread::yield();
    if (callbacks) {
        callbacks->sendStreamAck(mm, ringResult == ALLOCATE_RING_DONE ? S_OK : E_ABORT);
        callbacks->releaseSetupRecord(record);
    }
    return S_OK;
}

// Joins the reader (never from itself), then gives the stream back to the driver.
void DecodingEngine::Impl::Release(Stream *st) {
    std::thread reader;
    MmStream *mm = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!st->live) return;
        st->live = false;
        st->stopRequested = true;
        mm = st->mm;
        if (st->reader.joinable() && st->reader.get_id() != std::this_thread::get_id())
            reader = std::move(st->reader);
        WakeReader(st);
    }
    if (reader.joinable()) reader.join();
    EngineCallbacks *callbacks = qtvhost::HostMediaEngine::Callbacks(mm);
    if (callbacks) callbacks->releaseStream(mm);
    std::lock_guard<std::mutex> lock(mutex);
    st->mm = nullptr;
    st->ring = nullptr;
    st->report.ended = true;
    uint32_t groupId = st->report.groupId;
    bool groupLeft = std::any_of(streams.begin(), streams.end(), [&](const auto &o) {
        return o->live && o->report.groupId == groupId;
    });
    if (!groupLeft) groupsReported.erase(groupId);
    WakePresenter();
}

void DecodingEngine::Impl::Stop(MmStream *mm) {
    Stream *st = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex);
        st = Find(mm);
    }
    if (st) Release(st);
}

void DecodingEngine::Impl::Shutdown() {
    std::vector<Stream *> held;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto &st : streams) {
            if (st->live) {
                st->stopRequested = true;
                WakeReader(st.get());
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
    MmStream *mm = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex);
        st->report.ended = true;
        groupId = st->report.groupId;
        // A read that ends because the stream is being stopped is no end of the group.
        if (st->stopRequested || groupsReported.count(groupId)) return;
        // Streams refused, or without a ring, never read an end: the driver counts them as
        // drained, and so does the engine.
        for (auto &o : streams) {
            if (o->live && o->reading && o->report.groupId == groupId && !o->stopRequested &&
                !o->report.ended) {
                return;
            }
        }
        groupsReported.insert(groupId);
        mm = st->mm;
    }
    EngineCallbacks *callbacks = qtvhost::HostMediaEngine::Callbacks(mm);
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
    MmStream *mm = st->mm;
    SampleRing *ring = st->ring;
    EngineCallbacks *callbacks = qtvhost::HostMediaEngine::Callbacks(mm);
    SampleRingReadProc read = callbacks ? callbacks->sampleRingRead : nullptr;
    const uint64_t bufferSize = st->bufferSize;
    const uint32_t groupId = st->report.groupId, streamId = st->report.streamId;
    bool ended = false;
    bool resync = false;         // a sample was lost: the decoder goes on from the next sync point
    int emptyReads = 0;          // in a row
    AVPacket *packet = nullptr;  // the next sample is read into it
    auto stopping = [&] { return st->stopRequested.load() || aborting.load(); };
    auto pause = [&] {
        if (emptyReads < kQuickRereads) {
            emptyReads++;
            return;
        }
        int doublings = std::min((emptyReads - kQuickRereads) / kPausesPerStep, 16);
        auto wait =
            std::min<std::chrono::microseconds>(kFirstPause * (1 << doublings), kLongestPause);
        emptyReads++;
        std::unique_lock<std::mutex> lock(mutex);
        if (stopping()) return;
        st->readerWaiting = true;
        st->readerWake.wait_for(lock, wait, stopping);
        st->readerWaiting = false;
    };
    auto lost = [&](bool decodeError, bool flushDrop) {
        std::lock_guard<std::mutex> lock(mutex);
        if (decodeError) st->report.decodeErrors++;
        if (flushDrop) st->report.flushDrops++;
        resync = true;
    };
    while (read) {
        if (stopping()) break;
        uint8_t descriptor[kDescriptorSize];
        uint32_t result = read(ring, descriptor, 0, kDescriptorSize, 0);
        if (result == MM_S_END_OF_STREAM) {
            ended = true;
            break;
        }
        if (result != S_OK) {  // nothing yet (or a ring that answers oddly): try again
            pause();
            continue;
        }
        emptyReads = 0;
        SampleInfo info = DecodeDescriptor(descriptor);
        uint64_t length = kDescriptorSize + static_cast<uint64_t>(info.length);
        if (length + RING_PREFIX_SIZE > bufferSize) {
            // No record of this ring can be that long: the length word is wrong. Drop it.
            read(ring, nullptr, 0, kDescriptorSize, 1);
            lost(true, false);
            continue;
        }
        uint32_t fill = RingFill(ring);
        // Room in the packet queue first: what the decoder has not taken stays in the ring.
        {
            std::unique_lock<std::mutex> lock(mutex);
            st->report.peakRingFill = std::max(st->report.peakRingFill, fill);
            WaitFor(lock, st->readerWake, st->readerWaiting, [&] {
                return stopping() || st->packets.empty() ||
                       (st->packets.size() < kPacketQueueCount &&
                        st->packetBytes + length <= kPacketQueueBytes);
            });
            if (stopping()) break;
            if (!packet && !st->spare.empty()) {
                packet = st->spare.back();
                st->spare.pop_back();
            }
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
                ended = true;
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
        if (options.onSampleRead) options.onSampleRead(groupId, streamId, info.sequence);
        packet->data += kDescriptorSize;
        packet->size = static_cast<int>(info.length);
        packet->pts = (info.flags & kSampleTimeValid) ? info.start100ns : AV_NOPTS_VALUE;
        packet->dts = AV_NOPTS_VALUE;
        packet->duration = info.duration100ns;
        packet->time_base = kTimeBase;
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
        std::lock_guard<std::mutex> lock(mutex);
        st->report.samplesConsumed++;
        QueuedPacket item;
        item.packet = packet;
        item.flags = info.flags;
        item.resync = resync;
        resync = false;
        packet = nullptr;
        st->packets.push_back(item);
        st->packetBytes += length;
        WakeDecoder(st);
    }
    av_packet_free(&packet);
    {
        std::lock_guard<std::mutex> lock(mutex);
        st->readerDone = true;
        WakeDecoder(st);
        WakePresenter();
    }
    if (ended) ReaderEnded(st);
}

// ---- Decoding ----

// Sends one packet (null: drain) and takes every frame out. false when the engine is aborting.
bool DecodingEngine::Impl::Decode(Stream *st, AVFrame *frame, const QueuedPacket *item,
                                  bool *waitSync) {
    AVPacket *packet = item ? item->packet : nullptr;
    bool sent = false;
    while (!sent) {
        int error = avcodec_send_packet(st->codec, packet);
        sent = error != AVERROR(EAGAIN);
        if (error < 0 && error != AVERROR(EAGAIN) && error != AVERROR_EOF) {
            std::lock_guard<std::mutex> lock(mutex);
            st->report.decodeErrors++;
            *waitSync = true;
        }
        for (;;) {
            error = avcodec_receive_frame(st->codec, frame);
            if (error == AVERROR(EAGAIN) || error == AVERROR_EOF) break;
            if (error < 0) {
                std::lock_guard<std::mutex> lock(mutex);
                st->report.decodeErrors++;
                *waitSync = true;
                break;
            }
            Deliver(st, frame);
            av_frame_unref(frame);
            if (aborting) return false;
        }
        if (!sent && error != AVERROR(EAGAIN) && error != AVERROR_EOF) break;  // stuck
    }
    return true;
}

void DecodingEngine::Impl::Deliver(Stream *st, AVFrame *frame) {
    int64_t pts =
        frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp : frame->pts;
    frame->pts = pts;
    bool corrupt = (frame->flags & AV_FRAME_FLAG_CORRUPT) || frame->decode_error_flags;
    bool window = false, device = false, queueing = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (st->type == AVMEDIA_TYPE_VIDEO)
            st->report.pictures++;
        else
            st->report.audioSamples += frame->nb_samples;
        if (corrupt) st->report.decodeErrors++;
        window = st->window;
        device = st->device;
        queueing = Queueing() && !aborting;
    }
    if (options.onFrame) options.onFrame(st->report.groupId, st->report.streamId, frame);
    if (!queueing) return;  // nothing is presented (fast and headless, or Run() is over)

    Pending pending;
    pending.pts = pts == AV_NOPTS_VALUE ? 0 : pts;
    if (st->type == AVMEDIA_TYPE_VIDEO) {
        pending.duration = frame->pkt_duration;
        if (window) pending.picture = av_frame_clone(frame);
    } else {
        int rate = frame->sample_rate > 0 ? frame->sample_rate : st->codec->sample_rate;
        if (rate > 0) pending.duration = av_rescale(frame->nb_samples, kTicksPerSecond, rate);
        if (device && rate > 0 && frame->ch_layout.nb_channels > 0) {
            // Interleaved s16 at the stream's own rate and channel count.
            int channels = frame->ch_layout.nb_channels;
            pending.rate = rate;
            pending.channels = channels;
            if (!st->swr || st->swrRate != rate || st->swrChannels != channels) {
                swr_free(&st->swr);
                if (swr_alloc_set_opts2(
                        &st->swr, &frame->ch_layout, AV_SAMPLE_FMT_S16, rate, &frame->ch_layout,
                        static_cast<AVSampleFormat>(frame->format), rate, 0, nullptr) < 0 ||
                    swr_init(st->swr) < 0) {
                    swr_free(&st->swr);
                }
                st->swrRate = rate;
                st->swrChannels = channels;
            }
            if (st->swr) {
                int room = swr_get_out_samples(st->swr, frame->nb_samples);
                pending.audio.resize(static_cast<size_t>(std::max(room, 0)) * channels * 2);
                uint8_t *out = pending.audio.data();
                int got = swr_convert(st->swr, &out, room,
                                      const_cast<const uint8_t **>(frame->extended_data),
                                      frame->nb_samples);
                pending.audio.resize(got > 0 ? static_cast<size_t>(got) * channels * 2 : 0);
            }
        }
    }
    std::unique_lock<std::mutex> lock(mutex);
    WaitFor(lock, st->decoderWake, st->decoderWaiting, [&] {
        if (aborting || !Queueing()) return true;
        if (st->frames.empty()) return true;
        if (options.fast) return st->frames.size() < 4;
        return st->frames.size() < kFrameQueueCount &&
               pending.pts - st->frames.front().pts < kFrameQueueSpan;
    });
    if (aborting || !Queueing()) {
        av_frame_free(&pending.picture);
        return;
    }
    st->frames.push_back(std::move(pending));
    WakePresenter();
}

void DecodingEngine::Impl::DecoderMain(Stream *st) {
    AVFrame *frame = av_frame_alloc();
    bool waitSync = false;  // after an error or a lost sample, up to the next sync point
    bool fed = false;
    bool running = frame != nullptr;
    std::deque<QueuedPacket> batch;  // taken from the queue at once
    std::vector<AVPacket *> done;    // decoded: back to the reader
    while (running) {
        {
            std::unique_lock<std::mutex> lock(mutex);
            for (AVPacket *p : done) {
                if (st->spare.size() < kSparePackets)
                    st->spare.push_back(p);
                else
                    av_packet_free(&p);
            }
            done.clear();
            WaitFor(lock, st->decoderWake, st->decoderWaiting,
                    [&] { return aborting || !st->packets.empty() || st->readerDone; });
            if (aborting) break;
            if (st->packets.empty()) break;  // the reader is done: drain
            batch.swap(st->packets);
            st->packetBytes = 0;
            WakeReader(st);
        }
        while (!batch.empty()) {
            QueuedPacket item = batch.front();
            batch.pop_front();
            done.push_back(item.packet);
            if (!running || aborting) {
                running = false;
                continue;
            }
            if (item.resync) waitSync = true;
            bool sync = (item.flags & kSampleSync) != 0;
            st->seenSync |= sync;
            // A server that marks no sync point at all gets every sample decoded.
            if (waitSync && !sync && st->seenSync) continue;
            waitSync = false;
            if ((item.flags & kSampleDiscontinuity) && fed) avcodec_flush_buffers(st->codec);
            fed = true;
            running = Decode(st, frame, &item, &waitSync);
        }
    }
    for (QueuedPacket &item : batch) av_packet_free(&item.packet);
    for (AVPacket *p : done) av_packet_free(&p);
    if (frame && !aborting) Decode(st, frame, nullptr, &waitSync);
    av_frame_free(&frame);
    std::lock_guard<std::mutex> lock(mutex);
    st->decoderDone = true;
    WakePresenter();
}

// ---- Presentation ----

bool DecodingEngine::Impl::Run(const std::function<bool()> &stop) {
    Presenter presenter;
    bool windowed = false;
    if (!options.headless) {
        std::string why;
        windowed = presenter.OpenWindow(options.title, &why);
        if (!windowed) std::fprintf(stderr, "qtvmm: %s; playing without a window\n", why.c_str());
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!windowed) {
            for (auto &st : streams) st->window = st->device = false;
        }
    }
    // The clock: media time = baseMedia + (now - baseWall) while running; frozen when paused.
    // With the audio device playing, the device's position sets it.
    bool started = false;
    Clock::time_point firstSeen{}, baseWall{};
    int64_t baseMedia = 0, frozenMedia = 0;
    int64_t deviceEnd = 0;  // media time at the end of what was queued on the device
    bool deviceQueued = false;
    Clock::time_point lastTitle{};
    bool quit = false;
    std::string state = "waiting";

    auto systemNow = [&](Clock::time_point now) {
        if (paused) return frozenMedia;
        return baseMedia +
               std::chrono::duration_cast<std::chrono::nanoseconds>(now - baseWall).count() / 100;
    };

    for (;;) {
        if (stop && stop()) break;
        if (windowed) {
            Presenter::Input input = presenter.Poll();
            if (input == Presenter::Input::Quit) {
                quit = true;
                break;
            }
            if (input == Presenter::Input::TogglePause && started) {
                std::lock_guard<std::mutex> lock(mutex);
                Clock::time_point now = Clock::now();
                if (!paused) {
                    frozenMedia = systemNow(now);
                    paused = true;
                } else {
                    paused = false;
                    baseMedia = frozenMedia;
                    baseWall = now;
                }
                presenter.PauseAudio(paused);
            }
        }
        Clock::time_point now = Clock::now();
        AVFrame *show = nullptr;
        bool openDevice = false;
        int deviceRate = 0, deviceChannels = 0;
        bool done = false;
        int64_t media = 0;
        int64_t untilDue = INT64_MAX;  // media time to the next frame due (not on the device)
        {
            std::unique_lock<std::mutex> lock(mutex);
            // Done: every accepted stream read, decoded and presented (or none accepted).
            bool anyAccepted = false, allDone = true;
            for (auto &st : streams) {
                if (!st->reading) continue;
                anyAccepted = true;
                if (!st->readerDone || !st->decoderDone || !st->frames.empty()) allDone = false;
            }
            if (anyAccepted) {
                done = allDone && presenter.QueuedAudioBytes() == 0;
            } else {
                done = creates > 0 && now - lastCreate > kRefusedOnlyWait;
            }
            if (done) break;

            if (options.fast) {
                // As soon as decoded: everything queued is presented now.
                for (auto &st : streams) {
                    while (!st->frames.empty()) {
                        Pending &p = st->frames.front();
                        if (p.picture) {
                            av_frame_free(&show);
                            show = p.picture;
                            p.picture = nullptr;
                        }
                        st->frames.pop_front();
                    }
                }
                state = "playing fast";
            } else {
                if (!started) {
                    // Start once every reading stream has a first frame (or is done), or a
                    // while after the first frame came; at the earliest first time.
                    bool any = false, all = true;
                    int64_t first = INT64_MAX;
                    for (auto &st : streams) {
                        if (!st->reading) continue;
                        if (!st->frames.empty()) {
                            any = true;
                            first = std::min(first, st->frames.front().pts);
                        } else if (!(st->readerDone && st->decoderDone)) {
                            all = false;
                        }
                    }
                    if (any && firstSeen == Clock::time_point{}) firstSeen = now;
                    if (any && (all || now - firstSeen >= kStartWait)) {
                        started = true;
                        baseMedia = first;
                        baseWall = now;
                        state = "playing";
                    }
                }
                if (started) {
                    if (presenter.HasAudio() && deviceQueued && !paused) {
                        // The device's position: what was queued less what it still holds.
                        // The device takes its queue a buffer at a time, so that figure moves
                        // in steps: the clock follows it smoothly, and at once only when it is
                        // far off (a start, an underrun).
                        int64_t held = av_rescale(presenter.QueuedAudioBytes(), kTicksPerSecond,
                                                  presenter.AudioBytesPerSecond());
                        if (held > 0) {
                            int64_t drift = deviceEnd - held - systemNow(now);
                            if (drift > kClockSnap || drift < -kClockSnap) {
                                baseMedia = deviceEnd - held;
                                baseWall = now;
                            } else {
                                baseMedia += drift / 16;
                            }
                        }
                    }
                    media = systemNow(now);
                    for (auto &st : streams) {
                        if (st->device && !presenter.HasAudio() && !st->frames.empty() &&
                            !openDevice) {
                            openDevice = true;
                            deviceRate = st->frames.front().rate;
                            deviceChannels = st->frames.front().channels;
                        }
                        while (!st->frames.empty() && !paused) {
                            Pending &p = st->frames.front();
                            if (st->device && presenter.HasAudio()) {
                                // Kept ahead of the clock on the device's queue.
                                int64_t held =
                                    av_rescale(presenter.QueuedAudioBytes(), kTicksPerSecond,
                                               presenter.AudioBytesPerSecond());
                                if (held >= kAudioLead || p.pts > media + kAudioLead) break;
                                // It plays once what the device holds has played.
                                st->lateness.push_back(
                                    float(std::max<int64_t>(0, media + held - p.pts)) / 1e4f);
                                deviceEnd = p.pts + p.duration;
                                presenter.QueueAudio(p.audio.data(), p.audio.size());
                                deviceQueued = true;
                                st->frames.pop_front();
                                continue;
                            }
                            if (st->device) break;  // waits for the device to open
                            if (p.pts > media) break;
                            st->lateness.push_back(float(media - p.pts) / 1e4f);
                            if (p.picture) {
                                av_frame_free(&show);
                                show = p.picture;
                                p.picture = nullptr;
                            }
                            st->frames.pop_front();
                        }
                        if (!st->device && !paused && !st->frames.empty())
                            untilDue = std::min(untilDue, st->frames.front().pts - media);
                    }
                    state = paused ? "paused" : "playing";
                }
            }
            // Room in the frame queues for the decoders that wait for it.
            for (auto &st : streams) WakeDecoder(st.get());
        }
        if (openDevice) {
            std::string why;
            if (!presenter.OpenAudio(deviceRate, deviceChannels, &why)) {
                std::fprintf(stderr, "qtvmm: %s; the sound is not played\n", why.c_str());
                std::lock_guard<std::mutex> lock(mutex);
                for (auto &st : streams) st->device = false;
            } else {
                presenter.PauseAudio(paused);
            }
        }
        if (show) {
            int64_t pts = show->pts;
            bool shown = presenter.Show(show);
            av_frame_free(&show);
            if (shown && options.onPictureShown) options.onPictureShown(pts);
        }
        if (windowed && now - lastTitle > std::chrono::milliseconds(200)) {
            lastTitle = now;
            presenter.SetTitle(options.title + "  " + TimeText(started ? media : 0) + "  " + state);
        }
        std::unique_lock<std::mutex> lock(mutex);
        // A turn ends when a frame comes, at the latest when the next one is due.
        auto turn = std::chrono::microseconds(options.fast ? 1000 : 4000);
        if (untilDue != INT64_MAX)
            turn = std::min(turn, std::chrono::microseconds(std::max<int64_t>(untilDue / 10, 100)));
        presenterWaiting = true;
        presenterWake.wait_for(lock, turn);
        presenterWaiting = false;
    }
    std::lock_guard<std::mutex> lock(mutex);
    presenterGone = true;
    for (auto &st : streams) {
        for (Pending &p : st->frames) av_frame_free(&p.picture);
        st->frames.clear();
    }
    WakeEveryone();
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
    g_impl = impl_;
}

DecodingEngine::~DecodingEngine() {
    // The driver has shut the engine down by now (MmaShutdown released every stream); what is
    // left is decoding, which stops here.
    impl_->Shutdown();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->aborting = true;
        for (auto &st : impl_->streams) {
            if (st->reader.joinable()) threads.push_back(std::move(st->reader));
            if (st->decoder.joinable()) threads.push_back(std::move(st->decoder));
        }
        impl_->WakeEveryone();
    }
    for (std::thread &t : threads) t.join();
    for (auto &st : impl_->streams) {
        for (QueuedPacket &p : st->packets) av_packet_free(&p.packet);
        for (AVPacket *&p : st->spare) av_packet_free(&p);
        for (Pending &p : st->frames) av_frame_free(&p.picture);
        avcodec_free_context(&st->codec);
        swr_free(&st->swr);
    }
    if (g_impl == impl_) g_impl = nullptr;
    g_instanceExists = false;
    delete impl_;
}

QtvServiceTable DecodingEngine::Table() { return kTable; }

bool DecodingEngine::Run(const std::function<bool()> &stop) { return impl_->Run(stop); }

std::vector<DecodedStreamReport> DecodingEngine::Reports() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    std::vector<DecodedStreamReport> out;
    for (auto &st : impl_->streams) {
        DecodedStreamReport r = st->report;
        r.latenessMedianMs = Percentile(st->lateness, 0.5);
        r.latenessP99Ms = Percentile(st->lateness, 0.99);
        out.push_back(r);
    }
    return out;
}

}  // namespace qtvmedia
