// media_engine_ref.cpp - the reference media engine: the QTVMMA table that the reference host
// hands to the driver, and HostMediaEngine, through which tests configure and observe it.
//
// The engine records every call with copies of its lists, answers property queries from its
// configuration, takes over the setup records of accepted creates and, in playing mode,
// consumes each started stream on a thread of its own through the driver's callbacks.
//
// Locking: one mutex guards the engine's state. It is never held while a driver callback or a
// test hook runs, because the driver calls back into the engine from inside those callbacks
// (a stop that releases a stream, a notice sent under a ring's lock), and player threads are
// joined only with the mutex released.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#ifdef _WIN32
#include <objbase.h>
// windows.h has status codes of its own under these names; the driver's are meant here.
#undef STATUS_NO_MEMORY
#undef STATUS_INVALID_PARAMETER
#endif

#include "host/host_internal.h"
#include "driver/media_engine.h"
#include "host/reference_host.h"

namespace qtvhost {

uint64_t Fnv1a64(const void *data, size_t size, uint64_t state) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    for (size_t i = 0; i < size; ++i) {
        state ^= p[i];
        state *= 1099511628211ull;
    }
    return state;
}

namespace {

using Clock = std::chrono::steady_clock;

// A sample peeked this long after its due time counts as late.
const auto kLateTolerance = std::chrono::milliseconds(20);
// Pause between reads of an empty ring.
const auto kRetryPause = std::chrono::milliseconds(1);

struct StreamState {
    MmStream *stream = nullptr;
    PlayedStream figures;
    bool live = true;                         // given by create, not released or forgotten
    StreamSetupRecord *heldRecord = nullptr;  // taken over without autoSetup
    std::thread player;
    bool playerRunning = false;  // the player has started and not yet finished its work
    bool stopRequested = false;
};

struct EngineState {
    std::mutex mutex;
    std::condition_variable changed;  // stop requests, players finishing
    EngineConfig config;
    std::vector<EngineCall> calls;
    std::vector<std::unique_ptr<StreamState>> streams;  // creation order, released ones kept
    std::set<uint32_t> groupsReported;  // groups whose end went out through callback 2
    bool playing = false;
};

// Never destroyed: player threads may outlive static destruction order otherwise.
EngineState &State() {
    static EngineState *state = new EngineState();
    return *state;
}

StreamState *FindLive(EngineState &s, MmStream *stream) {
    for (auto &st : s.streams) {
        if (st->live && st->stream == stream) return st.get();
    }
    return nullptr;
}

EngineConfig ConfigCopy() {
    EngineState &s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.config;
}

void Record(EngineCall call) {
    EngineState &s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.calls.push_back(std::move(call));
}

std::vector<RecordedItem> CopyItems(const ItemValue *entries, uint32_t count) {
    std::vector<RecordedItem> items;
    if (!entries) return items;
    items.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        RecordedItem item;
        item.tag = entries[i].tag;
        item.size = entries[i].size;
        item.hasValue = entries[i].value != nullptr;
        if (item.hasValue) {
            const uint8_t *v = static_cast<const uint8_t *>(entries[i].value);
            item.value.assign(v, v + entries[i].size);
        }
        items.push_back(std::move(item));
    }
    return items;
}

EngineCall NewCall(EngineCall::Kind kind, MmStream *stream) {
    EngineCall call;
    call.kind = kind;
    call.stream = stream;
    if (stream) {
        call.groupId = stream->groupId;
        call.streamId = stream->streamId;
    }
    return call;
}

// The test's hooks live on the host's engine object.
HostMediaEngine *EngineObject() {
    ReferenceHost *host = HostCurrent();
    return host ? &host->Engine() : nullptr;
}

void *TaskAllocZeroed(uint32_t size) {
#ifdef _WIN32
    void *block = CoTaskMemAlloc(size);
#else
    void *block = std::malloc(size);
#endif
    if (block) std::memset(block, 0, size);
    return block;
}

