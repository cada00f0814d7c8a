// stream_setup.h - CreateStream and ChangeFormat (commands 2 and 3) and StreamAck.
#ifndef QTVMM_STREAM_SETUP_H
#define QTVMM_STREAM_SETUP_H

#include "channel/mm_driver.h"

// Decoder states (fixed numbers).
#define SETUP_STATE_CREATE_HEADER 2u
#define SETUP_STATE_ITEM          3u
#define SETUP_STATE_MEDIA_TYPE    4u
#define SETUP_STATE_VALUES        5u  // the four u32 of a values item (tag 0)
#define SETUP_STATE_VALUE         6u  // the u32 of a value item (tag 2)
#define SETUP_STATE_FORMAT        7u
#define SETUP_STATE_CHANGE_HEADER 8u
#define SETUP_STATE_STEP_OVER     9u

// A zero-filled record in |state|, or null.
StreamSetupRecord *StreamSetupRecordCreate(u32 state);
// Frees the media-type block (if any) and the record. Null does nothing.
void StreamSetupRecordRelease(StreamSetupRecord *record);

// DecodeStreamSetup results.
#define SETUP_NEEDS_MORE 0u
#define SETUP_COMPLETE   1u
#define SETUP_FAILED     3u

// SETUP_COMPLETE, SETUP_NEEDS_MORE or SETUP_FAILED.
u32 DecodeStreamSetup(StreamSetupRecord *record, MmContext *context, const u8 *payload, u32 length);

// CreateStream: STATUS_OK; STATUS_FAILED without a context; the transport state query's status
// when the context has no transport state and it cannot be had.
u32 HandleCreateStream(MmDriver *driver);
// ChangeFormat: STATUS_OK; STATUS_NO_MEMORY when there is no record or the decode failed.
u32 HandleChangeFormat(MmDriver *driver);

// The media engine's acknowledgement of a stream (SendStreamAck in its callbacks table):
// queues StreamAck {key, result, window = 3/4 of bufferSize}.
// STATUS_INVALID_PARAMETER for a null stream; STATUS_OK otherwise (also when no packet).
u32 QTVAPI SendStreamAck(MmStream *stream, u32 result);

#endif  // QTVMM_STREAM_SETUP_H
