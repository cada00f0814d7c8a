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

QTV_STATIC_ASSERT(STATUS_NO_MEMORY == (NTSTATUS)0xC0000017L, "the system's STATUS_NO_MEMORY");
QTV_STATIC_ASSERT(STATUS_INVALID_PARAMETER == (NTSTATUS)0xC000000DL, "STATUS_INVALID_PARAMETER");
QTV_STATIC_ASSERT(STATUS_BUFFER_TOO_SMALL == (NTSTATUS)0xC0000023L, "STATUS_BUFFER_TOO_SMALL");
QTV_STATIC_ASSERT(STATUS_RETRY == (NTSTATUS)0xC000022DL, "the system's STATUS_RETRY");
QTV_STATIC_ASSERT(sizeof(S_OK) == sizeof(HRESULT) && sizeof(E_FAIL) == sizeof(HRESULT),
                  "the system's HRESULT macros");
QTV_STATIC_ASSERT(E_FAIL == (HRESULT)0x80004005L && S_OK == (HRESULT)0L, "the system's E_FAIL");

/* The driver's codes beside them; an HRESULT of the system compares with the driver's. */
QTV_STATIC_ASSERT(QTVMM_STATUS_NO_MEMORY == 1001u, "the driver's STATUS_NO_MEMORY");
QTV_STATIC_ASSERT(QTVMM_STATUS_INVALID_PARAMETER == 1043u, "the driver's STATUS_INVALID_PARAMETER");
QTV_STATIC_ASSERT((QtvResult)E_OUTOFMEMORY == QTVMM_E_OUTOFMEMORY, "E_OUTOFMEMORY");
QTV_STATIC_ASSERT((QtvResult)E_INVALIDARG == QTVMM_E_INVALIDARG, "E_INVALIDARG");

/* A host procedure declared with the system's WINAPI does not fit a driver table; one declared
 * with QTVAPI does. */
static QtvU32 QTVAPI release(QtvU32 one, void *block) {
    (void)one;
    return HeapFree(GetProcessHeap(), 0, block) ? 0 : 1;
}
QtvMemReleaseProc windowsRelease(void);
QtvMemReleaseProc windowsRelease(void) { return release; }
