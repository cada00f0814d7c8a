// poll.h - the driver's poll procedure.
#ifndef QTVMM_POLL_H
#define QTVMM_POLL_H

#include "driver/host_services.h"

// Writes at most one frame of the head packet of the outbound queue to the transport.
u32 QTVAPI MmPoll(InstanceRecord *instance, void *ignored1, void *ignored2);

#endif  // QTVMM_POLL_H
