// mm_context.h - the driver-wide MmContext and its registry of MmStream records.
//
// The registry lock (registryLock, a QTVSNC mutex) guards the stream list links, every
// record's private fields (refs, released, serial), the lookup cache, and nothing else; it is
// never held while the media engine, a ring or the outbound queue is called, and no ring's
// lock is held while it is taken (ring operations leave their registry work, such as the
// group check, until after their unlock). Code that calls out for a stream first takes a
// reference under the registry lock (StreamAcquire) and drops it afterwards (StreamPut);
// ReleaseStream unlinks at once but frees the record, its ring and its controller only when the
// last reference is dropped, so no walk or caller ever touches a freed record. Walks that call
// out per stream resume by registration serial, never through a stale link.
#ifndef QTVMM_MM_CONTEXT_H
#define QTVMM_MM_CONTEXT_H

#include "driver/media_engine.h"

// A count of walks in progress, alone on its cache line.
struct ScanCount {
    u32 count;
    u8 pad[60];
};

// Who walks: the channel-data thread, or any other (the media engine's threads, the host's).
#define STREAM_SIDE_CHANNEL 0u
#define STREAM_SIDE_OTHER   1u

// Every registered stream in one array, for the walks without the lock: a walk reads the
// slots side by side instead of following the list's links. A release empties its slot (points
// it at a record of the registry's own that is never registered and has no flag set); a
// registration takes the next one, or, when all are taken, a new array with the empty slots
// left out (the old one is freed once no walk can be reading it). Slots and count are atomic
// words, written under the registry lock.
struct StreamIndex {
    u32 count;  // slots taken so far (some may have been emptied)
    u32 capacity;
    MmStream *slots[1];  // |capacity| of them
};

// The context as the driver allocates it: the public fields first, then private ones.
struct MmContextState {
    MmContext base;
    void *registryLock;   // QTVSNC mutex for the stream list
    u32 nextSerial;       // serial of the next registered stream (starts at 1)
    MmStream *lastFound;  // the stream StreamAcquire found last (registry lock), or null
    StreamIndex *index;   // the registered streams (registry lock for writes), or null
};

// A stream record as the driver allocates it: the public MmStream first.
struct MmStreamState {
    MmStream base;
    u8 apart[64];  // keeps refs, which the sample path changes for every command, off the cache
                   // line of statePending, which every level check on the reading side reads
    u32 serial;    // registration order, increasing along the list
    u32 slot;      // its slot in the context's index (registry lock)
    u32 refs;      // references not yet put: the list's own (until ReleaseStream) and those
                   // taken with StreamAcquire and the like (atomic word)
    u32 released;  // unlinked by ReleaseStream; freed when refs drops to 0. Written under the
                   // registry lock with AtomicStore32; a reference holder may read it with
                   // AtomicLoad32 without the lock
};

static inline MmContextState *ContextState(MmContext *context) { return (MmContextState *)context; }
static inline MmStreamState *StreamState(MmStream *stream) { return (MmStreamState *)stream; }

// The driver-wide current context (null when no channel is open).
MmContext *MmCurrentContext();
void MmSetCurrentContext(MmContext *context);

// New context with its callback table, outbound queue and registry lock, or null.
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
// Engine callback 3. S_OK (also for a record not in the list); E_INVALIDARG without a
// driver-wide context.
u32 QTVAPI ReleaseStream(MmStream *stream);

// References. StreamAcquire returns the stream with this key with one more reference, or
// null. StreamAcquireRecord takes a reference on a record known to be registered (null if it
// is not in the list). StreamPut drops one; the last put of a released stream frees it.
MmStream *StreamAcquire(MmContext *context, u32 groupId, u32 streamId);
MmStream *StreamAcquireRecord(MmContext *context, MmStream *stream);
void StreamPut(MmContext *context, MmStream *stream);
// Without the registry lock (walks a finished record safely, see mm_context.cpp): true when a
// registered stream has statePending set. |side| is STREAM_SIDE_CHANNEL on the channel-data
// thread, else STREAM_SIDE_OTHER.
bool StreamAnyPending(MmContext *context, u32 side);
// A walk without the registry lock, for the sample path (the channel-data thread's packets and
// the media engine's reads): while it lasts no registered record (nor its ring or controller)
// is freed, whoever releases it. Inside a walk take no registry lock, drop no reference, wait
// for no ring handle token and call nothing that might (the media engine, a settle of what a
// flow controller owes): a release waiting for the walk to end would wait for ever. Leave the
// walk first, holding a reference (or a ring handle token) if the record is still needed.
struct StreamWalk {
    MmContext *context;  // the context whose registry the walk reads (may be set later)
    u32 stripe;          // the count the walk is in
    u32 epoch;
    u32 entered;  // the walk is going (StreamWalkLeave ends it once)
};
void StreamWalkEnter(MmContext *context, u32 side, StreamWalk *walk);
// A walk for a reader of |ring| on any thread but the channel-data one, begun before the ring is
// known to be good: while it lasts a ring whose handle was good at any moment of it is not
// freed (SampleRingDestroy waits for it). The context is null until the reader sets it (to
// the ring's own) to ask the registry.
void StreamWalkEnterReader(const void *ring, StreamWalk *walk);
void StreamWalkLeave(StreamWalk *walk);
// Returns once every walk that began before the call has ended. No walk may be held by the
// caller.
void StreamWalksWait();
// As StreamAnyPending, inside the walk.
bool StreamWalkAnyPending(const StreamWalk *walk);
// The stream StreamAcquire found last when it has this key and is not released, else null
// (then look it up with StreamAcquire, outside the walk). No reference is taken.
MmStream *StreamWalkFindCached(const StreamWalk *walk, u32 groupId, u32 streamId);
// One more reference on a record reached inside the walk; false when its last one is gone
// (it is being freed and must not be used once the walk ends).
bool StreamWalkTakeReference(const StreamWalk *walk, MmStream *stream);
// The first stream after registration serial |*serial| whose statePending is set, with the
// flag cleared, one more reference and |*serial| moved on to it; null when there is none.
MmStream *StreamAcquireNextPending(MmContext *context, u32 *serial);

// Walk in list order calling |visit| for each stream whose groupId matches (|anyGroup| true:
// every stream). The stream is referenced during the call and no registry lock is held, so
// |visit| may call the media engine, which may release streams.
typedef void (*StreamVisitor)(MmStream *stream, void *argument);
void StreamForEach(MmContext *context, bool anyGroup, u32 groupId, StreamVisitor visit,
                   void *argument);

// Registry lock helpers for short walks inside the registry's own files.
void RegistryLock(MmContext *context);
void RegistryUnlock(MmContext *context);

#endif  // QTVMM_MM_CONTEXT_H
