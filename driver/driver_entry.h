// driver_entry.h - the export, the driver procedure table and the transport call.
#ifndef QTVMM_DRIVER_ENTRY_H
#define QTVMM_DRIVER_ENTRY_H

#include "driver/host_services.h"

extern "C" QTV_EXPORT u32 QTVAPI Load(LoadRecord *record);

// The eight procedures, in table order (Load first).
u32 QTVAPI MmUnload(void *ignored, LoadRecord *record);
u32 QTVAPI MmOpen(InstanceRecord *instance, OpenRecord *open, u16 *recordSize);
u32 QTVAPI MmClose(InstanceRecord *instance, void *ignored1, void *ignored2);
u32 QTVAPI MmInfo(InstanceRecord *instance, InfoRequest *request, u16 *recordSize);
u32 QTVAPI MmPoll(InstanceRecord *instance, void *ignored1, void *ignored2);
u32 QTVAPI MmQueryInformation(InstanceRecord *instance, InformationRequest *request,
                              u16 *recordSize);
u32 QTVAPI MmSetInformation(InstanceRecord *instance, InformationRequest *request, u16 *recordSize);

// Calls entry |index| of the transport's procedure table (word 1 of |instance| gives the
// link) with (transport handle, |record|, |size|) and returns its result unchanged;
// STATUS_NO_TRANSPORT when the link has no procedure table.
u32 CallTransportProcedure(InstanceRecord *instance, u16 index, TransportInfoRecord *record,
                           u32 *size);

#endif  // QTVMM_DRIVER_ENTRY_H
