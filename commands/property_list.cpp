// property_list.cpp - QueryProperties and SetProperties (commands 0 and 1) and PropertiesReply.
//
// A property command is one packet: the decoder record lives for the packet and is released,
// with its list, before the handler returns. Decoding reads one group per step; a group that
// does not fit in what is left of the payload fails the decode, so nothing is ever read past
// the packet, and items are stored only while the list has room for them.
#include "commands/property_list.h"

#include <string.h>

#include "channel/message_catalogue.h"
#include "channel/outbound_queue.h"
#include "commands/sample_data.h"
#include "commands/stream_control.h"
#include "context/mm_context.h"
#include "driver/host_binding.h"
#include "driver/mm_memory.h"
#include "driver/packet_buffer.h"
#include "driver/wire.h"

#define PROPERTY_VALUE_SIZE 4u

static bool IsProperty(u32 tag) {
    return tag == PROPERTY_ENGINE_FACTOR || tag == PROPERTY_ENGINE_OWN || tag == PROPERTY_FLOW_KIND;
}

// The state that reads the value of property |tag|.
static u32 ValueStateOf(u32 tag) {
    if (tag == PROPERTY_ENGINE_FACTOR) return PROPERTY_STATE_ENGINE_FACTOR;
    if (tag == PROPERTY_ENGINE_OWN) return PROPERTY_STATE_ENGINE_OWN;
    return PROPERTY_STATE_FLOW_KIND;
}

// ListHeader: u16 header length (at least 4; the rest of a longer header is ignored), u8
// count, u8 reserved. The whole header must be in the payload.
static u32 DecodeListHeader(PropertyDecoder *decoder, WireCursor *cursor) {
    const u8 *header = WireTake(cursor, LIST_HEADER_SIZE);
    if (!header) return PROPERTY_FAILED;
    u32 headerLength = WireGetU16(header);
    if (headerLength < LIST_HEADER_SIZE) return PROPERTY_FAILED;
    if (!WireTake(cursor, headerLength - LIST_HEADER_SIZE)) return PROPERTY_FAILED;

    u32 count = header[2];
    decoder->count = count;
    decoder->index = 0;
    decoder->capacity = 0;
    if (count != 0) {
        decoder->entries = (ItemValue *)MmAllocZeroed(count * (u32)sizeof(ItemValue));
        if (!decoder->entries) return PROPERTY_FAILED;
        decoder->capacity = count;
    }
    decoder->state = PROPERTY_STATE_ITEM;
    return PROPERTY_NEEDS_MORE;
}

static u32 DecodeItemHeader(PropertyDecoder *decoder, WireCursor *cursor) {
    // More items than announced: the list has no room for them.
    if (decoder->index >= decoder->count || decoder->index >= decoder->capacity) {
        return PROPERTY_FAILED;
    }
    const u8 *item = WireTake(cursor, ITEM_HEADER_SIZE);
    if (!item) return PROPERTY_FAILED;
    u32 size = WireGetU32(item);
    u32 tag = WireGetU32(item + 4);
    if (IsProperty(tag)) {
        // The value is always 4 bytes, whatever the item size says. A holder that cannot be
        // had fails the value step.
        ItemValue *entry = &decoder->entries[decoder->index];
        entry->tag = tag;
        entry->value = MmAllocZeroed(PROPERTY_VALUE_SIZE);
        entry->size = PROPERTY_VALUE_SIZE;
        decoder->state = ValueStateOf(tag);
        return PROPERTY_NEEDS_MORE;
    }
    // Only an item that is stepped over needs its size: below 8 it has no length at all.
    if (size < ITEM_HEADER_SIZE) return PROPERTY_FAILED;
    decoder->stepOver = size - ITEM_HEADER_SIZE;
    decoder->state = PROPERTY_STATE_STEP_OVER;
    if (decoder->stepOver == 0) {
        // Nothing to step over: the item ends here, even when it is the payload's last.
        decoder->count--;
        decoder->state = PROPERTY_STATE_ITEM;
    }
    return PROPERTY_NEEDS_MORE;
}

