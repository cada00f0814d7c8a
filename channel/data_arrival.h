// data_arrival.h - the transport's data-arrival hook and the command dispatcher.
#ifndef QTVMM_DATA_ARRIVAL_H
#define QTVMM_DATA_ARRIVAL_H

#include "channel/mm_driver.h"

// One channel packet from the transport. STATUS_INVALID_PARAMETER when not open (nothing
// recorded), for a null, short (< 4) or long (> frameLimit - 4) packet and for a command above
// 6; otherwise the handler's status. Every nonzero result after the open check is stored in
// lastError.
u32 QTVAPI MmDataArrival(InstanceRecord *instance, void *ignored, u8 *packet, u16 length);

// Calls the handler of the packet in |driver| (packetData/packetLength set).
u32 MmDispatchPacket(MmDriver *driver);

typedef u32 (*CommandHandler)(MmDriver *driver);

#endif  // QTVMM_DATA_ARRIVAL_H
