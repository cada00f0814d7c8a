// channel_open.h - opening the channel on the transport, info, query, set and close.
#ifndef QTVMM_CHANNEL_OPEN_H
#define QTVMM_CHANNEL_OPEN_H

#include "channel/mm_driver.h"
#include "channel/transport_state.h"

// Finds "QTVMM  " (class 33), hooks MmDataArrival (class 10), builds the MmDriver and the
// MmContext, binds QTVSNC/QTVMMA/QTVSRCC/QTVEVT, creates the event queue, publishes the
// context and registers the host event hook. Results: STATUS_OK; STATUS_INVALID_PARAMETER
// (null argument); the transport's result; STATUS_NO_TRANSPORT; STATUS_FAILED (no channel);
// STATUS_NO_MEMORY; E_FAIL (binding, event state, event queue or hook registration failed).
u32 ChannelOpen(InstanceRecord *instance, OpenRecord *open, u16 *recordSize);

// The driver procedures of an open channel (table order in driver/driver_entry.h).
u32 QTVAPI MmClose(InstanceRecord *instance, void *ignored1, void *ignored2);
u32 QTVAPI MmInfo(InstanceRecord *instance, InfoRequest *request, u16 *recordSize);
u32 QTVAPI MmQueryInformation(InstanceRecord *instance, InformationRequest *request,
                              u16 *recordSize);
u32 QTVAPI MmSetInformation(InstanceRecord *instance, InformationRequest *request, u16 *recordSize);

#endif  // QTVMM_CHANNEL_OPEN_H
