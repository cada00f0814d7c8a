// flow_controller.h - a stream's flow controller, buffer-level or timing kind.
//
// Threads. Notifications, end of stream and reset run under the lock of the ring the
// controller is attached to (sample_ring.h), on the channel-data thread for writes and on the
// media engine's threads for reads: that lock serialises every field. Creation runs inside
// the engine's request for a controller (FlowControllerCreate, context/engine_callbacks.h),
// before the controller is published under the ring's lock; FlowControllerStart runs in StreamControl without the
// lock and writes only lastWriteTime (timing kind). The controller has no lock of its own.
// Under the ring's lock it calls nothing but the outbound queue (a leaf lock): what else it
// owes (state notices, the engine's start) goes into a FlowOwed that the ring's caller settles
// after unlocking. gLastFullReportTick is shared by every buffer-level controller and written
// under whichever ring's lock is held: an atomic word.
#ifndef QTVMM_FLOW_CONTROLLER_H
#define QTVMM_FLOW_CONTROLLER_H

#include "driver/media_engine.h"

#define FLOW_KIND_BUFFER_LEVEL 1u
#define FLOW_KIND_TIMING       2u
#define FLOW_STATE_LOW         1u
#define FLOW_STATE_HIGH        2u
// The timing kind's states (its |state| field).
#define TIMING_STATE_WAITING 0u  // the media engine waits for the start depth
#define TIMING_STATE_STARTED 1u  // the controller has started the media engine

// Which side of the ring a notification comes from.
enum RingDirection { RING_WRITE = 0, RING_READ = 1 };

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

// What a controller owes once its ring's lock is released: the calls out that must not run
// under it. The ring operation's caller keeps one on its stack, the controller fills it under
// the lock, and FlowOwedSettle (context/engine_callbacks.h) carries it out after the unlock.
// The flow messages themselves are queued under the lock (the queue's lock is a leaf), which
// keeps them in the order of the levels they report.
struct FlowOwed {
    MmContext *context;  // the controller's context
    MmStream *stream;    // the stream whose engine is to be started
    u32 side;            // the caller's thread: STREAM_SIDE_CHANNEL (writes) or _OTHER
    u32 notices;         // pending state notices are to be passed on
    u32 engineStart;     // the media engine is to be started for |stream|, then one yield
    u32 pendingKnown;    // the caller's own registry walk for this operation already told
    u32 pendingAny;      // whether any notice was pending (then only a 1 needs a look)
};
// New controllers for a stream's key, or null; |stream| stays null (FlowControllerCreate sets
// it).
FlowController *FlowControllerCreateBufferLevel(MmContext *context, u32 groupId, u32 streamId,
                                                u32 size);
FlowController *FlowControllerCreateTiming(MmContext *context, u32 groupId, u32 streamId,
                                           u32 streamFactor, u32 levelInBytes);
// |capacity| is the ring's capacity. Runs under the ring's lock; calls out are left in |owed|.
void FlowControllerNotify(FlowController *controller, u32 length, u32 level,
                          RingDirection direction, u32 capacity, FlowOwed *owed);
void FlowControllerEndOfStream(FlowController *controller, u32 level, FlowOwed *owed);
void FlowControllerReset(FlowController *controller);
// The server's start signal; no lock held, so the engine is started at once.
void FlowControllerStart(FlowController *controller);
// Queue FlowLevel / FlowProgress: S_OK, E_POINTER (null), E_OUTOFMEMORY.
u32 SendFlowLevel(FlowController *controller, i32 amount);
u32 SendFlowProgress(FlowController *controller, u64 value);
void CheckBufferLevel(FlowController *controller, u32 level, FlowOwed *owed);

// Timing kind.
void TimingOnWrite(FlowController *controller, u32 level, FlowOwed *owed);
void TimingOnRead(FlowController *controller, u32 level);
bool TimingIsReady(FlowController *controller, u32 level);
void TimingCheckRates(FlowController *controller);
void SendFlowLevelThrottled(FlowController *controller, i32 amount);

// Records in |owed| that the engine is to be started for the controller's stream.
void FlowOweEngineStart(FlowController *controller, FlowOwed *owed);
// Starts the media engine for |stream|: one item, tag 0, no value. Null does nothing.
void FlowStartEngine(MmStream *stream);

// Process-wide time of the last near-full report of any buffer-level controller.
extern u32 gLastFullReportTick;

#endif  // QTVMM_FLOW_CONTROLLER_H
