// mm_context.cpp - the driver-wide MmContext and its registry of MmStream records.
//
// The list is guarded by the context's registry lock (see mm_context.h). Every record carries
// a registration serial, a reference count and a released flag: ReleaseStream unlinks a
// record at once and frees it (ring, controller, record) when no reference is left, so a walk
// that calls out for a stream never finds it freed under its feet. Nothing in this file calls
// the media engine, a ring, the outbound queue or CoTaskMemFree with the registry lock held.
#include "context/mm_context.h"

#include <stdint.h>

#include "buffering/flow_controller.h"
#include "buffering/sample_ring.h"
#include "channel/channel_open.h"
#include "channel/outbound_queue.h"
#include "channel/upstream.h"
#include "commands/stream_setup.h"
#include "context/engine_callbacks.h"
#include "context/event_queue.h"
#include "driver/host_binding.h"
#include "driver/mm_memory.h"
#include "platform/platform.h"

// The context of the open channel; written by open and close, read from any thread.
static MmContext *gCurrentContext;

MmContext *MmCurrentContext() { return __atomic_load_n(&gCurrentContext, __ATOMIC_ACQUIRE); }

void MmSetCurrentContext(MmContext *context) {
    __atomic_store_n(&gCurrentContext, context, __ATOMIC_RELEASE);
}

void RegistryLock(MmContext *context) {
    if (context) HostMutexLock(ContextState(context)->registryLock);
}

void RegistryUnlock(MmContext *context) {
    if (context) HostMutexUnlock(ContextState(context)->registryLock);
}

// The ring field is written by AllocateRing on the media engine's thread.
static SampleRing *RingOf(MmStream *stream) {
    return __atomic_load_n(&stream->ring, __ATOMIC_ACQUIRE);
}

// Sets a flag word from 0 to 1; true for the one caller that changed it.
static bool SetIfClear(u32 *word) {
    u32 expected = 0;
    return __atomic_compare_exchange_n(word, &expected, 1u, false, __ATOMIC_ACQ_REL,
                                       __ATOMIC_ACQUIRE);
}

// What an emptied slot of the index points at: a record nobody registers, its flags all 0, so
// a walk reads every slot alike.
static MmStream gEmptySlot;

// Lock held. First stream with exactly this key, or null.
static MmStream *FindLocked(MmContext *context, u32 groupId, u32 streamId) {
    for (MmStream *s = context->streams; s; s = s->next) {
        if (s->groupId == groupId && s->streamId == streamId) return s;
    }
    return nullptr;
}

// Lock held. True when |stream| is linked in the list.
static bool ContainsLocked(MmContext *context, MmStream *stream) {
    for (MmStream *s = context->streams; s; s = s->next) {
        if (s == stream) return true;
    }
    return false;
}

// Lock held (or the record is not linked yet). One more reference.
static void RefTake(MmStream *stream) {
    __atomic_add_fetch(&StreamState(stream)->refs, 1u, __ATOMIC_RELAXED);
}

// ---- Walks without the lock ----
//
// StreamAnyPending reads the index (mm_context.h) without the registry lock, and a ring's
// reader reads its ring without a reference. A walker announces itself in
// gScanners[epoch][stripe] and then checks that the epoch has not moved: stripe 0 is the
// channel-data thread's, the others are shared by the other threads (a ring's readers pick
// theirs by the ring's address), each on a cache line of its own. Before a record that was
// registered is freed, before an index that was replaced is freed, and before a ring whose
// handle was unregistered is freed, the epoch is moved on and the freer waits until no walker
// is left under the old one: a walker that could still reach the record, the array or the ring
// (it started before the slot was emptied, the array replaced or the handle unregistered) is
// counted there. The counts are process-wide, as the current context is, so a walk may begin
// before it knows its context (a ring's reader learns it from the ring).

enum { kScanStripes = 8 };
static u32 gScanEpoch;                                    // 0 or 1: the epoch new walks count under
alignas(64) static ScanCount gScanners[2][kScanStripes];  // [epoch][stripe]: walks going
static u32 gScanWaitLock;  // 1 while a freer moves the epoch and waits

static u32 ScanEnter(u32 stripe) {
    for (;;) {
        u32 epoch = __atomic_load_n(&gScanEpoch, __ATOMIC_SEQ_CST);
        __atomic_add_fetch(&gScanners[epoch][stripe].count, 1u, __ATOMIC_SEQ_CST);
        if (__atomic_load_n(&gScanEpoch, __ATOMIC_SEQ_CST) == epoch) return epoch;
        __atomic_sub_fetch(&gScanners[epoch][stripe].count, 1u, __ATOMIC_SEQ_CST);
    }
}

