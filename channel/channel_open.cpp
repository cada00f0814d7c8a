// channel_open.cpp - the driver's side of one open virtual channel: the open on the transport
// driver, info, query, set and close.
#include "channel/channel_open.h"

#include <string.h>

#include "channel/data_arrival.h"
#include "channel/message_catalogue.h"
#include "commands/sample_data.h"
#include "commands/stream_control.h"
#include "context/event_queue.h"
#include "context/host_events.h"
#include "context/mm_context.h"
#include "driver/host_binding.h"
#include "driver/mm_memory.h"
#include "driver/wire.h"
#include "platform/platform.h"

// The size argument of the transport's query and set procedures: the 32-bit record length.
static const u32 kTransportRecordSize = 12;

// Bound by the open in this order; a failure fails the open.
static const struct {
    const char *name;
    QtvServiceTable *table;
} gChannelBindings[] = {
    {"QTVSNC", &gQtvSnc},
    {"QTVMMA", &gQtvMma},
    {"QTVSRCC", &gQtvSrcc},
    {"QTVEVT", &gQtvEvt},
};

// The frame limit is read by the poll thread while MmInfo may reset it.
static void StoreFrameLimit(MmDriver *driver, u16 value) {
    AtomicStore16(&driver->frameLimit, value);
}

// Releases what the open built after the MmDriver was allocated. |published|: the context
// and the driver had been made current.
static void UndoOpen(InstanceRecord *instance, MmDriver *driver, bool published) {
    // A half-received SampleData command holds a stream reference: dropped while the context
    // exists.
    SampleDecoderDiscard(driver);
    if (driver->context) {
        MmContextDestroy(driver->context);
        driver->context = nullptr;
    }
    if (published) {
        instance->driver = nullptr;
        MmSetCurrentContext(nullptr);
    }
    StreamControlDiscard(driver);
    MmFree(driver);
}

// Results: STATUS_OK; STATUS_INVALID_PARAMETER (a null argument, nothing touched); the
// transport's own result for class 33 or 10; STATUS_NO_TRANSPORT; STATUS_FAILED (no such
// channel); STATUS_NO_MEMORY (MmDriver or MmContext); E_FAIL (a table cannot be bound, no
// event state record, the event queue or the hook registration fails). Every failure after
// the MmDriver was allocated releases everything; the channel hook, once set, stays.
u32 ChannelOpen(InstanceRecord *instance, OpenRecord *open, u16 *recordSize) {
    if (!instance || !open || !recordSize) return STATUS_INVALID_PARAMETER;
    *recordSize = 24;

    ChannelLookup lookup;
    memset(&lookup, 0, sizeof lookup);
    lookup.name = QTVMM_CHANNEL_NAME;
    lookup.channelNumber = TRANSPORT_NO_CHANNEL;  // a transport that writes nothing found none
    TransportInfoRecord query;
    memset(&query, 0, sizeof query);
    query.infoClass = TRANSPORT_CLASS_CHANNEL_LOOKUP;
    query.buffer = &lookup;
    query.bufferLength = 8;
    u32 size = kTransportRecordSize;
    u32 status = CallTransportProcedure(instance, TRANSPORT_QUERY_INFORMATION, &query, &size);
    if (status != STATUS_OK) return status;
    u16 channel = lookup.channelNumber;
    if (channel == TRANSPORT_NO_CHANNEL) return STATUS_FAILED;
    open->channelMask = 1u << (channel % 32u);

    ChannelHook hook;
    memset(&hook, 0, sizeof hook);
    hook.channelNumber = channel;
    hook.instance = instance;
    hook.dataArrival = MmDataArrival;
    TransportInfoRecord set;
    memset(&set, 0, sizeof set);
    set.infoClass = TRANSPORT_CLASS_CHANNEL_HOOK;
    set.buffer = &hook;
    set.bufferLength = 40;
    size = kTransportRecordSize;
    status = CallTransportProcedure(instance, TRANSPORT_SET_INFORMATION, &set, &size);
    if (status != STATUS_OK) return status;

    MmDriver *driver = (MmDriver *)MmAllocZeroed((u32)sizeof(MmDriver));
    if (!driver) return STATUS_NO_MEMORY;
    driver->instance = instance;
    driver->reserveOutput = hook.reserveOutput;
    driver->beginChannelFrame = hook.beginChannelFrame;
    driver->appendOutput = hook.appendOutput;
    driver->commitOutput = hook.commitOutput;
    driver->outputHandle = hook.outputHandle;
    StoreFrameLimit(driver, (u16)((u16)hook.frameSize - 1u));
    driver->channelNumber = channel;
    AtomicStore32(&driver->lastError, STATUS_OK);
    driver->sendPosition = 0;

    for (const auto &binding : gChannelBindings) {
        if (HostGetServiceTable(binding.name, binding.table) != 0 || !*binding.table) {
            UndoOpen(instance, driver, false);
            return E_FAIL;
        }
    }

    driver->context = MmContextCreate();
    if (!driver->context) {
        UndoOpen(instance, driver, false);
        return STATUS_NO_MEMORY;
    }
    if (QueryTransportEventState(instance, &driver->context->transportState) != STATUS_OK) {
        ReleaseTransportEventState(&driver->context->transportState);
        driver->context->transportState = nullptr;
        UndoOpen(instance, driver, false);
        return E_FAIL;
    }
    if (EventQueueCreate(driver->context) != 0) {
        UndoOpen(instance, driver, false);
        return E_FAIL;
    }

    MmSetCurrentContext(driver->context);
    instance->driver = driver;

    if (HostHookRegister(HostEventHook, instance, &driver->eventHookHandle) != 0) {
        UndoOpen(instance, driver, true);
        return E_FAIL;
    }
    return STATUS_OK;
}

