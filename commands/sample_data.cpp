// sample_data.cpp - SampleData (command 5): samples across packets into a stream's ring.
//
// One decoder per instance (MmDriver::sampleDecoder), kept from packet to packet while a
// command is being received. The stream is looked up once, at the command's header. The packet
// with the header is decoded inside a registry walk (StreamWalkEnter), which keeps every record
// registered at its start, ring included, from being freed until it ends; so a command that
// ends in the packet of its header (most do) needs no reference of its own, and the stream
// found last is looked up without the registry lock. A command that goes on into later
// packets, or whose ring write owes a call out (state notices, the engine's start, which are
// made outside the walk), takes one registry reference, held until the command ends
// (completes, fails or stops) or the decoder is discarded; its later packets are decoded
// without a walk. Every later packet first checks that the stream has not been released since
// (its released flag, stored atomically by ReleaseStream) and still has the ring the command
// started with, and so does every step after a call out: a stream that the media engine
// released between two packets of a command, or from inside a notice, is never written into,
// and the rest of that command is dropped. The reference is dropped before the context can be
// destroyed (SampleDecoderDiscard runs first on close).
//
// The sample path allocates nothing: sample bytes go from the packet straight into the ring.
#include "commands/sample_data.h"

#include "buffering/flow_controller.h"
#include "buffering/sample_ring.h"
#include "channel/message_catalogue.h"
#include "context/mm_context.h"
#include "driver/mm_memory.h"
#include "driver/wire.h"
#include "platform/platform.h"

// Results of DecodeSampleData.
#define SAMPLE_RESULT_MORE     0u
#define SAMPLE_RESULT_COMPLETE 1u
#define SAMPLE_RESULT_REFUSED  2u
#define SAMPLE_RESULT_NO_RING  4u

static void DecoderReset(SampleDecoder *decoder) {
    decoder->state = SAMPLE_STATE_HEADER;
    decoder->header.groupId = 0;
    decoder->header.streamId = 0;
    decoder->header.headerLength = 0;
    decoder->header.itemCount = 0;
    decoder->header.reserved = 0;
    decoder->itemsLeft = 1;
    decoder->recordLength = 0;
    decoder->recordOffset = 0;
    decoder->ring = nullptr;
    decoder->streamSerial = 0;
    decoder->stream = nullptr;  // the reference, if any, was dropped by DecodeSampleData
    decoder->referenced = 0;
}

// AllocateRing publishes the ring from the media engine's thread.
static SampleRing *RingOfStream(MmStream *stream) {
    return (SampleRing *)AtomicLoadPtr((void *const *)&stream->ring);
}

// Lets go of the command's stream, dropping its reference if one is held. Outside the walk.
static void DropStream(MmContext *context, SampleDecoder *decoder) {
    MmStream *stream = decoder->stream;
    if (!stream) return;
    decoder->stream = nullptr;
    if (decoder->referenced) {
        decoder->referenced = 0;
        StreamPut(context, stream);
    }
}

// Inside the walk: makes sure the command's stream is referenced, so that it may be used after
// the walk ends. False (the stream let go of) when it is being freed.
static bool KeepStream(SampleDecoder *decoder, const StreamWalk *walk) {
    if (!decoder->stream) return false;
    if (decoder->referenced) return true;
    if (StreamWalkTakeReference(walk, decoder->stream)) {
        decoder->referenced = 1;
        return true;
    }
    decoder->stream = nullptr;
    return false;
}

// At the command's header, inside the walk: the stream of the decoder's key, with its ring,
// becomes the command's. The stream found last is taken inside the walk without a reference;
// any other is looked up under the registry lock (outside the walk, which is left for it) and
// referenced. False (nothing held) when no stream has the key or it has no ring.
static bool AcquireForCommand(MmContext *context, SampleDecoder *decoder, StreamWalk *walk) {
    u32 groupId = decoder->header.groupId;
    u32 streamId = decoder->header.streamId;
    MmStream *stream = StreamWalkFindCached(walk, groupId, streamId);
    bool referenced = false;
    if (!stream) {
        StreamWalkLeave(walk);
        stream = StreamAcquire(context, groupId, streamId);
        StreamWalkEnter(context, STREAM_SIDE_CHANNEL, walk);
        referenced = stream;
    }
    if (!stream) return false;
    SampleRing *ring = RingOfStream(stream);
    if (!ring) {
        if (referenced) {
            StreamWalkLeave(walk);
            StreamPut(context, stream);
            StreamWalkEnter(context, STREAM_SIDE_CHANNEL, walk);
        }
        return false;
    }
    decoder->stream = stream;
    decoder->referenced = referenced ? 1u : 0u;
    decoder->ring = ring;
    decoder->streamSerial = StreamState(stream)->serial;
    return true;
}

