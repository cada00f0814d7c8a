// platform.h - the few operating-system services the driver uses.
//
// On Windows these are the system's own calls; elsewhere small stand-ins with the same
// contracts (platform_posix.cpp). The driver calls nothing else of the operating system.
#ifndef QTVMM_PLATFORM_H
#define QTVMM_PLATFORM_H

#include "driver/host_services.h"

// Process-wide upstream lock (a critical section). Set up on first use, exactly once even when
// several threads arrive together; lives until the process ends.
void PlatformUpstreamLockEnter();
void PlatformUpstreamLockLeave();

// Sleep: gives up the processor for |ms| milliseconds (0: yield once).
void PlatformSleep(u32 ms);

// One step of a short busy wait: tells the processor the thread is spinning.
static inline void PlatformCpuRelax() {
#if defined(__i386__) || defined(__x86_64__)
    __builtin_ia32_pause();
#endif
}

// GetTickCount: milliseconds since an arbitrary start, wrapping as u32.
u32 PlatformTickCount();
// timeGetTime: milliseconds since an arbitrary start, wrapping as u32.
u32 PlatformTimeGetTime();

// Test hook: while set, both clocks answer |clock|() instead of the system clock.
// Null restores the system clocks. Not for production hosts.
typedef u32 (*PlatformClockHook)();
void PlatformSetClockHook(PlatformClockHook clock);

// CoTaskMemFree: releases a block of the media engine's task allocator (null: nothing).
void PlatformCoTaskMemFree(void *block);

// The atomics of the driver, in one spelling: acquire loads and release stores of the words it
// shares between threads without a lock (flags read by other threads, lastError, published
// pointers, the frame limit), and the few read-modify-writes below.
static inline u32 AtomicLoad32(const u32 *word) { return __atomic_load_n(word, __ATOMIC_ACQUIRE); }
static inline void AtomicStore32(u32 *word, u32 value) {
    __atomic_store_n(word, value, __ATOMIC_RELEASE);
}
static inline void *AtomicLoadPtr(void *const *slot) {
    return __atomic_load_n(slot, __ATOMIC_ACQUIRE);
}
static inline void AtomicStorePtr(void **slot, void *value) {
    __atomic_store_n(slot, value, __ATOMIC_RELEASE);
}
static inline u16 AtomicLoad16(const u16 *word) { return __atomic_load_n(word, __ATOMIC_ACQUIRE); }
static inline void AtomicStore16(u16 *word, u16 value) {
    __atomic_store_n(word, value, __ATOMIC_RELEASE);
}
// Read-modify-writes, each acquire and release: counts (the value after), flags taken once
// (the value before), and published pointers set only while empty (true for the one caller
// that changed it).
static inline u32 AtomicAdd32(u32 *word, u32 delta) {
    return __atomic_add_fetch(word, delta, __ATOMIC_ACQ_REL);
}
static inline u32 AtomicExchange32(u32 *word, u32 value) {
    return __atomic_exchange_n(word, value, __ATOMIC_ACQ_REL);
}
static inline bool AtomicSetIfClear32(u32 *word) {
    u32 expected = 0;
    return __atomic_compare_exchange_n(word, &expected, 1u, false, __ATOMIC_ACQ_REL,
                                       __ATOMIC_ACQUIRE);
}
// One more on a count that is not zero (true), or nothing when it is zero (false): a count
// that reached zero stays there.
static inline bool AtomicIncrementIfNonZero32(u32 *word) {
    u32 seen = __atomic_load_n(word, __ATOMIC_ACQUIRE);
    while (seen != 0) {
        if (__atomic_compare_exchange_n(word, &seen, seen + 1, true, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE))
            return true;
    }
    return false;
}
static inline bool AtomicSetPtrIfNull(void **slot, void *value) {
    void *expected = nullptr;
    return __atomic_compare_exchange_n(slot, &expected, value, false, __ATOMIC_ACQ_REL,
                                       __ATOMIC_ACQUIRE);
}

#endif  // QTVMM_PLATFORM_H
