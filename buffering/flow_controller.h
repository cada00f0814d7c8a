// flow_controller.h - a stream's flow controller, buffer-level or timing kind.
//
// Runs under its ring's lock (notifications, end of stream, reset), inside engine callback 8
// (creation) and inside StreamControl (start, no lock). It has no lock of its own.
#ifndef QTVMM_FLOW_CONTROLLER_H
#define QTVMM_FLOW_CONTROLLER_H

#include "buffering/sample_ring.h"

#define FLOW_KIND_BUFFER_LEVEL 1u
#define FLOW_KIND_TIMING 2u
#define FLOW_STATE_LOW 1u
#define FLOW_STATE_HIGH 2u

struct FlowController {
    MmStream *stream;
    MmContext *context;
    u32 groupId;
    u32 streamId;
    u32 kind;
    u32 size;
    u32 lowMark;
    u32 highMark;
    u32 state;
    u32 progressReported;
    u64 consumedBytes;
    u32 engineFactor;
    u32 streamFactor;
    u32 levelInBytes;
    u32 writeTime;
    u32 readTime;
    u32 samplesWritten;
    u32 samplesRead;
    u32 lastWriteTime;
    u32 lastReadTime;
    u32 lastRateReport;
    u32 lastLevelReport;
    u32 ended;
};

// Engine callback 8. S_OK or E_OUTOFMEMORY (also E_INVALIDARG for a null stream).
u32 QTVAPI FlowControllerCreate(MmStream *stream, u32 streamFactor, u32 levelInBytes);
FlowController *FlowControllerCreateBufferLevel(MmContext *context, u32 groupId, u32 streamId,
                                                u32 size);
FlowController *FlowControllerCreateTiming(MmContext *context, u32 groupId, u32 streamId,
                                           u32 streamFactor, u32 levelInBytes);
// |capacity| is the ring's capacity (the caller holds the ring's lock).
void FlowControllerNotify(FlowController *controller, u32 length, u32 level,
                          RingDirection direction, u32 capacity);
void FlowControllerEndOfStream(FlowController *controller, u32 level);
void FlowControllerReset(FlowController *controller);
void FlowControllerStart(FlowController *controller);
// Queue FlowLevel / FlowProgress: S_OK, E_POINTER (null), E_OUTOFMEMORY.
u32 SendFlowLevel(FlowController *controller, i32 amount);
u32 SendFlowProgress(FlowController *controller, u64 value);
void CheckBufferLevel(FlowController *controller, u32 level);

// Timing kind.
void TimingOnWrite(FlowController *controller, u32 level);
void TimingOnRead(FlowController *controller, u32 level);
bool TimingIsReady(FlowController *controller, u32 level);
void TimingCheckRates(FlowController *controller);
void SendFlowLevelThrottled(FlowController *controller, i32 amount);

// Process-wide time of the last near-full report of any buffer-level controller.
extern u32 gLastFullReportTick;

#endif  // QTVMM_FLOW_CONTROLLER_H
