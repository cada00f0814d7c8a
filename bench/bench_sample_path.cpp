// bench_sample_path.cpp - the sample path: SampleData packets through MmDataArrival into a
// stream's ring and out through consuming SampleRingRead copies; beside it the copy bounds (the
// same two memcpys of the same bytes, into and out of an area of the ring's size: on one
// thread, or with the reader on its own thread and the area's positions under one mutex) and a
// baseline that copies each sample into a heap block of its own and queues it under a mutex.
//
// Each variant runs in both modes: writer and reader on one thread, or the reader on a thread
// of its own, driven by one harness (TwoThreads) so that every engine-thread figure waits and
// polls in the same way. One iteration is one sample. Throughput counts the ring record's
// bytes (the 32-byte descriptor and the data), the bytes every variant copies in and out.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "bench/bench_figures.h"
#include "bench/bench_support.h"
#include "buffering/sample_ring.h"

namespace qtvbench {
namespace {

struct SampleCase {
    SampleMode mode;
    uint32_t size;
    uint16_t frame;
    uint32_t ring;
    uint32_t otherStreams;  // registered before the measured stream, which ends the list
};

// Records of |record| bytes a ring of |ring| bytes holds at once (each with its 4-byte prefix).
uint64_t RecordsHeld(uint32_t ring, uint32_t record) {
    uint64_t held = ring / ((uint64_t)record + RING_PREFIX_SIZE);
    return held ? held : 1;
}

void SetThroughput(benchmark::State &state, uint64_t bytesPerIteration) {
    state.SetBytesProcessed((int64_t)(state.iterations() * bytesPerIteration));
}

// The engine-thread mode of every variant. |write| (one sample in, on the benchmark's thread)
// and |read| (one sample out, on a reader thread of its own) answer 0 when all is well. The
// reader learns of a sample from the writer's count (as an engine is woken by its host), so it
// does not hammer a lock while nothing is there, and takes it at once; the writer never runs
// more than |held| samples ahead (a sample the ring refuses would be dropped); the timed span
// ends when the reader has taken the last sample. With --pin both threads run on the CPUs
// named (the writer's own placement is put back afterwards). Answers the first nonzero
// result, if any.
template <typename Write, typename Read>
uint32_t TwoThreads(benchmark::State &state, uint64_t held, Write write, Read read) {
    const Pinning pinning = EnginePinning();
    cpu_set_t writerWas;
    bool restore = pinning.writer >= 0 &&
                   pthread_getaffinity_np(pthread_self(), sizeof writerWas, &writerWas) == 0;
    if (!PinThisThread(pinning.writer)) {
        state.SkipWithError("the writer could not be bound to its CPU");
        return 1;
    }
    std::atomic<uint64_t> published{0};
    std::atomic<uint64_t> consumed{0};
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> readError{0};
    std::thread reader([&] {
        if (!PinThisThread(pinning.reader)) {
            readError.store(1);
            return;
        }
        uint64_t done = 0;
        for (;;) {
            while (published.load(std::memory_order_acquire) == done) {
                if (stop.load(std::memory_order_acquire)) return;
                CpuRelax();
            }
            uint32_t result = read();
            if (result != 0) {
                readError.store(result);
                return;
            }
            consumed.store(++done, std::memory_order_release);
        }
    });
    const uint64_t last = (uint64_t)state.max_iterations;
    uint64_t written = 0;
    uint32_t bad = 0;
    for (auto _ : state) {
        while (written - consumed.load(std::memory_order_acquire) >= held &&
               !readError.load(std::memory_order_relaxed))
            CpuRelax();
        bad |= write(written);
        published.store(++written, std::memory_order_release);
        if (written == last) {
            while (consumed.load(std::memory_order_acquire) != written &&
                   !readError.load(std::memory_order_relaxed))
                CpuRelax();
        }
    }
    stop.store(true, std::memory_order_release);
    reader.join();
    if (restore) pthread_setaffinity_np(pthread_self(), sizeof writerWas, &writerWas);
    uint32_t error = readError.load();
    return bad ? bad : error;
}

// ---- The driver ----

void RunDriver(benchmark::State &state, SampleCase c) {
    Session session(c.frame);
    for (uint32_t i = 0; i < c.otherStreams && session.ok(); ++i)
        session.AddStream(2, i + 1, 4096);
    MmStream *stream = session.AddStream(1, 1, c.ring);
    if (!stream) {
        state.SkipWithError(session.error().c_str());
        return;
    }
    session.Start();
    SampleMessage message = BuildSampleMessage(1, 1, c.size, c.frame);
    const uint32_t record = message.recordLength;
    SampleRing *ring = stream->ring;
    SampleRingReadProc read = session.Callbacks()->sampleRingRead;
    std::vector<uint8_t> destination(record);
    auto deliver = [&]() {
        uint32_t bad = 0;
        for (Packet &packet : message.packets) bad |= session.Deliver(packet);
        return bad;
    };

    // One pass round the whole ring first, so that every page of it is in place, and a check
    // that the bytes come out as they went in.
    uint64_t warm = RecordsHeld(c.ring, record) + 1;
    for (uint64_t i = 0; i < warm; ++i) {
        if (deliver() != STATUS_OK || read(ring, destination.data(), 0, record, 1) != S_OK) {
            state.SkipWithError("the ring did not take or give the sample");
            return;
        }
    }
    if (std::memcmp(destination.data(), message.record.data(), record) != 0) {
        state.SkipWithError("the sample read differs from the sample sent");
        return;
    }
    session.Drain();

    uint64_t allocations = session.HostAllocations();
    uint32_t bad = 0;
    if (c.mode == kOneThread) {
        uint64_t n = 0;
        for (auto _ : state) {
            bad |= deliver();
            bad |= read(ring, destination.data(), 0, record, 1);
            if ((++n & 63) == 0) session.Drain();  // flow messages, if any, leave as they would
        }
    } else {
        std::vector<uint8_t> out(record);
        bad |= TwoThreads(
            state, RecordsHeld(c.ring, record),
            [&](uint64_t written) {
                // Flow messages, if any, leave as they would: after every 64th sample (while
                // the reader takes it).
                if (written != 0 && (written & 63) == 0) session.Drain();
                return deliver();
            },
            [&]() { return read(ring, out.data(), 0, record, 1); });  // S_OK is 0
        if (!bad && state.iterations() > 0 &&
            std::memcmp(out.data(), message.record.data(), record) != 0)
            bad = 1;
    }
    uint64_t made = session.HostAllocations() - allocations;
    if (bad) {
        state.SkipWithError("a packet or a read failed while timed");
        return;
    }
    // Untimed: the lock pairs one sample costs, written and read on one thread.
    const int counted = 64;
    LockCounts locks = session.CountLocks(ring, [&] {
        for (int i = 0; i < counted; ++i) {
            bad |= deliver();
            bad |= read(ring, destination.data(), 0, record, 1);
        }
    });
    if (bad) {
        state.SkipWithError("a packet or a read failed while counting locks");
        return;
    }
    std::string error = session.Finish();
    if (!error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    SetThroughput(state, record);
    state.counters[kCounterPackets] = (double)message.packets.size();
    state.counters[kCounterAllocations] =
        state.iterations() ? (double)made / (double)state.iterations() : 0.0;
    state.counters[kCounterRingLocks] = (double)locks.ring / counted;
    state.counters[kCounterRegistryLocks] = (double)locks.registry / counted;
    state.counters[kCounterQueueLocks] = (double)locks.queue / counted;
}

// ---- The copy bounds ----

// An area of the ring's size that records are copied into and out of, in the ring's layout
// (each record after a 4-byte prefix, wrapping at the end).
struct Area {
    std::vector<uint8_t> bytes;
    uint32_t capacity;
    uint32_t writeAt = 0, readAt = 0;  // where the next record's prefix goes / lies

    explicit Area(uint32_t size) : bytes(size, 0), capacity(size) {}

    void Write(const SampleMessage &message) {
        uint32_t at = AreaAdvance(capacity, writeAt, RING_PREFIX_SIZE);
        for (const SampleMessage::Piece &piece : message.pieces) {
            AreaCopyIn(bytes.data(), capacity, at, piece.data, piece.length);
            at = AreaAdvance(capacity, at, piece.length);
        }
        writeAt = AreaAdvance(capacity, writeAt, (uint64_t)message.recordLength + RING_PREFIX_SIZE);
    }
    void Read(uint8_t *destination, uint32_t record) {
        AreaCopyOut(bytes.data(), capacity, AreaAdvance(capacity, readAt, RING_PREFIX_SIZE),
                    destination, record);
        readAt = AreaAdvance(capacity, readAt, (uint64_t)record + RING_PREFIX_SIZE);
    }
};

// The two-thread bound's ring: the area, and the count of records in it under one mutex. Each
// side copies outside the lock (the writer into space the count says is free, the reader out
// of a record the count says is there) and takes the lock once per record to move the count,
// keeping what it saw then: the writer's view can only overstate the records held and the
// reader's only understate them, so neither needs the lock again before its next copy unless
// its view says full or empty. One lock pair per record on each side, the fewest a ring under
// one lock can take.
struct LockedArea {
    Area area;
    std::mutex mutex;
    uint64_t held = 0;         // records in the area, under |mutex|
    uint64_t limit;            // records the area holds at most
    uint64_t writerView = 0;   // |held| as the writer last saw it
    uint64_t readerView = 0;   // |held| as the reader last saw it

    LockedArea(uint32_t size, uint64_t records) : area(size), limit(records) {}

    bool Write(const SampleMessage &message) {
        if (writerView >= limit) {
            std::lock_guard<std::mutex> guard(mutex);
            writerView = held;
            if (writerView >= limit) return false;
        }
        area.Write(message);
        std::lock_guard<std::mutex> guard(mutex);
        writerView = ++held;
        return true;
    }
    bool Read(uint8_t *destination, uint32_t record) {
        if (readerView == 0) {
            std::lock_guard<std::mutex> guard(mutex);
            readerView = held;
            if (readerView == 0) return false;
        }
        area.Read(destination, record);
        std::lock_guard<std::mutex> guard(mutex);
        readerView = --held;
        return true;
    }
};

void RunBound(benchmark::State &state, SampleMode mode, uint32_t size, uint16_t frame,
              uint32_t ring) {
    SampleMessage message = BuildSampleMessage(1, 1, size, frame);
    const uint32_t record = message.recordLength;
    const uint64_t records = RecordsHeld(ring, record);
    std::vector<uint8_t> destination(record);
    uint32_t bad = 0;
    if (mode == kOneThread) {
        Area area(ring);
        for (auto _ : state) {
            area.Write(message);
            area.Read(destination.data(), record);
            benchmark::ClobberMemory();
        }
    } else {
        // The harness never lets the writer run more than the area holds ahead, nor the reader
        // read before a record is written: a full or empty view is a fault here.
        LockedArea locked(ring, records);
        bad = TwoThreads(
            state, records, [&](uint64_t) { return locked.Write(message) ? 0u : 1u; },
            [&]() { return locked.Read(destination.data(), record) ? 0u : 1u; });
    }
    if (bad || (state.iterations() > 0 &&
                std::memcmp(destination.data(), message.record.data(), record) != 0)) {
        state.SkipWithError("the bound's copy differs from the sample");
        return;
    }
    SetThroughput(state, record);
}

// ---- The per-sample-allocating baseline ----

struct Block {
    uint8_t *data;
    uint32_t length;
};

// A block of its own for the sample, filled from the packets' pieces.
uint8_t *Gather(const SampleMessage &message) {
    uint8_t *block = static_cast<uint8_t *>(std::malloc(message.recordLength));
    if (!block) std::abort();
    uint32_t at = 0;
    for (const SampleMessage::Piece &piece : message.pieces) {
        std::memcpy(block + at, piece.data, piece.length);
        at += piece.length;
    }
    return block;
}

void RunBaseline(benchmark::State &state, SampleMode mode, uint32_t size, uint16_t frame,
                 uint32_t ring) {
    SampleMessage message = BuildSampleMessage(1, 1, size, frame);
    const uint32_t record = message.recordLength;
    std::vector<uint8_t> destination(record);
    std::mutex mutex;
    std::deque<Block> queue;

    if (mode == kOneThread) {
        for (auto _ : state) {
            uint8_t *block = Gather(message);
            {
                std::lock_guard<std::mutex> guard(mutex);
                queue.push_back({block, record});
            }
            Block taken;
            {
                std::lock_guard<std::mutex> guard(mutex);
                taken = queue.front();
                queue.pop_front();
            }
            std::memcpy(destination.data(), taken.data, taken.length);
            std::free(taken.data);
        }
    } else {
        TwoThreads(
            state, RecordsHeld(ring, record),
            [&](uint64_t) {
                uint8_t *block = Gather(message);
                std::lock_guard<std::mutex> guard(mutex);
                queue.push_back({block, record});
                return 0u;
            },
            [&]() {
                Block taken;
                {
                    std::lock_guard<std::mutex> guard(mutex);
                    taken = queue.front();
                    queue.pop_front();
                }
                std::memcpy(destination.data(), taken.data, taken.length);
                std::free(taken.data);
                return 0u;
            });
        for (Block &left : queue) std::free(left.data);
        queue.clear();
    }
    SetThroughput(state, record);
}

benchmark::internal::Benchmark *Timed(benchmark::internal::Benchmark *b,
                                      SampleMode mode = kOneThread) {
    if (mode == kEngineThread && EngineThreadRepetitions() > 0)
        b->Repetitions(EngineThreadRepetitions());
    return b->UseRealTime()->Unit(benchmark::kNanosecond);
}

}  // namespace

void RegisterSamplePathBenchmarks() {
    const SampleMode modes[] = {kOneThread, kEngineThread};
    for (uint32_t size : SampleSizes()) {
        for (uint16_t frame : FrameLimits()) {
            for (uint32_t ring : SampleRings()) {
                for (SampleMode mode : modes) {
                    SampleCase c{mode, size, frame, ring, 0};
                    Timed(benchmark::RegisterBenchmark(
                              SampleBoundName(mode, size, frame, ring).c_str(),
                              [=](benchmark::State &state) {
                                  RunBound(state, mode, size, frame, ring);
                              }),
                          mode);
                    Timed(benchmark::RegisterBenchmark(
                              SampleDriverName(mode, size, frame, ring).c_str(),
                              [c](benchmark::State &state) { RunDriver(state, c); }),
                          mode);
                    Timed(benchmark::RegisterBenchmark(
                              SampleBaselineName(mode, size, frame, ring).c_str(),
                              [=](benchmark::State &state) {
                                  RunBaseline(state, mode, size, frame, ring);
                              }),
                          mode);
                }
            }
        }
    }
    for (uint32_t streams : StreamCounts()) {
        SampleCase c{kOneThread, kScaleStreamsSample, kScaleStreamsFrame, kScaleStreamsRing,
                     streams - 1};
        Timed(benchmark::RegisterBenchmark(
            ScaleStreamsName(streams).c_str(),
            [c](benchmark::State &state) { RunDriver(state, c); }));
    }
    for (uint32_t ring : ScaleRings()) {
        SampleCase c{kOneThread, kScaleRingsSample, kScaleRingsFrame, ring, 0};
        Timed(benchmark::RegisterBenchmark(
            ScaleRingName(ring).c_str(), [c](benchmark::State &state) { RunDriver(state, c); }));
    }
}

}  // namespace qtvbench
