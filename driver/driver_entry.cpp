// driver_entry.cpp - the export, the driver procedure table and the binding of the host's
// service tables at open.
#include "driver/driver_entry.h"

#include "channel/channel_open.h"
#include "driver/host_binding.h"

// Owned by the driver, handed to the host in the LoadRecord, never read or written here.
static u8 gDriverData[16];

static const QtvTableEntry gProcedureTable[DRIVER_PROCEDURE_COUNT] = {
    (QtvTableEntry)&Load,
    (QtvTableEntry)&MmUnload,
    (QtvTableEntry)&MmOpen,
    (QtvTableEntry)&MmClose,
    (QtvTableEntry)&MmInfo,
    (QtvTableEntry)&MmPoll,
    (QtvTableEntry)&MmQueryInformation,
    (QtvTableEntry)&MmSetInformation,
};

// Results: STATUS_OK; STATUS_INVALID_PARAMETER for a null |record| (nothing kept).
extern "C" QTV_EXPORT u32 QTVAPI Load(LoadRecord *record) {
    if (!record) return STATUS_INVALID_PARAMETER;
    record->procedureCount = DRIVER_PROCEDURE_COUNT;
    record->procedures = gProcedureTable;
    record->dataBlock = gDriverData;
    gHostInterface = record->hostInterface;
    return STATUS_OK;
}

// Withdraws the table from |record|; closes and releases nothing.
// Results: STATUS_OK; STATUS_INVALID_PARAMETER for a null |record|.
u32 QTVAPI MmUnload(void *ignored, LoadRecord *record) {
    (void)ignored;
    if (!record) return STATUS_INVALID_PARAMETER;
    record->procedureCount = 0;
    record->procedures = nullptr;
    record->dataBlock = nullptr;
    return STATUS_OK;
}

// The seventeen tables bound by every open, in binding order. Results are not examined: of
// these only QTVMEM, QTVMEMINI and QTVMMA are ever called, and their wrappers check.
static const struct {
    const char *name;
    QtvServiceTable *table;
} gOpenBindings[] = {
    {"QTVMEM", &gQtvMem},       {"QTVMODULE", &gQtvModule}, {"QTVCLIB", &gQtvClib},
    {"QTVMOUSE", &gQtvMouse},   {"QTVTMR", &gQtvTmr},       {"QTVLOG", &gQtvLog},
    {"QTVMEMINI", &gQtvMemIni}, {"QTVKBD", &gQtvKbd},       {"QTVOS", &gQtvOs},
    {"QTVWND", &gQtvWnd},       {"QTVENG", &gQtvEng},       {"VP.LIB.SUBLST", &gVpLibSublst},
    {"QTVFILE", &gQtvFile},     {"QTVPATH", &gQtvPath},     {"QTVGRAPH", &gQtvGraph},
    {"QTVSCA", &gQtvSca},       {"QTVMMA", &gQtvMma},
};

// Binds the tables, resets |instance| and runs the channel open; the OpenRecord's mask word
// then goes to word 0 of |instance| whatever the open answered.
// Results: those of ChannelOpen; STATUS_INVALID_PARAMETER when an argument is null (then
// neither record is touched).
u32 QTVAPI MmOpen(InstanceRecord *instance, OpenRecord *open, u16 *recordSize) {
    for (const auto &binding : gOpenBindings) HostGetServiceTable(binding.name, binding.table);
    if (!instance || !open || !recordSize) return STATUS_INVALID_PARAMETER;
    instance->channelMask = 0;
    instance->transport = nullptr;
    instance->reportedCode = 0;
    instance->driver = nullptr;
    instance->transport = open->transport;
    u32 status = ChannelOpen(instance, open, recordSize);
    instance->channelMask = open->channelMask;
    return status;
}
