// channel_open.h - opening the channel on the transport, info, query, set and close.
#ifndef QTVMM_CHANNEL_OPEN_H
#define QTVMM_CHANNEL_OPEN_H

#include "channel/mm_driver.h"

// Finds "QTVMM  " (class 33), hooks MmDataArrival (class 10), builds the MmDriver and the
// MmContext, binds QTVSNC/QTVMMA/QTVSRCC/QTVEVT, creates the event queue, publishes the
// context and registers the host event hook. Results: STATUS_OK; STATUS_INVALID_PARAMETER
// (null argument); the transport's result; STATUS_NO_TRANSPORT; STATUS_FAILED (no channel);
// STATUS_NO_MEMORY; E_FAIL (binding, event state, event queue or hook registration failed).
u32 ChannelOpen(InstanceRecord *instance, OpenRecord *open, u16 *recordSize);

// Allocates the 20-byte TransportEventState, queries class 66 into it and stores it through
// |state|. STATUS_NO_MEMORY (|*state| unchanged) or STATUS_OK.
u32 QueryTransportEventState(InstanceRecord *instance, TransportEventState **state);
// Releases |*state|: STATUS_INVALID_PARAMETER for null, else the release's status. The
// caller sets its pointer to null.
u32 ReleaseTransportEventState(TransportEventState **state);

#endif  // QTVMM_CHANNEL_OPEN_H
