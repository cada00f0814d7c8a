// stream_control.h - StreamControl (command 6): control items for one stream.
#ifndef QTVMM_STREAM_CONTROL_H
#define QTVMM_STREAM_CONTROL_H

#include "commands/sample_data.h"

// Decoder states (fixed numbers; 7 does not exist).
#define CONTROL_STATE_HEADER        1u
#define CONTROL_STATE_RAW           2u
#define CONTROL_STATE_ITEM          3u
#define CONTROL_STATE_WORD          4u   // the u32 of tag 5
#define CONTROL_STATE_FOUR_WORDS    5u   // the four u32 of tag 6
#define CONTROL_STATE_ARRAY_COUNT   6u   // the record count of tag 7's array
#define CONTROL_STATE_SECOND_WORD   8u   // the u32 of tag 11
#define CONTROL_STATE_THIRD_WORD    9u   // the u32 of tag 12
#define CONTROL_STATE_ARRAY_RECORDS 10u  // the 16-byte records of tag 7's array
#define CONTROL_STATE_GROUP_CHECK   11u  // the u32 of tag 4, then the group's end check
#define CONTROL_STATE_FIVE_WORDS    12u  // the five u32 of tag 14

#define CONTROL_ARRAY_COUNT_LIMIT 0x0FFFFFFFu

struct StreamControlRecord {
    u32 state;
    StreamItemsHeader header;
    u32 index;
    ItemHeader item;
    u32 remaining;  // bytes of a raw value or of the array's records still to take
    u32 taken;      // bytes of them taken so far
    u32 count;
    ItemValue *entries;
    u32 startSeen;  // a tag 0 item (the start signal) is in the list
    u32 flushSeen;  // a tag 2 or tag 3 item (empty the ring) is in the list
};

// DecodeStreamControl results.
#define CONTROL_RESULT_MORE     0u
#define CONTROL_RESULT_COMPLETE 1u
#define CONTROL_RESULT_FAILED   2u

// CONTROL_RESULT_COMPLETE, CONTROL_RESULT_MORE (the record waits for the next packet) or
// CONTROL_RESULT_FAILED.
u32 DecodeStreamControl(MmDriver *driver, StreamControlRecord *record, const u8 *payload,
                        u32 length);
// STATUS_OK; STATUS_FAILED without a context; STATUS_NO_MEMORY on failure or while skipping.
u32 HandleStreamControl(MmDriver *driver);
// Releases the driver's record in progress, if any; the skip flag stays.
void StreamControlDiscard(MmDriver *driver);
// Empties the ring of the stream with this key: S_OK, or E_FAIL when there is no such stream.
u32 StreamResetRing(MmContext *context, u32 groupId, u32 streamId);

#endif  // QTVMM_STREAM_CONTROL_H