static void ScanLeave(u32 stripe, u32 epoch) {
    __atomic_sub_fetch(&gScanners[epoch][stripe].count, 1u, __ATOMIC_SEQ_CST);
}

// Returns once no walk that began before the call is still going. Two waits never move the
// epoch at once (gScanWaitLock); walks never wait for anything a waiter holds (the registry
// lock among them), so a waiter may hold it.
void StreamWalksWait() {
    while (__atomic_exchange_n(&gScanWaitLock, 1u, __ATOMIC_ACQUIRE) != 0) PlatformSleep(0);
    u32 epoch = __atomic_load_n(&gScanEpoch, __ATOMIC_SEQ_CST);
    __atomic_store_n(&gScanEpoch, epoch ^ 1u, __ATOMIC_SEQ_CST);
    for (u32 stripe = 0; stripe < kScanStripes; stripe++) {
        while (__atomic_load_n(&gScanners[epoch][stripe].count, __ATOMIC_SEQ_CST) != 0) {
            PlatformSleep(0);
        }
    }
    __atomic_store_n(&gScanWaitLock, 0u, __ATOMIC_RELEASE);
}

// No lock held, no reference left, unlinked: the ring (after its lock is unused), the
// controller and the record, once no walk without the lock can reach it.
static void StreamFree(MmStream *stream) {
    // The record left the list and the index before its last reference went, so the walks
    // that SampleRingDestroy waits for (after unregistering the ring's handle) are all that can
    // still reach it: one wait serves the ring and the record.
    if (stream->ring)
        SampleRingDestroy(stream->ring);
    else
        StreamWalksWait();
    if (stream->flowController) MmFree(stream->flowController);
    MmFree(stream);
}

// Drops one reference; the last one, which a released record's list reference has already
// given up, frees it.
static void RefPut(MmStream *stream) {
    if (__atomic_sub_fetch(&StreamState(stream)->refs, 1u, __ATOMIC_ACQ_REL) == 0) {
        StreamFree(stream);
    }
}

// Unlinks |stream| if it is registered, frees the group block when no registered stream
// refers to it any more, and frees the record now or at its last StreamPut.
static void ReleaseRecord(MmContext *context, MmStream *stream) {
    RegistryLock(context);
    MmStream *previous = nullptr;
    MmStream *current = context->streams;
    while (current && current != stream) {
        previous = current;
        current = current->next;
    }
    if (!current) {
        RegistryUnlock(context);
        return;
    }
    MmStream *after = current->next;
    if (previous) {
        __atomic_store_n(&previous->next, after, __ATOMIC_RELEASE);
    } else {
        __atomic_store_n(&context->streams, after, __ATOMIC_RELEASE);
    }
    MmContextState *registry = ContextState(context);
    if (__atomic_load_n(&registry->lastFound, __ATOMIC_RELAXED) == current) {
        __atomic_store_n(&registry->lastFound, (MmStream *)nullptr, __ATOMIC_RELEASE);
    }
    StreamIndex *index = registry->index;
    if (index)
        __atomic_store_n(&index->slots[StreamState(current)->slot], &gEmptySlot, __ATOMIC_RELEASE);
    MmStreamState *state = StreamState(current);
    // Stored atomically: a SampleData command holding a reference reads it without the lock.
    AtomicStore32(&state->released, 1);

    void *block = __atomic_load_n(&current->groupBlock, __ATOMIC_ACQUIRE);
    bool freeBlock = block;
    for (MmStream *s = context->streams; s && freeBlock; s = s->next) {
        if (__atomic_load_n(&s->groupBlock, __ATOMIC_ACQUIRE) == block) freeBlock = false;
    }
    u32 groupId = current->groupId;
    RegistryUnlock(context);

    if (freeBlock) PlatformCoTaskMemFree(block);
    RefPut(current);  // the list's reference
    // The released stream may have been the last of its group still holding the others back
    // (stopped before it drained): check the group again, or the streams that have drained
    // would wait for its end for ever.
    GroupCheckEnded(context, groupId);
}

// Closing flag set once, then the media engine is told to stop the stream (at most once).
static void MarkRecordClosing(MmStream *stream) {
    SampleRing *ring = RingOf(stream);
    if (ring && SetIfClear(&ring->closing)) {
        MmaStreamOperation(MMA_OPERATION_STOP, stream, nullptr);
    }
}

static void CloseVisitor(MmStream *stream, void *) { MarkRecordClosing(stream); }

