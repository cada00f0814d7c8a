// ring_handles.cpp - the ring handle check, the same on every platform: the addresses of live
// rings in a fixed table, and a count of the calls inside each of them.
//
// A process-wide open-addressing table with linear probing. The check reads it without a lock;
// registration and removal take tableLock (a spin lock: they run once per ring's life), so the
// table has one writer at a time. Every slot is an atomic word and no entry ever moves: a
// removed entry leaves a tombstone, so the probe of a reader in flight still passes over it to
// the entries behind, and a registration reuses the first tombstone on its probe. A tombstone
// whose next slot is empty is turned back into an empty slot (and so on backwards): no live
// entry lies behind it, since the slots between a live entry's home and the entry itself are
// never empty. At most three quarters of the slots hold live addresses; tombstones may fill
// the rest, so a probe also ends after one round of the table. Rings that find no room are
// counted in ringUntracked: while any is live, the check cannot tell a destroyed ring from an
// untracked one and accepts both.
//
// slotUsers[i] counts the calls between PlatformRingHandleEnter and Leave on the ring in slot
// i. Enter raises it and then looks at the slot again; Unregister empties the slot and then
// waits for the count to reach zero. Both sides are sequentially consistent, so either the
// entering call sees the slot emptied (and refuses the handle) or the unregistering one sees
// the call counted (and waits for it): a call that was let in never finds its ring freed.
#include "platform/platform.h"

#include <stdint.h>

enum {
    kRingSlotBits = 12,
    kRingSlotCount = 1 << kRingSlotBits,
    kRingSlotMask = kRingSlotCount - 1,
    kRingTracked = kRingSlotCount / 4 * 3,
};

static u32 tableLock;                          // 1 while a registration or removal runs
static const void *ringSlots[kRingSlotCount];  // null, kRingTombstone or a live address
static u32 slotUsers[kRingSlotCount];          // calls inside the ring of each slot
static u32 ringTracked;                        // live addresses in ringSlots (tableLock)
static u32 ringUntracked;  // live rings refused a slot (written under tableLock)

// A removed entry. Misaligned, so never the address of a ring.
static const void *const kRingTombstone = (const void *)uintptr_t(1);

static void TableLock() {
    while (__atomic_exchange_n(&tableLock, 1u, __ATOMIC_ACQUIRE) != 0) PlatformSleep(0);
}

static void TableUnlock() { __atomic_store_n(&tableLock, 0u, __ATOMIC_RELEASE); }

static bool RingMisaligned(const void *ring) { return ((uintptr_t)ring % alignof(void *)) != 0; }

static const void *SlotLoad(u32 i) { return __atomic_load_n(&ringSlots[i], __ATOMIC_SEQ_CST); }

static void SlotStore(u32 i, const void *value) {
    __atomic_store_n(&ringSlots[i], value, __ATOMIC_SEQ_CST);
}

// Fibonacci hashing of the address's significant bits.
static u32 RingHome(const void *ring) {
    u64 key = (u64)((uintptr_t)ring / alignof(void *));
    return (u32)((key * 0x9E3779B97F4A7C15ull) >> (64 - kRingSlotBits));
}

// The slot holding |ring|, or -1. |reuse| (may be null) receives the slot a registration of
// |ring| would take: the first tombstone on the probe, else the empty slot that ended it, else
// -1. Safe without tableLock.
static int RingFind(const void *ring, int *reuse) {
    int free = -1;
    u32 i = RingHome(ring);
    for (u32 probed = 0; probed < kRingSlotCount; probed++, i = (i + 1) & kRingSlotMask) {
        const void *entry = SlotLoad(i);
        if (entry == ring) return (int)i;
        if (entry == kRingTombstone) {
            if (free < 0) free = (int)i;
            continue;
        }
        if (!entry) {
            if (free < 0) free = (int)i;
            break;
        }
    }
    if (reuse) *reuse = free;
    return -1;
}

// Leaves a tombstone in slot |i|, then empties the tombstones that end their run. Caller holds
// tableLock.
static void RingRemoveAt(u32 i) {
    SlotStore(i, kRingTombstone);
    while (!SlotLoad((i + 1) & kRingSlotMask) && SlotLoad(i) == kRingTombstone) {
        SlotStore(i, nullptr);
        i = (i - 1) & kRingSlotMask;
    }
}

bool PlatformRingHandleRegister(const void *ring) {
    if (!ring || RingMisaligned(ring)) return false;
    bool tracked = true;
    TableLock();
    int slot = -1;
    if (RingFind(ring, &slot) < 0) {
        if (ringTracked >= kRingTracked || slot < 0) {
            __atomic_store_n(&ringUntracked, ringUntracked + 1, __ATOMIC_RELEASE);
            tracked = false;
        } else {
            SlotStore((u32)slot, ring);
            ringTracked++;
        }
    }
    TableUnlock();
    return tracked;
}

// Once the slot is emptied no new call gets in; the calls already inside finish first.
void PlatformRingHandleUnregister(const void *ring) {
    if (!ring || RingMisaligned(ring)) return;
    TableLock();
    int slot = RingFind(ring, nullptr);
    if (slot >= 0) {
        RingRemoveAt((u32)slot);
        ringTracked--;
    } else if (ringUntracked > 0) {
        __atomic_store_n(&ringUntracked, ringUntracked - 1, __ATOMIC_RELEASE);
    }
    TableUnlock();
    if (slot >= 0) {
        while (__atomic_load_n(&slotUsers[slot], __ATOMIC_SEQ_CST) != 0) PlatformSleep(0);
    }
}

// Lock-free: a ring registered before the call and not unregistered during it is always found.
bool PlatformIsBadRingHandle(const void *ring, u32 recordSize) {
    if (!ring || RingMisaligned(ring)) return true;
    if ((uintptr_t)ring + recordSize < (uintptr_t)ring)
        return true;  // the record would run past the end of the address space
    if (RingFind(ring, nullptr) >= 0) return false;
    return __atomic_load_n(&ringUntracked, __ATOMIC_ACQUIRE) == 0;
}

u32 PlatformRingHandleEnter(const void *ring) {
    if (!ring || RingMisaligned(ring)) return RING_HANDLE_BAD;
    int slot = RingFind(ring, nullptr);
    if (slot >= 0) {
        __atomic_add_fetch(&slotUsers[slot], 1u, __ATOMIC_SEQ_CST);
        if (SlotLoad((u32)slot) == ring) return (u32)slot + 1u;
        __atomic_sub_fetch(&slotUsers[slot], 1u, __ATOMIC_SEQ_CST);  // unregistered meanwhile
        return RING_HANDLE_BAD;
    }
    if (__atomic_load_n(&ringUntracked, __ATOMIC_ACQUIRE) != 0) return RING_HANDLE_UNTRACKED;
    return RING_HANDLE_BAD;
}

void PlatformRingHandleLeave(u32 token) {
    if (token == RING_HANDLE_BAD || token == RING_HANDLE_UNTRACKED) return;
    __atomic_sub_fetch(&slotUsers[token - 1u], 1u, __ATOMIC_SEQ_CST);
}
