// timing_flow.cpp - the timing kind of flow controller.
//
// It counts samples in and out and sums the milliseconds between them. It holds back the
// engine's start until the target depth (engineFactor * streamFactor, in bytes of the ring or
// in samples) is buffered, reports the depth's distance from the target when it leaves the band
// [lowMark, highMark] (at most every 2000 ms) and the mean time between consumed samples when
// arrival and consumption drift apart (at most every 500 ms).
//
// The clock is a wrapping u32 millisecond count. Sums use u32 differences, and the throttles
// compare the time since the last report ((u32)(now - last)) with their interval: while the
// clock does not wrap this is exactly "now < last + interval", and across the wrap it still
// waits one interval instead of going silent for a whole clock cycle (or never waiting).
// Everything except creation runs under the ring's lock and calls nothing but the outbound
// queue there; the engine's start is owed to the caller (FlowOwed).
#include "buffering/flow_controller.h"

#include "channel/message_catalogue.h"
#include "driver/host_binding.h"
#include "driver/mm_memory.h"
#include "platform/platform.h"

static const u32 kPropertyEngineFactor = 0;
static const u32 kLevelReportInterval = 2000;  // ms
static const u32 kRateReportInterval = 500;    // ms

// The target depth, in 64 bits (the factors come from the engine and may be large).
static u64 TimingTarget(const FlowController *controller) {
    return (u64)controller->engineFactor * controller->streamFactor;
}

// The depth at a notification: the ring level, or the samples held.
static u32 TimingDepth(const FlowController *controller, u32 level) {
    if (controller->levelInBytes == 1) return level;
    if (controller->samplesWritten >= controller->samplesRead)
        return controller->samplesWritten - controller->samplesRead;
    return 0;
}

// depth - target as a signed 32-bit amount (clamped; the same value whenever both fit).
static i32 TimingAmount(const FlowController *controller, u32 depth) {
    int64_t amount = (int64_t)depth - (int64_t)TimingTarget(controller);
    if (amount > 0x7FFFFFFF) return 0x7FFFFFFF;
    if (amount < -0x7FFFFFFF - 1) return -0x7FFFFFFF - 1;
    return (i32)amount;
}

// Results: the new controller (waiting), or null when memory is short. An engine that leaves
// property 0 unanswered gets engineFactor 1 (the holder starts at 1), so the target depth is
// the stream's own factor. The span is 2 * engineFactor * streamFactor, held at 0xFFFFFFFF if
// larger.
FlowController *FlowControllerCreateTiming(MmContext *context, u32 groupId, u32 streamId,
                                           u32 streamFactor, u32 levelInBytes) {
    FlowController *controller = (FlowController *)MmAllocZeroed((u32)sizeof(FlowController));
    if (!controller) return nullptr;
    controller->kind = FLOW_KIND_TIMING;
    controller->context = context;
    controller->groupId = groupId;
    controller->streamId = streamId;

    u32 engineFactor = 1;
    ItemValue query = {kPropertyEngineFactor, &engineFactor, 4};
    MmaGetProperties(&query, 1);
    controller->engineFactor = engineFactor;
    controller->streamFactor = streamFactor;
    controller->levelInBytes = levelInBytes;

    u64 span = 2u * TimingTarget(controller);
    controller->size = span > 0xFFFFFFFFull ? 0xFFFFFFFFu : (u32)span;
    controller->lowMark = controller->size / 4u;
    controller->highMark = (u32)((u64)controller->size * 3u / 4u);
    controller->state = TIMING_STATE_WAITING;
    return controller;
}

// A sample the ring will accept; |level| is the ring's used bytes once it is stored.
// Starting the engine is owed to |owed| (it runs once the ring's lock is released, followed by
// the yield); the controller counts as started from here on.
void TimingOnWrite(FlowController *controller, u32 level, FlowOwed *owed) {
    if (!controller || controller->ended != 0) return;
    controller->samplesWritten += 1;
    if (controller->state == TIMING_STATE_STARTED) {
        u32 depth = TimingDepth(controller, level);
        if (depth > controller->highMark) {
            TimingCheckRates(controller);
            SendFlowLevelThrottled(controller, TimingAmount(controller, depth));
        }
    } else if (controller->state == TIMING_STATE_WAITING && TimingIsReady(controller, level)) {
        FlowOweEngineStart(controller, owed);
        controller->state = TIMING_STATE_STARTED;
        controller->lastReadTime = PlatformTimeGetTime();
    }
    u32 now = PlatformTimeGetTime();
    controller->writeTime += now - controller->lastWriteTime;
    controller->lastWriteTime = now;
}

// A consuming read; |level| is the ring's used bytes less the bytes consumed.
void TimingOnRead(FlowController *controller, u32 level) {
    if (!controller || controller->ended != 0) return;
    if (controller->samplesRead == 0) {
        // The first consumed sample since creation or reset: neither throttled nor recorded.
        SendFlowLevel(controller, 0);
    } else {
        u32 depth = TimingDepth(controller, level);
        if (depth < controller->lowMark) {
            if (controller->levelInBytes == 0) TimingCheckRates(controller);
            SendFlowLevelThrottled(controller, TimingAmount(controller, depth));
        }
    }
    controller->samplesRead += 1;
    u32 now = PlatformTimeGetTime();
    controller->readTime += now - controller->lastReadTime;
    controller->lastReadTime = now;
}

// True once the target depth is buffered: in bytes (levelInBytes 1) or, whatever the unit, in
// samples accepted.
bool TimingIsReady(FlowController *controller, u32 level) {
    if (!controller) return false;
    u64 target = TimingTarget(controller);
    if (controller->levelInBytes == 1 && level >= target) return true;
    return controller->samplesWritten >= target;
}

// Reports the mean time between consumed samples (units of 100 ns, whole milliseconds first)
// when arrival outpaces consumption by more than 5 samples a second, or consumption keeps up
// after more than a span of samples has been read; at most every 500 ms.
void TimingCheckRates(FlowController *controller) {
    if (!controller || controller->readTime == 0 || controller->writeTime == 0 ||
        controller->samplesRead == 0)
        return;
    u64 inRate = (u64)controller->samplesWritten * 1000u / controller->writeTime;
    u64 outRate = (u64)controller->samplesRead * 1000u / controller->readTime;
    bool report =
        inRate > outRate + 5u || (inRate <= outRate && controller->samplesRead > controller->size);
    if (!report) return;
    u32 now = PlatformTimeGetTime();
    if ((u32)(now - controller->lastRateReport) <= kRateReportInterval) return;
    controller->lastRateReport = now;
    SendFlowProgress(controller, (u64)(controller->readTime / controller->samplesRead) * 10000u);
}

// FlowLevel with |amount| unless one went out less than 2000 ms ago.
void SendFlowLevelThrottled(FlowController *controller, i32 amount) {
    if (!controller) return;
    u32 now = PlatformTimeGetTime();
    if ((u32)(now - controller->lastLevelReport) < kLevelReportInterval) return;
    if (amount != 0) controller->lastLevelReport = now;
    SendFlowLevel(controller, amount);
}
