// transport_state.h - the TransportEventState record the transport fills at open.
#ifndef QTVMM_TRANSPORT_STATE_H
#define QTVMM_TRANSPORT_STATE_H

#include "driver/host_services.h"

// Allocates the 20-byte TransportEventState, queries class 66 into it and stores it through
// |state|. STATUS_NO_MEMORY (|*state| unchanged) or STATUS_OK.
u32 QueryTransportEventState(InstanceRecord *instance, TransportEventState **state);
// Releases |*state|: STATUS_INVALID_PARAMETER for null, else the release's status. The
// caller sets its pointer to null.
u32 ReleaseTransportEventState(TransportEventState **state);

#endif  // QTVMM_TRANSPORT_STATE_H
