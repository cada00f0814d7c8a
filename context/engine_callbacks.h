// engine_callbacks.h - the EngineCallbacks the media engine calls from its own threads, the
// sample path's ring operations with what they owe settled, and the table itself.
//
// Each operation here guards the ring it touches with its stream's reference
// (context/mm_context.h), runs the ring's own operation under the ring's lock
// (buffering/sample_ring.h), then, with no lock held, does what that operation owes: the group
// check of a drained ring and what the flow controller owes (FlowOwedSettle).
#ifndef QTVMM_ENGINE_CALLBACKS_H
#define QTVMM_ENGINE_CALLBACKS_H

#include "buffering/sample_ring.h"
#include "driver/media_engine.h"

// Fills |table| in slot order with the eight callbacks.
void EngineCallbacksFill(EngineCallbacks *table);

// Read a sample (slot 1): copies |length| bytes at |offset| of the oldest sample of |ring| into
// |destination| (may be null) and, for a nonzero |consume|, removes it (1 also tells the flow
// controller). S_OK; MM_E_NO_SAMPLE when empty; MM_S_END_OF_STREAM for a handle that is no
// registered stream's ring, a closing ring, or an empty ring whose group has ended;
// E_INVALIDARG as SampleRingReadOwing.
u32 QTVAPI SampleRingRead(SampleRing *ring, void *destination, u32 offset, u32 length, u32 consume);
// Report a group's end (slot 2): one StreamStatus MM_S_END_OF_STREAM per stream of |groupId|,
// in list order. S_OK; E_INVALIDARG without a driver-wide context.
u32 QTVAPI ReportGroupEnded(u32 groupId);
// Release a setup record (slot 4): frees a record taken over at creation, with its media-type
// block. Null: nothing.
void QTVAPI ReleaseSetupRecord(StreamSetupRecord *record);
// Allocate a ring (slot 5): creates the stream's ring of bufferSize bytes within
// TesselMMAMaximumBufferSize (KiB, default 30240). 0 when done (also for size 0: no ring),
// 3 when refused or out of memory.
u32 QTVAPI AllocateRing(MmStream *stream);
// Create a flow controller (slot 8). S_OK or E_OUTOFMEMORY; E_INVALIDARG for a stream that is
// not registered in the driver-wide context (null, released or unknown: nothing of it is read).
u32 QTVAPI FlowControllerCreate(MmStream *stream, u32 streamFactor, u32 levelInBytes);

// SampleRingWriteOwing and SampleRingEndOfStreamOwing for a ring given by handle: the ring's
// stream is referenced for the call (a handle that is no registered stream's ring answers
// E_OUTOFMEMORY, resp. S_OK, untouched), and what is owed is settled before the return.
u32 SampleRingWrite(SampleRing *ring, u32 total, u32 pieceLength, const u8 *piece, u32 pieceOffset);
u32 SampleRingEndOfStream(SampleRing *ring);

// Carries out what |owed| records, in this order: the pending state notices, then the start
// of the media engine (only while |stream| is still registered) and a zero-length sleep. No
// lock may be held. |owed| is cleared.
void FlowOwedSettle(FlowOwed *owed);

#endif  // QTVMM_ENGINE_CALLBACKS_H