void NotifyChanged() { State().changed.notify_all(); }

// Takes the player thread out of |st| for joining, unless it is the calling thread (a thread
// cannot join itself; it is left to finish and is joined later). Call with the mutex held.
std::thread TakePlayer(StreamState *st) {
    if (st->player.joinable() && st->player.get_id() != std::this_thread::get_id()) {
        return std::move(st->player);
    }
    return std::thread();
}

// Releases |stream| as the engine does; see HostMediaEngine::Release.
uint32_t ReleaseHeld(MmStream *stream) {
    EngineState &s = State();
    std::thread player;
    StreamSetupRecord *record = nullptr;
    StreamState *st = nullptr;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        st = FindLive(s, stream);
        if (!st) return E_INVALIDARG;
        st->live = false;
        st->stopRequested = true;
        player = TakePlayer(st);
        record = st->heldRecord;
        st->heldRecord = nullptr;
    }
    NotifyChanged();
    if (player.joinable()) player.join();
    EngineCallbacks *callbacks = HostMediaEngine::Callbacks(stream);
    uint32_t result = E_INVALIDARG;
    if (callbacks) {
        if (record) callbacks->releaseSetupRecord(record);
        result = callbacks->releaseStream(stream);
    }
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        st->figures.released = true;
        uint32_t groupId = st->figures.groupId;
        bool groupLeft = std::any_of(s.streams.begin(), s.streams.end(), [&](const auto &o) {
            return o->live && o->figures.groupId == groupId;
        });
        if (!groupLeft) s.groupsReported.erase(groupId);
    }
    NotifyChanged();
    return result;
}

// ---- Playing ----

// The stream read end of stream: report the group's end once every live, unstopped stream
// of the group has. Runs on the stream's player thread.
void PlayerEnded(StreamState *st, EngineCallbacks *callbacks) {
    EngineState &s = State();
    uint32_t groupId = 0;
    bool report = false;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        st->figures.ended = true;
        groupId = st->figures.groupId;
        // A read that ends because the stream is being stopped is no end of the group.
        if (st->stopRequested || s.groupsReported.count(groupId)) return;
        // A stream without a ring (its ring was refused, or it asked for none) never reads an
        // end of its own; the driver counts it as drained, and so does the engine. (Another
        // thread's AllocateRing may be publishing a ring meanwhile: read atomically.)
        bool all = true;
        for (auto &o : s.streams) {
            if (o->live && o->figures.groupId == groupId && !o->stopRequested &&
                !o->figures.ended && __atomic_load_n(&o->stream->ring, __ATOMIC_ACQUIRE)) {
                all = false;
            }
        }
        if (!all) return;
        s.groupsReported.insert(groupId);
        for (auto &o : s.streams) {
            if (o->live && o->figures.groupId == groupId && !o->stopRequested) {
                o->figures.groupEndsReported++;
            }
        }
        report = true;
    }
    if (report && callbacks) callbacks->reportGroupEnded(groupId);
}

struct Pacing {
    double speed = 0;
    uint32_t timeWord = 1;
    bool begun = false;
    Clock::time_point start;
    uint32_t firstTime = 0;
    uint32_t lastTime = 0;
    uint32_t lastInterval = 0;

    Clock::time_point DueOf(uint32_t mediaTime) const {
        // Media time before the first sample's counts as due at once.
        int64_t delta = static_cast<int32_t>(mediaTime - firstTime);
        if (delta < 0) delta = 0;
        auto wait = std::chrono::duration<double, std::milli>(delta / speed);
        return start + std::chrono::duration_cast<Clock::duration>(wait);
    }
};

// Waits until |until| or a stop request; false when stopped.
bool PauseUntil(StreamState *st, Clock::time_point until) {
    EngineState &s = State();
    std::unique_lock<std::mutex> lock(s.mutex);
    s.changed.wait_until(lock, until, [&] { return st->stopRequested; });
    return !st->stopRequested;
}

