// Tests of the sample ring: record layout at every wrap position, the fit test, pieces,
// peek and consume, group end of stream, closing, reset, refused calls, one writer and one
// reader on separate threads, and consumers on several threads at a full ring.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "buffering/flow_controller.h"
#include "buffering/sample_ring.h"
#include "context/engine_callbacks.h"
#include "context/mm_context.h"
#include "driver/driver_entry.h"
#include "driver/mm_memory.h"
#include "host/reference_host.h"
#include "tests/core_fixture.h"

namespace {

using Bytes = std::vector<u8>;

// Ring functions called directly, with the host's memory and locks behind them.
class RingTest : public qtvtest::CoreTest {
protected:
    // The ring of a registered stream of a group of its own (the ring's reader finds rings
    // through the registry); released by the fixture.
    SampleRing *Ring(u32 capacity) {
        MmStream *stream = Stream(nextGroup_++, 1, capacity);
        EXPECT_NE(stream->ring, nullptr);
        return stream->ring;
    }
    u32 nextGroup_ = 1000;

    // A buffer-level controller attached to |ring| (freed by the fixture).
    FlowController *Controller(SampleRing *ring) {
        FlowController *controller = FlowControllerCreateBufferLevel(
            context_, ring->groupId, ring->streamId, ring->capacity);
        EXPECT_NE(controller, nullptr);
        controllers_.push_back(controller);
        SampleRingAttachController(ring, controller);
        return controller;
    }

