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

// Acquire loads and release stores of the words the driver shares between threads without a
// lock (flags read by other threads, lastError, published pointers).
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

#endif  // QTVMM_PLATFORM_H
