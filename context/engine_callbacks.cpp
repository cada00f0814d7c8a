// engine_callbacks.cpp - engine callbacks 2 (ReportGroupEnded), 4 (ReleaseSetupRecord) and
// 5 (AllocateRing). They run on the media engine's threads.
#include "context/engine_callbacks.h"

#include "buffering/sample_ring.h"
#include "channel/message_catalogue.h"
#include "channel/outbound_queue.h"
#include "commands/stream_setup.h"
#include "context/mm_context.h"
#include "context/stream_status.h"
#include "driver/host_binding.h"
#include "driver/mm_memory.h"
#include "driver/packet_buffer.h"
#include "platform/platform.h"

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
            if (placed) AtomicStorePtr((void **)&stream->ring, ring);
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
