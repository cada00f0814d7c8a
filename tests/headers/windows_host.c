/*
 * windows_host.c - a Windows host that includes <windows.h> and <ntstatus.h> before the
 * driver's headers or (with SYSTEM_HEADERS_AFTER) after them. Both orders compile without a
 * warning, and the system's status and HRESULT macros keep the system's values.
 */
#ifndef SYSTEM_HEADERS_AFTER
#define WIN32_NO_STATUS
#include <windows.h>
#undef WIN32_NO_STATUS
#include <ntstatus.h>
#endif

#include <qtvmm/host_services.h>
#include <qtvmm/media_engine.h>

#ifdef SYSTEM_HEADERS_AFTER
#define WIN32_NO_STATUS
#include <windows.h>
#undef WIN32_NO_STATUS
#include <ntstatus.h>
#endif

/* The host's own compile-time check and cast (the driver's headers leave none defined). */
#define HOST_JOIN2(a, b)       a##b
#define HOST_JOIN(a, b)        HOST_JOIN2(a, b)
#define HOST_ASSERT(cond, msg) typedef char HOST_JOIN(host_assert_, __LINE__)[(cond) ? 1 : -1]
#ifdef __cplusplus
#define HOST_CAST(type, value) static_cast<type>(value)
#else
#define HOST_CAST(type, value) ((type)(value))
#endif

HOST_ASSERT(STATUS_NO_MEMORY == HOST_CAST(NTSTATUS, 0xC0000017L), "the system's STATUS_NO_MEMORY");
HOST_ASSERT(STATUS_INVALID_PARAMETER == HOST_CAST(NTSTATUS, 0xC000000DL),
            "STATUS_INVALID_PARAMETER");
HOST_ASSERT(STATUS_BUFFER_TOO_SMALL == HOST_CAST(NTSTATUS, 0xC0000023L), "STATUS_BUFFER_TOO_SMALL");
HOST_ASSERT(STATUS_RETRY == HOST_CAST(NTSTATUS, 0xC000022DL), "the system's STATUS_RETRY");
HOST_ASSERT(sizeof(S_OK) == sizeof(HRESULT) && sizeof(E_FAIL) == sizeof(HRESULT),
            "the system's HRESULT macros");
HOST_ASSERT(E_FAIL == HOST_CAST(HRESULT, 0x80004005L) && S_OK == HOST_CAST(HRESULT, 0L),
            "the system's E_FAIL");

/* The driver's codes beside them; an HRESULT of the system compares with the driver's. */
HOST_ASSERT(QTVMM_STATUS_NO_MEMORY == 1001u, "the driver's STATUS_NO_MEMORY");
HOST_ASSERT(QTVMM_STATUS_INVALID_PARAMETER == 1043u, "the driver's STATUS_INVALID_PARAMETER");
HOST_ASSERT(HOST_CAST(QtvResult, E_OUTOFMEMORY) == QTVMM_E_OUTOFMEMORY, "E_OUTOFMEMORY");
HOST_ASSERT(HOST_CAST(QtvResult, E_INVALIDARG) == QTVMM_E_INVALIDARG, "E_INVALIDARG");

/* A host procedure declared with the system's WINAPI does not fit a driver table; one declared
 * with QTVAPI does. */
static QtvU32 QTVAPI release(QtvU32 one, void *block) {
    (void)one;
    return HeapFree(GetProcessHeap(), 0, block) ? 0 : 1;
}
QtvMemReleaseProc windowsRelease(void);
QtvMemReleaseProc windowsRelease(void) { return release; }