MmContext *MmContextCreate() {
    MmContextState *state = (MmContextState *)MmAllocZeroed(sizeof(MmContextState));
    if (!state) return nullptr;
    MmContext *context = &state->base;
    state->nextSerial = 1;

    context->callbacks = (EngineCallbacks *)MmAllocZeroed(sizeof(EngineCallbacks));
    context->outbound = OutboundQueueCreate();
    void *lock = nullptr;
    bool haveLock = false;
    if (context->callbacks && context->outbound) {
        haveLock = HostMutexCreate(&lock) == 0 && lock;
    }
    if (!haveLock) {
        if (context->callbacks) MmFree(context->callbacks);
        if (context->outbound) OutboundQueueDestroy(context->outbound);
        MmFree(state);
        return nullptr;
    }
    state->registryLock = lock;

    EngineCallbacks *table = context->callbacks;
    table->sampleRingRead = SampleRingRead;
    table->reportGroupEnded = ReportGroupEnded;
    table->releaseStream = ReleaseStream;
    table->releaseSetupRecord = ReleaseSetupRecord;
    table->allocateRing = AllocateRing;
    table->sendStreamAck = SendStreamAck;
    table->sendUpstreamData = SendUpstreamData;
    table->flowControllerCreate = FlowControllerCreate;
    return context;
}

void MmContextDestroy(MmContext *context) {
    if (!context) return;
    MmContextState *state = ContextState(context);

    StreamForEach(context, true, 0, CloseVisitor, nullptr);
    MmaShutdown();

    // Whatever the media engine left registered goes now, as ReleaseStream would take it
    // (group blocks included): nobody may call back once the engine is shut down.
    for (;;) {
        RegistryLock(context);
        MmStream *head = context->streams;
        RegistryUnlock(context);
        if (!head) break;
        ReleaseRecord(context, head);
    }

    if (context->transportState) {
        ReleaseTransportEventState(&context->transportState);
        context->transportState = nullptr;
    }
    EventQueueDestroy(context);
    if (context->callbacks) MmFree(context->callbacks);
    context->callbacks = nullptr;
    OutboundQueueDestroy(context->outbound);
    context->outbound = nullptr;
    if (state->index) MmFree(state->index);
    HostMutexDestroy(state->registryLock);
    MmFree(state);
}

// Registry lock held. Puts |stream| in the next slot of the index, first moving the streams to
// a new array when every slot is taken (|*retired| then receives the old one, to be freed once
// no walk reads it). False when no new array can be had.
static bool IndexPlace(MmContextState *registry, MmStream *stream, StreamIndex **retired) {
    StreamIndex *index = registry->index;
    if (!index || index->count == index->capacity) {
        u32 live = 1;  // the new stream
        for (u32 i = 0; index && i < index->count; i++) {
            if (index->slots[i] != &gEmptySlot) live++;
        }
        u32 capacity = live * 2 < 8 ? 8 : live * 2;
        StreamIndex *grown = (StreamIndex *)MmAlloc(
            (u32)(sizeof(StreamIndex) + (capacity - 1) * sizeof(MmStream *)));
        if (!grown) return false;
        grown->capacity = capacity;
        u32 n = 0;
        for (u32 i = 0; index && i < index->count; i++) {
            MmStream *s = index->slots[i];
            if (s == &gEmptySlot) continue;
            grown->slots[n] = s;
            StreamState(s)->slot = n++;
        }
        grown->count = n;
        __atomic_store_n(&registry->index, grown, __ATOMIC_RELEASE);
        *retired = index;
        index = grown;
    }
    u32 slot = index->count;
    __atomic_store_n(&index->slots[slot], stream, __ATOMIC_RELEASE);
    StreamState(stream)->slot = slot;
    __atomic_store_n(&index->count, slot + 1, __ATOMIC_RELEASE);
    return true;
}

