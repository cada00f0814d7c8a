// platform_win32.cpp - the driver's operating-system services on Windows: the system calls
// themselves (kernel32, winmm, ole32).
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601  // InitOnceExecuteOnce
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <mmsystem.h>
#include <objbase.h>
#include <stdint.h>

// winnt.h names two system status values as the driver names its own codes.
#undef STATUS_NO_MEMORY
#undef STATUS_INVALID_PARAMETER

#include "platform/platform.h"

// ---- Upstream lock ----

static INIT_ONCE upstreamOnce = INIT_ONCE_STATIC_INIT;
static CRITICAL_SECTION upstreamSection;

static BOOL CALLBACK UpstreamLockSetUp(PINIT_ONCE once, PVOID parameter, PVOID *context) {
    (void)once;
    (void)parameter;
    (void)context;
    InitializeCriticalSection(&upstreamSection);
    return TRUE;
}

void PlatformUpstreamLockEnter() {
    InitOnceExecuteOnce(&upstreamOnce, UpstreamLockSetUp, nullptr, nullptr);
    EnterCriticalSection(&upstreamSection);
}

void PlatformUpstreamLockLeave() { LeaveCriticalSection(&upstreamSection); }

// ---- Sleep ----

void PlatformSleep(u32 ms) { Sleep(ms); }

// ---- Clocks ----

static PlatformClockHook clockHook;

void PlatformSetClockHook(PlatformClockHook clock) {
    __atomic_store_n(&clockHook, clock, __ATOMIC_RELEASE);
}

u32 PlatformTickCount() {
    PlatformClockHook hook = __atomic_load_n(&clockHook, __ATOMIC_ACQUIRE);
    return hook ? hook() : (u32)GetTickCount();
}

u32 PlatformTimeGetTime() {
    PlatformClockHook hook = __atomic_load_n(&clockHook, __ATOMIC_ACQUIRE);
    return hook ? hook() : (u32)timeGetTime();
}

// ---- Task allocator ----

void PlatformCoTaskMemFree(void *block) { CoTaskMemFree(block); }
