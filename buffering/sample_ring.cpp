// sample_ring.cpp - a stream's circular area of length-prefixed sample records.
//
// A record is a u32 little-endian length L followed by L sample bytes; both may wrap at the end
// of the area. The capacity is any size, so positions wrap by one comparison and subtraction
// (every sum of a position and a length that fits stays below twice the capacity), and each
// copy is at most two spans. The data path allocates nothing.
//
// Who owns which bytes. The committed records, from readPos on for |used| bytes, belong to the
// lock: readers peek at them and consume them under it. Everything past them, from writePos
// on, is free space that no reader writes; it belongs to the writer, and all writes and
// resets run on the channel-data thread. A record's first piece tests that the whole record
// fits (used + L + 4 <= capacity; |used| is stored atomically and only shrinks until the writer
// commits, so a fit found without the lock holds under it), writes the prefix and its bytes
// into the free space, then takes the lock to tell the controller and mark the record open
// (recordOpen, openTotal); one found not to fit goes the locked way, which tells the controller
// and tests again. That test reserves the record's whole span past writePos: until the record
// is committed, readers only consume (|used| only shrinks), so the span stays free and a later
// piece of the same length still fits without testing again. Later pieces are therefore
// copied without the lock, and the last one takes the lock only to commit (count, used,
// writePos), which also publishes the bytes to the readers. A record written in one piece
// costs one lock pair. A later piece naming another length than the open record's goes the
// locked way, tested as a first piece is. A reset (same thread) closes any open record, so its
// later pieces are refused. The ring is
// never destroyed under a write: the writer holds its stream's registry reference or walk for
// the whole command, and destruction waits for both. Nor under a read: the reader checks the
// handle inside a registry walk (StreamWalkEnterReader) and touches the ring only while the
// walk lasts, and destruction first unregisters the handle, then waits for the walks going.
//
// Records copied out after the unlock. A consuming read of kCopyAfterUnlock bytes or more
// takes its record off the ring under the lock (the controller is told; readPos, used and
// count move on) and copies the bytes out after the unlock, so that neither the writer nor
// another reader waits for the copy. Until it is done those bytes lie in what the counters
// call free space, just before readPos, and readsOut keeps the writer off them: such a read
// adds one to its number and the record's bytes to its sum before it moves the counters, every
// other consume adds its record's bytes while the number is above 0, and the read that brings
// the number back to 0 clears the sum. So while any copy runs, the bytes from the oldest
// record still being copied up to readPos are at most the sum, and the writer's span at
// writePos keeps clear of them when used + sum + span fits the capacity. The writer waits
// until that holds or no copy is left (RingAwaitCopies) before it writes a record's first
// piece; a reset waits for every copy to end. The counters, and with them every result and
// every level the controller hears of, are those of a read that copied under the lock.
#include "buffering/sample_ring.h"

#include <string.h>

#include "buffering/flow_controller.h"
#include "context/mm_context.h"
#include "driver/host_binding.h"
#include "driver/mm_memory.h"
#include "platform/platform.h"

