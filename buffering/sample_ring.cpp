// sample_ring.cpp - a stream's circular area of length-prefixed sample records.
//
// A record is a u32 little-endian length L followed by L sample bytes; both may wrap at the end
// of the area. The capacity is any size, so positions wrap by one comparison and subtraction
// (every sum of a position and a length that fits stays below twice the capacity), and each
// copy is at most two memcpys. Every operation that touches the positions, counters or bytes
// runs under the ring's lock; the data path allocates nothing.
#include "buffering/sample_ring.h"

#include <string.h>

#include "driver/host_binding.h"
#include "driver/mm_assert.h"
#include "driver/mm_memory.h"
#include "driver/wire.h"
#include "platform/platform.h"

// |position| + |step| taken round the area; both sums stay below 2 * capacity.
static u32 RingAdvance(const SampleRing *ring, u32 position, u64 step) {
    u64 next = (u64)position + step;
    if (next >= ring->capacity) next -= ring->capacity;
    MM_ASSERT(next < ring->capacity);
    return (u32)next;
}

// Copies |length| bytes (at most capacity) into the area at |position|, wrapping once.
static void RingCopyIn(SampleRing *ring, u32 position, const u8 *source, u32 length) {
    if (length == 0) return;
    u32 first = ring->capacity - position;
    if (length > first) {
        memcpy(ring->data + position, source, first);
        memcpy(ring->data, source + first, length - first);
    } else {
        memcpy(ring->data + position, source, length);
    }
}

// Copies |length| bytes (at most capacity) out of the area from |position|, wrapping once.
static void RingCopyOut(const SampleRing *ring, u32 position, u8 *destination, u32 length) {
    if (length == 0) return;
    u32 first = ring->capacity - position;
    if (length > first) {
        memcpy(destination, ring->data + position, first);
        memcpy(destination + first, ring->data, length - first);
    } else {
        memcpy(destination, ring->data + position, length);
    }
}

// Lock held: the ring's invariants (sample_ring.h).
static void RingCheck(const SampleRing *ring) {
    MM_ASSERT(ring->used <= ring->capacity);
    MM_ASSERT((ring->count == 0) == (ring->used == 0));
    MM_ASSERT(ring->readPos < ring->capacity && ring->writePos < ring->capacity);
    MM_ASSERT(ring->writePos == RingAdvance(ring, ring->readPos, ring->used));
}

// A consuming read of this many bytes or more copies the record out after the unlock, so that
// neither the writer nor another reader waits on the ring's lock for the copy. Benchmarks: with
// the reader on an engine thread of its own, 16 KiB and 256 KiB records ran at 0.47-0.76 and
// 0.48-0.82 of the two-thread bound copied under the lock, against 0.75-0.91 and 0.85-0.98
// copied after it; below a few KiB the copy is shorter than the second lock pair it takes.
static const u32 kCopyAfterUnlock = 4096;

// Until such a copy is done its bytes lie in what the counters call free space, just before
// readPos. copiesOut counts the copies running; copyBytes (written under the lock only) is the
// span from the oldest record still being copied up to readPos: each copy adds its record, and
// while any runs every other consume adds its record too; the first copy to start when none
// runs begins the sum anew. The writer keeps its span clear of them: a record of |span| bytes
// may go in at writePos once no copy runs or used + copyBytes + span fits. Loads of used come
// first: a consume raises copyBytes before it lowers used.
static bool RingClearOfCopies(SampleRing *ring, u64 span) {
    u64 used = AtomicLoad32(&ring->used);
    if (AtomicLoad32(&ring->copiesOut) == 0) return true;
    return used + AtomicLoad32(&ring->copyBytes) + span <= ring->capacity;
}

// Lock held: |span| more bytes kept clear of the writer; the sum stops at its largest value
// (the writer then waits for the copies to end) rather than wrap.
static void RingCoverCopies(SampleRing *ring, u32 span) {
    u32 sum = ring->copyBytes + span;
    AtomicStore32(&ring->copyBytes, sum < span ? 0xFFFFFFFFu : sum);
}

// No lock held by the caller, or only in the rare case SampleRingWriteOwing names: the copies
// finish without the lock.
static void RingAwaitCopies(SampleRing *ring, u64 span) {
    while (!RingClearOfCopies(ring, span)) PlatformSleep(0);
}

// Results: the new ring, or null (nothing left allocated) when memory or the lock cannot be
// had. A ring without its lock would be shared between threads unguarded, so a failed lock
// creation fails the ring too (the caller then answers "refused").
SampleRing *SampleRingCreate(MmContext *context, u32 capacity, u32 groupId, u32 streamId) {
    SampleRing *ring = (SampleRing *)MmAllocZeroed((u32)sizeof(SampleRing));
    if (!ring) return nullptr;
    ring->data = (u8 *)MmAlloc(capacity);
    if (!ring->data) {
        MmFree(ring);
        return nullptr;
    }
    if (HostMutexCreate(&ring->lock) != 0 || !ring->lock) {
        MmFree(ring->data);
        MmFree(ring);
        return nullptr;
    }
    ring->capacity = capacity;
    ring->groupId = groupId;
    ring->streamId = streamId;
    ring->context = context;
    return ring;
}

