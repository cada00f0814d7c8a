// host_events.h - the host event hook (QTVSRCC).
#ifndef QTVMM_HOST_EVENTS_H
#define QTVMM_HOST_EVENTS_H

#include "driver/media_engine.h"

// Turns the host's event flags into state notices (tag 8) or flag notices (tags 9, 10) to
// every stream; at most one kind of notice per call.
void QTVAPI HostEventHook(u32 flags, InstanceRecord *instance);

#endif  // QTVMM_HOST_EVENTS_H