    // A registered stream with a ring of |size| bytes (0: no ring); released by the fixture.
    MmStream *Stream(u32 groupId, u32 streamId, u32 size) {
        EXPECT_EQ(StreamAdd(context_, groupId, streamId), S_OK);
        MmStream *stream = StreamFind(context_, groupId, streamId);
        EXPECT_NE(stream, nullptr);
        stream->bufferSize = size;
        EXPECT_EQ(AllocateRing(stream), ALLOCATE_RING_DONE);
        streams_.push_back(stream);
        return stream;
    }
};

Bytes Pattern(u32 length, u8 seed) {
    Bytes bytes(length);
    for (u32 i = 0; i < length; i++) bytes[i] = (u8)(seed + i * 7);
    return bytes;
}

u32 WriteWhole(SampleRing *ring, const Bytes &sample) {
    return SampleRingWrite(ring, (u32)sample.size(), (u32)sample.size(), sample.data(), 0);
}

// Writes |sample| in pieces of at most |pieceSize| bytes (a single empty piece for an empty
// sample); the first refusal is returned.
u32 WritePieces(SampleRing *ring, const Bytes &sample, u32 pieceSize) {
    u32 total = (u32)sample.size();
    u32 offset = 0;
    do {
        u32 piece = total - offset < pieceSize ? total - offset : pieceSize;
        u32 result = SampleRingWrite(ring, total, piece, sample.data() + offset, offset);
        if (result != S_OK) return result;
        offset += piece;
    } while (offset < total);
    return S_OK;
}

// Peeks |length| bytes at |offset| of the oldest record.
Bytes Peek(SampleRing *ring, u32 offset, u32 length, u32 *result = nullptr) {
    Bytes out(length, 0xEE);
    u32 r = SampleRingRead(ring, out.data(), offset, length, 0);
    if (result) *result = r;
    return out;
}

struct RingFields {
    u32 count, writePos, used, readPos;
    bool operator==(const RingFields &o) const {
        return count == o.count && writePos == o.writePos && used == o.used && readPos == o.readPos;
    }
};
RingFields Fields(const SampleRing *ring) {
    return RingFields{ring->count, ring->writePos, ring->used, ring->readPos};
}

// Moves an empty ring's positions to |start| with a filler record written and consumed.
void MoveTo(SampleRing *ring, u32 start) {
    if (start == 0) return;
    // Two fillers when |start| is below the prefix size.
    u32 first = start >= RING_PREFIX_SIZE ? start : start + ring->capacity / 2;
    ASSERT_EQ(WriteWhole(ring, Bytes(first - RING_PREFIX_SIZE)), S_OK);
    ASSERT_EQ(SampleRingRead(ring, nullptr, 0, 0, 2), S_OK);
    if (first != start) {
        ASSERT_EQ(WriteWhole(ring, Bytes(ring->capacity - first + start - RING_PREFIX_SIZE)), S_OK);
        ASSERT_EQ(SampleRingRead(ring, nullptr, 0, 0, 2), S_OK);
    }
    ASSERT_EQ(ring->writePos, start);
    ASSERT_EQ(ring->readPos, start);
    ASSERT_EQ(ring->used, 0u);
}

// ---- Layout and wrap ----

// Every record start near the end of the area, several lengths and piece sizes: the prefix and
// the bytes lie at (start + i) mod capacity, the next record starts right behind, and reads at
// any offset return the written bytes.
TEST_F(RingTest, RecordsWrapAtEveryPosition) {
    const u32 capacity = 32;
    const u32 starts[] = {0, 1, 2, 3, 27, 28, 29, 30, 31};
    const u32 lengths[] = {0, 1, 10, 28};
    const u32 pieceSizes[] = {1, 3, 100};
    for (u32 start : starts) {
        for (u32 length : lengths) {
            for (u32 pieceSize : pieceSizes) {
                SCOPED_TRACE(testing::Message() << "start " << start << " length " << length
                                                << " pieces of " << pieceSize);
                SampleRing *ring = Ring(capacity);
                MoveTo(ring, start);
                Bytes sample = Pattern(length, (u8)(start + length));
                ASSERT_EQ(WritePieces(ring, sample, pieceSize), S_OK);

                u8 prefix[4] = {(u8)length, (u8)(length >> 8), 0, 0};
                for (u32 i = 0; i < 4; i++)
                    EXPECT_EQ(ring->data[(start + i) % capacity], prefix[i]) << "prefix " << i;
                for (u32 i = 0; i < length; i++)
                    EXPECT_EQ(ring->data[(start + 4 + i) % capacity], sample[i]) << "byte " << i;
                EXPECT_EQ(Fields(ring),
                          (RingFields{1, (start + 4 + length) % capacity, 4 + length, start}));

                u32 peekLength = 99;
                EXPECT_EQ(SampleRingPeekLength(ring, &peekLength), S_OK);
                EXPECT_EQ(peekLength, length);
                for (u32 offset = 0; offset <= length; offset++) {
                    Bytes expect(sample.begin() + offset, sample.end());
                    EXPECT_EQ(Peek(ring, offset, length - offset), expect) << "offset " << offset;
                }
                Bytes all(length, 0xEE);
                EXPECT_EQ(SampleRingRead(ring, all.data(), 0, length, 1), S_OK);
                EXPECT_EQ(all, sample);
                u32 next = (start + 4 + length) % capacity;
                EXPECT_EQ(Fields(ring), (RingFields{0, next, 0, next}));
            }
        }
    }
}

// A record that takes exactly the free space is accepted and leaves the ring full; a byte more
// is refused and changes nothing. Space freed by a read is usable again.
TEST_F(RingTest, FitTestIsExact) {
    struct Case {
        u32 capacity, firstLength, secondLength;
        bool secondFits;
    };
    const Case cases[] = {
        {20, 16, 0, false},  // full after the first record
        {24, 8, 8, true},    // 12 + 12 = 24: full again
        {24, 8, 9, false},   // one byte too many
        {7, 0, 0, false},    // 4 + 4 > 7
        {8, 0, 0, true},     // two empty records exactly
        {3, 0, 0, false},    // not even a prefix fits (first refused too, see below)
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << " lengths " << c.firstLength
                                        << "," << c.secondLength);
        SampleRing *ring = Ring(c.capacity);
        bool firstFits = 4 + c.firstLength <= c.capacity;
        ASSERT_EQ(WriteWhole(ring, Pattern(c.firstLength, 1)), firstFits ? S_OK : E_OUTOFMEMORY);
        if (!firstFits) {
            EXPECT_EQ(Fields(ring), (RingFields{0, 0, 0, 0}));
            continue;
        }
        RingFields before = Fields(ring);
        EXPECT_EQ(WriteWhole(ring, Pattern(c.secondLength, 2)),
                  c.secondFits ? S_OK : E_OUTOFMEMORY);
        if (!c.secondFits) {
            EXPECT_EQ(Fields(ring), before);
            ASSERT_EQ(SampleRingRead(ring, nullptr, 0, 0, 2), S_OK);
            EXPECT_EQ(WriteWhole(ring, Pattern(c.secondLength, 2)),
                      4 + c.secondLength <= c.capacity ? S_OK : E_OUTOFMEMORY);
        } else {
            EXPECT_EQ(ring->used, c.capacity);
            EXPECT_EQ(ring->writePos, ring->readPos);
            EXPECT_EQ(ring->count, 2u);
            EXPECT_EQ(WriteWhole(ring, Bytes()), E_OUTOFMEMORY);
            EXPECT_EQ(Peek(ring, 0, c.firstLength), Pattern(c.firstLength, 1));
        }
    }
}