// At a later packet of the command, and after a call out: true while the referenced stream is
// still registered (not released) and still has the command's ring.
static bool CommandStreamLive(const SampleDecoder *decoder) {
    MmStream *stream = decoder->stream;
    if (!stream) return false;
    if (AtomicLoad32(&StreamState(stream)->released) != 0) return false;
    return RingOfStream(stream) == decoder->ring;
}

// After a ring operation: carries out what the flow controller owes. When it owes nothing but
// the pending state notices and none is pending (the common case), that is all. Otherwise the
// stream is referenced, the walk (if the packet is decoded in one) left for the calls out and
// entered again. False when the stream is gone (being freed, or released by the media engine
// during the calls out): nothing more is written for the command.
static bool SettleOwed(SampleDecoder *decoder, FlowOwed *owed, StreamWalk *walk) {
    if (owed->engineStart == 0 && owed->notices == 0) return true;
    MmContext *context = walk->context;
    if (!walk->entered) {
        // No walk: a later packet, whose stream is referenced.
        FlowOwedSettle(owed);
        return CommandStreamLive(decoder);
    }
    if (owed->engineStart == 0 && !StreamWalkAnyPending(walk)) return true;
    bool kept = KeepStream(decoder, walk);
    StreamWalkLeave(walk);
    FlowOwedSettle(owed);
    StreamWalkEnter(context, STREAM_SIDE_CHANNEL, walk);
    return kept && CommandStreamLive(decoder);
}

