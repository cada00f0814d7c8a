// flow_controller.cpp - creation of a stream's flow controller, the entry points the ring and
// StreamControl call, the buffer-level algorithm and the two flow messages.
//
// The buffer-level kind keeps the ring's fill level between lowMark and half the ring: it
// stays silent while the level is inside that band and reports when the level leaves it
// (FlowProgress with the bytes consumed, FlowLevel with how far to go). Everything here except
// creation and FlowControllerStart runs under the ring's lock.
#include "buffering/flow_controller.h"

#include "channel/message_catalogue.h"
#include "channel/outbound_queue.h"
#include "driver/client_message.h"
#include "driver/host_binding.h"
#include "driver/mm_memory.h"
#include "driver/packet_buffer.h"
#include "driver/wire.h"
#include "platform/platform.h"

// Written under whichever ring's lock is held, so accessed atomically.
u32 gLastFullReportTick;

static u32 ReadPercentage(const char *key, u32 defaultValue, u32 low, u32 high) {
    u32 value = HostReadInteger(SETTINGS_SECTION, key, defaultValue) & 0xFFFFu;
    if (value < low) return low;
    if (value > high) return high;
    return value;
}

// Results: the new controller in FLOW_STATE_LOW, or null when memory is short.
FlowController *FlowControllerCreateBufferLevel(MmContext *context, u32 groupId, u32 streamId,
                                                u32 size) {
    FlowController *controller = (FlowController *)MmAllocZeroed((u32)sizeof(FlowController));
    if (!controller) return nullptr;
    controller->kind = FLOW_KIND_BUFFER_LEVEL;
    controller->context = context;
    controller->groupId = groupId;
    controller->streamId = streamId;

    u32 minimum = ReadPercentage(SETTING_MIN_BUFFER_THRESHOLD, DEFAULT_MIN_BUFFER_THRESHOLD, 5, 15);
    u32 maximum =
        ReadPercentage(SETTING_MAX_BUFFER_THRESHOLD, DEFAULT_MAX_BUFFER_THRESHOLD, 85, 95);
    controller->lowMark = (u32)((u64)minimum * size / 100u);
    controller->highMark = (u32)((u64)maximum * size / 100u);
    if (controller->lowMark == 0) controller->lowMark = size / 10u;
    if (controller->highMark == 0) controller->highMark = size - size / 10u;

    controller->size = size;
    controller->consumedBytes = 0;
    controller->progressReported = 0;
    controller->state = FLOW_STATE_LOW;
    return controller;
}

void FlowStartEngine(MmStream *stream) {
    if (!stream) return;
    ItemValue start = {NOTICE_TAG_START, nullptr, 0};
    MmaNotifyStream(stream, &start, 1);
}

void FlowOweEngineStart(FlowController *controller, FlowOwed *owed) {
    owed->context = controller->context;
    owed->stream = controller->stream;
    owed->engineStart = 1;
}

// |level| is the ring's used bytes after the operation; |capacity| the ring's size. A write
// whose level exceeds the capacity will be refused by the ring: its length counts as gone and
// neither kind looks at it.
void FlowControllerNotify(FlowController *controller, u32 length, u32 level,
                          RingDirection direction, u32 capacity, FlowOwed *owed) {
    if (!controller) return;
    if (direction == RING_READ) {
        controller->consumedBytes += length;
    } else if (level > capacity) {
        controller->consumedBytes += length;
        return;
    }
    if (controller->kind == FLOW_KIND_TIMING) {
        if (direction == RING_WRITE)
            TimingOnWrite(controller, level, owed);
        else
            TimingOnRead(controller, level);
    } else {
        CheckBufferLevel(controller, level, owed);
    }
}

void FlowControllerEndOfStream(FlowController *controller, u32 level, FlowOwed *owed) {
    if (!controller) return;
    if (controller->kind != FLOW_KIND_TIMING) {
        CheckBufferLevel(controller, level, owed);
        return;
    }
    controller->ended = 1;
    if (controller->state == TIMING_STATE_WAITING) FlowOweEngineStart(controller, owed);
}