u32 StreamAdd(MmContext *context, u32 groupId, u32 streamId) {
    if (!context) return E_INVALIDARG;

    RegistryLock(context);
    bool duplicate = FindLocked(context, groupId, streamId);
    RegistryUnlock(context);
    if (duplicate) return E_UNEXPECTED;

    MmStreamState *state = (MmStreamState *)MmAllocZeroed(sizeof(MmStreamState));
    if (!state) return E_OUTOFMEMORY;
    MmStream *stream = &state->base;
    stream->groupId = groupId;
    stream->streamId = streamId;
    stream->context = context;

    MmContextState *registry = ContextState(context);
    RegistryLock(context);
    if (FindLocked(context, groupId, streamId)) {
        RegistryUnlock(context);
        MmFree(state);
        return E_UNEXPECTED;
    }
    MmStream *tail = nullptr;
    bool groupSeen = false;
    for (MmStream *s = context->streams; s; s = s->next) {
        if (!groupSeen && s->groupId == groupId) {
            stream->groupBlock = __atomic_load_n(&s->groupBlock, __ATOMIC_ACQUIRE);
            groupSeen = true;
        }
        tail = s;
    }
    StreamIndex *retired = nullptr;
    if (!IndexPlace(registry, stream, &retired)) {
        RegistryUnlock(context);
        MmFree(state);
        return E_OUTOFMEMORY;
    }
    state->serial = registry->nextSerial++;
    state->refs = 1;  // the list's reference, given up by ReleaseStream
    if (tail) {
        __atomic_store_n(&tail->next, stream, __ATOMIC_RELEASE);
    } else {
        __atomic_store_n(&context->streams, stream, __ATOMIC_RELEASE);
    }
    RegistryUnlock(context);
    if (retired) {
        StreamWalksWait();
        MmFree(retired);
    }
    return S_OK;
}

MmStream *StreamFind(MmContext *context, u32 groupId, u32 streamId) {
    if (!context) return nullptr;
    RegistryLock(context);
    MmStream *stream = FindLocked(context, groupId, streamId);
    RegistryUnlock(context);
    return stream;
}

u32 StreamMarkClosing(MmContext *context, u32 groupId, u32 streamId) {
    MmStream *stream = StreamAcquire(context, groupId, streamId);
    if (!stream) return E_INVALIDARG;
    MarkRecordClosing(stream);
    StreamPut(context, stream);
    return S_OK;
}

u32 GroupCheckEnded(MmContext *context, u32 groupId) {
    if (!context) return E_INVALIDARG;
    RegistryLock(context);
    u32 members = 0;
    u32 drained = 0;
    for (MmStream *s = context->streams; s; s = s->next) {
        if (s->groupId != groupId) continue;
        members++;
        SampleRing *ring = RingOf(s);
        if (!ring || AtomicLoad32(&ring->endReported)) drained++;
    }
    if (drained == members) {
        for (MmStream *s = context->streams; s; s = s->next) {
            if (s->groupId != groupId) continue;
            SampleRing *ring = RingOf(s);
            if (ring) AtomicStore32(&ring->groupEnded, 1);
        }
    }
    RegistryUnlock(context);
    return S_OK;
}

u32 QTVAPI ReleaseStream(MmStream *stream) {
    MmContext *context = MmCurrentContext();
    if (!context) return E_INVALIDARG;
    if (stream) ReleaseRecord(context, stream);
    return S_OK;
}

// The stream found last is tried first: the samples of one stream come in runs, so the walk is
// skipped for most packets whatever the number of streams.
MmStream *StreamAcquire(MmContext *context, u32 groupId, u32 streamId) {
    if (!context) return nullptr;
    MmContextState *registry = ContextState(context);
    RegistryLock(context);
    MmStream *stream = __atomic_load_n(&registry->lastFound, __ATOMIC_RELAXED);
    if (!stream || stream->groupId != groupId || stream->streamId != streamId) {
        stream = FindLocked(context, groupId, streamId);
        if (stream) __atomic_store_n(&registry->lastFound, stream, __ATOMIC_RELEASE);
    }
    if (stream) RefTake(stream);
    RegistryUnlock(context);
    return stream;
}

// A registered stream's statePending, or 0 for an emptied slot (gEmptySlot's).
static inline u32 SlotPending(StreamIndex *index, u32 i) {
    MmStream *s = __atomic_load_n(&index->slots[i], __ATOMIC_ACQUIRE);
    return __atomic_load_n(&s->statePending, __ATOMIC_RELAXED);
}

// Inside a walk: true when a stream in the index has statePending set. The flags are gathered
// eight at a time and tested once per eight, so their loads overlap rather than waiting on a
// branch each.
static bool AnyPendingInWalk(MmContextState *state) {
    StreamIndex *index = __atomic_load_n(&state->index, __ATOMIC_ACQUIRE);
    u32 count = index ? __atomic_load_n(&index->count, __ATOMIC_ACQUIRE) : 0;
    u32 i = 0;
    for (; i + 8 <= count; i += 8) {
        u32 any = SlotPending(index, i) | SlotPending(index, i + 1) | SlotPending(index, i + 2) |
                  SlotPending(index, i + 3) | SlotPending(index, i + 4) |
                  SlotPending(index, i + 5) | SlotPending(index, i + 6) | SlotPending(index, i + 7);
        if (any != 0) return true;
    }
    for (; i < count; i++) {
        if (SlotPending(index, i) != 0) return true;
    }
    return false;
}

