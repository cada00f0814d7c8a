// stream_setup.cpp - CreateStream and ChangeFormat (commands 2 and 3) and StreamAck (0x81).
//
// Both commands are decoded from one packet into a fresh StreamSetupRecord. A CreateStream
// record that the media engine accepts belongs to the engine from then on (it frees it with
// ReleaseSetupRecord, possibly before MmaStreamOperation returns); the driver never touches it
// again. Every other record is released before the handler returns.
#include "commands/stream_setup.h"

#include <string.h>

#include "channel/transport_state.h"
#include "channel/message_catalogue.h"
#include "channel/outbound_queue.h"
#include "commands/command_prelude.h"
#include "context/mm_context.h"
#include "driver/client_message.h"
#include "driver/host_binding.h"
#include "driver/mm_memory.h"
#include "driver/wire.h"

#define SETUP_ITEM_SLOTS  3u
#define SETUP_VALUES_SIZE 16u  // the four u32 of a values item
#define SETUP_VALUE_SIZE  4u   // the u32 of a value item
#define GUID_WIRE_SIZE    16u

// A zero-filled record in |state|, or null.
StreamSetupRecord *StreamSetupRecordCreate(u32 state) {
    StreamSetupRecord *record = (StreamSetupRecord *)MmAllocZeroed((u32)sizeof(StreamSetupRecord));
    if (record) record->state = state;
    return record;
}

// Frees the media-type block (if any), then the record. Null does nothing.
void StreamSetupRecordRelease(StreamSetupRecord *record) {
    if (!record) return;
    if (record->mediaType) MmFree(record->mediaType);
    MmFree(record);
}

static u32 MinU32(u32 a, u32 b) { return a < b ? a : b; }

static bool IsCreate(const StreamSetupRecord *record) {
    return record->state == SETUP_STATE_CREATE_HEADER;
}

// StreamSetupHeader (16 bytes, then the rest of a longer header, which is stepped over). The
// whole header must be in the payload, its length at least 16 and its item count at most 3.
// A CreateStream header registers its key.
static u32 DecodeHeader(StreamSetupRecord *record, MmContext *context, WireCursor *cursor) {
    bool create = IsCreate(record);
    const u8 *at = WireTake(cursor, STREAM_SETUP_HEADER_SIZE);
    if (!at) return SETUP_FAILED;
    StreamSetupHeader *header = create ? &record->createHeader : &record->changeHeader;
    header->groupId = WireGetU32(at);
    header->streamId = WireGetU32(at + 4);
    header->parameter = WireGetU32(at + 8);
    header->headerLength = WireGetU16(at + 12);
    header->itemCount = at[14];
    header->reserved = at[15];
    if (header->headerLength < STREAM_SETUP_HEADER_SIZE) return SETUP_FAILED;
    if (!WireTake(cursor, header->headerLength - STREAM_SETUP_HEADER_SIZE)) {
        return SETUP_FAILED;
    }
    // An item count above 3 is not refused here: the command then never completes (at most
    // three items fit), and a fourth item that actually arrives fails the decode.

    record->itemCount = header->itemCount;
    record->state = SETUP_STATE_ITEM;
    if (create && StreamAdd(context, header->groupId, header->streamId) != S_OK) {
        return SETUP_FAILED;
    }
    return SETUP_NEEDS_MORE;
}

// A media-type item: its value (item size - 8 bytes) is one block, the 64-byte header then the
// format block. The command comes in one packet, so a value longer than what is left of the
// payload can never complete: nothing is allocated for it, its bytes are stepped over to the
// end of the payload and the command ends incomplete, as a cut-off format block would.
static u32 BeginMediaType(StreamSetupRecord *record, u32 itemSize, const WireCursor *cursor) {
    if (itemSize < MEDIA_TYPE_ITEM_MIN_SIZE) return SETUP_FAILED;
    if (record->mediaType) return SETUP_FAILED;  // a second media type
    u32 blockSize = itemSize - ITEM_HEADER_SIZE;
    if (!WireHas(cursor, blockSize)) {
        record->skipRemaining = blockSize;
        record->state = SETUP_STATE_STEP_OVER;
        return SETUP_NEEDS_MORE;
    }
    record->mediaType = (u8 *)MmAllocZeroed(blockSize);
    if (!record->mediaType) return SETUP_FAILED;
    record->formatPlace = record->mediaType + MEDIA_TYPE_HEADER_SIZE;
    record->formatLength = itemSize - MEDIA_TYPE_ITEM_MIN_SIZE;
    record->formatRemaining = record->formatLength;
    record->formatCopied = 0;
    record->state = SETUP_STATE_MEDIA_TYPE;
    return SETUP_NEEDS_MORE;
}

