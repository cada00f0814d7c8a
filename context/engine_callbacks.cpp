// engine_callbacks.cpp - the engine callbacks and the sample path's settled ring operations.
// The callbacks run on the media engine's threads.
#include "context/engine_callbacks.h"

#include "channel/message_catalogue.h"
#include "channel/outbound_queue.h"
#include "channel/upstream.h"
#include "commands/stream_setup.h"
#include "context/mm_context.h"
#include "context/stream_status.h"
#include "driver/host_binding.h"
#include "driver/mm_memory.h"
#include "driver/packet_buffer.h"
#include "platform/platform.h"

void EngineCallbacksFill(EngineCallbacks *table) {
    table->sampleRingRead = SampleRingRead;
    table->reportGroupEnded = ReportGroupEnded;
    table->releaseStream = ReleaseStream;
    table->releaseSetupRecord = ReleaseSetupRecord;
    table->allocateRing = AllocateRing;
    table->sendStreamAck = SendStreamAck;
    table->sendUpstreamData = SendUpstreamData;
    table->flowControllerCreate = FlowControllerCreate;
}

// A stream released since the debt was recorded is not started: the start is owed to the
// stream, and a released one is gone for the engine.
void FlowOwedSettle(FlowOwed *owed) {
    if (owed->notices != 0 && (owed->pendingKnown == 0 || owed->pendingAny != 0))
        StateNoticePendingFrom(owed->context, owed->side);
    if (owed->engineStart != 0 && StreamAcquireRecord(owed->context, owed->stream)) {
        FlowStartEngine(owed->stream);
        StreamPut(owed->context, owed->stream);
        PlatformSleep(0);
    }
    owed->notices = 0;
    owed->engineStart = 0;
    owed->pendingKnown = 0;
}

// The guard of the settled ring operations below: the registered stream of |ring|,
// referenced (null for an unknown, released or null handle), and |owed| made ready for an
// operation from |side|.
static MmStream *RingGuardTake(MmContext *context, const SampleRing *ring, u32 side,
                               RingOwed *owed) {
    owed->flow.side = side;
    return StreamAcquireRing(context, ring);
}

// What the operation owed, settled once the ring's lock is free; then the guard goes.
static void RingGuardSettle(MmContext *context, MmStream *stream, RingOwed *owed) {
    FlowOwedSettle(&owed->flow);
    StreamPut(context, stream);
}

// Guard the ring, read, check the group, settle.
u32 QTVAPI SampleRingRead(SampleRing *ring, void *destination, u32 offset, u32 length,
                          u32 consume) {
    MmContext *context = MmCurrentContext();
    RingOwed owed = {};
    MmStream *stream = RingGuardTake(context, ring, STREAM_SIDE_OTHER, &owed);
    if (!stream) return MM_S_END_OF_STREAM;
    u32 result = SampleRingReadOwing(ring, destination, offset, length, consume, &owed);
    if (owed.groupCheck) {
        GroupCheckEnded(context, ring->groupId);
        if (AtomicLoad32(&ring->groupEnded) != 0) result = MM_S_END_OF_STREAM;
    }
    RingGuardSettle(context, stream, &owed);
    return result;
}

u32 SampleRingWrite(SampleRing *ring, u32 total, u32 pieceLength, const u8 *piece,
                    u32 pieceOffset) {
    MmContext *context = MmCurrentContext();
    RingOwed owed = {};
    MmStream *stream = RingGuardTake(context, ring, STREAM_SIDE_CHANNEL, &owed);
    if (!stream) return E_OUTOFMEMORY;
    u32 result = SampleRingWriteOwing(ring, total, pieceLength, piece, pieceOffset, &owed);
    RingGuardSettle(context, stream, &owed);
    return result;
}

u32 SampleRingEndOfStream(SampleRing *ring) {
    MmContext *context = MmCurrentContext();
    RingOwed owed = {};
    MmStream *stream = RingGuardTake(context, ring, STREAM_SIDE_CHANNEL, &owed);
    if (!stream) return S_OK;
    SampleRingEndOfStreamOwing(ring, &owed);
    RingGuardSettle(context, stream, &owed);
    return S_OK;
}

static void ReportEndVisitor(MmStream *stream, void *argument) {
    MmContext *context = (MmContext *)argument;
    PacketBuffer *packet = StreamStatusBuild(stream->groupId, stream->streamId, MM_S_END_OF_STREAM);
    if (packet) OutboundQueueAppend(context->outbound, packet);
}

