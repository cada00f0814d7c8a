// stream_control.cpp - StreamControl (command 6): control items for one stream.
//
// The record of a command in progress lives in MmDriver::controlRecord and survives from one
// packet to the next; fixed-size groups lie whole within one packet, raw values and the tag 7
// array may be cut anywhere. Once the last item is in, the list goes to the media engine (or
// the start signal to the stream's flow controller), and tags 2 and 3 empty the stream's ring.
#include "commands/stream_control.h"

#include <string.h>

#include "buffering/flow_controller.h"
#include "buffering/sample_ring.h"
#include "channel/message_catalogue.h"
#include "commands/command_prelude.h"
#include "context/mm_context.h"
#include "driver/host_binding.h"
#include "driver/mm_memory.h"
#include "driver/wire.h"
#include "platform/platform.h"

// Tags 0 to 4 (start, signal, the two flushes, end of stream) are the public ones
// (QTVMM_CONTROL_TAG_*); the value items below reach the engine as they came.
#define CONTROL_TAG_WORD        5u
#define CONTROL_TAG_FOUR_WORDS  6u
#define CONTROL_TAG_ARRAY       7u
#define CONTROL_TAG_SECOND_WORD 11u
#define CONTROL_TAG_THIRD_WORD  12u
#define CONTROL_TAG_FIVE_WORDS  14u

#define CONTROL_ARRAY_RECORD_SIZE      16u
#define CONTROL_FIVE_WORDS_HOLDER_SIZE 24u

// Releases every value filled so far, the entry array and the record.
static void ReleaseRecord(StreamControlRecord *record) {
    if (!record) return;
    if (record->entries) {
        for (u32 i = 0; i < record->count; i++) {
            if (record->entries[i].value) MmFree(record->entries[i].value);
        }
        MmFree(record->entries);
    }
    MmFree(record);
}

// The holder of a fixed-size value: exactly |holderSize| bytes, zero beyond the value read.
// The entry's size is the item size less 8, but never more than the holder, so the media
// engine never reads past it whatever size the item claims. Null when refused.
static u8 *FixedHolder(ItemValue *entry, u32 holderSize) {
    if (entry->size > holderSize) entry->size = holderSize;
    u8 *holder = (u8 *)MmAllocZeroed(holderSize);
    entry->value = holder;
    return holder;
}

// Item header step (state 3). Result: 0 to go on, or 2.
static u32 ReadItemHeader(StreamControlRecord *record, WireCursor *cursor) {
    // Bytes after the last announced item: refused, nothing is written past the entries.
    if (record->index >= record->count) return CONTROL_RESULT_FAILED;
    if (!WireHas(cursor, ITEM_HEADER_SIZE)) return CONTROL_RESULT_FAILED;
    const u8 *p = WireAt(cursor);
    record->item.size = WireGetU32(p);
    record->item.tag = WireGetU32(p + 4);
    if (record->item.size < ITEM_HEADER_SIZE) return CONTROL_RESULT_FAILED;
    WireSkip(cursor, ITEM_HEADER_SIZE);

    u32 tag = record->item.tag;
    u32 valueSize = record->item.size - ITEM_HEADER_SIZE;
    ItemValue *entry = &record->entries[record->index];
    entry->tag = tag;
    entry->value = nullptr;
    entry->size = valueSize;

    // Fixed-size values: the state that reads it and the holder's size.
    u32 next = 0, holderSize = 0;
    switch (tag) {
    case CONTROL_TAG_START:
        record->startSeen = 1;
        record->index += 1;
        return CONTROL_RESULT_MORE;
    case CONTROL_TAG_SIGNAL: record->index += 1; return CONTROL_RESULT_MORE;
    case CONTROL_TAG_FLUSH:
    case CONTROL_TAG_FLUSH_ALSO:
        record->flushSeen = 1;
        record->index += 1;
        return CONTROL_RESULT_MORE;
    case CONTROL_TAG_END_OF_STREAM:
        next = CONTROL_STATE_GROUP_CHECK;
        holderSize = 4;
        break;
    case CONTROL_TAG_WORD:
        next = CONTROL_STATE_WORD;
        holderSize = 4;
        break;
    case CONTROL_TAG_SECOND_WORD:
        next = CONTROL_STATE_SECOND_WORD;
        holderSize = 4;
        break;
    case CONTROL_TAG_THIRD_WORD:
        next = CONTROL_STATE_THIRD_WORD;
        holderSize = 4;
        break;
    case CONTROL_TAG_FOUR_WORDS:
        next = CONTROL_STATE_FOUR_WORDS;
        holderSize = 16;
        break;
    case CONTROL_TAG_FIVE_WORDS:
        next = CONTROL_STATE_FIVE_WORDS;
        holderSize = CONTROL_FIVE_WORDS_HOLDER_SIZE;
        break;
    case CONTROL_TAG_ARRAY:
        // The count and the records. A size that no count can match is refused before anything
        // is allocated; the count itself is checked against the size once it is read.
        if (valueSize < 4 || (valueSize - 4) % CONTROL_ARRAY_RECORD_SIZE != 0)
            return CONTROL_RESULT_FAILED;
        record->state = CONTROL_STATE_ARRAY_COUNT;
        return CONTROL_RESULT_MORE;
    default:
        // Raw bytes, possibly over several packets.
        record->remaining = valueSize;
        record->taken = 0;
        if (valueSize == 0) {
            record->index += 1;
            return CONTROL_RESULT_MORE;
        }
        entry->value = MmAlloc(valueSize);
        if (!entry->value) return CONTROL_RESULT_FAILED;
        record->state = CONTROL_STATE_RAW;
        return CONTROL_RESULT_MORE;
    }
    // The value is read whole whatever the item size says (a sender writes the sizes of the
    // table); the entry's size is still the item size less 8.
    if (!FixedHolder(entry, holderSize)) return CONTROL_RESULT_FAILED;
    record->state = next;
    return CONTROL_RESULT_MORE;
}