// Sums that wrap in 32 bits are records that do not fit; a piece reaching past its sample is
// refused before anything (the controller included) is touched.
TEST_F(RingTest, OversizedAndMalformedWritesAreRefused) {
    struct Case {
        const char *name;
        u32 total, pieceLength, pieceOffset;
        bool counted;  // the controller counts the sample as refused
    };
    const Case cases[] = {
        {"largest total", 0xFFFFFFFFu, 4, 0, true},
        {"used + total + 4 wraps to 4", 0xFFFFFFF8u, 4, 0, true},
        {"total + 4 wraps to 0", 0xFFFFFFFCu, 4, 0, true},
        {"total + 4 just over capacity", 100 - 8 - 4 + 1, 4, 0, true},
        {"piece past total", 10, 11, 0, false},
        {"piece at offset past total", 10, 4, 7, false},
        {"offset + length wraps", 10, 2, 0xFFFFFFFFu, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SampleRing *ring = Ring(100);
        FlowController *controller = Controller(ring);
        ASSERT_EQ(WriteWhole(ring, Pattern(4, 9)), S_OK);  // used 8
        u64 consumedBefore = controller->consumedBytes;
        RingFields before = Fields(ring);
        Bytes area(ring->data, ring->data + ring->capacity);
        Bytes piece(16, 0xAB);
        EXPECT_EQ(SampleRingWrite(ring, c.total, c.pieceLength, piece.data(), c.pieceOffset),
                  E_OUTOFMEMORY);
        EXPECT_EQ(Fields(ring), before);
        EXPECT_EQ(Bytes(ring->data, ring->data + ring->capacity), area);
        EXPECT_EQ(controller->consumedBytes, consumedBefore + (c.counted ? c.total : 0));
        EXPECT_EQ(Peek(ring, 0, 4), Pattern(4, 9));
    }
}

// ---- Pieces ----

// Pieces stay invisible until the last one; a sample whose last piece never comes is
// overwritten by the next sample and never counted.
TEST_F(RingTest, PiecesCommitOnlyWithTheLastOne) {
    SampleRing *ring = Ring(64);
    ASSERT_EQ(WriteWhole(ring, Pattern(5, 1)), S_OK);
    RingFields committed = Fields(ring);

    Bytes sample = Pattern(30, 2);
    ASSERT_EQ(SampleRingWrite(ring, 30, 10, sample.data(), 0), S_OK);
    EXPECT_EQ(Fields(ring), committed);
    EXPECT_EQ(Peek(ring, 0, 5), Pattern(5, 1));
    ASSERT_EQ(SampleRingWrite(ring, 30, 10, sample.data() + 10, 10), S_OK);
    EXPECT_EQ(Fields(ring), committed);

    // The third piece never comes: the next sample starts over at the same place.
    Bytes next = Pattern(12, 3);
    ASSERT_EQ(WritePieces(ring, next, 5), S_OK);
    EXPECT_EQ(Fields(ring), (RingFields{2, 9 + 16, 9 + 16, 0}));

    ASSERT_EQ(SampleRingRead(ring, nullptr, 0, 5, 1), S_OK);
    u32 length = 0;
    ASSERT_EQ(SampleRingPeekLength(ring, &length), S_OK);
    EXPECT_EQ(length, 12u);
    EXPECT_EQ(Peek(ring, 0, 12), next);
}

// A later piece that names another length than its record's first piece is tested as a first
// piece is: one that does not fit closes the record (its further pieces are refused), one that
// fits completes a record of the length it names.
TEST_F(RingTest, LaterPieceNamingAnotherLength) {
    SampleRing *ring = Ring(64);
    ASSERT_EQ(WriteWhole(ring, Pattern(5, 1)), S_OK);  // 9 bytes used
    const RingFields one{1, 9, 9, 0};
    Bytes sample = Pattern(60, 2);
    ASSERT_EQ(SampleRingWrite(ring, 30, 10, sample.data(), 0), S_OK);
    EXPECT_EQ(SampleRingWrite(ring, 60, 10, sample.data() + 10, 10), E_OUTOFMEMORY);
    EXPECT_EQ(SampleRingWrite(ring, 30, 20, sample.data() + 10, 10), E_OUTOFMEMORY);
    EXPECT_EQ(Fields(ring), one);

    ASSERT_EQ(SampleRingWrite(ring, 30, 10, sample.data(), 0), S_OK);
    ASSERT_EQ(SampleRingWrite(ring, 20, 10, sample.data() + 10, 10), S_OK);
    EXPECT_EQ(Fields(ring), (RingFields{2, 9 + 24, 9 + 24, 0}));
    ASSERT_EQ(SampleRingRead(ring, nullptr, 0, 5, 1), S_OK);
    u32 length = 0;
    ASSERT_EQ(SampleRingPeekLength(ring, &length), S_OK);
    EXPECT_EQ(length, 20u);
    EXPECT_EQ(Peek(ring, 0, 20), Bytes(sample.begin(), sample.begin() + 20));
}

// ---- Reads ----

// A peek copies and changes nothing; consume 1 and 2 both drop the oldest record (prefix
// length, not the read length), only 1 tells the controller; a null destination copies
// nothing; an empty ring answers MM_E_NO_SAMPLE and leaves the destination alone.
TEST_F(RingTest, PeekAndConsume) {
    struct Case {
        u32 consume;
        bool withDestination;
        bool drops;
        bool tellsController;
    };
    const Case cases[] = {
        {0, true, false, false}, {1, true, true, true},   {1, false, true, true},
        {2, true, true, false},  {2, false, true, false}, {0xFFFFFFFFu, true, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "consume " << c.consume << " destination " << c.withDestination);
        SampleRing *ring = Ring(50);
        FlowController *controller = Controller(ring);
        ASSERT_EQ(WriteWhole(ring, Pattern(20, 4)), S_OK);
        ASSERT_EQ(WriteWhole(ring, Pattern(6, 5)), S_OK);
        RingFields before = Fields(ring);
        u64 consumedBefore = controller->consumedBytes;

        Bytes out(8, 0xEE);
        EXPECT_EQ(SampleRingRead(ring, c.withDestination ? out.data() : nullptr, 2, 8, c.consume),
                  S_OK);
        Bytes first = Pattern(20, 4);
        Bytes expect =
            c.withDestination ? Bytes(first.begin() + 2, first.begin() + 10) : Bytes(8, 0xEE);
        EXPECT_EQ(out, expect);
        if (c.drops) {
            EXPECT_EQ(Fields(ring), (RingFields{1, before.writePos, 10, 24}));
            EXPECT_EQ(Peek(ring, 0, 6), Pattern(6, 5));
        } else {
            EXPECT_EQ(Fields(ring), before);
        }
        EXPECT_EQ(controller->consumedBytes, consumedBefore + (c.tellsController ? 8 : 0));
    }

    SampleRing *empty = Ring(16);
    Bytes out(4, 0xEE);
    EXPECT_EQ(SampleRingRead(empty, out.data(), 0, 4, 1), MM_E_NO_SAMPLE);
    EXPECT_EQ(out, Bytes(4, 0xEE));
    u32 length = 7;
    EXPECT_EQ(SampleRingPeekLength(empty, &length), E_OUTOFMEMORY);
    EXPECT_EQ(length, 0u);
}

// A read reaching past the oldest record copies nothing and changes nothing.
TEST_F(RingTest, ReadPastTheRecordIsRefused) {
    struct Case {
        u32 offset, length, consume;
    };
    const Case cases[] = {
        {0, 11, 0}, {10, 1, 1}, {11, 0, 1}, {5, 6, 2}, {0xFFFFFFFFu, 2, 1}, {2, 0xFFFFFFFFu, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << " length " << c.length);
        SampleRing *ring = Ring(40);
        FlowController *controller = Controller(ring);
        ASSERT_EQ(WriteWhole(ring, Pattern(10, 6)), S_OK);
        ASSERT_EQ(WriteWhole(ring, Pattern(10, 7)), S_OK);
        RingFields before = Fields(ring);
        Bytes out(16, 0xEE);
        EXPECT_EQ(SampleRingRead(ring, out.data(), c.offset, c.length, c.consume), E_INVALIDARG);
        EXPECT_EQ(out, Bytes(16, 0xEE));
        EXPECT_EQ(Fields(ring), before);
        EXPECT_EQ(controller->consumedBytes, 0u);
    }
}

// ---- End of stream, closing, reset ----

// An empty ring after its end answers MM_E_NO_SAMPLE while another ring of the group still
// holds samples, and MM_S_END_OF_STREAM once the last ring has been read empty. A stream of the
// group without a ring holds nobody back; another group is not affected.
TEST_F(RingTest, GroupEndsTogether) {
    MmStream *a = Stream(7, 1, 64);
    MmStream *b = Stream(7, 2, 64);
    Stream(7, 3, 0);  // no ring
    MmStream *other = Stream(8, 1, 64);
    ASSERT_NE(a->ring, nullptr);
    ASSERT_NE(b->ring, nullptr);

    ASSERT_EQ(WriteWhole(b->ring, Pattern(3, 1)), S_OK);
    ASSERT_EQ(SampleRingEndOfStream(a->ring), S_OK);
    ASSERT_EQ(SampleRingEndOfStream(b->ring), S_OK);
    ASSERT_EQ(SampleRingEndOfStream(other->ring), S_OK);

    EXPECT_EQ(SampleRingRead(a->ring, nullptr, 0, 0, 1), MM_E_NO_SAMPLE);
    EXPECT_EQ(a->ring->endReported, 1u);
    EXPECT_EQ(SampleRingRead(a->ring, nullptr, 0, 0, 1), MM_E_NO_SAMPLE);
    // The record still held after the end stays readable.
    Bytes out(3);
    EXPECT_EQ(SampleRingRead(b->ring, out.data(), 0, 3, 1), S_OK);
    EXPECT_EQ(out, Pattern(3, 1));
    EXPECT_EQ(SampleRingRead(b->ring, nullptr, 0, 0, 1), MM_S_END_OF_STREAM);
    EXPECT_EQ(SampleRingRead(a->ring, nullptr, 0, 0, 1), MM_S_END_OF_STREAM);
    EXPECT_EQ(other->ring->groupEnded, 0u);

    // A new sample after the group's end is still delivered first.
    ASSERT_EQ(WriteWhole(a->ring, Pattern(2, 2)), S_OK);
    EXPECT_EQ(SampleRingRead(a->ring, nullptr, 0, 2, 1), S_OK);
    EXPECT_EQ(SampleRingRead(a->ring, nullptr, 0, 0, 1), MM_S_END_OF_STREAM);
}

// A closing ring answers the end of stream even while it holds records, and still takes
// writes; a reset empties the ring, clears the end flags (not closing) and resets the
// controller.
TEST_F(RingTest, ClosingAndReset) {
    MmStream *stream = Stream(9, 1, 64);
    SampleRing *ring = stream->ring;
    ASSERT_NE(ring, nullptr);
    FlowController *controller = Controller(ring);
    ASSERT_EQ(WriteWhole(ring, Pattern(40, 1)), S_OK);  // above half: controller goes high
    ASSERT_EQ(SampleRingRead(ring, nullptr, 0, 40, 1), S_OK);
    ASSERT_EQ(SampleRingEndOfStream(ring), S_OK);
    ASSERT_EQ(SampleRingRead(ring, nullptr, 0, 0, 1), MM_S_END_OF_STREAM);  // alone in group
    ASSERT_EQ(WriteWhole(ring, Pattern(5, 2)), S_OK);
    EXPECT_EQ(controller->consumedBytes, 40u);

    ASSERT_EQ(SampleRingReset(ring), S_OK);
    EXPECT_EQ(Fields(ring), (RingFields{0, 0, 0, 0}));
    EXPECT_EQ(ring->endOfStream, 0u);
    EXPECT_EQ(ring->endReported, 0u);
    EXPECT_EQ(ring->groupEnded, 0u);
    EXPECT_EQ(ring->controller, controller);
    EXPECT_EQ(controller->consumedBytes, 0u);
    EXPECT_EQ(controller->state, FLOW_STATE_LOW);
    EXPECT_EQ(controller->progressReported, 0u);
    EXPECT_EQ(SampleRingRead(ring, nullptr, 0, 0, 1), MM_E_NO_SAMPLE);

    ASSERT_EQ(WriteWhole(ring, Pattern(5, 3)), S_OK);
    ring->closing = 1;
    Bytes out(5, 0xEE);
    EXPECT_EQ(SampleRingRead(ring, out.data(), 0, 5, 1), MM_S_END_OF_STREAM);
    EXPECT_EQ(out, Bytes(5, 0xEE));
    EXPECT_EQ(ring->count, 1u);
    EXPECT_EQ(WriteWhole(ring, Pattern(5, 4)), S_OK);
    EXPECT_EQ(ring->count, 2u);
    ASSERT_EQ(SampleRingReset(ring), S_OK);
    EXPECT_EQ(ring->closing, 1u);
    EXPECT_EQ(SampleRingRead(ring, nullptr, 0, 0, 1), MM_S_END_OF_STREAM);
    EXPECT_EQ(SampleRingReset(nullptr), S_OK);
}

// Addresses that are not live rings are refused without being touched (nor locked).
TEST_F(RingTest, UnknownHandlesAreRefused) {
    SampleRing fake;
    std::memset(&fake, 0, sizeof fake);
    fake.lock = &fake;  // a host would report locking this
    Bytes sample = Pattern(4, 1);
    SampleRing *destroyed = SampleRingCreate(context_, 32, 1, 1);
    ASSERT_NE(destroyed, nullptr);
    SampleRingDestroy(destroyed);
    // Only the rings of registered streams are known, on every platform.
    std::vector<SampleRing *> handles = {
        nullptr, reinterpret_cast<SampleRing *>(reinterpret_cast<char *>(&fake) + 1), &fake,
        destroyed};
    for (SampleRing *ring : handles) {
        EXPECT_EQ(SampleRingWrite(ring, 4, 4, sample.data(), 0), E_OUTOFMEMORY);
        EXPECT_EQ(SampleRingRead(ring, nullptr, 0, 0, 1), MM_S_END_OF_STREAM);
    }
    EXPECT_EQ(fake.count, 0u);
    SampleRingDestroy(nullptr);
}

// Creation that cannot get its memory or its lock leaves nothing behind.
TEST_F(RingTest, CreationFailuresLeaveNothing) {
    for (int step = 0; step < 3; step++) {
        SCOPED_TRACE(step);
        u64 live = host_->Memory().LiveBlocks();
        u64 mutexes = host_->LiveMutexes();
        if (step < 2)
            host_->Memory().FailAllocation(step + 1);
        else
            host_->FailMutexCreate(1);
        EXPECT_EQ(SampleRingCreate(context_, 64, 1, 1), nullptr);
        host_->Memory().FailAllocation(0);
        EXPECT_EQ(host_->Memory().LiveBlocks(), live);
        EXPECT_EQ(host_->LiveMutexes(), mutexes);
    }
}

// ---- Threads ----

// One writer (in pieces, retrying when full) and one reader (peeking the header, then
// consuming) on a small ring of odd size with a controller attached: every sample arrives once,
// in order, intact.
TEST_F(RingTest, WriterAndReaderOnTwoThreads) {
    const u32 samples = 20000;
    SampleRing *ring = Ring(997);
    Controller(ring);
    auto make = [](u32 sequence) {
        u32 length = 8 + (sequence * 37) % 193;
        Bytes sample(length);
        for (u32 i = 0; i < 4; i++) {
            sample[i] = (u8)(sequence >> (8 * i));
            sample[4 + i] = (u8)(length >> (8 * i));
        }
        for (u32 i = 8; i < length; i++) sample[i] = (u8)(sequence * 13 + i);
        return sample;
    };
    std::atomic<u32> mismatches{0};
    std::thread reader([&] {
        Bytes buffer(256);
        for (u32 expected = 0; expected < samples;) {
            u8 header[8];
            u32 result = SampleRingRead(ring, header, 0, 8, 0);
            if (result == MM_E_NO_SAMPLE) {
                std::this_thread::yield();
                continue;
            }
            if (result != S_OK) {
                mismatches++;
                return;
            }
            u32 length = (u32)header[4] | ((u32)header[5] << 8) | ((u32)header[6] << 16) |
                         ((u32)header[7] << 24);
            if (length > buffer.size() ||
                SampleRingRead(ring, buffer.data(), 0, length, 1) != S_OK) {
                mismatches++;
                return;
            }
            if (Bytes(buffer.begin(), buffer.begin() + length) != make(expected)) mismatches++;
            expected++;
        }
    });
    for (u32 sequence = 0; sequence < samples; sequence++) {
        Bytes sample = make(sequence);
        while (WritePieces(ring, sample, 50) != S_OK) std::this_thread::yield();
    }
    reader.join();
    EXPECT_EQ(mismatches.load(), 0u);
    EXPECT_EQ(ring->count, 0u);
    host_->PollAll();
}

// Several consumers on one small ring that the writer keeps full. A consuming read of a large
// record copies it out after the ring's lock is let go, so a writer (or a reset) that did not
// wait for those copies would overwrite bytes still being read: a torn record. One reader of
// several also drops every other record it takes (consumed without a copy while others copy).
// Every record comes out whole and each reader's in the ring's order; without resets each
// exactly once.
struct ConsumersCase {
    const char *name;
    u32 readers;
    bool resets;  // the writer resets the ring every so often, dropping what it holds
};
void PrintTo(const ConsumersCase &c, std::ostream *os) { *os << c.name; }

class RingConsumersTest : public RingTest, public ::testing::WithParamInterface<ConsumersCase> {};

TEST_P(RingConsumersTest, RecordsComeOutWhole) {
    const ConsumersCase &c = GetParam();
    const u32 samples = 10000;
    const u32 length = 4500;  // copied after the unlock; six records fill the ring
    SampleRing *ring = Ring(6 * (length + RING_PREFIX_SIZE) + 13);
    Controller(ring);
    auto make = [&](u32 sequence) {
        Bytes sample(length);
        for (u32 i = 0; i < 4; i++) sample[i] = (u8)(sequence >> (8 * i));
        for (u32 i = 4; i < length; i++) sample[i] = (u8)(sequence * 29 + i);
        return sample;
    };
    std::atomic<bool> written{false};
    std::atomic<u32> torn{0}, outOfOrder{0}, dropped{0};
    std::vector<std::vector<u32>> seen(c.readers);
    std::vector<std::thread> readers;
    for (u32 r = 0; r < c.readers; r++) {
        readers.emplace_back([&, r] {
            Bytes buffer(length);
            for (u32 reads = 1;; reads++) {
                bool drop = c.readers > 1 && r == 0 && reads % 2 == 0;
                u32 result = drop ? SampleRingRead(ring, nullptr, 0, 0, 1)
                                  : SampleRingRead(ring, buffer.data(), 0, length, 1);
                if (result == S_OK && drop) {
                    dropped++;
                } else if (result == S_OK) {
                    u32 sequence = (u32)buffer[0] | ((u32)buffer[1] << 8) | ((u32)buffer[2] << 16) |
                                   ((u32)buffer[3] << 24);
                    if (buffer != make(sequence)) torn++;
                    if (!seen[r].empty() && sequence <= seen[r].back()) outOfOrder++;
                    seen[r].push_back(sequence);
                } else if (result == MM_E_NO_SAMPLE) {
                    if (written.load() && AtomicLoad32(&ring->count) == 0) return;
                    std::this_thread::yield();
                } else {
                    torn++;
                    return;
                }
            }
        });
    }
    for (u32 sequence = 0; sequence < samples; sequence++) {
        if (c.resets && sequence % 997 == 996) SampleRingReset(ring);
        Bytes sample = make(sequence);
        while (WriteWhole(ring, sample) != S_OK) std::this_thread::yield();
    }
    written = true;
    for (std::thread &reader : readers) reader.join();
    EXPECT_EQ(torn.load(), 0u);
    EXPECT_EQ(outOfOrder.load(), 0u);
    if (!c.resets) {
        std::vector<u32> all;
        for (const std::vector<u32> &one : seen) all.insert(all.end(), one.begin(), one.end());
        std::sort(all.begin(), all.end());
        EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a record twice";
        EXPECT_EQ(all.size() + dropped.load(), samples);
    }
    host_->PollAll();
}

INSTANTIATE_TEST_SUITE_P(Cases, RingConsumersTest,
                         ::testing::Values(ConsumersCase{"OneReader", 1, false},
                                           ConsumersCase{"ThreeReaders", 3, false},
                                           ConsumersCase{"ThreeReadersAndResets", 3, true}),
                         [](const ::testing::TestParamInfo<ConsumersCase> &info) {
                             return info.param.name;
                         });

}  // namespace
