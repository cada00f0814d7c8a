// stream_control.h - StreamControl (command 6): control items for one stream.
#ifndef QTVMM_STREAM_CONTROL_H
#define QTVMM_STREAM_CONTROL_H

#include "commands/sample_data.h"

// Decoder states (fixed numbers; 7 does not exist).
#define CONTROL_STATE_HEADER 1u
#define CONTROL_STATE_RAW 2u
#define CONTROL_STATE_ITEM 3u
#define CONTROL_STATE_TAG5 4u
#define CONTROL_STATE_TAG6 5u
#define CONTROL_STATE_TAG7_COUNT 6u
#define CONTROL_STATE_TAG11 8u
#define CONTROL_STATE_TAG12 9u
#define CONTROL_STATE_TAG7_ARRAY 10u
#define CONTROL_STATE_TAG4 11u
#define CONTROL_STATE_TAG14 12u

#define CONTROL_TAG7_COUNT_LIMIT 0x0FFFFFFFu

struct StreamControlRecord {
    u32 state;
    StreamItemsHeader header;
    u32 index;
    ItemHeader item;
    u32 remaining;
    u32 taken;
    u8 *work;
    u32 count;
    ItemValue *entries;
    u32 tag1Seen;
    u32 tag0Seen;
    u32 tag2Seen;
    u32 tag3Seen;
};

// 1 complete, 0 needs more, 2 failed.
u32 DecodeStreamControl(MmDriver *driver, StreamControlRecord *record, const u8 *payload,
                        u32 length);
// STATUS_OK; STATUS_FAILED without a context; STATUS_NO_MEMORY on failure or while skipping.
u32 HandleStreamControl(MmDriver *driver);
// Releases the driver's record in progress, if any; the skip flag stays.
void StreamControlDiscard(MmDriver *driver);
// Empties the ring of the stream with this key: S_OK, or E_FAIL when there is no such stream.
u32 StreamResetRing(MmContext *context, u32 groupId, u32 streamId);

#endif  // QTVMM_STREAM_CONTROL_H
