// data_arrival.cpp - the transport's data-arrival hook and the dispatcher that hands each
// packet to the handler of its command.
#include "channel/data_arrival.h"

#include "channel/message_catalogue.h"
#include "commands/property_list.h"
#include "commands/sample_data.h"
#include "commands/stop_stream.h"
#include "commands/stream_control.h"
#include "commands/stream_setup.h"
#include "platform/platform.h"

// Indexed by the command byte.
static const CommandHandler gHandlers[CMD_SERVER_LAST + 1] = {
    HandleQueryProperties,  // 0 QueryProperties
    HandleSetProperties,    // 1 SetProperties
    HandleCreateStream,     // 2 CreateStream
    HandleChangeFormat,     // 3 ChangeFormat
    HandleStopStream,       // 4 StopStream
    HandleSampleData,       // 5 SampleData
    HandleStreamControl,    // 6 StreamControl
};

// Results: the handler's status; STATUS_INVALID_PARAMETER for a command above 6 (or no
// packet set), which reaches no handler.
u32 MmDispatchPacket(MmDriver *driver) {
    if (!driver || !driver->packetData || driver->packetLength < CHANNEL_HEADER_SIZE)
        return STATUS_INVALID_PARAMETER;
    u8 command = driver->packetData[2];
    if (command > CMD_SERVER_LAST) return STATUS_INVALID_PARAMETER;
    return gHandlers[command](driver);
}

// Results: STATUS_OK; STATUS_INVALID_PARAMETER when not open (nothing recorded), for a null
// packet, one shorter than its header or longer than frameLimit - 4 (compared signed, so a
// frame limit below 8 refuses every packet) and for a command above 6; otherwise the
// handler's status. Every nonzero result after the open check becomes lastError.
u32 QTVAPI MmDataArrival(InstanceRecord *instance, void *ignored, u8 *packet, u16 length) {
    (void)ignored;
    if (!instance || !instance->driver) return STATUS_INVALID_PARAMETER;
    MmDriver *driver = instance->driver;
    i32 limit = (i32)AtomicLoad16(&driver->frameLimit) - 4;
    u32 status;
    if (!packet || length < CHANNEL_HEADER_SIZE || (i32)length > limit) {
        status = STATUS_INVALID_PARAMETER;
    } else {
        driver->packetData = packet;
        driver->packetLength = length;
        status = MmDispatchPacket(driver);
        driver->packetData = nullptr;
        driver->packetLength = 0;
    }
    if (status != STATUS_OK) AtomicStore32(&driver->lastError, status);
    return status;
}