void FlowControllerReset(FlowController *controller) {
    if (!controller) return;
    if (controller->kind != FLOW_KIND_TIMING) {
        controller->state = FLOW_STATE_LOW;
        controller->consumedBytes = 0;
        controller->progressReported = 0;
        return;
    }
    controller->ended = 0;
    controller->state = TIMING_STATE_WAITING;
    controller->samplesWritten = 0;
    controller->samplesRead = 0;
    controller->lastWriteTime = 0;
    controller->lastReadTime = 0;
    controller->lastRateReport = 0;
    controller->lastLevelReport = 0;
    controller->writeTime = 0;
    controller->readTime = 0;
}

// The server's start signal. The timing kind only restarts its write clock (it starts the
// engine itself once enough is buffered); the buffer-level kind starts the engine now.
void FlowControllerStart(FlowController *controller) {
    if (!controller) return;
    if (controller->kind == FLOW_KIND_TIMING)
        controller->lastWriteTime = PlatformTimeGetTime();
    else
        FlowStartEngine(controller->stream);
}

// Queues one message of |length| bytes whose last field is |tail| (|tailSize| 4 or 8 bytes).
// The header and key are written here in one block.
static u32 SendFlowMessage(FlowController *controller, u32 length, u8 command, u64 tail,
                           u32 tailSize) {
    if (!controller || !controller->context || !controller->context->outbound) return E_POINTER;
    PacketBuffer *packet =
        ClientMessageCreate(length, command, controller->groupId, controller->streamId);
    if (!packet) return E_OUTOFMEMORY;
    if (tailSize == 8)
        WirePutU64(packet->data + CLIENT_MESSAGE_BODY, tail);
    else
        WirePutU32(packet->data + CLIENT_MESSAGE_BODY, (u32)tail);
    OutboundQueueAppend(controller->context->outbound, packet);
    return S_OK;
}

// Results: S_OK; E_POINTER for a null controller (or one without an outbound queue);
// E_OUTOFMEMORY when no packet could be had (the message is dropped).
u32 SendFlowLevel(FlowController *controller, i32 amount) {
    return SendFlowMessage(controller, FLOW_LEVEL_LENGTH, MSG_FLOW_LEVEL, (u32)amount, 4);
}

// Results as SendFlowLevel.
u32 SendFlowProgress(FlowController *controller, u64 value) {
    return SendFlowMessage(controller, FLOW_PROGRESS_LENGTH, MSG_FLOW_PROGRESS, value, 8);
}

// The buffer-level algorithm; all comparisons unsigned. Every check owes the pending state
// notices, whatever follows; they go out once the ring's lock is released.
void CheckBufferLevel(FlowController *controller, u32 level, FlowOwed *owed) {
    if (!controller) return;
    owed->context = controller->context;
    owed->notices = 1;
    u32 half = controller->size / 2u;
    u32 nineTenths = (u32)((u64)controller->size * 9u / 10u);

    if (level < controller->lowMark) {
        if (controller->state == FLOW_STATE_LOW) return;
        controller->state = FLOW_STATE_LOW;
        controller->progressReported = 1;
        SendFlowProgress(controller, controller->consumedBytes);
        i32 amount = (i32)(controller->highMark - level);
        if (amount < 0) amount = (i32)half;
        SendFlowLevel(controller, amount);
        return;
    }

    bool nearlyFull = level > nineTenths;
    if (!nearlyFull && level <= half) return;
    u32 now = 0;
    if (nearlyFull) {
        now = PlatformTickCount();
        if (controller->state == FLOW_STATE_HIGH &&
            (u32)(now - AtomicLoad32(&gLastFullReportTick)) <= 1000u)
            return;
    } else if (controller->state == FLOW_STATE_HIGH) {
        return;
    }
    controller->state = FLOW_STATE_HIGH;
    if (controller->progressReported == 0) {
        controller->progressReported = 1;
        SendFlowProgress(controller, controller->consumedBytes);
    }
    i32 amount = (i32)(half - level);
    if (amount >= 0) amount = -1;
    SendFlowLevel(controller, amount);
    if (nearlyFull) AtomicStore32(&gLastFullReportTick, now);
}
