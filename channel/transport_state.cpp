// transport_state.cpp - the transport's host event state record: its query at open (class
// 66) and its release.
#include "channel/transport_state.h"

#include <string.h>

#include "driver/host_binding.h"
#include "driver/mm_memory.h"

// The size argument of the transport's query procedure: the 32-bit record length.
static const u32 kTransportRecordSize = 12;

// Results: STATUS_OK (|*state| holds the record); STATUS_NO_MEMORY (|*state| unchanged);
// STATUS_INVALID_PARAMETER for a null argument. The transport's answer to class 66 is not
// examined: a refused query leaves the record zero.
u32 QueryTransportEventState(InstanceRecord *instance, TransportEventState **state) {
    if (!instance || !state) return STATUS_INVALID_PARAMETER;
    TransportEventState *record =
        (TransportEventState *)MmAllocZeroed((u32)sizeof(TransportEventState));
    if (!record) return STATUS_NO_MEMORY;
    TransportInfoRecord query;
    memset(&query, 0, sizeof query);
    query.infoClass = TRANSPORT_CLASS_EVENT_STATE;
    query.buffer = record;
    query.bufferLength = 20;
    u32 size = kTransportRecordSize;
    CallTransportProcedure(instance, TRANSPORT_QUERY_INFORMATION, &query, &size);
    if (record->stateSupported != 0) record->stateOn = 1;
    record->flag8Active = 0;
    record->flag4Active = 0;
    *state = record;
    return STATUS_OK;
}

// Results: STATUS_INVALID_PARAMETER when |state| or |*state| is null; else that of MmFree
// (STATUS_OK or STATUS_IO_ERROR). The caller clears its pointer.
u32 ReleaseTransportEventState(TransportEventState **state) {
    if (!state || !*state) return STATUS_INVALID_PARAMETER;
    return MmFree(*state);
}