void PlayerMain(StreamState *st, MmStream *stream, SampleRing *ring, Pacing pacing) {
    EngineState &s = State();
    EngineCallbacks *callbacks = HostMediaEngine::Callbacks(stream);
    SampleRingReadProc read = callbacks ? callbacks->sampleRingRead : nullptr;
    HostMediaEngine *engine = EngineObject();
    auto peeked = engine ? engine->onSamplePeeked : nullptr;
    uint64_t bufferSize = stream->bufferSize;
    std::vector<uint8_t> buffer;
    uint64_t hash = 14695981039346656037ull;
    uint32_t expected = 0;
    bool starved = false;
    bool ended = false;
    while (read) {
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            if (st->stopRequested) break;
        }
        uint32_t descriptor[8] = {0};
        uint32_t result = read(ring, descriptor, 0, SAMPLE_DESCRIPTOR_SIZE, 0);
        if (result == MM_S_END_OF_STREAM) {
            ended = true;
            break;
        }
        if (result == MM_E_NO_SAMPLE) {
            if (pacing.speed > 0 && pacing.begun && !starved &&
                Clock::now() > pacing.DueOf(pacing.lastTime + pacing.lastInterval)) {
                starved = true;
                std::lock_guard<std::mutex> lock(s.mutex);
                st->figures.underruns++;
            }
            if (!PauseUntil(st, Clock::now() + kRetryPause)) break;
            continue;
        }
        if (result != S_OK) {
            {
                std::lock_guard<std::mutex> lock(s.mutex);
                st->figures.readErrors++;
            }
            if (!PauseUntil(st, Clock::now() + kRetryPause)) break;
            continue;
        }
        uint64_t length = SAMPLE_DESCRIPTOR_SIZE + static_cast<uint64_t>(descriptor[7]);
        if (length + 4 > bufferSize) {
            // No record of the ring can be this long: word 7 does not hold the data length.
            // Drop the sample with a read the ring can serve.
            read(ring, nullptr, 0, SAMPLE_DESCRIPTOR_SIZE, 1);
            std::lock_guard<std::mutex> lock(s.mutex);
            st->figures.readErrors++;
            continue;
        }
        if (pacing.speed > 0) {
            uint32_t mediaTime = descriptor[pacing.timeWord];
            Clock::time_point now = Clock::now();
            if (!pacing.begun) {
                pacing.begun = true;
                pacing.start = now;
                pacing.firstTime = mediaTime;
                pacing.lastTime = mediaTime;
            }
            Clock::time_point due = pacing.DueOf(mediaTime);
            if (now > due + kLateTolerance) {
                std::lock_guard<std::mutex> lock(s.mutex);
                st->figures.lateSamples++;
            }
            if (!PauseUntil(st, due)) break;
            pacing.lastInterval = mediaTime - pacing.lastTime;
            pacing.lastTime = mediaTime;
        }
        if (peeked) {
            SampleDescriptor d;
            std::memcpy(d.words, descriptor, sizeof d.words);
            peeked(stream, d);
        }
        buffer.resize(static_cast<size_t>(length));
        result = read(ring, buffer.data(), 0, static_cast<uint32_t>(length), 1);
        if (result == MM_S_END_OF_STREAM) {  // closed or ended since the peek
            ended = true;
            break;
        }
        if (result == MM_E_NO_SAMPLE) continue;  // emptied since the peek
        if (result != S_OK) {
            // The ring refused a read past its oldest record. Either a flush replaced the
            // record peeked by a shorter one, which stays and is read whole next time, or the
            // record is shorter than its own length word says: dropped as a read error.
            uint32_t again[8] = {0};
            uint32_t repeek = read(ring, again, 0, SAMPLE_DESCRIPTOR_SIZE, 0);
            if (repeek != S_OK || std::memcmp(again, descriptor, sizeof again) != 0) continue;
            read(ring, nullptr, 0, SAMPLE_DESCRIPTOR_SIZE, 1);
            std::lock_guard<std::mutex> lock(s.mutex);
            st->figures.readErrors++;
            continue;
        }
        if (std::memcmp(buffer.data(), descriptor, SAMPLE_DESCRIPTOR_SIZE) != 0) {
            // The ring has no record identity: a flush between the peek and this read made it
            // take the first record written after the flush, cut to the peeked length.
            std::lock_guard<std::mutex> lock(s.mutex);
            st->figures.flushDrops++;
            continue;
        }
        starved = false;
        hash = Fnv1a64(buffer.data(), buffer.size(), hash);
        uint32_t sequence;
        std::memcpy(&sequence, buffer.data(), sizeof sequence);  // the ring keeps wire order
        std::lock_guard<std::mutex> lock(s.mutex);
        st->figures.samples++;
        st->figures.bytes += length;
        st->figures.checksum = hash;
        if (sequence != expected) st->figures.outOfOrder++;
        expected = sequence + 1;
    }
    if (ended) PlayerEnded(st, callbacks);
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        st->playerRunning = false;
    }
    NotifyChanged();
}