void SampleRingDestroy(SampleRing *ring) {
    if (!ring) return;
    while (HostMutexUserCount(ring->lock) > 0) PlatformSleep(1000);
    HostMutexDestroy(ring->lock);
    MmFree(ring->data);
    MmFree(ring);
}

// Results: S_OK, always (also for a null ring).
u32 SampleRingReset(SampleRing *ring) {
    if (!ring) return S_OK;
    HostMutexLock(ring->lock);
    ring->count = 0;
    ring->writePos = 0;
    AtomicStore32(&ring->used, 0);
    ring->readPos = 0;
    ring->endOfStream = 0;
    ring->recordOpen = 0;
    AtomicStore32(&ring->endReported, 0);
    AtomicStore32(&ring->groupEnded, 0);
    if (ring->controller) FlowControllerReset(ring->controller);
    RingCheck(ring);
    HostMutexUnlock(ring->lock);
    // The copies still running read bytes the emptied ring calls free from position 0 on: the
    // writer (this thread) goes on once they are done. No new one starts on an empty ring.
    while (AtomicLoad32(&ring->copiesOut) != 0) PlatformSleep(0);
    return S_OK;
}

// The record's prefix (every piece writes it again) and the piece, at their place in the record
// that begins at writePos.
static void RingPutPiece(SampleRing *ring, u32 total, u32 pieceLength, const u8 *piece,
                         u32 pieceOffset) {
    u8 prefix[RING_PREFIX_SIZE];
    WirePutU32(prefix, total);
    RingCopyIn(ring, ring->writePos, prefix, RING_PREFIX_SIZE);
    RingCopyIn(ring, RingAdvance(ring, ring->writePos, (u64)RING_PREFIX_SIZE + pieceOffset), piece,
               pieceLength);
}

// The free space from writePos on is the writer's: readers only consume (used only shrinks),
// and every write and reset comes from the writer's thread. So a piece whose record fits is
// copied in without the lock, and the lock is taken only to tell the controller of a first
// piece and to commit a last one (a record in one piece takes it once; the middle pieces of a
// long one not at all). A piece found not to fit is tested again under the lock, where a read
// may have made room meanwhile.
u32 SampleRingWriteOwing(SampleRing *ring, u32 total, u32 pieceLength, const u8 *piece,
                         u32 pieceOffset, RingOwed *owed) {
    if (!ring) return E_OUTOFMEMORY;
    // A piece that reaches past its record, or a null piece that names bytes, touches nothing.
    if ((u64)pieceOffset + pieceLength > total || (!piece && pieceLength != 0))
        return E_OUTOFMEMORY;
    bool first = pieceOffset == 0;
    bool last = pieceOffset + pieceLength == total;
    // A later piece belongs to the record whose first piece went in at writePos; with none
    // open (a reset came between, or the first piece was refused) it would complete a record
    // of stale bytes.
    bool open = first || ring->recordOpen != 0;
    u64 span = (u64)total + RING_PREFIX_SIZE;
    bool fits = open && (u64)AtomicLoad32(&ring->used) + span <= ring->capacity;
    if (fits) {
        // Once clear for the first piece, the span stays clear for the later ones.
        RingAwaitCopies(ring, span);
        RingPutPiece(ring, total, pieceLength, piece, pieceOffset);
    }
    if (fits && !first && !last) return S_OK;

    HostMutexLock(ring->lock);
    u64 needed = (u64)ring->used + span;
    if (first && ring->controller) {
        // A level that does not fit in 32 bits is passed as the largest value, with a capacity
        // below it, so the controller always counts such a record as refused.
        u32 level = needed > 0xFFFFFFFFull ? 0xFFFFFFFFu : (u32)needed;
        u32 capacity = ring->capacity;
        if (needed > 0xFFFFFFFFull && capacity == 0xFFFFFFFFu) capacity = 0xFFFFFFFEu;
        FlowControllerNotify(ring->controller, total, level, RING_WRITE, capacity, &owed->flow);
    }
    if (!fits && open && needed <= ring->capacity) {
        // A read made room since the test above. The copies it may have started finish without
        // the lock, so the wait for them here is short and cannot deadlock.
        RingAwaitCopies(ring, span);
        RingPutPiece(ring, total, pieceLength, piece, pieceOffset);
        fits = true;
    }
    u32 result = S_OK;
    if (!fits) {
        ring->recordOpen = 0;  // a record that does not fit closes the open one
        result = E_OUTOFMEMORY;
    } else if (last) {
        ring->recordOpen = 0;
        ring->count += 1;
        AtomicStore32(&ring->used, ring->used + (u32)span);
        ring->writePos = RingAdvance(ring, ring->writePos, span);
    } else {
        ring->recordOpen = 1;
    }
    RingCheck(ring);
    HostMutexUnlock(ring->lock);
    return result;
}