bool StreamAnyPending(MmContext *context, u32 side) {
    if (!context) return false;
    StreamWalk walk;
    StreamWalkEnter(context, side, &walk);
    bool pending = AnyPendingInWalk(ContextState(context));
    StreamWalkLeave(&walk);
    return pending;
}

void StreamWalkEnter(MmContext *context, u32 side, StreamWalk *walk) {
    walk->context = context;
    walk->stripe = side == STREAM_SIDE_CHANNEL ? 0u : 1u;
    walk->epoch = ScanEnter(walk->stripe);
    walk->entered = 1;
}

void StreamWalkEnterReader(const void *ring, StreamWalk *walk) {
    walk->context = nullptr;
    walk->stripe = 1u + (u32)(((uintptr_t)ring >> 6) % (kScanStripes - 1));
    walk->epoch = ScanEnter(walk->stripe);
    walk->entered = 1;
}

void StreamWalkLeave(StreamWalk *walk) {
    if (!walk->entered) return;
    walk->entered = 0;
    ScanLeave(walk->stripe, walk->epoch);
}

bool StreamWalkAnyPending(const StreamWalk *walk) {
    return walk->context && AnyPendingInWalk(ContextState(walk->context));
}

// The cache is cleared under the registry lock before a record is marked released, and a
// released record is freed only after the walks under the old epoch have ended, so inside a
// walk the cached record can be read even while it is being released.
MmStream *StreamWalkFindCached(const StreamWalk *walk, u32 groupId, u32 streamId) {
    if (!walk->context) return nullptr;
    MmContextState *registry = ContextState(walk->context);
    MmStream *stream = __atomic_load_n(&registry->lastFound, __ATOMIC_ACQUIRE);
    if (!stream || stream->groupId != groupId || stream->streamId != streamId) return nullptr;
    if (AtomicLoad32(&StreamState(stream)->released) != 0) return nullptr;
    return stream;
}

// A reference is taken only while one is still held by someone (the list's, at least): a
// record whose count has reached zero is being freed and stays so.
bool StreamWalkTakeReference(const StreamWalk *walk, MmStream *stream) {
    (void)walk;
    u32 *refs = &StreamState(stream)->refs;
    u32 count = __atomic_load_n(refs, __ATOMIC_RELAXED);
    while (count != 0) {
        if (__atomic_compare_exchange_n(refs, &count, count + 1, true, __ATOMIC_ACQ_REL,
                                        __ATOMIC_RELAXED))
            return true;
    }
    return false;
}

MmStream *StreamAcquireNextPending(MmContext *context, u32 *serial) {
    if (!context) return nullptr;
    RegistryLock(context);
    MmStream *s = context->streams;
    while (s && (StreamState(s)->serial <= *serial ||
                 __atomic_exchange_n(&s->statePending, 0u, __ATOMIC_ACQ_REL) == 0)) {
        s = s->next;
    }
    if (s) {
        RefTake(s);
        *serial = StreamState(s)->serial;
    }
    RegistryUnlock(context);
    return s;
}

MmStream *StreamAcquireRecord(MmContext *context, MmStream *stream) {
    if (!context || !stream) return nullptr;
    RegistryLock(context);
    bool registered = ContainsLocked(context, stream);
    if (registered) RefTake(stream);
    RegistryUnlock(context);
    return registered ? stream : nullptr;
}

void StreamPut(MmContext *context, MmStream *stream) {
    if (!stream) return;
    if (!context) context = stream->context;
    if (!context) return;
    RefPut(stream);
}

void StreamForEach(MmContext *context, bool anyGroup, u32 groupId, StreamVisitor visit,
                   void *argument) {
    if (!context || !visit) return;
    MmStreamState *previous = nullptr;
    u32 last = 0;
    for (;;) {
        RegistryLock(context);
        // A still-linked previous record leads on directly; otherwise look up by serial.
        MmStream *s = (previous && !previous->released) ? previous->base.next : context->streams;
        while (s && (StreamState(s)->serial <= last || (!anyGroup && s->groupId != groupId))) {
            s = s->next;
        }
        MmStreamState *current = s ? StreamState(s) : nullptr;
        if (current) {
            RefTake(&current->base);
            last = current->serial;
        }
        RegistryUnlock(context);
        if (previous) RefPut(&previous->base);
        if (!current) return;
        visit(&current->base, argument);
        previous = current;
    }
}
