// mm_context.cpp - the registry of MmStream records: one list under the registry lock, and
// the stream reference, counted in each record's slot of the stream table, that guards its
// life (see mm_context.h). Nothing in this file calls the media engine, a ring's lock, the
// outbound queue or CoTaskMemFree with the registry lock held.
#include "context/mm_context.h"

#include "buffering/sample_ring.h"
#include "driver/host_binding.h"
#include "driver/mm_assert.h"
#include "driver/mm_memory.h"
#include "platform/platform.h"

// The context of the open channel; written by open and close, read from any thread.
static MmContext *gCurrentContext;

MmContext *MmCurrentContext() {
    return (MmContext *)AtomicLoadPtr((void *const *)&gCurrentContext);
}

void MmSetCurrentContext(MmContext *context) { AtomicStorePtr((void **)&gCurrentContext, context); }

void RegistryLock(MmContext *context) {
    if (context) HostMutexLock(ContextState(context)->registryLock);
}

void RegistryUnlock(MmContext *context) {
    if (context) HostMutexUnlock(ContextState(context)->registryLock);
}

// The ring field is written by AllocateRing on the media engine's thread.
static SampleRing *RingOf(MmStream *stream) {
    return (SampleRing *)AtomicLoadPtr((void *const *)&stream->ring);
}

// Lock held. First stream with exactly this key, or null.
static MmStream *FindLocked(MmContext *context, u32 groupId, u32 streamId) {
    for (MmStream *s = context->streams; s; s = s->next) {
        if (s->groupId == groupId && s->streamId == streamId) return s;
    }
    return nullptr;
}

// Lock held. One more reference on a linked record (which holds the list's own).
static MmStream *RefTake(MmStream *stream) {
    if (stream) {
        u32 after = AtomicAdd32(&StreamState(stream)->slot->refs, 1u);
        MM_ASSERT(after > 1);  // the list's own reference is still there
    }
    return stream;
}

// Drops one reference of the record in |slot|; the last one, which a released record's list
// reference has already given up, frees the ring (after its lock is unused), the controller
// and the record, and then gives the slot up. Nobody raises a count that reached zero, and
// the slot is not taken again before it is given up, so the record is this caller's alone.
static void SlotPut(StreamSlot *slot) {
    u32 after = AtomicAdd32(&slot->refs, 0xFFFFFFFFu);
    MM_ASSERT(after != 0xFFFFFFFFu);
    if (after != 0) return;
    MmStream *stream = (MmStream *)AtomicLoadPtr((void *const *)&slot->stream);
    MM_ASSERT(AtomicLoad32(&StreamState(stream)->released) != 0);
    MM_ASSERT(!AtomicLoadPtr((void *const *)&slot->ring));
    SampleRingDestroy(stream->ring);
    if (stream->flowController) MmFree(stream->flowController);
    MmFree(stream);
    AtomicStorePtr((void **)&slot->stream, nullptr);
}

static void RefPut(MmStream *stream) { SlotPut(StreamState(stream)->slot); }

// Lock held: a free slot of the table, a new chunk's first when none is free; null when no
// memory is left for a chunk.
static StreamSlot *SlotTakeLocked(MmContext *context) {
    StreamSlotChunk **link = &ContextState(context)->streamSlots;
    for (; *link; link = &(*link)->next) {
        for (u32 i = 0; i < STREAM_SLOTS_PER_CHUNK; i++) {
            StreamSlot *slot = &(*link)->slots[i];
            if (!AtomicLoadPtr((void *const *)&slot->stream)) return slot;
        }
    }
    StreamSlotChunk *chunk = (StreamSlotChunk *)MmAllocZeroed((u32)sizeof(StreamSlotChunk));
    if (!chunk) return nullptr;
    AtomicStorePtr((void **)link, chunk);
    return &chunk->slots[0];
}

// A chunk with a record still in it (a reference never put) is left allocated: the late put
// frees its record through it.
void StreamSlotsFree(MmContext *context) {
    StreamSlotChunk *chunk = ContextState(context)->streamSlots;
    ContextState(context)->streamSlots = nullptr;
    while (chunk) {
        StreamSlotChunk *next = chunk->next;
        bool inUse = false;
        for (u32 i = 0; i < STREAM_SLOTS_PER_CHUNK; i++)
            inUse |= AtomicLoadPtr((void *const *)&chunk->slots[i].stream) != nullptr;
        MM_ASSERT(!inUse);
        if (!inUse) MmFree(chunk);
        chunk = next;
    }
}

