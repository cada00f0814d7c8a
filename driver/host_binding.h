// host_binding.h - the driver-wide references to the host's service tables, and one thin
// wrapper per host call the driver makes. Every call into a host table goes through here.
#ifndef QTVMM_HOST_BINDING_H
#define QTVMM_HOST_BINDING_H

#include "driver/media_engine.h"

// Driver-wide service-table references (written only by binding; valid until unload).
extern QtvServiceTable gHostInterface;
extern QtvServiceTable gQtvMem, gQtvModule, gQtvClib, gQtvMouse, gQtvTmr, gQtvLog, gQtvMemIni,
    gQtvKbd, gQtvOs, gQtvWnd, gQtvEng, gVpLibSublst, gQtvFile, gQtvPath, gQtvGraph, gQtvSca,
    gQtvMma, gQtvSnc, gQtvSrcc, gQtvEvt;

// GetServiceTable through the HostInterface. |table| receives the table. Returns the host's
// result, or STATUS_FAILED when there is no HostInterface.
u32 HostGetServiceTable(const char *name, QtvServiceTable *table);

// QTVMEM. Results as the host gives them (0: success).
u32 HostMemAllocate(u32 size, void **block);
u32 HostMemAllocateZeroed(u32 size, void **block);
u32 HostMemRelease(void *block);

// QTVMEMINI read integer; |defaultValue| when the table is missing.
u32 HostReadInteger(const char *section, const char *key, u32 defaultValue);

// QTVSNC. Create answers the host's 16-bit result (nonzero: failed; *handle then null).
u16 HostMutexCreate(void **handle);
void HostMutexDestroy(void *handle);
void HostMutexLock(void *handle);  // second argument 1
void HostMutexUnlock(void *handle);
// The signed user count at byte offset 4 of the host lock object (0 for a null handle).
i32 HostMutexUserCount(void *handle);

// QTVEVT.
u16 HostEventCreate(EventWorkerProc worker, MmContext *context, void **handle);
void HostEventDestroy(void **handle);

// QTVSRCC.
u32 HostHookRegister(HostEventHookProc hook, InstanceRecord *instance, u32 *registration);
u32 HostHookUnregister(u32 registration);

// QTVMMA, the media engine. Each answers E_FAIL (and calls nothing) when the table or the
// slot is missing.
u32 MmaGetProperties(ItemValue *entries, u32 count);
u32 MmaSetProperties(ItemValue *entries, u32 count);
u32 MmaChangeFormat(MmStream *stream, ItemValue *items, u8 itemCount, u32 parameter);
u32 MmaStreamOperation(u32 operation, MmStream *stream, StreamSetupRecord *record);
u32 MmaShutdown();
u32 MmaNotifyStream(MmStream *stream, ItemValue *entries, u32 count);

// Calls entry |index| of the transport's procedure table (word 1 of |instance| gives the
// link) with (transport handle, |record|, |size|) and returns its result unchanged;
// STATUS_NO_TRANSPORT when the link has no procedure table.
u32 CallTransportProcedure(InstanceRecord *instance, u16 index, TransportInfoRecord *record,
                           u32 *size);

#endif  // QTVMM_HOST_BINDING_H