static u32 DecodeItemHeader(StreamSetupRecord *record, WireCursor *cursor) {
    // More items than announced (at most three slots exist).
    if (record->itemsRead >= record->itemCount || record->itemsRead >= SETUP_ITEM_SLOTS) {
        return SETUP_FAILED;
    }
    const u8 *at = WireTake(cursor, ITEM_HEADER_SIZE);
    if (!at) return SETUP_FAILED;
    u32 size = WireGetU32(at);
    u32 tag = WireGetU32(at + 4);
    if (size < ITEM_HEADER_SIZE) return SETUP_FAILED;
    if (tag == SETUP_TAG_MEDIA_TYPE) {
        u32 result = BeginMediaType(record, size, cursor);
        if (result != SETUP_NEEDS_MORE) return result;
    }
    ItemHeader *slot = &record->itemHeaders[record->itemsRead];
    slot->size = size;
    slot->tag = tag;
    record->itemsRead++;

    switch (tag) {
    case SETUP_TAG_VALUES: record->state = SETUP_STATE_VALUES; break;
    case SETUP_TAG_MEDIA_TYPE: break;  // BeginMediaType chose the state
    case SETUP_TAG_VALUE: record->state = SETUP_STATE_VALUE; break;
    default:
        record->skipRemaining = size - ITEM_HEADER_SIZE;
        // Nothing to step over: the item ends here, even when it is the payload's last.
        record->state = record->skipRemaining ? SETUP_STATE_STEP_OVER : SETUP_STATE_ITEM;
        break;
    }
    return SETUP_NEEDS_MORE;
}

static void ReadGuid(const u8 *at, QtvGuid *guid) {
    guid->data1 = WireGetU32(at);
    guid->data2 = WireGetU16(at + 4);
    guid->data3 = WireGetU16(at + 6);
    memcpy(guid->data4, at + 8, sizeof(guid->data4));
}

// MediaTypeHeader: three GUIDs and four u32, field by field into the block's first 64 bytes.
static u32 DecodeMediaTypeHeader(StreamSetupRecord *record, WireCursor *cursor) {
    const u8 *at = WireTake(cursor, MEDIA_TYPE_HEADER_SIZE);
    if (!at) return SETUP_FAILED;
    MediaTypeHeader header;
    for (u32 i = 0; i < 3; i++) ReadGuid(at + i * GUID_WIRE_SIZE, &header.guids[i]);
    for (u32 i = 0; i < 4; i++) header.fields[i] = WireGetU32(at + 48 + i * 4);
    memcpy(record->mediaType, &header, MEDIA_TYPE_HEADER_SIZE);
    record->state = record->formatRemaining ? SETUP_STATE_FORMAT : SETUP_STATE_ITEM;
    return SETUP_NEEDS_MORE;
}

// Format bytes: as many as are still due or, if fewer, as many as the payload has left.
static u32 DecodeFormat(StreamSetupRecord *record, WireCursor *cursor) {
    u32 n = MinU32(record->formatRemaining, WireLeft(cursor));
    memcpy(record->formatPlace + record->formatCopied, WireAt(cursor), n);
    WireSkip(cursor, n);
    record->formatCopied += n;
    record->formatRemaining -= n;
    if (record->formatRemaining == 0) record->state = SETUP_STATE_ITEM;
    return SETUP_NEEDS_MORE;
}

// A values item's four u32, into the record's field for them (tag0Value).
static u32 DecodeValues(StreamSetupRecord *record, WireCursor *cursor) {
    const u8 *at = WireTake(cursor, SETUP_VALUES_SIZE);
    if (!at) return SETUP_FAILED;
    for (u32 i = 0; i < 4; i++) record->tag0Value[i] = WireGetU32(at + i * 4);
    record->state = SETUP_STATE_ITEM;
    return SETUP_NEEDS_MORE;
}

// A value item's u32, into the record's field for it (tag2Value).
static u32 DecodeValue(StreamSetupRecord *record, WireCursor *cursor) {
    const u8 *at = WireTake(cursor, SETUP_VALUE_SIZE);
    if (!at) return SETUP_FAILED;
    record->tag2Value = WireGetU32(at);
    record->state = SETUP_STATE_ITEM;
    return SETUP_NEEDS_MORE;
}

