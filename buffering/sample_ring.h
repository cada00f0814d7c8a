// sample_ring.h - a stream's ring of length-prefixed samples.
//
// The ring knows its own bytes, counters and flow controller, and nothing above them: its
// operations return what their caller owes once the lock is released (the controller's calls
// out, a group check), and the caller does it.
//
// Threads. Writes, end-of-stream marks and resets come from the channel-data thread; reads
// from the media engine's threads, any number of them. The caller keeps the ring alive for the
// call (the registry's stream reference, context/mm_context.h); the ring does not check its
// handle.
//
// |lock| (QTVSNC) guards the committed records (from readPos on, |used| bytes), count, used,
// readPos, endOfStream and the attached controller's state: every operation that reads or
// changes them takes it, and reads copy records out under it. The free space from writePos on,
// writePos itself and recordOpen belong to the writer's thread (writes and resets): a piece is
// copied there without the lock, and only a commit under the lock makes it a record. So no
// record is ever copied out while the writer may reuse its bytes: the writer never writes a
// committed record's bytes, and a record's bytes become free only under the lock, or, for a
// large consuming read that copies after the unlock, once its copy is done (copiesOut and
// copyBytes keep the writer's span clear of it until then; see sample_ring.cpp). Atomic words,
// and why:
// - used: changed under the lock, read by the writer's fit test without it (it only shrinks
//   until the writer commits, so a fit found without the lock holds under it);
// - closing: set by the registry (StreamMarkClosing) without this lock, read by reads first;
// - endReported: set under this lock, read by the registry's group check without it;
// - groupEnded: set by the group check on every ring of a group without their locks, cleared
//   by a reset under the lock;
// - copiesOut: raised under the lock, lowered by each copy when it is done without it;
//   copyBytes: written under the lock, read by the writer without it.
// The controller pointer is published under the lock (FlowControllerCreate) and never changes
// afterwards.
//
// Invariants whenever the lock is free (asserted under it):
// - used <= capacity, and used is the sum of 4 + L over the count committed records;
// - count == 0 exactly when used == 0;
// - writePos == (readPos + used) mod capacity, both below capacity;
// - the bytes of a record still being written lie at writePos and beyond and are not counted.
#ifndef QTVMM_SAMPLE_RING_H
#define QTVMM_SAMPLE_RING_H

#include "buffering/flow_controller.h"
#include "driver/media_engine.h"

struct SampleRing {
    u8 *data;      // the circular area, capacity bytes
    u32 capacity;  // any size
    u32 count;     // complete records held
    u32 writePos;  // where the next record's prefix begins; < capacity
    u32 used;      // bytes of complete records, prefixes included
    u32 readPos;   // the oldest record's prefix; < capacity
    u32 groupId;
    u32 streamId;
    void *lock;  // QTVSNC mutex
    MmContext *context;
    u32 endOfStream;             // the server marked the end of the stream
    u32 closing;                 // the stream is being stopped (never cleared; atomic word)
    FlowController *controller;  // not owned
    u32 endReported;             // drained after endOfStream and owed a group check (atomic)
    u32 groupEnded;              // every stream of the group has drained after its end (atomic)
    u32 recordOpen;  // the record at writePos has its first piece in; later pieces of it are
                     // taken only while this is set (a reset or a refusal clears it)
    u32 copiesOut;   // consuming reads still copying their record out after the unlock
    u32 copyBytes;   // the bytes those copies keep the writer off, just before readPos
};

#define RING_PREFIX_SIZE 4u

// What a ring operation leaves its caller to do once the ring's lock is released.
struct RingOwed {
    FlowOwed flow;   // the controller's calls out (FlowOwedSettle)
    u32 groupCheck;  // the ring drained after its end: run GroupCheckEnded for its group, then
                     // answer MM_S_END_OF_STREAM if groupEnded is set
};

// New empty ring of |capacity| bytes with its lock, or null (nothing left allocated).
SampleRing *SampleRingCreate(MmContext *context, u32 capacity, u32 groupId, u32 streamId);
// Waits (polling every 1000 ms) until nobody uses the lock, then frees lock, data and record.
// Null does nothing. The controller is not freed. The caller makes sure nobody can reach the
// ring any more (ReleaseStream frees it with the stream's last reference).
void SampleRingDestroy(SampleRing *ring);
// Empties the ring and clears endOfStream/endReported/groupEnded (not closing); resets the
// controller, which calls nothing out. Always S_OK (also for null).
u32 SampleRingReset(SampleRing *ring);
// Stores one piece of a sample of |total| bytes at |pieceOffset|; the last piece commits the
// record. The first piece tells the controller (what it owes goes into |owed|). Results: S_OK;
// E_OUTOFMEMORY for a null ring, a piece that reaches past |total|, a null piece with bytes,
// a later piece with no record open (its first piece was refused, or a reset came between),
// or a record that does not fit (used + total + 4 > capacity, computed in 64 bits; the
// controller was told at the first piece). A refusal leaves the committed records as they were.
u32 SampleRingWriteOwing(SampleRing *ring, u32 total, u32 pieceLength, const u8 *piece,
                         u32 pieceOffset, RingOwed *owed);
// Sets endOfStream and tells the controller (what it owes goes into |owed|). S_OK.
u32 SampleRingEndOfStreamOwing(SampleRing *ring, RingOwed *owed);
// The ring's side of the engine's read (SampleRingRead, context/engine_callbacks.h): copies
// |length| bytes at |offset| of the oldest sample into |destination| (may be null) and, for a
// nonzero |consume|, removes the record (1 also tells the controller). Results: S_OK;
// MM_E_NO_SAMPLE when empty (|owed|->groupCheck set for the first empty read after the end);
// MM_S_END_OF_STREAM for a null or closing ring, or an empty one whose group has ended;
// E_INVALIDARG (nothing copied, ring unchanged) when offset + length reaches past the oldest
// record and there is a destination (a consume without one drops the record whatever its
// range says).
u32 SampleRingReadOwing(SampleRing *ring, void *destination, u32 offset, u32 length, u32 consume,
                        RingOwed *owed);
// Stores |controller| (no lock; an earlier one is replaced, not freed).
void SampleRingAttachController(SampleRing *ring, FlowController *controller);
// Length of the oldest record: S_OK, or E_OUTOFMEMORY with 0 when empty. Lock held by caller.
u32 SampleRingPeekLength(SampleRing *ring, u32 *length);

#endif  // QTVMM_SAMPLE_RING_H
