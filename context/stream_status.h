// stream_status.h - StreamStatus messages and the state notices (tag 8).
#ifndef QTVMM_STREAM_STATUS_H
#define QTVMM_STREAM_STATUS_H

#include "driver/media_engine.h"

// Queues StreamStatus (groupId, streamId, status) on |context|; E_ABORT also marks the stream
// closing, whether or not the message could be built. A null context does nothing.
void SendStreamStatus(MmContext *context, u32 groupId, u32 streamId, u32 status);
// Tag 8 notice with |value| to every stream of |context| (clears statePending). S_OK;
// E_INVALIDARG for a null context.
u32 StateNoticeAll(MmContext *context, u32 value);
// Tag 8 notice with 1 to every stream of |context| whose statePending is set (cleared first).
// S_OK; E_INVALIDARG for a null context. Never called with a ring's lock held.
u32 StateNoticePending(MmContext *context);
// The same from the channel-data thread (|side| STREAM_SIDE_CHANNEL) or another one
// (STREAM_SIDE_OTHER).
u32 StateNoticePendingFrom(MmContext *context, u32 side);

// Builds one 16-byte StreamStatus packet; null when memory is short.
struct PacketBuffer *StreamStatusBuild(u32 groupId, u32 streamId, u32 status);

#endif  // QTVMM_STREAM_STATUS_H