// Resets the frame limit from the output handle and fills the DriverInfoRecord.
// Results: STATUS_OK; STATUS_INVALID_PARAMETER (a null argument, a null info buffer or not
// open); STATUS_BUFFER_TOO_SMALL when the buffer is below 50 bytes (its length then reads 50
// and nothing else is written).
u32 QTVAPI MmInfo(InstanceRecord *instance, InfoRequest *request, u16 *recordSize) {
    if (!instance || !request || !recordSize || !instance->driver) return STATUS_INVALID_PARAMETER;
    MmDriver *driver = instance->driver;
    *recordSize = 8;
    u16 given = request->length;
    request->length = DRIVER_INFO_RECORD_SIZE;
    if (given < DRIVER_INFO_RECORD_SIZE) return STATUS_BUFFER_TOO_SMALL;
    if (!request->buffer) return STATUS_INVALID_PARAMETER;
    if (driver->outputHandle) {
        const u8 *handle = (const u8 *)driver->outputHandle;
        StoreFrameLimit(driver, (u16)(WireGetU16(handle + OUTPUT_HANDLE_FRAME_SIZE_OFFSET) - 1u));
    }
    u8 *info = (u8 *)request->buffer;
    WirePutU16(info + 0, DRIVER_INFO_RECORD_SIZE);
    info[3] = 3;
    info[4] = 1;
    info[5] = 2;
    WirePutU32(info + 36, instance->channelMask);
    info[40] = 0;
    info[41] = 0;
    WirePutU16(info + 48, AtomicLoad16(&driver->frameLimit));
    return STATUS_OK;
}

// Results: STATUS_INVALID_PARAMETER (null request; class other than 0 without instance or
// record-size pointer; class 0 without instance or buffer); STATUS_BUFFER_TOO_SMALL (class 0
// with a buffer below 292 bytes: nothing is written, not even the returned length);
// STATUS_OK. Class 0 with a buffer of 292 bytes or more sets the returned length to 292,
// whether the record could be filled or not, and never writes the record-size pointer; other
// classes write only the record size, 16.
u32 QTVAPI MmQueryInformation(InstanceRecord *instance, InformationRequest *request,
                              u16 *recordSize) {
    if (!request) return STATUS_INVALID_PARAMETER;
    if (request->infoClass != 0) {
        if (!instance || !recordSize) return STATUS_INVALID_PARAMETER;
        *recordSize = 16;
        return STATUS_OK;
    }
    if (request->bufferLength < REPORTED_CODE_RECORD_SIZE) return STATUS_BUFFER_TOO_SMALL;
    u32 status;
    if (!instance || !request->buffer) {
        status = STATUS_INVALID_PARAMETER;
    } else {
        u8 *record = (u8 *)request->buffer;
        WirePutU32(record, instance->reportedCode);
        record[4] = 0;
        status = STATUS_OK;
    }
    request->returnedLength = REPORTED_CODE_RECORD_SIZE;
    return status;
}

// Changes nothing. Results: STATUS_OK; STATUS_INVALID_PARAMETER when an argument is null.
u32 QTVAPI MmSetInformation(InstanceRecord *instance, InformationRequest *request,
                            u16 *recordSize) {
    if (!instance || !request || !recordSize) return STATUS_INVALID_PARAMETER;
    return STATUS_OK;
}

// Unregisters the host event hook, destroys the context, withdraws the instance's state and
// releases it with the command state kept between packets. The channel hook stays: later
// packets are refused.
// Results: STATUS_OK; STATUS_INVALID_PARAMETER when |instance| is null or not open;
// STATUS_IO_ERROR when the host refuses to release the MmDriver.
u32 QTVAPI MmClose(InstanceRecord *instance, void *ignored1, void *ignored2) {
    (void)ignored1;
    (void)ignored2;
    if (!instance || !instance->driver) return STATUS_INVALID_PARAMETER;
    MmDriver *driver = instance->driver;
    HostHookUnregister(driver->eventHookHandle);
    // A half-received SampleData command holds a stream reference: dropped before the context
    // (and the registry it belongs to) is destroyed.
    SampleDecoderDiscard(driver);
    MmContextDestroy(driver->context);
    driver->context = nullptr;
    instance->driver = nullptr;
    MmSetCurrentContext(nullptr);
    StreamControlDiscard(driver);
    return MmFree(driver);
}
