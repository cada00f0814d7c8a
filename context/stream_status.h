// stream_status.h - StreamStatus messages and the state notices (tag 8).
#ifndef QTVMM_STREAM_STATUS_H
#define QTVMM_STREAM_STATUS_H

#include "driver/media_engine.h"

// Queues StreamStatus (groupId, streamId, status) on the driver-wide context; E_ABORT also
// marks the stream closing, whether or not the message could be built.
void SendStreamStatus(u32 groupId, u32 streamId, u32 status);
// Tag 8 notice with |value| to every stream (clears statePending). S_OK; E_INVALIDARG without
// a driver-wide context.
u32 StateNoticeAll(u32 value);
// Tag 8 notice with 1 to every stream whose statePending is set (cleared first). S_OK;
// E_INVALIDARG without a driver-wide context.
u32 StateNoticePending();

// Builds one 16-byte StreamStatus packet; null when memory is short.
struct PacketBuffer *StreamStatusBuild(u32 groupId, u32 streamId, u32 status);

#endif  // QTVMM_STREAM_STATUS_H
