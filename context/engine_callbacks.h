// engine_callbacks.h - callbacks 2, 4 and 5 of the EngineCallbacks table.
#ifndef QTVMM_ENGINE_CALLBACKS_H
#define QTVMM_ENGINE_CALLBACKS_H

#include "driver/media_engine.h"

// Callback 2: one StreamStatus MM_S_END_OF_STREAM per stream of |groupId|, in list order.
// S_OK; E_INVALIDARG without a driver-wide context.
u32 QTVAPI ReportGroupEnded(u32 groupId);
// Callback 4: frees a setup record taken over at creation, with its media-type block. Null:
// nothing.
void QTVAPI ReleaseSetupRecord(StreamSetupRecord *record);
// Callback 5: creates the stream's ring of bufferSize bytes within
// TesselMMAMaximumBufferSize (KiB, default 30240). 0 when done (also for size 0: no ring),
// 3 when refused or out of memory.
u32 QTVAPI AllocateRing(MmStream *stream);

#endif  // QTVMM_ENGINE_CALLBACKS_H