void StreamPublishRing(MmStream *stream, SampleRing *ring) {
    AtomicStorePtr((void **)&stream->ring, ring);
    if (AtomicLoad32(&StreamState(stream)->released) == 0)
        AtomicStorePtr((void **)&StreamState(stream)->slot->ring, ring);
}

void StreamRelease(MmContext *context, MmStream *stream) {
    RegistryLock(context);
    MmStream **link = &context->streams;
    while (*link && *link != stream) link = &(*link)->next;
    if (!*link) {
        RegistryUnlock(context);
        return;
    }
    *link = stream->next;
    AtomicStore32(&StreamState(stream)->released, 1);
    AtomicStorePtr((void **)&StreamState(stream)->slot->ring, nullptr);  // gone for reads

    void *block = AtomicLoadPtr((void *const *)&stream->groupBlock);
    bool freeBlock = block;
    for (MmStream *s = context->streams; s && freeBlock; s = s->next) {
        if (AtomicLoadPtr((void *const *)&s->groupBlock) == block) freeBlock = false;
    }
    u32 groupId = stream->groupId;
    RegistryUnlock(context);

    if (freeBlock) PlatformCoTaskMemFree(block);
    RefPut(stream);  // the list's reference
    // The released stream may have been the last of its group still holding the others back
    // (stopped before it drained): check the group again, or the streams that have drained
    // would wait for its end for ever.
    GroupCheckEnded(context, groupId);
}

u32 StreamAdd(MmContext *context, u32 groupId, u32 streamId) {
    if (!context) return E_INVALIDARG;
    MmStreamState *state = (MmStreamState *)MmAllocZeroed(sizeof(MmStreamState));
    if (!state) {
        // As the duplicate test comes first, a registered key answers E_UNEXPECTED even now.
        RegistryLock(context);
        bool duplicate = FindLocked(context, groupId, streamId);
        RegistryUnlock(context);
        return duplicate ? E_UNEXPECTED : E_OUTOFMEMORY;
    }
    MmStream *stream = &state->base;
    stream->groupId = groupId;
    stream->streamId = streamId;
    stream->context = context;

    RegistryLock(context);
    if (FindLocked(context, groupId, streamId)) {
        RegistryUnlock(context);
        MmFree(state);
        return E_UNEXPECTED;
    }
    StreamSlot *slot = SlotTakeLocked(context);
    if (!slot) {
        RegistryUnlock(context);
        MmFree(state);
        return E_OUTOFMEMORY;
    }
    MM_ASSERT(AtomicLoad32(&slot->refs) == 0 && !AtomicLoadPtr((void *const *)&slot->ring));
    state->slot = slot;
    AtomicStorePtr((void **)&slot->stream, stream);
    AtomicStore32(&slot->refs, 1);  // the list's reference, given up by ReleaseStream
    MmStream **link = &context->streams;
    bool groupSeen = false;
    for (; *link; link = &(*link)->next) {
        if (!groupSeen && (*link)->groupId == groupId) {
            stream->groupBlock = AtomicLoadPtr((void *const *)&(*link)->groupBlock);
            groupSeen = true;
        }
    }
    state->serial = ContextState(context)->nextSerial++;
    *link = stream;
    RegistryUnlock(context);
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
    // Closing flag set once, then the media engine is told to stop the stream (at most once).
    SampleRing *ring = RingOf(stream);
    if (ring && AtomicSetIfClear32(&ring->closing)) {
        MmaStreamOperation(MMA_OPERATION_STOP, stream, nullptr);
    }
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
    if (stream) StreamRelease(context, stream);
    return S_OK;
}

// Lock held: 1 when a registered stream has statePending set, else 0.
static u32 AnyPendingLocked(MmContext *context) {
    for (MmStream *s = context->streams; s; s = s->next) {
        if (AtomicLoad32(&s->statePending) != 0) return 1;
    }
    return 0;
}