u32 QTVAPI ReportGroupEnded(u32 groupId) {
    MmContext *context = MmCurrentContext();
    if (!context) return E_INVALIDARG;
    StreamForEach(context, false, groupId, ReportEndVisitor, context);
    return S_OK;
}

void QTVAPI ReleaseSetupRecord(StreamSetupRecord *record) { StreamSetupRecordRelease(record); }

// A stream keeps the first ring it was given: a second request is refused (3) and the ring in
// place stays, so nothing is lost or leaked. A stream that is not registered (released, or
// never known) is refused before any of its fields is read.
u32 QTVAPI AllocateRing(MmStream *stream) {
    MmContext *context = MmCurrentContext();
    if (!StreamAcquireRecord(context, stream)) return ALLOCATE_RING_REFUSED;
    u32 kib =
        HostReadInteger(SETTINGS_SECTION, SETTING_MAXIMUM_BUFFER_SIZE, DEFAULT_MAXIMUM_BUFFER_KIB);

    u32 result = ALLOCATE_RING_REFUSED;
    u32 size = stream->bufferSize;
    u32 limit = kib * 1024u;  // wraps as a u32 on purpose
    if (AtomicLoadPtr((void *const *)&stream->ring)) {
        result = ALLOCATE_RING_REFUSED;
    } else if (size == 0) {
        result = ALLOCATE_RING_DONE;  // no ring for this stream
    } else if (limit >= size) {
        SampleRing *ring = SampleRingCreate(context, size, stream->groupId, stream->streamId);
        if (ring) {
            RegistryLock(context);
            bool placed = !AtomicLoadPtr((void *const *)&stream->ring);
            if (placed) StreamPublishRing(stream, ring);
            RegistryUnlock(context);
            if (placed) {
                result = ALLOCATE_RING_DONE;
            } else {
                SampleRingDestroy(ring);  // another request won the race
            }
        }
    }
    StreamPut(context, stream);
    return result;
}

// Property 2 of the media engine chooses the controller's kind.
static const u32 kPropertyKind = 2;

// FlowControllerCreate for a registered, referenced stream.
static u32 FlowControllerCreateFor(MmStream *stream, u32 streamFactor, u32 levelInBytes) {
    if (AtomicLoadPtr((void *const *)&stream->flowController)) return S_OK;
    u32 kind = FLOW_KIND_BUFFER_LEVEL;
    ItemValue query = {kPropertyKind, &kind, 4};
    MmaGetProperties(&query, 1);

    FlowController *controller;
    if (kind == FLOW_KIND_BUFFER_LEVEL)
        controller = FlowControllerCreateBufferLevel(stream->context, stream->groupId,
                                                     stream->streamId, stream->bufferSize);
    else
        controller = FlowControllerCreateTiming(stream->context, stream->groupId, stream->streamId,
                                                streamFactor, levelInBytes);
    if (!controller) return E_OUTOFMEMORY;
    controller->stream = stream;

    // AllocateRing may have run on another of the engine's threads. The controller is
    // published under the ring's lock, so a write or read in progress sees it whole.
    SampleRing *ring = (SampleRing *)AtomicLoadPtr((void *const *)&stream->ring);
    if (ring) HostMutexLock(ring->lock);
    bool taken = AtomicSetPtrIfNull((void **)&stream->flowController, controller);
    if (taken && ring) SampleRingAttachController(ring, controller);
    if (ring) HostMutexUnlock(ring->lock);
    if (!taken) MmFree(controller);  // another thread's request won the race
    return S_OK;
}

// The engine's answer to property 2 chooses the kind: 1 the buffer-level kind, anything else
// the timing kind. An engine that leaves property 2 unanswered gets the buffer-level kind
// (the holder starts at 1), which needs nothing more from the engine.
// A stream keeps the first controller it gets: a second request answers S_OK and changes
// nothing. Replacing it would free a controller that may be running on another thread.
u32 QTVAPI FlowControllerCreate(MmStream *stream, u32 streamFactor, u32 levelInBytes) {
    MmContext *context = MmCurrentContext();
    if (!StreamAcquireRecord(context, stream)) return E_INVALIDARG;
    u32 result = FlowControllerCreateFor(stream, streamFactor, levelInBytes);
    StreamPut(context, stream);
    return result;
}