// One step per field group, as the state says. Result codes as DecodeSampleData; 0 here means
// "go on". State 1 finds the command's stream.
static u32 DecodeStep(MmContext *context, SampleDecoder *decoder, WireCursor *cursor,
                      StreamWalk *walk) {
    switch (decoder->state) {
    case SAMPLE_STATE_HEADER: {
        if (!WireHas(cursor, STREAM_ITEMS_HEADER_SIZE)) return SAMPLE_RESULT_REFUSED;
        const u8 *p = WireAt(cursor);
        decoder->header.groupId = WireGetU32(p);
        decoder->header.streamId = WireGetU32(p + 4);
        decoder->header.headerLength = WireGetU16(p + 8);
        decoder->header.itemCount = p[10];
        decoder->header.reserved = p[11];
        // A header shorter than its fixed part, or one whose extension runs past the packet
        // (the header is never split), is malformed.
        if (decoder->header.headerLength < STREAM_ITEMS_HEADER_SIZE ||
            !WireHas(cursor, decoder->header.headerLength)) {
            return SAMPLE_RESULT_REFUSED;
        }
        decoder->itemsLeft = decoder->header.itemCount;
        if (!AcquireForCommand(context, decoder, walk)) return SAMPLE_RESULT_NO_RING;
        decoder->state = SAMPLE_STATE_ITEM;
        WireSkip(cursor, decoder->header.headerLength);
        return SAMPLE_RESULT_MORE;
    }
    case SAMPLE_STATE_ITEM: {
        // More bytes than the header announced items for: refused.
        if (decoder->itemsLeft == 0) return SAMPLE_RESULT_REFUSED;
        if (!WireHas(cursor, ITEM_HEADER_SIZE)) return SAMPLE_RESULT_REFUSED;
        const u8 *p = WireAt(cursor);
        u32 size = WireGetU32(p);
        u32 tag = WireGetU32(p + 4);
        if (size < ITEM_HEADER_SIZE) return SAMPLE_RESULT_REFUSED;
        decoder->recordLength = size - ITEM_HEADER_SIZE;
        decoder->recordOffset = 0;
        if (tag == SAMPLE_TAG_SAMPLE) {
            if (size < SAMPLE_ITEM_MIN_SIZE) return SAMPLE_RESULT_REFUSED;
            decoder->state = SAMPLE_STATE_DESCRIPTOR;
        } else if (tag == SAMPLE_TAG_END_OF_STREAM) {
            decoder->state = SAMPLE_STATE_END_VALUE;
        } else {
            decoder->state = SAMPLE_STATE_STOPPED;
        }
        WireSkip(cursor, ITEM_HEADER_SIZE);
        return SAMPLE_RESULT_MORE;
    }
    case SAMPLE_STATE_DESCRIPTOR: {
        if (!WireHas(cursor, SAMPLE_DESCRIPTOR_SIZE)) return SAMPLE_RESULT_REFUSED;
        // The record's first piece: the descriptor with the data bytes that follow it in this
        // packet, as one ring write (the descriptor is never split, the data may be).
        u32 rest = decoder->recordLength - SAMPLE_DESCRIPTOR_SIZE;
        u32 data = WireLeft(cursor) - SAMPLE_DESCRIPTOR_SIZE;
        if (data > rest) data = rest;
        u32 piece = SAMPLE_DESCRIPTOR_SIZE + data;
        if (!decoder->stream) return SAMPLE_RESULT_NO_RING;
        FlowOwed owed = {};
        owed.side = STREAM_SIDE_CHANNEL;
        u32 written = SampleRingWriteHeld(decoder->ring, decoder->recordLength, piece,
                                          WireAt(cursor), 0, &owed);
        bool kept = SettleOwed(decoder, &owed, walk);
        if (written != S_OK) return SAMPLE_RESULT_REFUSED;
        if (!kept) return SAMPLE_RESULT_NO_RING;
        decoder->recordOffset = piece;
        if (piece == decoder->recordLength) {
            // The whole record was in this packet: committed now.
            decoder->itemsLeft -= 1;
            decoder->state = SAMPLE_STATE_ITEM;
        } else {
            decoder->state = SAMPLE_STATE_BYTES;
        }
        WireSkip(cursor, piece);
        return SAMPLE_RESULT_MORE;
    }
    case SAMPLE_STATE_BYTES: {
        u32 available = WireLeft(cursor);
        u32 rest = decoder->recordLength - decoder->recordOffset;
        u32 piece = available;
        if (available >= rest) {
            piece = rest;
            decoder->itemsLeft -= 1;
            decoder->state = SAMPLE_STATE_ITEM;
        }
        if (!decoder->stream) return SAMPLE_RESULT_NO_RING;
        FlowOwed owed = {};
        owed.side = STREAM_SIDE_CHANNEL;
        u32 written = SampleRingWriteHeld(decoder->ring, decoder->recordLength, piece,
                                          WireAt(cursor), decoder->recordOffset, &owed);
        bool kept = SettleOwed(decoder, &owed, walk);
        if (written != S_OK) return SAMPLE_RESULT_REFUSED;
        if (!kept) return SAMPLE_RESULT_NO_RING;
        decoder->recordOffset += piece;
        WireSkip(cursor, piece);
        return SAMPLE_RESULT_MORE;
    }
    case SAMPLE_STATE_END_VALUE: {
        // The value is 4 bytes whatever the item size says.
        if (!WireHas(cursor, 4)) return SAMPLE_RESULT_REFUSED;
        if (!decoder->stream) return SAMPLE_RESULT_NO_RING;
        FlowOwed owed = {};
        owed.side = STREAM_SIDE_CHANNEL;
        SampleRingEndOfStreamOwing(decoder->ring, &owed);
        if (!SettleOwed(decoder, &owed, walk)) return SAMPLE_RESULT_NO_RING;
        decoder->itemsLeft -= 1;
        decoder->state = SAMPLE_STATE_ITEM;
        WireSkip(cursor, 4);
        return SAMPLE_RESULT_MORE;
    }
    default: return SAMPLE_RESULT_NO_RING;
    }
}

