// sample_data.cpp - SampleData (command 5): samples across packets into a stream's ring.
//
// One decoder per instance (MmDriver::sampleDecoder), kept from packet to packet while a
// command is being received. The stream is looked up once, at the command's header, and
// referenced (context/mm_context.h) until the command ends (completes, fails or stops) or the
// decoder is discarded; the reference keeps its ring and controller alive. The media engine may
// release the stream meanwhile (between two packets, or from inside a notice that a ring write
// owed): every later packet, and every step after what a ring operation owed was settled,
// checks that the stream is still registered with the ring the command started with, and the
// rest of a command whose stream is gone is dropped. Sample bytes go from the packet straight
// into the ring; the decoder is allocated once and reused. The last put of a released stream
// frees it, which may wait on the ring's lock (SampleRingDestroy).
#include "commands/sample_data.h"

#include "buffering/sample_ring.h"
#include "channel/message_catalogue.h"
#include "commands/command_prelude.h"
#include "context/engine_callbacks.h"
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
    decoder->stream = nullptr;  // its reference, if any, was dropped by DecodeSampleData
    decoder->pendingKnown = 0;
    decoder->pendingAny = 0;
}

// Lets go of the command's stream and its reference.
static void DropStream(MmContext *context, SampleDecoder *decoder) {
    MmStream *stream = decoder->stream;
    decoder->stream = nullptr;
    decoder->ring = nullptr;
    StreamPut(context, stream);
}

// At the command's header: the stream of the decoder's key, with its ring, becomes the
// command's, referenced. False (nothing held) when no stream has the key or it has no ring.
static bool AcquireForCommand(MmContext *context, SampleDecoder *decoder) {
    MmStream *stream = StreamAcquire(context, decoder->header.groupId, decoder->header.streamId,
                                     &decoder->pendingAny);
    if (!stream) return false;
    SampleRing *ring = (SampleRing *)AtomicLoadPtr((void *const *)&stream->ring);
    if (!ring) {
        StreamPut(context, stream);
        return false;
    }
    decoder->stream = stream;
    decoder->ring = ring;
    decoder->pendingKnown = 1;
    return true;
}

// True while the command's stream is still registered (not released) with the command's ring.
static bool CommandStreamLive(const SampleDecoder *decoder) {
    MmStream *stream = decoder->stream;
    if (!stream) return false;
    if (AtomicLoad32(&StreamState(stream)->released) != 0) return false;
    return AtomicLoadPtr((void *const *)&stream->ring) == decoder->ring;
}

// One ring operation of the command, then what it owes settled: a piece of the record at
// recordOffset (|bytes| non-null), or the end-of-stream mark (|bytes| null). MORE when it
// went in; REFUSED when the ring refused the piece; NO_RING when the stream is gone (released
// during the calls out): nothing more is written for the command.
static u32 StoreAndSettle(SampleDecoder *decoder, const u8 *bytes, u32 length) {
    RingOwed owed = {};
    owed.flow.side = STREAM_SIDE_CHANNEL;
    // The lookup's answer serves the first operation only. The two words are read one at a
    // time: loaded as one, right after this thread stored the first alone, the load would wait
    // until every store before it (the last piece's copy into the ring) had left for memory.
    if (decoder->pendingKnown != 0) {
        owed.flow.pendingKnown = 1;
        owed.flow.pendingAny = decoder->pendingAny;
        decoder->pendingKnown = 0;
    }
    u32 stored = S_OK;
    if (bytes)
        stored = SampleRingWriteOwing(decoder->ring, decoder->recordLength, length, bytes,
                                      decoder->recordOffset, &owed);
    else
        SampleRingEndOfStreamOwing(decoder->ring, &owed);
    // Only the engine's calls out here can have released the stream since this packet checked
    // it; a release on another thread is seen by the next packet.
    bool callsOut = owed.flow.notices != 0 || owed.flow.engineStart != 0;
    FlowOwedSettle(&owed.flow);
    if (stored != S_OK) return SAMPLE_RESULT_REFUSED;
    if (callsOut && !CommandStreamLive(decoder)) return SAMPLE_RESULT_NO_RING;
    if (bytes) decoder->recordOffset += length;
    return SAMPLE_RESULT_MORE;
}