// |position| + |step| taken round the area; both sums stay below 2 * capacity.
static u32 RingAdvance(const SampleRing *ring, u32 position, u64 step) {
    u64 next = (u64)position + step;
    if (next >= ring->capacity) next -= ring->capacity;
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

// Reads of this many bytes or more are copied after the unlock. Below it the copy is cheaper
// than the two locked updates of readsOut it would take, and the lock is held no longer for
// it than for the bookkeeping (benchmarks: with the reader on a thread of its own, 1 KiB
// records fared better copied under the lock, 16 KiB and 256 KiB ones after it).
static const u32 kCopyAfterUnlock = 4096;
static const u64 kReadOutOne = 1ull << 48;
static const u64 kReadOutBytes = kReadOutOne - 1;

// |out| with |span| more bytes in its sum, which stops at its largest value rather than carry
// into the number (the writer then waits for the number to reach 0).
static u64 ReadOutAdded(u64 out, u32 span) {
    u64 bytes = (out & kReadOutBytes) + span;
    if (bytes > kReadOutBytes) bytes = kReadOutBytes;
    return (out & ~kReadOutBytes) + bytes;
}

// Lock held, before the counters move: a read of a record of |span| bytes (prefix included)
// will copy it out after the unlock.
static void ReadOutBegin(SampleRing *ring, u32 span) {
    u64 out = __atomic_load_n(&ring->readsOut, __ATOMIC_RELAXED);
    while (!__atomic_compare_exchange_n(&ring->readsOut, &out,
                                        ReadOutAdded(out, span) + kReadOutOne, true,
                                        __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) {}
}

// Lock held, before the counters move: a record of |span| bytes consumed without a copy after
// the unlock; counted only while some copy is running.
static void ReadOutCover(SampleRing *ring, u32 span) {
    u64 out = __atomic_load_n(&ring->readsOut, __ATOMIC_RELAXED);
    while ((out & ~kReadOutBytes) != 0 &&
           !__atomic_compare_exchange_n(&ring->readsOut, &out, ReadOutAdded(out, span), true,
                                        __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) {}
}

// No lock: the copy of a ReadOutBegin is done; the last one running clears the sum.
static void ReadOutEnd(SampleRing *ring) {
    u64 out = __atomic_load_n(&ring->readsOut, __ATOMIC_RELAXED);
    for (;;) {
        u64 next = out - kReadOutOne;
        if ((next & ~kReadOutBytes) == 0) next = 0;
        if (__atomic_compare_exchange_n(&ring->readsOut, &out, next, true, __ATOMIC_RELEASE,
                                        __ATOMIC_RELAXED))
            return;
    }
}

// The writer, before it writes a record of |span| bytes at writePos (the record fits): waits
// until the span keeps clear of every record still being copied out. |used| is loaded before
// readsOut: a read moves readsOut before it lowers used, so a lower used comes with its bytes
// counted.
static void RingAwaitCopies(SampleRing *ring, u64 span) {
    for (u32 spins = 0;; spins++) {
        u64 used = AtomicLoad32(&ring->used);
        u64 out = __atomic_load_n(&ring->readsOut, __ATOMIC_ACQUIRE);
        if (out == 0 || used + (out & kReadOutBytes) + span <= ring->capacity) return;
        if (spins < 100)
            PlatformCpuRelax();
        else
            PlatformSleep(0);
    }
}

static bool RingBad(const SampleRing *ring) {
    return PlatformIsBadRingHandle(ring, (u32)sizeof(SampleRing));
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
    PlatformRingHandleRegister(ring);
    return ring;
}

// Unregisters the handle first, so late callers are refused without touching the lock, then
// waits until nobody uses the lock. The controller belongs to the stream and is not freed.
void SampleRingDestroy(SampleRing *ring) {
    if (!ring) return;
    PlatformRingHandleUnregister(ring);
    StreamWalksWait();  // readers found the handle good inside a walk
    while (HostMutexUserCount(ring->lock) > 0) PlatformSleep(1000);
    HostMutexDestroy(ring->lock);
    MmFree(ring->data);
    MmFree(ring);
}

// Results: S_OK, always (also for a null or unknown ring, which is left alone).
u32 SampleRingReset(SampleRing *ring) {
    if (!ring || RingBad(ring)) return S_OK;
    HostMutexLock(ring->lock);
    // Under the lock no read begins a copy, and one still copying needs no lock to finish.
    while (__atomic_load_n(&ring->readsOut, __ATOMIC_ACQUIRE) != 0) PlatformSleep(0);
    AtomicStore32(&ring->count, 0);
    ring->writePos = 0;
    AtomicStore32(&ring->used, 0);
    ring->readPos = 0;
    AtomicStore32(&ring->endOfStream, 0);
    AtomicStore32(&ring->recordOpen, 0);
    ring->openTotal = 0;
    AtomicStore32(&ring->endReported, 0);
    AtomicStore32(&ring->groupEnded, 0);
    if (ring->controller) FlowControllerReset(ring->controller);  // calls nothing out
    HostMutexUnlock(ring->lock);
    return S_OK;
}

// Lock held: the record at writePos, whose last piece is in, becomes visible to the readers.
static void RingCommit(SampleRing *ring, u32 total) {
    AtomicStore32(&ring->recordOpen, 0);
    AtomicStore32(&ring->count, ring->count + 1);
    AtomicStore32(&ring->used, ring->used + total + RING_PREFIX_SIZE);
    ring->writePos = RingAdvance(ring, ring->writePos, (u64)total + RING_PREFIX_SIZE);
}

// |total|'s whole span past writePos is free: writes the record's prefix and the piece.
static void RingCopyFirstPiece(SampleRing *ring, u32 total, u32 pieceLength, const u8 *piece,
                               u32 pieceOffset) {
    u8 prefix[RING_PREFIX_SIZE];
    prefix[0] = (u8)total;
    prefix[1] = (u8)(total >> 8);
    prefix[2] = (u8)(total >> 16);
    prefix[3] = (u8)(total >> 24);
    RingCopyIn(ring, ring->writePos, prefix, RING_PREFIX_SIZE);
    u32 at = RingAdvance(ring, ring->writePos, (u64)RING_PREFIX_SIZE + pieceOffset);
    RingCopyIn(ring, at, piece, pieceLength);
}

// Lock held, the piece in place: opens the record, and commits it when the piece is its last.
static void RingOpenRecord(SampleRing *ring, u32 total, u32 pieceLength, u32 pieceOffset) {
    AtomicStore32(&ring->recordOpen, 1);
    ring->openTotal = total;  // the span just tested is the open record's
    if (pieceOffset + pieceLength == total) RingCommit(ring, total);
}

// Lock held: |total|'s whole span past writePos is free. Opens the record, writes its prefix
// and the piece, and commits it when the piece is its last.
static void RingStoreFirstPiece(SampleRing *ring, u32 total, u32 pieceLength, const u8 *piece,
                                u32 pieceOffset) {
    RingCopyFirstPiece(ring, total, pieceLength, piece, pieceOffset);
    RingOpenRecord(ring, total, pieceLength, pieceOffset);
}

// Results: S_OK; E_OUTOFMEMORY for a bad handle, a piece that reaches past |total| or has no
// bytes to copy (nothing touched, the controller not told), or a record that does not fit
// (the controller has been told at the first piece). Fit test and positions are computed in
// 64 bits, so a total near 0xFFFFFFFF never wraps into a false fit.
u32 SampleRingWrite(SampleRing *ring, u32 total, u32 pieceLength, const u8 *piece,
                    u32 pieceOffset) {
    FlowOwed owed = {};
    owed.side = STREAM_SIDE_CHANNEL;
    u32 result = SampleRingWriteOwing(ring, total, pieceLength, piece, pieceOffset, &owed);
    FlowOwedSettle(&owed);
    return result;
}

u32 SampleRingWriteOwing(SampleRing *ring, u32 total, u32 pieceLength, const u8 *piece,
                         u32 pieceOffset, FlowOwed *owed) {
    if (RingBad(ring)) return E_OUTOFMEMORY;
    return SampleRingWriteHeld(ring, total, pieceLength, piece, pieceOffset, owed);
}

u32 SampleRingWriteHeld(SampleRing *ring, u32 total, u32 pieceLength, const u8 *piece,
                        u32 pieceOffset, FlowOwed *owed) {
    if ((u64)pieceOffset + pieceLength > total || (!piece && pieceLength != 0))
        return E_OUTOFMEMORY;

    if (pieceOffset != 0 && AtomicLoad32(&ring->recordOpen) != 0 && ring->openTotal == total) {
        // A later piece of the open record: its span was reserved by the first piece's fit
        // test, the prefix is in place, and no reader touches free space (see the top of the
        // file), so the bytes are copied without the lock.
        u32 at = RingAdvance(ring, ring->writePos, (u64)RING_PREFIX_SIZE + pieceOffset);
        RingCopyIn(ring, at, piece, pieceLength);
        if (pieceOffset + pieceLength == total) {
            HostMutexLock(ring->lock);
            RingCommit(ring, total);
            HostMutexUnlock(ring->lock);
        }
        return S_OK;
    }

    if (pieceOffset == 0 &&
        (u64)AtomicLoad32(&ring->used) + total + RING_PREFIX_SIZE <= ring->capacity) {
        // A first piece that fits: |used| only shrinks until this thread commits (readers only
        // consume), so it still fits under the lock. Its bytes go into the free space first,
        // and the lock is held only to tell the controller of the level as it is then and to
        // open (or commit) the record.
        RingAwaitCopies(ring, (u64)total + RING_PREFIX_SIZE);
        RingCopyFirstPiece(ring, total, pieceLength, piece, 0);
        HostMutexLock(ring->lock);
        if (ring->controller)
            FlowControllerNotify(ring->controller, total, ring->used + total + RING_PREFIX_SIZE,
                                 RING_WRITE, ring->capacity, owed);
        RingOpenRecord(ring, total, pieceLength, 0);
        HostMutexUnlock(ring->lock);
        return S_OK;
    }

    u32 result = S_OK;
    HostMutexLock(ring->lock);
    // A later piece belongs to the record whose first piece was taken at writePos; after a
    // reset (or a refused first piece) it would complete a record of stale bytes.
    if (pieceOffset != 0 && ring->recordOpen == 0) {
        HostMutexUnlock(ring->lock);
        return E_OUTOFMEMORY;
    }
    u64 needed = (u64)ring->used + total + RING_PREFIX_SIZE;
    if (ring->controller && pieceOffset == 0) {
        // A level that does not fit in 32 bits is passed as the largest value, with a capacity
        // below it, so the controller always counts such a record as refused.
        u32 level = needed > 0xFFFFFFFFull ? 0xFFFFFFFFu : (u32)needed;
        u32 capacity = ring->capacity;
        if (needed > 0xFFFFFFFFull && capacity == 0xFFFFFFFFu) capacity = 0xFFFFFFFEu;
        FlowControllerNotify(ring->controller, total, level, RING_WRITE, capacity, owed);
    }
    if (needed > ring->capacity) {
        AtomicStore32(&ring->recordOpen, 0);
        result = E_OUTOFMEMORY;
    } else {
        RingAwaitCopies(ring, (u64)total + RING_PREFIX_SIZE);
        RingStoreFirstPiece(ring, total, pieceLength, piece, pieceOffset);
    }
    HostMutexUnlock(ring->lock);
    return result;
}

// Results: S_OK (also for a null or unknown ring, which is left alone).
u32 SampleRingEndOfStream(SampleRing *ring) {
    FlowOwed owed = {};
    owed.side = STREAM_SIDE_CHANNEL;
    SampleRingEndOfStreamOwing(ring, &owed);
    FlowOwedSettle(&owed);
    return S_OK;
}

u32 SampleRingEndOfStreamOwing(SampleRing *ring, FlowOwed *owed) {
    if (!ring || RingBad(ring)) return S_OK;
    HostMutexLock(ring->lock);
    AtomicStore32(&ring->endOfStream, 1);
    if (ring->controller) FlowControllerEndOfStream(ring->controller, ring->used, owed);
    HostMutexUnlock(ring->lock);
    return S_OK;
}

// Results: S_OK; MM_E_NO_SAMPLE when empty; MM_S_END_OF_STREAM for a bad handle, a closing
// ring, or an empty ring whose group has ended; E_INVALIDARG when |offset| + |length| reaches
// past the oldest record and there is a destination: nothing is copied, the ring and the
// controller are not touched (a read outside the record would hand out the next record's
// bytes). A consume without a destination drops the oldest record whatever its range says.
// The read runs inside a registry walk begun before the handle check: it keeps the ring from
// being freed until the ring is no longer touched (SampleRingDestroy waits for walks), and the
// check for owed state notices reads the registry inside it. Whatever may wait for a walk to
// end runs after it: the group check (registry lock), under a handle token that keeps the ring
// meanwhile, and the notices owed (calls out), with nothing held.
u32 QTVAPI SampleRingRead(SampleRing *ring, void *destination, u32 offset, u32 length,
                          u32 consume) {
    StreamWalk walk;
    StreamWalkEnterReader(ring, &walk);
    if (RingBad(ring) || AtomicLoad32(&ring->closing) != 0) {
        StreamWalkLeave(&walk);
        return MM_S_END_OF_STREAM;
    }

    // An empty ring before its end answers as it would under the lock, without it: nothing is
    // read, the controller is not told and nothing is owed (the engine polls empty rings).
    if (AtomicLoad32(&ring->count) == 0 && AtomicLoad32(&ring->endOfStream) == 0) {
        u32 empty = AtomicLoad32(&ring->groupEnded) != 0 ? MM_S_END_OF_STREAM : MM_E_NO_SAMPLE;
        StreamWalkLeave(&walk);
        return empty;
    }

    FlowOwed owed = {};
    owed.side = STREAM_SIDE_OTHER;
    bool groupCheck = false;
    bool copyOut = false;  // the record's bytes are copied after the unlock
    u32 at = 0;
    u32 result;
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
                                     ring->capacity, &owed);
            at = RingAdvance(ring, ring->readPos, (u64)RING_PREFIX_SIZE + offset);
            copyOut = consume != 0 && destination && length >= kCopyAfterUnlock;
            if (destination && !copyOut) RingCopyOut(ring, at, (u8 *)destination, length);
            if (consume != 0) {
                // Counted before the counters free the record's bytes (see the top of the file).
                if (copyOut)
                    ReadOutBegin(ring, recordLength + RING_PREFIX_SIZE);
                else
                    ReadOutCover(ring, recordLength + RING_PREFIX_SIZE);
                ring->readPos =
                    RingAdvance(ring, ring->readPos, (u64)recordLength + RING_PREFIX_SIZE);
                AtomicStore32(&ring->used, ring->used - (recordLength + RING_PREFIX_SIZE));
                AtomicStore32(&ring->count, ring->count - 1);
            }
            result = S_OK;
        }
    } else {
        if (ring->endOfStream != 0 && AtomicLoad32(&ring->endReported) == 0) {
            AtomicStore32(&ring->endReported, 1);
            groupCheck = true;
        }
        result = MM_E_NO_SAMPLE;
    }
    HostMutexUnlock(ring->lock);
    if (copyOut) {
        RingCopyOut(ring, at, (u8 *)destination, length);
        ReadOutEnd(ring);
    }
    if (groupCheck) {
        // Nothing is owed here (the controller was not told). The token is taken while the
        // walk still holds the ring; it is refused only when the ring's handle has been
        // unregistered meanwhile (the ring is being destroyed), which answers as a bad handle.
        u32 token = PlatformRingHandleEnter(ring);
        StreamWalkLeave(&walk);
        if (token == RING_HANDLE_BAD) return MM_S_END_OF_STREAM;
        GroupCheckEnded(ring->context, ring->groupId);
        if (AtomicLoad32(&ring->groupEnded) != 0) result = MM_S_END_OF_STREAM;
        PlatformRingHandleLeave(token);
        return result;
    }
    if (result == MM_E_NO_SAMPLE && AtomicLoad32(&ring->groupEnded) != 0)
        result = MM_S_END_OF_STREAM;
    if (owed.engineStart == 0) {
        walk.context = ring->context;
        if (owed.notices == 0 || !StreamWalkAnyPending(&walk)) {
            StreamWalkLeave(&walk);
            return result;
        }
    }
    StreamWalkLeave(&walk);
    FlowOwedSettle(&owed);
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
