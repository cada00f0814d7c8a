// platform_posix.cpp - the driver's operating-system services on POSIX systems.
//
// Stand-ins with the contracts of the Windows calls the driver makes: a recursive process-wide
// lock, Sleep, two wrapping millisecond clocks, CoTaskMemFree (the media engine allocates with
// malloc here) and a ring handle check that tracks live rings in a fixed table.
#include "platform/platform.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <stdlib.h>
#include <time.h>

// ---- Upstream lock ----

static pthread_once_t upstreamOnce = PTHREAD_ONCE_INIT;
static pthread_mutex_t upstreamMutex;

// Recursive, as a critical section is: the owner may enter again.
static void UpstreamLockSetUp() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&upstreamMutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

void PlatformUpstreamLockEnter() {
    pthread_once(&upstreamOnce, UpstreamLockSetUp);
    pthread_mutex_lock(&upstreamMutex);
}

void PlatformUpstreamLockLeave() {
    pthread_mutex_unlock(&upstreamMutex);
}

// ---- Sleep ----

void PlatformSleep(u32 ms) {
    if (ms == 0) {
        sched_yield();
        return;
    }
    struct timespec left;
    left.tv_sec = (time_t)(ms / 1000u);
    left.tv_nsec = (long)(ms % 1000u) * 1000000L;
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// ---- Clocks ----

static PlatformClockHook clockHook;

void PlatformSetClockHook(PlatformClockHook clock) {
    __atomic_store_n(&clockHook, clock, __ATOMIC_RELEASE);
}

// Milliseconds of CLOCK_MONOTONIC, truncated to 32 bits: wraps every 49.7 days.
static u32 MonotonicMilliseconds() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (u32)((u64)now.tv_sec * 1000u + (u64)now.tv_nsec / 1000000u);
}

u32 PlatformTickCount() {
    PlatformClockHook hook = __atomic_load_n(&clockHook, __ATOMIC_ACQUIRE);
    return hook ? hook() : MonotonicMilliseconds();
}

u32 PlatformTimeGetTime() {
    PlatformClockHook hook = __atomic_load_n(&clockHook, __ATOMIC_ACQUIRE);
    return hook ? hook() : MonotonicMilliseconds();
}

// ---- Task allocator ----

void PlatformCoTaskMemFree(void *block) {
    free(block);
}

// ---- Ring handles ----
//
// A process-wide open-addressing table of the addresses of live rings, with linear probing.
// The check reads it without a lock; registration and removal take ringMutex, so the table
// has one writer at a time. Every slot is an atomic word and no entry ever moves: a removed
// entry leaves a tombstone, so the probe of a reader in flight still passes over it to the
// entries behind, and a registration reuses the first tombstone on its probe. A tombstone
// whose next slot is empty is turned back into an empty slot (and so on backwards): no live
// entry lies behind it, since the slots between a live entry's home and the entry itself are
// never empty. At most three quarters of the slots hold live addresses; tombstones may fill
// the rest, so a probe also ends after one round of the table. Rings that find no room are
// counted in ringUntracked: while any is live, the check cannot tell a destroyed ring from an
// untracked one and accepts both.

enum {
    kRingSlotBits = 12,
    kRingSlotCount = 1 << kRingSlotBits,
    kRingSlotMask = kRingSlotCount - 1,
    kRingTracked = kRingSlotCount / 4 * 3,
};

static pthread_mutex_t ringMutex = PTHREAD_MUTEX_INITIALIZER;
static const void *ringSlots[kRingSlotCount]; // null, kRingTombstone or a live address
static u32 ringTracked;   // live addresses in ringSlots (ringMutex)
static u32 ringUntracked; // live rings that were refused a slot (written under ringMutex)

// A removed entry. Misaligned, so never the address of a ring.
static const void *const kRingTombstone = reinterpret_cast<const void *>(uintptr_t(1));

static bool RingMisaligned(const void *ring) {
    return ((uintptr_t)ring % alignof(void *)) != 0;
}

static const void *SlotLoad(u32 i) {
    return __atomic_load_n(&ringSlots[i], __ATOMIC_ACQUIRE);
}

static void SlotStore(u32 i, const void *value) {
    __atomic_store_n(&ringSlots[i], value, __ATOMIC_RELEASE);
}

// Fibonacci hashing of the address's significant bits.
static u32 RingHome(const void *ring) {
    u64 key = (u64)((uintptr_t)ring / alignof(void *));
    return (u32)((key * 0x9E3779B97F4A7C15ull) >> (64 - kRingSlotBits));
}

// The slot holding |ring|, or -1. |reuse| (may be null) receives the slot a registration of
// |ring| would take: the first tombstone on the probe, else the empty slot that ended it, else
// -1. Safe without ringMutex.
static int RingFind(const void *ring, int *reuse) {
    int free = -1;
    u32 i = RingHome(ring);
    for (u32 probed = 0; probed < kRingSlotCount; probed++, i = (i + 1) & kRingSlotMask) {
        const void *entry = SlotLoad(i);
        if (entry == ring)
            return (int)i;
        if (entry == kRingTombstone) {
            if (free < 0)
                free = (int)i;
            continue;
        }
        if (entry == nullptr) {
            if (free < 0)
                free = (int)i;
            break;
        }
    }
    if (reuse != nullptr)
        *reuse = free;
    return -1;
}

// Leaves a tombstone in slot |i|, then empties the tombstones that end their run. Caller holds
// ringMutex.
static void RingRemoveAt(u32 i) {
    SlotStore(i, kRingTombstone);
    while (SlotLoad((i + 1) & kRingSlotMask) == nullptr && SlotLoad(i) == kRingTombstone) {
        SlotStore(i, nullptr);
        i = (i - 1) & kRingSlotMask;
    }
}

bool PlatformRingHandleRegister(const void *ring) {
    if (ring == nullptr || RingMisaligned(ring))
        return false;
    bool tracked = true;
    pthread_mutex_lock(&ringMutex);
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
    pthread_mutex_unlock(&ringMutex);
    return tracked;
}

void PlatformRingHandleUnregister(const void *ring) {
    if (ring == nullptr || RingMisaligned(ring))
        return;
    pthread_mutex_lock(&ringMutex);
    int slot = RingFind(ring, nullptr);
    if (slot >= 0) {
        RingRemoveAt((u32)slot);
        ringTracked--;
    } else if (ringUntracked > 0) {
        __atomic_store_n(&ringUntracked, ringUntracked - 1, __ATOMIC_RELEASE);
    }
    pthread_mutex_unlock(&ringMutex);
}

// Lock-free: a ring registered before the call and not unregistered during it is always found.
bool PlatformIsBadRingHandle(const void *ring, u32 recordSize) {
    if (ring == nullptr || RingMisaligned(ring))
        return true;
    if ((uintptr_t)ring + recordSize < (uintptr_t)ring)
        return true; // the record would run past the end of the address space
    if (RingFind(ring, nullptr) >= 0)
        return false;
    return __atomic_load_n(&ringUntracked, __ATOMIC_ACQUIRE) == 0;
}