// Reads |words| u32 into the current entry's holder and ends the item.
static u32 ReadFixedValue(StreamControlRecord *record, WireCursor *cursor, u32 words) {
    if (!WireHas(cursor, words * 4)) return CONTROL_RESULT_FAILED;
    u8 *holder = (u8 *)record->entries[record->index].value;
    const u8 *p = WireAt(cursor);
    for (u32 i = 0; i < words; i++) {
        u32 word = WireGetU32(p + 4 * i);  // the engine reads host-order words
        memcpy(holder + 4 * i, &word, 4);
    }
    WireSkip(cursor, words * 4);
    record->index += 1;
    record->state = CONTROL_STATE_ITEM;
    return CONTROL_RESULT_MORE;
}

// Tag 7 count (state 6): checks it against the item size, then obtains the value block, into
// which the records are then copied straight from the packets.
static u32 ReadArrayCount(StreamControlRecord *record, WireCursor *cursor) {
    if (!WireHas(cursor, 4)) return CONTROL_RESULT_FAILED;
    u32 n = WireGetU32(WireAt(cursor));
    if (n >= CONTROL_ARRAY_COUNT_LIMIT) return CONTROL_RESULT_FAILED;
    u64 expected = 12u + (u64)CONTROL_ARRAY_RECORD_SIZE * n;
    if ((u64)record->item.size != expected) return CONTROL_RESULT_FAILED;
    WireSkip(cursor, 4);
    u32 arrayBytes = CONTROL_ARRAY_RECORD_SIZE * n;
    u8 *block = (u8 *)MmAlloc(arrayBytes + 4);
    if (!block) return CONTROL_RESULT_FAILED;
    ItemValue *entry = &record->entries[record->index];
    entry->value = block;
    memcpy(block, &n, 4);
    record->remaining = arrayBytes;
    record->taken = 0;
    if (n == 0) {
        record->index += 1;
        record->state = CONTROL_STATE_ITEM;
    } else {
        record->state = CONTROL_STATE_ARRAY_RECORDS;
    }
    return CONTROL_RESULT_MORE;
}

// Tag 7 records (state 10, behind the count in the value block) and raw values (state 2): as
// much as the payload holds.
static u32 TakeBytes(StreamControlRecord *record, WireCursor *cursor, bool array) {
    u32 take = WireLeft(cursor);
    if (take > record->remaining) take = record->remaining;
    ItemValue *entry = &record->entries[record->index];
    u8 *into = (u8 *)entry->value + (array ? 4 : 0);
    memcpy(into + record->taken, WireAt(cursor), take);
    WireSkip(cursor, take);
    if (take < record->remaining) {
        record->remaining -= take;
        record->taken += take;
        return CONTROL_RESULT_MORE;
    }
    record->remaining = 0;
    record->taken = 0;
    record->index += 1;
    record->state = CONTROL_STATE_ITEM;
    return CONTROL_RESULT_MORE;
}