// An unrecognised item's value: stepped over only as far as the payload goes.
static u32 DecodeStepOver(StreamSetupRecord *record, WireCursor *cursor) {
    u32 n = MinU32(record->skipRemaining, WireLeft(cursor));
    WireSkip(cursor, n);
    record->skipRemaining -= n;
    if (record->skipRemaining == 0) record->state = SETUP_STATE_ITEM;
    return SETUP_NEEDS_MORE;
}

// Points each slot of an item read at its value: the values and the value item at the record's
// fields, the media type at its block, any other item at nothing. The size is the item size
// less 8; for the values and the value item, which are fixed fields of the record, it is at
// most the field's size, so that an item that claims a longer value never sends the media
// engine reading past the record.
static void FillItemValues(StreamSetupRecord *record) {
    for (u32 i = 0; i < record->itemsRead; i++) {
        const ItemHeader *header = &record->itemHeaders[i];
        ItemValue *item = &record->items[i];
        item->tag = header->tag;
        item->size = header->size - ITEM_HEADER_SIZE;
        switch (header->tag) {
        case SETUP_TAG_VALUES:
            item->value = record->tag0Value;
            item->size = MinU32(item->size, SETUP_VALUES_SIZE);
            break;
        case SETUP_TAG_MEDIA_TYPE: item->value = record->mediaType; break;
        case SETUP_TAG_VALUE:
            item->value = &record->tag2Value;
            item->size = MinU32(item->size, SETUP_VALUE_SIZE);
            break;
        default: item->value = nullptr; break;
        }
    }
}

// Decodes one payload into |record| from its state (2 CreateStream, 8 ChangeFormat); a
// CreateStream header registers its key in |context|. Results: 1 complete (every announced
// item read, slots filled), 0 the payload ended first, 3 failed (a fixed group that runs past
// the payload, a header length below 16, more than three or more than the announced items, an
// item size below 8, a media-type item below 72 bytes or longer than the payload, a second
// media type, no memory for the block, the key refused by the registry).
u32 DecodeStreamSetup(StreamSetupRecord *record, MmContext *context, const u8 *payload,
                      u32 length) {
    if (!record || (!payload && length != 0)) return SETUP_FAILED;
    WireCursor cursor = WireCursorMake(payload, length);
    while (!WireDone(&cursor)) {
        u32 result;
        switch (record->state) {
        case SETUP_STATE_CREATE_HEADER:
        case SETUP_STATE_CHANGE_HEADER: result = DecodeHeader(record, context, &cursor); break;
        case SETUP_STATE_ITEM: result = DecodeItemHeader(record, &cursor); break;
        case SETUP_STATE_MEDIA_TYPE: result = DecodeMediaTypeHeader(record, &cursor); break;
        case SETUP_STATE_FORMAT: result = DecodeFormat(record, &cursor); break;
        case SETUP_STATE_VALUES: result = DecodeValues(record, &cursor); break;
        case SETUP_STATE_VALUE: result = DecodeValue(record, &cursor); break;
        case SETUP_STATE_STEP_OVER: result = DecodeStepOver(record, &cursor); break;
        default: result = SETUP_FAILED; break;
        }
        if (result != SETUP_NEEDS_MORE) return result;
    }
    if (record->state == SETUP_STATE_ITEM && record->itemsRead == record->itemCount) {
        FillItemValues(record);
        return SETUP_COMPLETE;
    }
    return SETUP_NEEDS_MORE;
}

// Queues StreamAck {key, |result|, |window|} on |context|; nothing is sent when no packet can be
// had.
static void StreamAckQueue(MmContext *context, u32 groupId, u32 streamId, u32 result, u32 window) {
    PacketBuffer *packet =
        ClientMessageCreate(STREAM_ACK_LENGTH, (u8)MSG_STREAM_ACK, groupId, streamId);
    if (!packet) return;
    WirePutU32(packet->data + CLIENT_MESSAGE_BODY, result);
    WirePutU32(packet->data + CLIENT_MESSAGE_BODY + 4, window);
    MmEnqueuePacket(context, packet);
}

// The media engine's acknowledgement of a stream it set up: queues StreamAck {key, |result|,
// window} on the driver-wide context, the window being three quarters of bufferSize rounded
// toward zero. STATUS_INVALID_PARAMETER for a stream that is not registered (null, released or
// unknown: nothing of it is read); STATUS_OK otherwise (also when no packet could be had:
// nothing is sent then).
u32 QTVAPI SendStreamAck(MmStream *stream, u32 result) {
    MmContext *context = MmCurrentContext();
    if (!StreamAcquireRecord(context, stream)) return STATUS_INVALID_PARAMETER;
    StreamAckQueue(context, stream->groupId, stream->streamId, result,
                   (u32)(((u64)stream->bufferSize * 3u) / 4u));
    StreamPut(context, stream);
    return STATUS_OK;
}

