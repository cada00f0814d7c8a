// upstream.cpp - SendUpstreamData: a sample the media engine sends to the server, as one
// SampleData message.
#include "channel/upstream.h"

#include <string.h>

#include "channel/message_catalogue.h"
#include "channel/outbound_queue.h"
#include "context/mm_context.h"
#include "driver/packet_buffer.h"
#include "driver/wire.h"
#include "platform/platform.h"

// Bytes of a following packet's header.
static const u32 kFollowingOverhead = CHANNEL_HEADER_SIZE;

static u32 Smaller(u64 a, u32 b) { return a < b ? (u32)a : b; }

// Releases a chain linked through |next|.
static void ChainDestroy(PacketBuffer *chain) {
    while (chain) {
        PacketBuffer *next = chain->next;
        PacketBufferDestroy(chain);
        chain = next;
    }
}

static void PutPacketHeader(u8 *data, u32 length, bool more) {
    WirePutU16(data, (u16)length);
    data[2] = (u8)MSG_SAMPLE_DATA;
    data[3] = more ? (u8)CHANNEL_FLAG_MORE : (u8)0;
}

// The first packet's fixed part, written field by field below, leaves no byte unwritten.
static_assert(CHANNEL_HEADER_SIZE + STREAM_ITEMS_HEADER_SIZE + ITEM_HEADER_SIZE +
                      SAMPLE_DESCRIPTOR_SIZE ==
                  UPSTREAM_FIRST_OVERHEAD,
              "first packet layout");

// Builds every packet of the message as a chain, or nothing. The first packet carries the
// items header, the item header, the descriptor and the first data bytes; each following
// one carries the next data bytes. Lengths are worked out in 64 bits: n + 56 may not fit 32.
// Every byte of every packet is written (headers, fields, then data up to its length), so the
// packets are not cleared first.
static PacketBuffer *BuildMessage(const MmStream *stream, const u8 *sample, u32 n) {
    const u8 *data = sample + SAMPLE_DESCRIPTOR_SIZE;
    u64 whole = (u64)n + UPSTREAM_FIRST_OVERHEAD;
    u32 length = Smaller(whole, UPSTREAM_PACKET_LIMIT);
    PacketBuffer *first = PacketBufferCreate(length);
    if (!first) return nullptr;
    u8 *p = first->data;
    PutPacketHeader(p, length, length < whole);
    WirePutU32(p + 4, stream->groupId);
    WirePutU32(p + 8, stream->streamId);
    WirePutU16(p + 12, STREAM_ITEMS_HEADER_SIZE);
    p[14] = 1;
    p[15] = 0;
    WirePutU32(p + 16, n + SAMPLE_ITEM_MIN_SIZE);
    WirePutU32(p + 20, SAMPLE_TAG_SAMPLE);
    memcpy(p + 24, sample, SAMPLE_DESCRIPTOR_SIZE);
    u32 placed = length - UPSTREAM_FIRST_OVERHEAD;
    memcpy(p + UPSTREAM_FIRST_OVERHEAD, data, placed);

    PacketBuffer *last = first;
    u64 remaining = (u64)n - placed;
    while (remaining > 0) {
        u64 wanted = remaining + kFollowingOverhead;
        length = Smaller(wanted, UPSTREAM_PACKET_LIMIT);
        PacketBuffer *packet = PacketBufferCreate(length);
        if (!packet) {
            ChainDestroy(first);
            return nullptr;
        }
        p = packet->data;
        PutPacketHeader(p, length, length < wanted);
        u32 piece = length - kFollowingOverhead;
        memcpy(p + kFollowingOverhead, data + placed, piece);
        placed += piece;
        remaining -= piece;
        last->next = packet;
        last = packet;
    }
    return first;
}

// Every packet of the message is obtained before any is queued, so a shortage never leaves a
// message cut short on the wire (whose last packet would still announce more, making the
// server take the next message as its continuation). The upstream lock keeps the packets of
// one message together in the queue.
// Results: STATUS_OK; STATUS_FAILED with nothing queued when a packet cannot be had, and
// without touching anything for a null |sample|, a |stream| that is not registered in the
// driver-wide context (null, released or unknown: nothing of it is read), or a sample too
// long for its item size field.
u32 QTVAPI SendUpstreamData(MmStream *stream, const void *sample) {
    MmContext *context = MmCurrentContext();
    if (!sample || !StreamAcquireRecord(context, stream)) return STATUS_FAILED;
    const u8 *bytes = (const u8 *)sample;
    u32 n;
    memcpy(&n, bytes + 7 * sizeof(u32), sizeof n);  // descriptor word 7
    u32 status = STATUS_FAILED;
    if ((u64)n + SAMPLE_ITEM_MIN_SIZE <= 0xFFFFFFFFull) {
        PlatformUpstreamLockEnter();
        PacketBuffer *chain = BuildMessage(stream, bytes, n);
        if (chain) {
            OutboundQueueAppendChain(context->outbound, chain);
            status = STATUS_OK;
        }
        PlatformUpstreamLockLeave();
    }
    StreamPut(context, stream);
    return status;
}