// Results: S_OK (also for a null ring, which is left alone).
u32 SampleRingEndOfStreamOwing(SampleRing *ring, RingOwed *owed) {
    if (!ring) return S_OK;
    HostMutexLock(ring->lock);
    ring->endOfStream = 1;
    if (ring->controller) FlowControllerEndOfStream(ring->controller, ring->used, &owed->flow);
    HostMutexUnlock(ring->lock);
    return S_OK;
}

u32 SampleRingReadOwing(SampleRing *ring, void *destination, u32 offset, u32 length, u32 consume,
                        RingOwed *owed) {
    if (!ring || AtomicLoad32(&ring->closing) != 0) return MM_S_END_OF_STREAM;

    u32 result;
    bool copyOut = false;  // the record's bytes are copied after the unlock
    u32 at = 0;
    HostMutexLock(ring->lock);
    if (ring->count > 0) {
        u32 recordLength = 0;
        SampleRingPeekLength(ring, &recordLength);
        bool beyond = (u64)offset + length > recordLength;
        if (beyond && !destination && consume != 0) {
            // Dropping the record needs no range: the controller hears of the record's own
            // length, so its level cannot wrap.
            length = recordLength;
            offset = 0;
            beyond = false;
        }
        if (beyond) {
            result = E_INVALIDARG;
        } else {
            if (ring->controller && consume == 1)
                FlowControllerNotify(ring->controller, length, ring->used - length, RING_READ,
                                     ring->capacity, &owed->flow);
            at = RingAdvance(ring, ring->readPos, (u64)RING_PREFIX_SIZE + offset);
            copyOut = consume != 0 && destination && length >= kCopyAfterUnlock;
            if (destination && !copyOut) RingCopyOut(ring, at, (u8 *)destination, length);
            if (consume != 0) {
                u32 span = recordLength + RING_PREFIX_SIZE;
                MM_ASSERT(span <= ring->used);
                // Counted before used frees the record's bytes (see kCopyAfterUnlock).
                if (copyOut) {
                    if (AtomicLoad32(&ring->copiesOut) == 0) AtomicStore32(&ring->copyBytes, 0);
                    RingCoverCopies(ring, span);
                    AtomicAdd32(&ring->copiesOut, 1);
                } else if (AtomicLoad32(&ring->copiesOut) != 0) {
                    RingCoverCopies(ring, span);
                }
                ring->readPos = RingAdvance(ring, ring->readPos, span);
                AtomicStore32(&ring->used, ring->used - span);
                ring->count -= 1;
            }
            result = S_OK;
        }
    } else {
        if (ring->endOfStream != 0 && AtomicLoad32(&ring->endReported) == 0) {
            AtomicStore32(&ring->endReported, 1);
            owed->groupCheck = 1;
        }
        result = MM_E_NO_SAMPLE;
    }
    RingCheck(ring);
    HostMutexUnlock(ring->lock);
    if (copyOut) {
        RingCopyOut(ring, at, (u8 *)destination, length);
        u32 left = AtomicAdd32(&ring->copiesOut, 0xFFFFFFFFu);
        MM_ASSERT(left != 0xFFFFFFFFu);
    }
    if (result == MM_E_NO_SAMPLE && AtomicLoad32(&ring->groupEnded) != 0)
        result = MM_S_END_OF_STREAM;
    return result;
}

// No lock: callers that may race with the ring's users take the ring's lock around it.
void SampleRingAttachController(SampleRing *ring, FlowController *controller) {
    if (!ring) return;
    ring->controller = controller;
}

// Results: S_OK with the oldest record's length; E_OUTOFMEMORY with 0 when the ring is empty.
// The caller holds the ring's lock.
u32 SampleRingPeekLength(SampleRing *ring, u32 *length) {
    u32 value = 0;
    u32 result = E_OUTOFMEMORY;
    if (ring && ring->count > 0) {
        u8 prefix[RING_PREFIX_SIZE];
        RingCopyOut(ring, ring->readPos, prefix, RING_PREFIX_SIZE);
        value = (u32)prefix[0] | ((u32)prefix[1] << 8) | ((u32)prefix[2] << 16) |
                ((u32)prefix[3] << 24);
        result = S_OK;
    }
    if (length) *length = value;
    return result;
}
