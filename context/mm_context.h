// mm_context.h - the driver-wide MmContext and its registry of MmStream records.
//
// The set of streams is one singly linked list (MmContext::streams, registration order),
// guarded by the context's registry lock (registryLock, a QTVSNC mutex): every walk and every
// change of the list takes it. It is never held while the media engine, a ring's lock or the
// outbound queue is called, and it is taken under a ring's lock by nobody.
//
// One guard for a record's life, ring and controller included: the stream reference. Each
// registered record owns a slot in the context's stream table (streamSlots: chunks of slots
// that stay until the context goes, so a slot may be read by anyone at any time), and the slot
// counts the record's references (refs, an atomic word): the list's own, from StreamAdd until
// ReleaseStream, and one for every caller that took one (StreamAcquire, StreamAcquireRecord,
// StreamAcquireRing, ...) and has not put it back (StreamPut). A count that reached zero is
// never raised again. ReleaseStream unlinks the record at once; the last put frees the ring
// (SampleRingDestroy, which also waits until nobody uses the ring's lock), the controller and
// the record, and then gives the slot up. So whoever holds a reference may use the record,
// its ring and its controller, and call out (the media engine may release the stream
// meanwhile: |released| then reads 1). Nobody touches a record, a ring or a controller
// without a reference.
//
// The engine names a ring by its address for every sample it reads (SampleRingRead), so that
// lookup takes no lock: the slot also holds the ring's address while the stream is registered
// (set by AllocateRing, cleared by ReleaseStream, both under the registry lock), and
// StreamAcquireRing finds the slot whose address matches, raises its count unless it is zero
// and checks the address again; an unknown, destroyed or released handle finds none. The
// other lookups (by key, by record, the walks) take the registry lock.
//
// Invariants (asserted): a registered record's count is at least 1 (the list's own); a slot's
// ring is null unless its record is registered; a count reaches zero only once its record is
// released, and a free slot has a zero count and no ring.
//
// Threads: the channel-data thread (commands: StreamAdd, lookups, StreamMarkClosing, group
// checks), the media engine's threads (callbacks: reads, ReleaseStream, AllocateRing, ...), the
// host's (event hook, event worker). Public fields the others read without the lock: ring,
// flowController and groupBlock (published atomically), statePending (set by the media engine,
// exchanged atomically by the driver).
#ifndef QTVMM_MM_CONTEXT_H
#define QTVMM_MM_CONTEXT_H

#include "driver/media_engine.h"

// Who calls: the channel-data thread, or any other. Kept for the callers that pass it; the
// registry treats both alike.
#define STREAM_SIDE_CHANNEL 0u
#define STREAM_SIDE_OTHER   1u

struct StreamSlotChunk;

// The context as the driver allocates it: the public fields first, then private ones.
struct MmContextState {
    MmContext base;
    void *registryLock;            // QTVSNC mutex for the stream list and the table's slots
    u32 nextSerial;                // serial of the next registered stream (starts at 1)
    StreamSlotChunk *streamSlots;  // the stream table (published atomically)
};

// A record's slot in the stream table (see the top of the file), as wide as a cache line so
// that one ring's reads do not move another's count. Free while |stream| is null (refs is 0
// then); taken by StreamAdd under the registry lock; given up by the last put.
struct StreamSlot {
    MmStream *stream;  // the record while it lives (atomic word)
    SampleRing *ring;  // its ring while it is registered, else null (atomic word)
    u32 refs;          // references not yet put (atomic word)
    u8 unused[64 - 2 * sizeof(void *) - sizeof(u32)];
};

#define STREAM_SLOTS_PER_CHUNK 15u

// Slots are added a chunk at a time (under the registry lock) and never move or go before the
// context does.
struct StreamSlotChunk {
    StreamSlotChunk *next;  // published atomically
    u8 unused[64 - sizeof(void *)];
    StreamSlot slots[STREAM_SLOTS_PER_CHUNK];
};

// A stream record as the driver allocates it: the public MmStream first.
struct MmStreamState {
    MmStream base;
    u32 serial;        // registration order, increasing along the list (walks that call out
                       // resume after the last serial they visited)
    u32 released;      // unlinked by ReleaseStream (atomic word, set under the registry lock)
    StreamSlot *slot;  // the record's slot, for its whole life
};

