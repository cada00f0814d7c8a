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
// A process-wide open-addressing table of the addresses of live rings, with linear probing and
// backward-shift removal (no tombstones). It is kept at most three quarters full, so a probe
// always ends at an empty slot. Rings that find no room are counted in ringUntracked: while
// any is live, the check cannot tell a destroyed ring from an untracked one and accepts both.

enum {
    kRingSlotBits = 12,
    kRingSlotCount = 1 << kRingSlotBits,
    kRingSlotMask = kRingSlotCount - 1,
    kRingTracked = kRingSlotCount / 4 * 3,
};

static pthread_mutex_t ringMutex = PTHREAD_MUTEX_INITIALIZER;
static const void *ringSlots[kRingSlotCount];
static u32 ringTracked;   // addresses in ringSlots
static u32 ringUntracked; // live rings that were refused a slot

static bool RingMisaligned(const void *ring) {
    return ((uintptr_t)ring % alignof(void *)) != 0;
}

// Fibonacci hashing of the address's significant bits.
static u32 RingHome(const void *ring) {
    u64 key = (u64)((uintptr_t)ring / alignof(void *));
    return (u32)((key * 0x9E3779B97F4A7C15ull) >> (64 - kRingSlotBits));
}

// The slot holding |ring|, or -1. Caller holds ringMutex.
static int RingFind(const void *ring) {
    for (u32 i = RingHome(ring);; i = (i + 1) & kRingSlotMask) {
        if (ringSlots[i] == ring)
            return (int)i;
        if (ringSlots[i] == nullptr)
            return -1;
    }
}

// Empties slot |hole| and moves back every later entry of the run that may no longer be
// reached from its home slot. Caller holds ringMutex.
static void RingRemoveAt(u32 hole) {
    u32 next = hole;
    for (;;) {
        next = (next + 1) & kRingSlotMask;
        const void *entry = ringSlots[next];
        if (entry == nullptr)
            break;
        u32 home = RingHome(entry);
        // The entry stays if its home lies cyclically within (hole, next].
        bool stays = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
        if (stays)
            continue;
        ringSlots[hole] = entry;
        hole = next;
    }
    ringSlots[hole] = nullptr;
}

bool PlatformRingHandleRegister(const void *ring) {
    if (ring == nullptr || RingMisaligned(ring))
        return false;
    bool tracked = true;
    pthread_mutex_lock(&ringMutex);
    if (RingFind(ring) < 0) {
        if (ringTracked >= kRingTracked) {
            ringUntracked++;
            tracked = false;
        } else {
            u32 i = RingHome(ring);
            while (ringSlots[i] != nullptr)
                i = (i + 1) & kRingSlotMask;
            ringSlots[i] = ring;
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
    int slot = RingFind(ring);
    if (slot >= 0) {
        RingRemoveAt((u32)slot);
        ringTracked--;
    } else if (ringUntracked > 0) {
        ringUntracked--;
    }
    pthread_mutex_unlock(&ringMutex);
}

bool PlatformIsBadRingHandle(const void *ring, u32 recordSize) {
    if (ring == nullptr || RingMisaligned(ring))
        return true;
    if ((uintptr_t)ring + recordSize < (uintptr_t)ring)
        return true; // the record would run past the end of the address space
    pthread_mutex_lock(&ringMutex);
    bool known = RingFind(ring) >= 0 || ringUntracked > 0;
    pthread_mutex_unlock(&ringMutex);
    return !known;
}