// One step per field group, as the state says. Result codes as DecodeSampleData; 0 here means
// "go on". State 1 finds the command's stream.
static u32 DecodeStep(MmContext *context, SampleDecoder *decoder, WireCursor *cursor) {
    switch (decoder->state) {
    case SAMPLE_STATE_HEADER: {
        if (!StreamItemsHeaderTake(cursor, &decoder->header)) return SAMPLE_RESULT_REFUSED;
        decoder->itemsLeft = decoder->header.itemCount;
        if (!AcquireForCommand(context, decoder)) return SAMPLE_RESULT_NO_RING;
        decoder->state = SAMPLE_STATE_ITEM;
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
        u32 stored = StoreAndSettle(decoder, WireAt(cursor), piece);
        if (stored != SAMPLE_RESULT_MORE) return stored;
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
        u32 stored = StoreAndSettle(decoder, WireAt(cursor), piece);
        if (stored != SAMPLE_RESULT_MORE) return stored;
        WireSkip(cursor, piece);
        return SAMPLE_RESULT_MORE;
    }
    case SAMPLE_STATE_END_VALUE: {
        // The value is 4 bytes whatever the item size says.
        if (!WireHas(cursor, 4)) return SAMPLE_RESULT_REFUSED;
        if (!decoder->stream) return SAMPLE_RESULT_NO_RING;
        u32 stored = StoreAndSettle(decoder, nullptr, 0);
        if (stored != SAMPLE_RESULT_MORE) return stored;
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
// a command in progress is gone, or an unknown tag stopped the decoder: state 6). Any answer
// but 0 lets go of the command's stream.
static u32 DecodeSampleData(MmContext *context, SampleDecoder *decoder, const u8 *payload,
                            u32 length) {
    if (decoder->state == SAMPLE_STATE_HEADER) DropStream(context, decoder);
    if (decoder->state == SAMPLE_STATE_STOPPED ||
        (decoder->state != SAMPLE_STATE_HEADER && !CommandStreamLive(decoder))) {
        DropStream(context, decoder);
        return SAMPLE_RESULT_NO_RING;
    }
    WireCursor cursor = WireCursorMake(payload, length);
    u32 result = SAMPLE_RESULT_MORE;
    while (!WireDone(&cursor)) {
        result = DecodeStep(context, decoder, &cursor);
        if (result != SAMPLE_RESULT_MORE) break;
    }
    if (result == SAMPLE_RESULT_MORE && decoder->itemsLeft == 0 &&
        decoder->state == SAMPLE_STATE_ITEM) {
        result = SAMPLE_RESULT_COMPLETE;
    }
    decoder->pendingKnown = 0;  // another thread may set a flag before the next packet
    if (result != SAMPLE_RESULT_MORE || decoder->state == SAMPLE_STATE_STOPPED)
        DropStream(context, decoder);
    return result;
}

// The SampleData handler of the dispatcher. STATUS_OK; STATUS_FAILED without a context;
// STATUS_NO_MEMORY when no decoder can be had (the rest of a multi-packet command is then
// skipped).
// A new decoder, ready for a command's first byte; null when memory is short.
static void *NewDecoder() {
    SampleDecoder *decoder = (SampleDecoder *)MmAlloc(sizeof(SampleDecoder));
    if (decoder) DecoderReset(decoder);
    return decoder;
}

// A dropped packet of a skipped command answers STATUS_OK; no decoder, STATUS_NO_MEMORY.
static const CommandPrelude kSamplePrelude = {NewDecoder, STATUS_OK, STATUS_NO_MEMORY};

u32 HandleSampleData(MmDriver *driver) {
    if (!driver->context) return STATUS_FAILED;
    u32 status = STATUS_OK;
    SampleDecoder *decoder = (SampleDecoder *)CommandPreludeBegin(
        driver, &driver->sampleSkip, driver->sampleDecoder, &kSamplePrelude, &status);
    if (!decoder) return status;
    driver->sampleDecoder = decoder;
    u32 result = DecodeSampleData(driver->context, decoder, MmDriverPayload(driver),
                                  MmDriverPayloadLength(driver));
    if (result == SAMPLE_RESULT_MORE) return STATUS_OK;
    if (result == SAMPLE_RESULT_NO_RING && decoder->state == SAMPLE_STATE_STOPPED) {
        return STATUS_OK;  // stays stopped until the decoder is discarded
    }
    // Complete, refused, or nowhere to store: the packets still to come belong to a command
    // that is dropped, so they are skipped rather than decoded as new commands.
    if (result != SAMPLE_RESULT_COMPLETE) CommandPreludeFail(driver, &driver->sampleSkip);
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