static inline MmContextState *ContextState(MmContext *context) { return (MmContextState *)context; }
static inline MmStreamState *StreamState(MmStream *stream) { return (MmStreamState *)stream; }

// The driver-wide current context (null when no channel is open).
MmContext *MmCurrentContext();
void MmSetCurrentContext(MmContext *context);

// New context with its callback table (filled), outbound queue and registry lock, or null.
// Both are defined in mm_context_life.cpp, above the registry and the pieces the context owns.
MmContext *MmContextCreate();
// Stops every stream still open (StreamMarkClosing), shuts the media engine down, releases
// the event state, the event queue, the table, the queue and the context; streams the media
// engine left registered are freed too. Null does nothing.
void MmContextDestroy(MmContext *context);

// S_OK; E_UNEXPECTED when the key is registered; E_OUTOFMEMORY.
u32 StreamAdd(MmContext *context, u32 groupId, u32 streamId);
// The stream with exactly this key, or null (also for a null context). The pointer is only
// safe to use on the channel-data thread before the media engine could have released it; to
// call out with it, use StreamAcquire.
MmStream *StreamFind(MmContext *context, u32 groupId, u32 streamId);
// S_OK; E_INVALIDARG for a null context or an unknown key. Sets the ring's closing flag and
// stops the stream through the media engine, at most once per stream.
u32 StreamMarkClosing(MmContext *context, u32 groupId, u32 streamId);
// S_OK; E_INVALIDARG for a null context. Sets groupEnded on every ring of the group once each
// stream of the group has no ring or has endReported.
u32 GroupCheckEnded(MmContext *context, u32 groupId);
// The engine's release of a stream. S_OK (also for a record not in the list); E_INVALIDARG
// without a driver-wide context.
u32 QTVAPI ReleaseStream(MmStream *stream);

// References (see the top of the file). StreamAcquire: the stream with this key with one more
// reference, or null. StreamAcquireRecord: one more reference on |stream| if it is registered,
// else null. StreamAcquireRing: the registered stream whose ring is |ring|, referenced, or null
// (an unknown, destroyed, released or null handle; no lock taken). StreamPut drops one; the
// last put of a released stream frees it, ring and controller included (no lock may be held).
// With |pending| given, StreamAcquire also tells in the same walk whether a registered stream
// has statePending set (1) or none (0), as StreamAnyPending would: the command path asks once
// per operation, with the lookup, rather than take the registry lock again after it.
MmStream *StreamAcquire(MmContext *context, u32 groupId, u32 streamId, u32 *pending = nullptr);
MmStream *StreamAcquireRecord(MmContext *context, MmStream *stream);
MmStream *StreamAcquireRing(MmContext *context, const SampleRing *ring);
void StreamPut(MmContext *context, MmStream *stream);
// True when a registered stream has statePending set (one walk under the registry lock).
// |side| is not used.
bool StreamAnyPending(MmContext *context, u32 side);
// The first stream after registration serial |*serial| whose statePending is set, with the
// flag cleared, one more reference and |*serial| moved on to it; null when there is none.
MmStream *StreamAcquireNextPending(MmContext *context, u32 *serial);

// Walk in list order calling |visit| for each stream whose groupId matches (|anyGroup| true:
// every stream). The stream is referenced during the call and no registry lock is held, so
// |visit| may call the media engine, which may release streams.
typedef void (*StreamVisitor)(MmStream *stream, void *argument);
void StreamForEach(MmContext *context, bool anyGroup, u32 groupId, StreamVisitor visit,
                   void *argument);

// The registry lock, for the short steps of the context's own files that must not race with
// the list (AllocateRing publishing a ring).
void RegistryLock(MmContext *context);
void RegistryUnlock(MmContext *context);

// Registry lock held: |ring| becomes |stream|'s, and the ring of its slot unless the stream was
// released meanwhile (its reads then find nothing, and its last put frees the ring).
void StreamPublishRing(MmStream *stream, SampleRing *ring);
// The stream table's chunks, once every record is freed (context teardown).
void StreamSlotsFree(MmContext *context);

// ReleaseStream for |context|: unlinks |stream| if it is registered (else nothing), frees
// its group block when no registered stream shares it, puts the list's reference and checks
// the stream's group again.
void StreamRelease(MmContext *context, MmStream *stream);

#endif  // QTVMM_MM_CONTEXT_H
