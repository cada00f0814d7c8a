// sample_ring.h - a stream's ring of length-prefixed samples.
//
// Writers: the channel-data thread (SampleData, StreamControl resets). Readers: the media
// engine's threads (engine callback 1). |lock| (QTVSNC) guards the committed records, the
// positions, counters, endOfStream, endReported and the attached controller's state. The free
// space past the committed records belongs to the writer: a record's pieces are copied there
// without the lock (see sample_ring.cpp). count, used and endOfStream change only under the
// lock but are stored atomically, for the writer's fit test and a reader's test of an empty
// ring without it. A consuming read of a few KiB or more copies its bytes out after the
// unlock, counted in readsOut, which keeps the writer off them until the copy is done.
// |closing| and |groupEnded| are set by other threads without this lock (atomic words). Under
// the lock the ring calls nothing but its flow controller, which queues flow messages and leaves every other call out (state
// notices, the engine's start) for the operation to make after the unlock, as it does the
// group check of a drained ring.
#ifndef QTVMM_SAMPLE_RING_H
#define QTVMM_SAMPLE_RING_H

#include "driver/media_engine.h"

struct SampleRing {
    u8 *data;      // the circular area, capacity bytes
    u32 capacity;  // any size
    u32 count;     // complete records held (stored atomically: an empty ring is
                   // recognised without the lock)
    u32 writePos;  // where the next record's prefix begins; < capacity
    u32 used;      // bytes of complete records, prefixes included (stored atomically:
                   // the writer tests a first piece's fit before it takes the lock)
    u32 readPos;   // the oldest record's prefix; < capacity
    u32 groupId;
    u32 streamId;
    void *lock;  // QTVSNC mutex
    MmContext *context;
    u32 endOfStream;             // the server marked the end of the stream (stored atomically)
    u32 closing;                 // the stream is being stopped (never cleared)
    FlowController *controller;  // not owned
    u32 endReported;             // drained after endOfStream and reported to the registry
    u32 groupEnded;              // every stream of the group has drained after its end
    // The writer's own fields and the copies' count each on cache lines of their own, away
    // from the fields above, which every read looks at.
    u8 apartWriter[64];
    u32 recordOpen;  // the first piece of the record at writePos was taken; later pieces
                     // of it are accepted only while this is set (a reset clears it)
    u32 openTotal;   // the open record's length, whose space its first piece reserved
                     // (the writer's own field: channel-data thread)
    u8 apartCopies[56];
    alignas(8) u64 readsOut;  // consuming reads still copying their record out after the
                              // unlock: their number in the top 16 bits, and in the low 48
                              // the bytes of every record consumed since that number was last
                              // 0 (see sample_ring.cpp). Atomic word.
};

#define RING_PREFIX_SIZE 4u

enum RingDirection { RING_WRITE = 0, RING_READ = 1 };

struct FlowOwed;

// New empty ring of |capacity| bytes with its lock, or null (nothing left allocated).
SampleRing *SampleRingCreate(MmContext *context, u32 capacity, u32 groupId, u32 streamId);
// Unregisters the handle, waits for the registry walks going (readers inside the ring) and
// (polling every 1000 ms) until nobody uses the lock, then frees lock, data and record. Null
// does nothing. The controller is not freed.
void SampleRingDestroy(SampleRing *ring);
// Empties the ring and clears endOfStream/endReported/groupEnded (not closing); resets the
// controller. Always S_OK (also for null).
u32 SampleRingReset(SampleRing *ring);
// Stores one piece of a sample of |total| bytes at |pieceOffset|. S_OK; E_OUTOFMEMORY for a bad
// handle, a record that does not fit (used + total + 4 > capacity, computed without wrap), a
// piece reaching past |total|, or a later piece of a record whose first piece was not taken
// or was dropped by a reset (ring untouched). The last piece commits the record.
u32 SampleRingWrite(SampleRing *ring, u32 total, u32 pieceLength, const u8 *piece, u32 pieceOffset);
// As SampleRingWrite, but what the controller owes is left in |owed| (its side set by the
// caller) for the caller to settle (FlowOwedSettle) once it may call out.
u32 SampleRingWriteOwing(SampleRing *ring, u32 total, u32 pieceLength, const u8 *piece,
                         u32 pieceOffset, FlowOwed *owed);
// As SampleRingWriteOwing, for a caller that holds the ring's stream (a registry walk or
// reference taken where it found the ring): the handle is not checked again.
u32 SampleRingWriteHeld(SampleRing *ring, u32 total, u32 pieceLength, const u8 *piece,
                        u32 pieceOffset, FlowOwed *owed);
// Sets endOfStream and tells the controller. S_OK.
u32 SampleRingEndOfStream(SampleRing *ring);
// As SampleRingEndOfStream, leaving what the controller owes in |owed|.
u32 SampleRingEndOfStreamOwing(SampleRing *ring, FlowOwed *owed);
// Engine callback 1: copies |length| bytes at |offset| of the oldest sample into
// |destination| (may be null) and, for a nonzero |consume|, removes it (1 also tells the flow
// controller). S_OK; MM_E_NO_SAMPLE when empty; MM_S_END_OF_STREAM for a bad handle, a closing
// ring, or an empty ring whose group has ended; E_INVALIDARG (nothing copied, ring unchanged)
// when offset + length reaches past the oldest record and there is a destination (a consume
// without one drops the record whatever length it names).
u32 QTVAPI SampleRingRead(SampleRing *ring, void *destination, u32 offset, u32 length, u32 consume);
// Stores |controller| (no lock; an earlier one is replaced, not freed).
void SampleRingAttachController(SampleRing *ring, FlowController *controller);
// Length of the oldest record: S_OK, or E_OUTOFMEMORY with 0 when empty. Lock held by caller.
u32 SampleRingPeekLength(SampleRing *ring, u32 *length);

#endif  // QTVMM_SAMPLE_RING_H
