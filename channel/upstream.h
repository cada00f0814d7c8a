// upstream.h - samples the media engine sends to the server (SendUpstreamData).
#ifndef QTVMM_UPSTREAM_H
#define QTVMM_UPSTREAM_H

#include "driver/media_engine.h"

// Queues |sample| (a 32-byte SampleDescriptor whose word 7 is n, then n bytes) for |stream|
// as one SampleData message in packets of at most 4500 bytes. Every packet is obtained before
// any is queued: STATUS_OK, or STATUS_FAILED with nothing queued (also for a null stream,
// sample or context).
u32 QTVAPI SendUpstreamData(MmStream *stream, const void *sample);

#endif  // QTVMM_UPSTREAM_H