void StartPlayer(MmStream *stream) {
    EngineState &s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.playing) return;
    StreamState *st = FindLive(s, stream);
    if (!st || st->figures.started || st->stopRequested) return;
    st->figures.started = true;
    st->playerRunning = true;
    Pacing pacing;
    pacing.speed = s.config.speed;
    pacing.timeWord = s.config.timeWord < 8 ? s.config.timeWord : 1;
    st->player = std::thread(PlayerMain, st, stream, stream->ring, pacing);
}

// Stops |stream|'s player; with releaseOnStop, or when it had a player, releases it too.
void StopHeld(MmStream *stream) {
    EngineState &s = State();
    std::thread player;
    bool release = false;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        StreamState *st = FindLive(s, stream);
        if (!st) return;
        st->figures.stopped = true;
        st->stopRequested = true;
        player = TakePlayer(st);
        release = s.config.releaseOnStop || st->figures.started;
    }
    NotifyChanged();
    if (player.joinable()) player.join();
    if (release) ReleaseHeld(stream);
}

// An accepted create: the engine owns |record| now.
void Accept(MmStream *stream, StreamSetupRecord *record, const EngineConfig &config) {
    EngineState &s = State();
    HostNoteContext(stream->context);
    if (config.groupBlockSize != 0 && !stream->groupBlock) {
        stream->groupBlock = TaskAllocZeroed(config.groupBlockSize);
    }
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (FindLive(s, stream)) return;  // the same stream twice: keep the first
        std::unique_ptr<StreamState> st(new StreamState());
        st->stream = stream;
        st->figures.groupId = stream->groupId;
        st->figures.streamId = stream->streamId;
        if (!config.autoSetup) st->heldRecord = record;
        s.streams.push_back(std::move(st));
    }
    if (!config.autoSetup) return;
    EngineCallbacks *callbacks = HostMediaEngine::Callbacks(stream);
    if (!callbacks) return;
    uint32_t ring = callbacks->allocateRing(stream);
    callbacks->flowControllerCreate(stream, config.streamFactor, config.levelInBytes);
    uint32_t ack = ring == ALLOCATE_RING_DONE ? S_OK : E_ABORT;
    callbacks->sendStreamAck(stream, ack);
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        StreamState *st = FindLive(s, stream);
        if (st) st->figures.ackResult = ack;
    }
    callbacks->releaseSetupRecord(record);
}

// ---- The QTVMMA table ----

u32 QTVAPI MmaGetProperties(ItemValue *entries, u32 count) {
    EngineCall call = NewCall(EngineCall::GetProperties, nullptr);
    call.count = count;
    call.items = CopyItems(entries, count);
    Record(std::move(call));
    EngineConfig config = ConfigCopy();
    for (u32 i = 0; entries && i < count; ++i) {
        auto known = config.properties.find(entries[i].tag);
        if (known == config.properties.end() || !entries[i].value || entries[i].size < 4) continue;
        uint32_t value = known->second;
        std::memcpy(entries[i].value, &value, sizeof value);
    }
    return S_OK;
}