// Lock held: the first stream with this key, and with |pending| given whether any registered
// stream has statePending set, in one pass.
static MmStream *FindAndScanLocked(MmContext *context, u32 groupId, u32 streamId, u32 *pending) {
    MmStream *found = nullptr;
    u32 any = pending ? 0u : 1u;  // nothing to look for
    for (MmStream *s = context->streams; s && !(found && any); s = s->next) {
        if (!found && s->groupId == groupId && s->streamId == streamId) found = s;
        if (!any && AtomicLoad32(&s->statePending) != 0) any = 1;
    }
    if (pending) *pending = any;
    return found;
}

MmStream *StreamAcquire(MmContext *context, u32 groupId, u32 streamId, u32 *pending) {
    if (!context) return nullptr;
    RegistryLock(context);
    MmStream *stream = RefTake(FindAndScanLocked(context, groupId, streamId, pending));
    RegistryUnlock(context);
    return stream;
}

MmStream *StreamAcquireRecord(MmContext *context, MmStream *stream) {
    if (!context || !stream) return nullptr;
    RegistryLock(context);
    MmStream *s = context->streams;
    while (s && s != stream) s = s->next;
    RefTake(s);
    RegistryUnlock(context);
    return s;
}

// No lock: the slot whose ring is |ring|, its count raised unless it reached zero, and the
// ring checked again (a release may have cleared it meanwhile, or the slot gone to another
// record). The reference taken, the record cannot go.
MmStream *StreamAcquireRing(MmContext *context, const SampleRing *ring) {
    if (!context || !ring) return nullptr;
    StreamSlotChunk *chunk =
        (StreamSlotChunk *)AtomicLoadPtr((void *const *)&ContextState(context)->streamSlots);
    for (; chunk; chunk = (StreamSlotChunk *)AtomicLoadPtr((void *const *)&chunk->next)) {
        for (u32 i = 0; i < STREAM_SLOTS_PER_CHUNK; i++) {
            StreamSlot *slot = &chunk->slots[i];
            if (AtomicLoadPtr((void *const *)&slot->ring) != ring) continue;
            if (!AtomicIncrementIfNonZero32(&slot->refs)) return nullptr;
            MmStream *stream = (MmStream *)AtomicLoadPtr((void *const *)&slot->stream);
            if (AtomicLoadPtr((void *const *)&slot->ring) == ring &&
                AtomicLoad32(&StreamState(stream)->released) == 0)
                return stream;
            SlotPut(slot);  // released meanwhile
            return nullptr;
        }
    }
    return nullptr;
}

void StreamPut(MmContext *context, MmStream *stream) {
    (void)context;
    if (stream) RefPut(stream);
}

bool StreamAnyPending(MmContext *context, u32 side) {
    (void)side;
    if (!context) return false;
    RegistryLock(context);
    bool pending = AnyPendingLocked(context) != 0;
    RegistryUnlock(context);
    return pending;
}

MmStream *StreamAcquireNextPending(MmContext *context, u32 *serial) {
    if (!context) return nullptr;
    RegistryLock(context);
    MmStream *s = context->streams;
    while (s &&
           (StreamState(s)->serial <= *serial || AtomicExchange32(&s->statePending, 0u) == 0)) {
        s = s->next;
    }
    if (s) *serial = StreamState(s)->serial;
    RefTake(s);
    RegistryUnlock(context);
    return s;
}

// Each step looks the next stream up from the head by serial (the one visited last may have
// been released during its visit, and its link with it), so no stream is visited twice or
// skipped while the media engine releases streams from inside a visit.
void StreamForEach(MmContext *context, bool anyGroup, u32 groupId, StreamVisitor visit,
                   void *argument) {
    if (!context || !visit) return;
    u32 last = 0;
    for (;;) {
        RegistryLock(context);
        MmStream *s = context->streams;
        while (s && (StreamState(s)->serial <= last || (!anyGroup && s->groupId != groupId))) {
            s = s->next;
        }
        if (s) last = StreamState(s)->serial;
        RefTake(s);
        RegistryUnlock(context);
        if (!s) return;
        visit(s, argument);
        RefPut(s);
    }
}
