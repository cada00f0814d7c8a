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

// Ring handle check, the same on every platform (ring_handles.cpp): the ring's address is
// registered at creation and unregistered before destruction; the check answers true ("bad")
// for null, misaligned and unregistered addresses without a system call or a lock.
// PlatformRingHandleRegister answers false when the address cannot be tracked (the table is
// full); such a ring is then accepted by the check whenever it is non-null and aligned.
bool PlatformRingHandleRegister(const void *ring);
// Removes the address; once it returns, no call let in by PlatformRingHandleEnter is still
// inside the ring.
void PlatformRingHandleUnregister(const void *ring);
bool PlatformIsBadRingHandle(const void *ring, u32 recordSize);

// The check for a call that uses the ring afterwards: a token, RING_HANDLE_BAD when the handle
// is refused. Until the token is given back with PlatformRingHandleLeave, unregistering the
// ring waits, so the ring is not freed under the call. A call holding a token must not wait
// for the ring's release (it would wait for itself).
#define RING_HANDLE_BAD       0u
#define RING_HANDLE_UNTRACKED 0xFFFFFFFFu
u32 PlatformRingHandleEnter(const void *ring);
void PlatformRingHandleLeave(u32 token);

// Acquire loads and release stores of the words the driver shares between threads without a
// lock (flags read by other threads, lastError, published pointers).
static inline u32 AtomicLoad32(const u32 *word) { return __atomic_load_n(word, __ATOMIC_ACQUIRE); }
static inline void AtomicStore32(u32 *word, u32 value) {
    __atomic_store_n(word, value, __ATOMIC_RELEASE);
}
static inline u16 AtomicLoad16(const u16 *word) { return __atomic_load_n(word, __ATOMIC_ACQUIRE); }
static inline void AtomicStore16(u16 *word, u16 value) {
    __atomic_store_n(word, value, __ATOMIC_RELEASE);
}
static inline void *AtomicLoadPtr(void *const *slot) {
    return __atomic_load_n(slot, __ATOMIC_ACQUIRE);
}
static inline void AtomicStorePtr(void **slot, void *value) {
    __atomic_store_n(slot, value, __ATOMIC_RELEASE);
}

#endif  // QTVMM_PLATFORM_H