u32 QTVAPI MmaSetProperties(ItemValue *entries, u32 count) {
    EngineCall call = NewCall(EngineCall::SetProperties, nullptr);
    call.count = count;
    call.items = CopyItems(entries, count);
    Record(std::move(call));
    return S_OK;
}

u32 QTVAPI MmaChangeFormat(MmStream *stream, ItemValue *items, u8 itemCount, u32 parameter,
                           u32 /*zero*/) {
    EngineCall call = NewCall(EngineCall::ChangeFormat, stream);
    call.count = itemCount;
    call.parameter = parameter;
    // The list is the setup record's three item slots.
    call.items = CopyItems(items, itemCount < 3 ? itemCount : 3);
    Record(std::move(call));
    return S_OK;
}

u32 QTVAPI MmaStreamOperation(u32 operation, MmStream *stream, StreamSetupRecord *record) {
    EngineCall call = NewCall(EngineCall::StreamOperation, stream);
    call.operation = operation;
    call.hadSetupRecord = record != nullptr;
    if (record) {
        std::memcpy(&call.setup, record, sizeof call.setup);
        if (record->mediaType) {
            for (const ItemValue &item : record->items) {
                if (item.tag == QTVMM_SETUP_TAG_MEDIA_TYPE && item.value == record->mediaType) {
                    call.mediaType.assign(record->mediaType, record->mediaType + item.size);
                    break;
                }
            }
        }
    }
    Record(std::move(call));
    EngineConfig config = ConfigCopy();
    HostMediaEngine *engine = EngineObject();
    auto hook = engine ? engine->onStreamOperation : nullptr;
    if (operation == MMA_OPERATION_CREATE) {
        uint32_t result = hook ? hook(operation, stream, record) : config.createResult;
        if (result == S_OK && stream) Accept(stream, record, config);
        return result;
    }
    uint32_t result = hook ? hook(operation, stream, record) : S_OK;
    if (operation == MMA_OPERATION_STOP && stream) StopHeld(stream);
    return result;
}

u32 QTVAPI MmaShutdown(void) {
    EngineState &s = State();
    Record(NewCall(EngineCall::Shutdown, nullptr));
    HostMediaEngine *engine = EngineObject();
    auto hook = engine ? engine->onShutdown : nullptr;
    if (hook) hook();
    // Players first: no thread may be inside a ring that a release destroys.
    std::vector<std::thread> players;
    std::vector<MmStream *> held;
    bool release = false;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        for (auto &st : s.streams) {
            st->stopRequested = true;
            std::thread player = TakePlayer(st.get());
            if (player.joinable()) players.push_back(std::move(player));
            if (st->live) held.push_back(st->stream);
        }
        release = s.config.releaseOnShutdown;
    }
    NotifyChanged();
    for (std::thread &player : players) player.join();
    for (MmStream *stream : held) {
        if (release) {
            ReleaseHeld(stream);
            continue;
        }
        // The stream stays with the driver; a setup record is the engine's and goes back.
        StreamSetupRecord *record = nullptr;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            StreamState *st = FindLive(s, stream);
            if (st) {
                record = st->heldRecord;
                st->heldRecord = nullptr;
                st->live = false;  // forgotten: the context that held it is going away
            }
        }
        EngineCallbacks *callbacks = HostMediaEngine::Callbacks(stream);
        if (record && callbacks) callbacks->releaseSetupRecord(record);
    }
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.groupsReported.clear();
    }
    NotifyChanged();
    return S_OK;
}

u32 QTVAPI MmaNotifyStream(MmStream *stream, ItemValue *entries, u32 count) {
    EngineCall call = NewCall(EngineCall::NotifyStream, stream);
    call.count = count;
    call.items = CopyItems(entries, count);
    Record(std::move(call));
    HostMediaEngine *engine = EngineObject();
    auto hook = engine ? engine->onNotifyStream : nullptr;
    if (hook) hook(stream, entries, count);
    bool start = false;
    for (u32 i = 0; entries && i < count; ++i) {
        if (entries[i].tag == QTVMM_NOTICE_TAG_START) start = true;
    }
    if (start && stream) StartPlayer(stream);
    return S_OK;
}

