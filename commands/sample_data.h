// sample_data.h - SampleData (command 5): samples across packets into a stream's ring.
#ifndef QTVMM_SAMPLE_DATA_H
#define QTVMM_SAMPLE_DATA_H

#include "channel/mm_driver.h"
#include "commands/command_prelude.h"

// Decoder states (fixed numbers).
#define SAMPLE_STATE_HEADER     1u
#define SAMPLE_STATE_DESCRIPTOR 2u
#define SAMPLE_STATE_ITEM       3u
#define SAMPLE_STATE_BYTES      4u
#define SAMPLE_STATE_END_VALUE  5u
#define SAMPLE_STATE_STOPPED    6u

struct SampleDecoder {
    u32 state;
    StreamItemsHeader header;
    u32 itemsLeft;
    u32 recordLength;
    u32 recordOffset;
    SampleRing *ring;  // the ring of |stream| when the command started
    MmStream *stream;  // the command's stream, referenced, from its header until the command
                       // ends, fails or stops, or the decoder is discarded; null if none
    u32 pendingKnown;  // the lookup of |stream| also told whether a state notice was pending
    u32 pendingAny;    // (pendingAny): it serves the first ring operation of that packet
};
// STATUS_OK; STATUS_FAILED without a context; STATUS_NO_MEMORY when no decoder.
u32 HandleSampleData(MmDriver *driver);
// Frees the driver's decoder, if any, and the stream reference it holds; the skip flag stays.
// Runs before the driver's context is destroyed.
void SampleDecoderDiscard(MmDriver *driver);

#endif  // QTVMM_SAMPLE_DATA_H