// Decodes one payload into |record|. 1: every item is in; 0: the payload ended first (the
// record waits for the next packet); 2: failed (no memory for the entries, a holder or the
// tag 7 block; a tag 7 item whose size no count can match, or whose count is 0x0FFFFFFF or
// more or disagrees with its size; a header length below 12; an item size below 8; a group cut
// by the end of the payload; more items than announced). A fixed-size value is read whole
// whatever its item size says, so an item shorter than its value does not fail.
u32 DecodeStreamControl(MmDriver *driver, StreamControlRecord *record, const u8 *payload,
                        u32 length) {
    WireCursor cursor = WireCursorMake(payload, length);
    while (!WireDone(&cursor)) {
        u32 result = CONTROL_RESULT_MORE;
        switch (record->state) {
        case CONTROL_STATE_HEADER: {
            if (!StreamItemsHeaderTake(&cursor, &record->header)) return CONTROL_RESULT_FAILED;
            record->count = record->header.itemCount;
            if (record->count > 0) {
                record->entries =
                    (ItemValue *)MmAllocZeroed(record->count * (u32)sizeof(ItemValue));
                if (!record->entries) return CONTROL_RESULT_FAILED;
            }
            record->state = CONTROL_STATE_ITEM;
            break;
        }
        case CONTROL_STATE_ITEM: result = ReadItemHeader(record, &cursor); break;
        case CONTROL_STATE_GROUP_CHECK:
            result = ReadFixedValue(record, &cursor, 1);
            if (result == CONTROL_RESULT_MORE) {
                GroupCheckEnded(driver->context, record->header.groupId);
            }
            break;
        case CONTROL_STATE_WORD:
        case CONTROL_STATE_SECOND_WORD:
        case CONTROL_STATE_THIRD_WORD: result = ReadFixedValue(record, &cursor, 1); break;
        case CONTROL_STATE_FOUR_WORDS: result = ReadFixedValue(record, &cursor, 4); break;
        case CONTROL_STATE_FIVE_WORDS: result = ReadFixedValue(record, &cursor, 5); break;
        case CONTROL_STATE_ARRAY_COUNT: result = ReadArrayCount(record, &cursor); break;
        case CONTROL_STATE_ARRAY_RECORDS: result = TakeBytes(record, &cursor, true); break;
        case CONTROL_STATE_RAW: result = TakeBytes(record, &cursor, false); break;
        default: return CONTROL_RESULT_FAILED;
        }
        if (result != CONTROL_RESULT_MORE) return result;
    }
    if (record->index == record->count && record->state == CONTROL_STATE_ITEM) {
        return CONTROL_RESULT_COMPLETE;
    }
    return CONTROL_RESULT_MORE;
}

// Empties the ring of the stream with this key (SampleRingReset takes the ring's lock): S_OK,
// or E_FAIL when no stream has the key. The stream is referenced during the reset.
u32 StreamResetRing(MmContext *context, u32 groupId, u32 streamId) {
    MmStream *stream = StreamAcquire(context, groupId, streamId);
    if (!stream) return E_FAIL;
    u32 result = SampleRingReset((SampleRing *)AtomicLoadPtr((void *const *)&stream->ring));
    StreamPut(context, stream);
    return result;
}

// Hands a complete command on: the start signal to the flow controller (nothing when the
// stream has none yet), otherwise the list to the media engine; then tags 2 and 3 empty the
// ring. A key that is not registered drops the command.
static void ActOnCommand(MmContext *context, StreamControlRecord *record) {
    u32 groupId = record->header.groupId;
    u32 streamId = record->header.streamId;
    MmStream *stream = StreamAcquire(context, groupId, streamId);
    if (!stream) return;
    if (record->startSeen) {
        FlowController *controller =
            (FlowController *)AtomicLoadPtr((void *const *)&stream->flowController);
        if (controller) FlowControllerStart(controller);
    } else {
        MmaNotifyStream(stream, record->entries, record->count);
    }
    if (record->flushSeen) StreamResetRing(context, groupId, streamId);
    StreamPut(context, stream);
}

// A new record, waiting for the command's header; null when memory is short.
static void *NewRecord() {
    StreamControlRecord *record =
        (StreamControlRecord *)MmAllocZeroed((u32)sizeof(StreamControlRecord));
    if (record) record->state = CONTROL_STATE_HEADER;
    return record;
}

// A command that ran out of memory (or was malformed) answers STATUS_NO_MEMORY for the packet
// that failed and for every packet of it that is dropped.
static const CommandPrelude kControlPrelude = {NewRecord, STATUS_NO_MEMORY, STATUS_NO_MEMORY};

// StreamControl (command 6). STATUS_OK; STATUS_FAILED without a context; STATUS_NO_MEMORY
// when the command fails (no memory, malformed) and for every packet of it that is dropped.
u32 HandleStreamControl(MmDriver *driver) {
    if (!driver->context) return STATUS_FAILED;
    u32 status = STATUS_OK;
    StreamControlRecord *record = (StreamControlRecord *)CommandPreludeBegin(
        driver, &driver->controlSkip, driver->controlRecord, &kControlPrelude, &status);
    if (!record) return status;
    driver->controlRecord = record;
    u32 result =
        DecodeStreamControl(driver, record, MmDriverPayload(driver), MmDriverPayloadLength(driver));
    if (result == CONTROL_RESULT_MORE) return STATUS_OK;
    driver->controlRecord = nullptr;
    if (result != CONTROL_RESULT_COMPLETE) {
        CommandPreludeFail(driver, &driver->controlSkip);
        ReleaseRecord(record);
        return STATUS_NO_MEMORY;
    }
    ActOnCommand(driver->context, record);
    ReleaseRecord(record);
    return STATUS_OK;
}

// Releases the record in progress, if any; the skip flag stays.
void StreamControlDiscard(MmDriver *driver) {
    if (!driver || !driver->controlRecord) return;
    ReleaseRecord(driver->controlRecord);
    driver->controlRecord = nullptr;
}