const void *const kTable[QTVMMA_TABLE_SIZE] = {
    reinterpret_cast<const void *>(&MmaGetProperties),
    reinterpret_cast<const void *>(&MmaSetProperties),
    nullptr,
    nullptr,
    reinterpret_cast<const void *>(&MmaChangeFormat),
    reinterpret_cast<const void *>(&MmaStreamOperation),
    reinterpret_cast<const void *>(&MmaShutdown),
    reinterpret_cast<const void *>(&MmaNotifyStream),
};

}  // namespace

const void *const *HostMediaEngineTable() { return kTable; }

void HostMediaEngineReset() {
    EngineState &s = State();
    std::vector<std::thread> players;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        for (auto &st : s.streams) {
            st->stopRequested = true;
            std::thread player = TakePlayer(st.get());
            if (player.joinable()) players.push_back(std::move(player));
        }
    }
    NotifyChanged();
    for (std::thread &player : players) player.join();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.streams.clear();
    s.calls.clear();
    s.groupsReported.clear();
    s.playing = false;
    s.config = EngineConfig();
}

// ---- HostMediaEngine ----

EngineConfig &HostMediaEngine::Config() { return State().config; }

std::vector<EngineCall> HostMediaEngine::Calls() const {
    EngineState &s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.calls;
}

std::vector<EngineCall> HostMediaEngine::CallsOf(EngineCall::Kind kind) const {
    EngineState &s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    std::vector<EngineCall> out;
    for (const EngineCall &call : s.calls) {
        if (call.kind == kind) out.push_back(call);
    }
    return out;
}

void HostMediaEngine::ClearCalls() {
    EngineState &s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.calls.clear();
}

std::vector<MmStream *> HostMediaEngine::Streams() const {
    EngineState &s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    std::vector<MmStream *> out;
    for (auto &st : s.streams) {
        if (st->live) out.push_back(st->stream);
    }
    return out;
}

uint32_t HostMediaEngine::Release(MmStream *stream) { return ReleaseHeld(stream); }

EngineCallbacks *HostMediaEngine::Callbacks(MmStream *stream) {
    if (!stream || !stream->context) return nullptr;
    return stream->context->callbacks;
}

void HostMediaEngine::SetPlaying(bool playing) {
    EngineState &s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.playing = playing;
}

std::vector<PlayedStream> HostMediaEngine::Played() const {
    EngineState &s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    std::vector<PlayedStream> out;
    for (auto &st : s.streams) out.push_back(st->figures);
    return out;
}

bool HostMediaEngine::WaitAllEnded(uint32_t timeoutMs) {
    EngineState &s = State();
    std::unique_lock<std::mutex> lock(s.mutex);
    return s.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        for (auto &st : s.streams) {
            if (st->figures.started && st->playerRunning) return false;
        }
        return true;
    });
}

uint32_t HostMediaEngine::SendUpstream(MmStream *stream, const SampleDescriptor &descriptor,
                                       const std::vector<uint8_t> &data) {
    EngineCallbacks *callbacks = Callbacks(stream);
    if (!callbacks || !callbacks->sendUpstreamData) return STATUS_INVALID_PARAMETER;
    std::vector<uint8_t> sample(SAMPLE_DESCRIPTOR_SIZE + data.size());
    SampleDescriptor d = descriptor;
    d.words[7] = static_cast<u32>(data.size());
    std::memcpy(sample.data(), d.words, SAMPLE_DESCRIPTOR_SIZE);
    if (!data.empty())
        std::memcpy(sample.data() + SAMPLE_DESCRIPTOR_SIZE, data.data(), data.size());
    return callbacks->sendUpstreamData(stream, sample.data());
}

}  // namespace qtvhost