static u32 DecodeValue(PropertyDecoder *decoder, WireCursor *cursor) {
    ItemValue *entry = &decoder->entries[decoder->index];
    if (!entry->value) return PROPERTY_FAILED;
    const u8 *value = WireTake(cursor, PROPERTY_VALUE_SIZE);
    if (!value) return PROPERTY_FAILED;
    u32 word = WireGetU32(value);  // the holder keeps a host-order u32 for the engine
    memcpy(entry->value, &word, PROPERTY_VALUE_SIZE);
    decoder->index++;
    decoder->state = PROPERTY_STATE_ITEM;
    return PROPERTY_NEEDS_MORE;
}

// An unrecognised item's value: taken whole, so an item that runs past the payload fails.
static u32 DecodeStepOver(PropertyDecoder *decoder, WireCursor *cursor) {
    if (!WireTake(cursor, decoder->stepOver)) return PROPERTY_FAILED;
    decoder->stepOver = 0;
    decoder->count--;
    decoder->state = PROPERTY_STATE_ITEM;
    return PROPERTY_NEEDS_MORE;
}

// Decodes one payload from the decoder's state. Results: 1 the list is complete (index has
// reached count in state 1), 0 the payload ended before it was, 2 decoding failed (a group
// that runs past the payload, a header length below 4, an item size below 8, more items than
// announced, no memory for the array or a value holder).
u32 DecodePropertyList(PropertyDecoder *decoder, const u8 *payload, u32 length) {
    if (!decoder || (!payload && length != 0)) return PROPERTY_FAILED;
    WireCursor cursor = WireCursorMake(payload, length);
    while (!WireDone(&cursor)) {
        u32 result;
        switch (decoder->state) {
        case PROPERTY_STATE_QUERY_HEADER:
        case PROPERTY_STATE_SET_HEADER: result = DecodeListHeader(decoder, &cursor); break;
        case PROPERTY_STATE_ITEM: result = DecodeItemHeader(decoder, &cursor); break;
        case PROPERTY_STATE_ENGINE_FACTOR:
        case PROPERTY_STATE_ENGINE_OWN:
        case PROPERTY_STATE_FLOW_KIND: result = DecodeValue(decoder, &cursor); break;
        case PROPERTY_STATE_STEP_OVER: result = DecodeStepOver(decoder, &cursor); break;
        default: result = PROPERTY_FAILED; break;
        }
        if (result != PROPERTY_NEEDS_MORE) return result;
    }
    if (decoder->state == PROPERTY_STATE_ITEM && decoder->index == decoder->count) {
        return PROPERTY_COMPLETE;
    }
    return PROPERTY_NEEDS_MORE;
}

// 8 + 12 for each entry with tag 0, 1 or 2 + 8 for each other entry (at most 3068 for 255
// entries; the sum is kept in 32 bits and cut to the u16 length field).
u16 PropertiesReplySize(const ItemValue *entries, u32 count) {
    u32 size = CHANNEL_HEADER_SIZE + LIST_HEADER_SIZE;
    for (u32 i = 0; i < count; i++) {
        size += IsProperty(entries[i].tag) ? PROPERTY_ITEM_SIZE : ITEM_HEADER_SIZE;
    }
    return (u16)size;
}

