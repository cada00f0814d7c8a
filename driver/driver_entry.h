// driver_entry.h - the export, the driver procedure table and the transport call.
#ifndef QTVMM_DRIVER_ENTRY_H
#define QTVMM_DRIVER_ENTRY_H

#include "channel/channel_open.h"
#include "channel/poll.h"
#include "driver/host_services.h"

extern "C" QTV_EXPORT u32 QTVAPI Load(LoadRecord *record);

// The eight procedures, in table order: Load, MmUnload, MmOpen (here), MmClose, MmInfo
// (channel_open.h), MmPoll (poll.h), MmQueryInformation, MmSetInformation (channel_open.h).
u32 QTVAPI MmUnload(void *ignored, LoadRecord *record);
u32 QTVAPI MmOpen(InstanceRecord *instance, OpenRecord *open, u16 *recordSize);

#endif  // QTVMM_DRIVER_ENTRY_H