static void *NewCreateRecord() { return StreamSetupRecordCreate(SETUP_STATE_CREATE_HEADER); }

// A packet dropped while a failed CreateStream is skipped, and one for which no record can be
// had, return STATUS_OK and send nothing.
static const CommandPrelude kCreatePrelude = {NewCreateRecord, STATUS_OK, STATUS_OK};

// The failure path of CreateStream: the record is released and the key as decoded is
// acknowledged with E_ABORT and window 0.
static void RefuseCreate(MmContext *context, StreamSetupRecord *record) {
    u32 groupId = record->createHeader.groupId;
    u32 streamId = record->createHeader.streamId;
    StreamSetupRecordRelease(record);
    StreamAckQueue(context, groupId, streamId, E_ABORT, 0);
}

// Hands a complete CreateStream to the media engine. True when the engine took the record (it
// is the engine's from then on); false when the record is still the caller's, with |*status|
// what the handler returns.
static bool CreateDecodedStream(MmDriver *driver, StreamSetupRecord *record, u32 *status) {
    MmContext *context = driver->context;
    if (!context->transportState) {
        u32 queried = QueryTransportEventState(driver->instance, &context->transportState);
        if (queried != STATUS_OK) {
            *status = queried;
            return false;
        }
    }
    const StreamSetupHeader *header = &record->createHeader;
    // The reference keeps the stream alive should the engine release it inside the call.
    MmStream *stream = StreamAcquire(context, header->groupId, header->streamId);
    if (!stream) return false;
    stream->bufferSize = header->parameter;
    u32 result = MmaStreamOperation(MMA_OPERATION_CREATE, stream, record);
    StreamPut(context, stream);
    return result == 0;
}

// CreateStream (command 2). Registers the key, decodes the setup and asks the media engine to
// create the stream; the engine acknowledges. A command that fails is acknowledged here with
// E_ABORT and window 0 (the key stays registered once its header was decoded); a failure in a
// packet that has more packets after it drops those too.
// STATUS_OK; STATUS_FAILED without a context; the transport state query's status when the
// context has no transport state and it cannot be had.
u32 HandleCreateStream(MmDriver *driver) {
    MmContext *context = driver->context;
    if (!context) return STATUS_FAILED;
    // Every CreateStream is decoded from a fresh record: none is kept between packets.
    u32 status = STATUS_OK;
    StreamSetupRecord *record = (StreamSetupRecord *)CommandPreludeBegin(
        driver, &driver->createStreamSkip, nullptr, &kCreatePrelude, &status);
    if (!record) return status;
    u32 result =
        DecodeStreamSetup(record, context, MmDriverPayload(driver), MmDriverPayloadLength(driver));
    if (result == SETUP_COMPLETE) {
        if (CreateDecodedStream(driver, record, &status)) return STATUS_OK;  // record handed over
    } else {
        CommandPreludeFail(driver, &driver->createStreamSkip);
    }
    RefuseCreate(context, record);
    return status;
}

// ChangeFormat (command 3). Passes a complete setup to the media engine for a registered
// stream; never acknowledged. STATUS_OK (also for an unregistered key or an incomplete
// command); STATUS_NO_MEMORY when there is no record or the decode failed.
u32 HandleChangeFormat(MmDriver *driver) {
    StreamSetupRecord *record = StreamSetupRecordCreate(SETUP_STATE_CHANGE_HEADER);
    if (!record) return STATUS_NO_MEMORY;
    MmContext *context = driver->context;
    u32 result =
        DecodeStreamSetup(record, context, MmDriverPayload(driver), MmDriverPayloadLength(driver));
    u32 status = STATUS_OK;
    if (result == SETUP_COMPLETE) {
        const StreamSetupHeader *header = &record->changeHeader;
        MmStream *stream =
            context ? StreamAcquire(context, header->groupId, header->streamId) : nullptr;
        if (stream) {
            MmaChangeFormat(stream, record->items, header->itemCount, header->parameter);
            StreamPut(context, stream);
        }
    } else if (result == SETUP_FAILED) {
        status = STATUS_NO_MEMORY;
    }
    StreamSetupRecordRelease(record);
    return status;
}
