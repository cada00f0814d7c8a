// platform_posix.cpp - the driver's operating-system services on POSIX systems.
//
// Stand-ins with the contracts of the Windows calls the driver makes: a recursive process-wide
// lock, Sleep, two wrapping millisecond clocks, CoTaskMemFree (the media engine allocates with
// malloc here).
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

void PlatformUpstreamLockLeave() { pthread_mutex_unlock(&upstreamMutex); }

// ---- Sleep ----

void PlatformSleep(u32 ms) {
    if (ms == 0) {
        sched_yield();
        return;
    }
    struct timespec left;
    left.tv_sec = (time_t)(ms / 1000u);
    left.tv_nsec = (long)(ms % 1000u) * 1000000L;
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {}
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

void PlatformCoTaskMemFree(void *block) { free(block); }
