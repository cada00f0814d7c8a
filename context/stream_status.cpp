// stream_status.cpp - StreamStatus messages (0x82) and the state notices (tag 8).
#include "context/stream_status.h"

#include "channel/message_catalogue.h"
#include "channel/outbound_queue.h"
#include "context/mm_context.h"
#include "driver/client_message.h"
#include "driver/host_binding.h"
#include "driver/wire.h"
#include "platform/platform.h"

// StreamStatus {16, 0x82, 0, groupId, streamId, status}.
PacketBuffer *StreamStatusBuild(u32 groupId, u32 streamId, u32 status) {
    PacketBuffer *packet =
        ClientMessageCreate(STREAM_STATUS_LENGTH, (u8)MSG_STREAM_STATUS, groupId, streamId);
    if (packet) WirePutU32(packet->data + CLIENT_MESSAGE_BODY, status);
    return packet;
}

void SendStreamStatus(MmContext *context, u32 groupId, u32 streamId, u32 status) {
    if (context) {
        PacketBuffer *packet = StreamStatusBuild(groupId, streamId, status);
        if (packet) OutboundQueueAppend(context->outbound, packet);
    }
    if (status == E_ABORT) StreamMarkClosing(context, groupId, streamId);
}

static void StateNoticeVisitor(MmStream *stream, void *argument) {
    u32 value = *(const u32 *)argument;
    AtomicStore32(&stream->statePending, 0);
    ItemValue entry = {NOTICE_TAG_STATE, &value, 4};
    MmaNotifyStream(stream, &entry, 1);
}

u32 StateNoticeAll(MmContext *context, u32 value) {
    if (!context) return E_INVALIDARG;
    StreamForEach(context, true, 0, StateNoticeVisitor, &value);
    return S_OK;
}

u32 StateNoticePending(MmContext *context) {
    return StateNoticePendingFrom(context, STREAM_SIDE_OTHER);
}

// Runs after a level check, with no lock held: when nothing is owed, one walk of the list that
// takes no lock. Each stream owed a notice is referenced while it is told, so the media engine
// may release it (or any other) from inside the notice.
u32 StateNoticePendingFrom(MmContext *context, u32 side) {
    if (!context) return E_INVALIDARG;
    if (!StreamAnyPending(context, side)) return S_OK;
    u32 serial = 0;
    for (;;) {
        MmStream *stream = StreamAcquireNextPending(context, &serial);
        if (!stream) break;
        u32 one = 1;
        ItemValue entry = {NOTICE_TAG_STATE, &one, 4};
        MmaNotifyStream(stream, &entry, 1);
        StreamPut(context, stream);
    }
    return S_OK;
}
