// stream_setup.h - CreateStream and ChangeFormat (commands 2 and 3) and StreamAck.
#ifndef QTVMM_STREAM_SETUP_H
#define QTVMM_STREAM_SETUP_H

#include "channel/mm_driver.h"

// Decoder states (fixed numbers).
#define SETUP_STATE_CREATE_HEADER 2u
#define SETUP_STATE_ITEM          3u
#define SETUP_STATE_MEDIA_TYPE    4u
#define SETUP_STATE_TAG0          5u
#define SETUP_STATE_TAG2          6u
#define SETUP_STATE_FORMAT        7u
#define SETUP_STATE_CHANGE_HEADER 8u
#define SETUP_STATE_STEP_OVER     9u

// A zero-filled record in |state|, or null.
StreamSetupRecord *StreamSetupRecordCreate(u32 state);
// Frees the media-type block (if any) and the record. Null does nothing.
void StreamSetupRecordRelease(StreamSetupRecord *record);

// 1 complete, 0 needs more, 3 failed.
u32 DecodeStreamSetup(StreamSetupRecord *record, MmContext *context, const u8 *payload, u32 length);

u32 HandleCreateStream(MmDriver *driver);
u32 HandleChangeFormat(MmDriver *driver);

// Engine callback 6: queues StreamAck {key, result, window = 3/4 of bufferSize}.
// STATUS_INVALID_PARAMETER for a null stream; STATUS_OK otherwise (also when no packet).
u32 QTVAPI SendStreamAck(MmStream *stream, u32 result);

#endif  // QTVMM_STREAM_SETUP_H
