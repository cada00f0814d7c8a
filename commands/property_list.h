// property_list.h - QueryProperties and SetProperties (commands 0 and 1) and PropertiesReply.
#ifndef QTVMM_PROPERTY_LIST_H
#define QTVMM_PROPERTY_LIST_H

#include "channel/mm_driver.h"

// The three properties, by their tags. The driver reads two of them itself: the engine factor
// of the timing kind of flow controller and the kind of flow controller a stream gets; the
// third is the media engine's alone.
#define PROPERTY_ENGINE_FACTOR 0u
#define PROPERTY_ENGINE_OWN    1u
#define PROPERTY_FLOW_KIND     2u

// Decoder states (fixed numbers).
#define PROPERTY_STATE_QUERY_HEADER  0u
#define PROPERTY_STATE_ITEM          1u
#define PROPERTY_STATE_ENGINE_FACTOR 2u  // the value of PROPERTY_ENGINE_FACTOR
#define PROPERTY_STATE_ENGINE_OWN    3u  // the value of PROPERTY_ENGINE_OWN
#define PROPERTY_STATE_SET_HEADER    4u
#define PROPERTY_STATE_STEP_OVER     5u
#define PROPERTY_STATE_FLOW_KIND     6u  // the value of PROPERTY_FLOW_KIND

struct PropertyDecoder {
    u32 state;
    u32 index;  // entries stored so far
    u32 count;  // entries the list is to hold
    ItemValue *entries;
    u32 capacity;  // entries allocated (the header's count)
    u32 stepOver;  // bytes of an unrecognised item still to step over
};

// DecodePropertyList results.
#define PROPERTY_NEEDS_MORE 0u
#define PROPERTY_COMPLETE   1u
#define PROPERTY_FAILED     2u

// PROPERTY_COMPLETE, PROPERTY_NEEDS_MORE (the command is then dropped) or PROPERTY_FAILED.
u32 DecodePropertyList(PropertyDecoder *decoder, const u8 *payload, u32 length);
// 8 + 12 per entry with tag 0..2 + 8 per other entry.
u16 PropertiesReplySize(const ItemValue *entries, u32 count);
// Writes the reply into |data|, exactly PropertiesReplySize bytes.
void WritePropertiesReply(const ItemValue *entries, u32 count, u8 *data);
// Releases the holders of the entries in use, the array and the decoder record.
void ReleasePropertyList(PropertyDecoder *decoder);

// STATUS_OK; STATUS_NO_MEMORY (no context, no decoder record, no reply packet).
u32 HandleQueryProperties(MmDriver *driver);
u32 HandleSetProperties(MmDriver *driver);

#endif  // QTVMM_PROPERTY_LIST_H