// Writes exactly PropertiesReplySize(entries, count) bytes into |data|. A property entry
// without a holder is answered with value 0.
void WritePropertiesReply(const ItemValue *entries, u32 count, u8 *data) {
    u16 length = PropertiesReplySize(entries, count);
    WirePutU16(data, length);
    data[2] = (u8)MSG_PROPERTIES_REPLY;
    data[3] = 0;
    WirePutU16(data + 4, (u16)LIST_HEADER_SIZE);
    data[6] = (u8)count;
    data[7] = 0;
    u8 *at = data + CHANNEL_HEADER_SIZE + LIST_HEADER_SIZE;
    for (u32 i = 0; i < count; i++) {
        const ItemValue *entry = &entries[i];
        if (IsProperty(entry->tag)) {
            u32 value = 0;
            if (entry->value) memcpy(&value, entry->value, PROPERTY_VALUE_SIZE);
            WirePutU32(at, PROPERTY_ITEM_SIZE);
            WirePutU32(at + 4, entry->tag);
            WirePutU32(at + 8, value);
            at += PROPERTY_ITEM_SIZE;
        } else {
            WirePutU32(at, ITEM_HEADER_SIZE);
            WirePutU32(at + 4, entry->tag);
            at += ITEM_HEADER_SIZE;
        }
    }
}

// Releases every value holder the decoder obtained (also the one of an entry whose value
// never arrived), the array and the record. Null does nothing.
void ReleasePropertyList(PropertyDecoder *decoder) {
    if (!decoder) return;
    if (decoder->entries) {
        for (u32 i = 0; i < decoder->capacity; i++) {
            if (decoder->entries[i].value) MmFree(decoder->entries[i].value);
        }
        MmFree(decoder->entries);
    }
    MmFree(decoder);
}

// A new decoder record in |state|, or null.
static PropertyDecoder *PropertyDecoderCreate(u32 state) {
    PropertyDecoder *decoder = (PropertyDecoder *)MmAllocZeroed((u32)sizeof(PropertyDecoder));
    if (decoder) decoder->state = state;
    return decoder;
}

// QueryProperties (command 0). Stops the stream (0, 0) and discards any half-received
// SampleData and StreamControl command first, then answers the decoded list with
// PropertiesReply. An incomplete or malformed list is dropped: nothing is sent, the engine is
// not called.
// STATUS_OK; STATUS_NO_MEMORY (no context, no decoder record, no reply packet).
u32 HandleQueryProperties(MmDriver *driver) {
    MmContext *context = driver->context;
    if (!context) return STATUS_NO_MEMORY;

    StreamMarkClosing(context, 0, 0);
    StreamControlDiscard(driver);
    SampleDecoderDiscard(driver);

    PropertyDecoder *decoder = PropertyDecoderCreate(PROPERTY_STATE_QUERY_HEADER);
    if (!decoder) return STATUS_NO_MEMORY;
    u32 result =
        DecodePropertyList(decoder, MmDriverPayload(driver), MmDriverPayloadLength(driver));
    if (result != PROPERTY_COMPLETE) {
        ReleasePropertyList(decoder);
        return STATUS_OK;
    }

    MmaGetProperties(decoder->entries, decoder->index);

    PacketBuffer *reply = PacketBufferCreate(PropertiesReplySize(decoder->entries, decoder->index));
    if (!reply) {
        ReleasePropertyList(decoder);
        return STATUS_NO_MEMORY;
    }
    WritePropertiesReply(decoder->entries, decoder->index, reply->data);
    MmEnqueuePacket(context, reply);
    ReleasePropertyList(decoder);
    return STATUS_OK;
}

// SetProperties (command 1). Applies a complete list with MmaSetProperties; nothing is answered.
// STATUS_OK; STATUS_NO_MEMORY (no context, no decoder record).
u32 HandleSetProperties(MmDriver *driver) {
    if (!driver->context) return STATUS_NO_MEMORY;
    PropertyDecoder *decoder = PropertyDecoderCreate(PROPERTY_STATE_SET_HEADER);
    if (!decoder) return STATUS_NO_MEMORY;
    u32 result =
        DecodePropertyList(decoder, MmDriverPayload(driver), MmDriverPayloadLength(driver));
    if (result == PROPERTY_COMPLETE) MmaSetProperties(decoder->entries, decoder->index);
    ReleasePropertyList(decoder);
    return STATUS_OK;
}
