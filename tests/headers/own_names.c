/*
 * own_names.c - a host that has names of its own which the driver's headers must neither
 * clash with nor change: its own u8, u16, u32, STATUS_ codes, HRESULT names and table indices,
 * defined before the headers or (with HOST_NAMES_AFTER) after them.
 */
#ifndef HOST_NAMES_AFTER
#include "own_names.h"
#endif

#include <qtvmm/host_services.h>
#include <qtvmm/media_engine.h>

#ifdef HOST_NAMES_AFTER
#include "own_names.h"
#endif

/* The host's macros keep their values... */
#if STATUS_OK != 7 || STATUS_NO_MEMORY != 0x1234 || STATUS_INVALID_PARAMETER != -5
#error "a STATUS_ macro of the host changed"
#endif
#if STATUS_BUFFER_TOO_SMALL != 8 || STATUS_RETRY != 9 || STATUS_NO_DATA != 10
#error "a STATUS_ macro of the host changed"
#endif
#if S_OK != 1 || E_FAIL != 2 || E_INVALIDARG != 3 || MM_E_NO_SAMPLE != 4
#error "an HRESULT macro of the host changed"
#endif
#if DRIVER_PROC_OPEN != 99 || TRANSPORT_NO_CHANNEL != 98
#error "an index macro of the host changed"
#endif

/* ... and its types stay its own. */
QTV_STATIC_ASSERT(sizeof(u8) == sizeof(unsigned short), "the host's u8");
QTV_STATIC_ASSERT(sizeof(u32) == sizeof(unsigned long long), "the host's u32");
QTV_STATIC_ASSERT(sizeof(u16) == sizeof(int), "the host's u16");

/* The driver's names are there beside them, with the driver's values. */
QTV_STATIC_ASSERT(QTVMM_STATUS_OK == 0u && QTVMM_STATUS_NO_MEMORY == 1001u, "driver status");
QTV_STATIC_ASSERT(QTVMM_STATUS_INVALID_PARAMETER == 1043u, "driver status");
QTV_STATIC_ASSERT(QTVMM_STATUS_BUFFER_TOO_SMALL == 1004u, "driver status");
QTV_STATIC_ASSERT(QTVMM_E_FAIL == 0x80004005u && QTVMM_S_OK == 0u, "driver HRESULT");
QTV_STATIC_ASSERT(QTVMM_DRIVER_PROC_OPEN == 2 && QTVMM_TRANSPORT_NO_CHANNEL == 0xFFFFu,
                  "driver indices");
QTV_STATIC_ASSERT(sizeof(QtvU32) == 4 && sizeof(QtvU8) == 1, "driver integers");

u32 hostValue(const InstanceRecord *instance);
u32 hostValue(const InstanceRecord *instance) {
    u32 value = instance->reportedCode;
    return value == QTVMM_STATUS_OK ? (u32)STATUS_OK : value;
}