// Decodes one payload into the decoder. 1: the command is complete; 0: the payload ended
// before it; 2: the ring refused a piece, or the bytes are malformed (short header length,
// item size below 8, sample item below 40, a group cut by the end of the payload, more items
// than announced); 4: nothing to store into (no stream or no ring for the key, the stream of
// a command in progress is gone, or an unknown tag stopped the decoder: state 6).
u32 DecodeSampleData(MmContext *context, SampleDecoder *decoder, const u8 *payload, u32 length) {
    if (decoder->state == SAMPLE_STATE_STOPPED) {
        DropStream(context, decoder);
        return SAMPLE_RESULT_NO_RING;
    }
    if (decoder->state != SAMPLE_STATE_HEADER && !CommandStreamLive(decoder)) {
        DropStream(context, decoder);
        return SAMPLE_RESULT_NO_RING;
    }
    if (decoder->state == SAMPLE_STATE_BYTES && length != 0 &&
        length < decoder->recordLength - decoder->recordOffset) {
        // Only more bytes of the record being received (most packets of a large sample): one
        // later piece, which owes nothing, and the command goes on. As the steps below would
        // take it, without them.
        FlowOwed owed = {};
        owed.side = STREAM_SIDE_CHANNEL;
        if (SampleRingWriteHeld(decoder->ring, decoder->recordLength, length, payload,
                                decoder->recordOffset, &owed) != S_OK) {
            DropStream(context, decoder);
            return SAMPLE_RESULT_REFUSED;
        }
        decoder->recordOffset += length;
        return SAMPLE_RESULT_MORE;
    }
    if (decoder->state == SAMPLE_STATE_HEADER) DropStream(context, decoder);
    WireCursor cursor = WireCursorMake(payload, length);
    u32 result = SAMPLE_RESULT_MORE;
    // A later packet's stream is referenced (checked live above), so only the packet with the
    // command's header, which looks the stream up, is decoded inside a walk.
    StreamWalk walk = {};
    if (decoder->state == SAMPLE_STATE_HEADER) StreamWalkEnter(context, STREAM_SIDE_CHANNEL, &walk);
    while (!WireDone(&cursor)) {
        result = DecodeStep(context, decoder, &cursor, &walk);
        if (result != SAMPLE_RESULT_MORE) break;
    }
    if (result == SAMPLE_RESULT_MORE && decoder->itemsLeft == 0 &&
        decoder->state == SAMPLE_STATE_ITEM) {
        result = SAMPLE_RESULT_COMPLETE;
    }
    // Nothing more is written for this command once it is over or stopped; one that goes on
    // keeps its stream by a reference past the walk.
    bool over = result != SAMPLE_RESULT_MORE || decoder->state == SAMPLE_STATE_STOPPED;
    if (!over) KeepStream(decoder, &walk);
    StreamWalkLeave(&walk);
    if (over) DropStream(context, decoder);
    return result;
}

// Entry 5 of the dispatcher. STATUS_OK; STATUS_FAILED without a context; STATUS_NO_MEMORY
// when no decoder can be had (the rest of a multi-packet command is then skipped).
u32 HandleSampleData(MmDriver *driver) {
    if (!driver->context) return STATUS_FAILED;
    bool more = MmDriverPacketHasMore(driver);
    if (driver->sampleSkip) {
        if (!more) driver->sampleSkip = 0;
        return STATUS_OK;
    }
    SampleDecoder *decoder = driver->sampleDecoder;
    if (!decoder) {
        decoder = (SampleDecoder *)MmAlloc(sizeof(SampleDecoder));
        if (!decoder) {
            if (more) driver->sampleSkip = 1;
            return STATUS_NO_MEMORY;
        }
        DecoderReset(decoder);
        driver->sampleDecoder = decoder;
    }
    u32 result = DecodeSampleData(driver->context, decoder, MmDriverPayload(driver),
                                  MmDriverPayloadLength(driver));
    if (result == SAMPLE_RESULT_MORE) return STATUS_OK;
    if (result == SAMPLE_RESULT_NO_RING && decoder->state == SAMPLE_STATE_STOPPED) {
        return STATUS_OK;  // stays stopped until the decoder is discarded
    }
    // Complete, refused, or nowhere to store: the packets still to come belong to a command
    // that is dropped, so they are skipped rather than decoded as new commands.
    if (result != SAMPLE_RESULT_COMPLETE && more) driver->sampleSkip = 1;
    DecoderReset(decoder);
    return STATUS_OK;
}

// Frees the decoder, if any, after dropping the reference of a command it leaves half-way;
// the next SampleData packet gets a fresh one. The skip flag stays. Callers run it while the
// driver's context still exists.
void SampleDecoderDiscard(MmDriver *driver) {
    if (!driver || !driver->sampleDecoder) return;
    DropStream(driver->context, driver->sampleDecoder);
    MmFree(driver->sampleDecoder);
    driver->sampleDecoder = nullptr;
}
