// bench_sample_path.cpp - the sample path: SampleData packets through MmDataArrival into a
// stream's ring and out through consuming SampleRingRead copies; beside it the copy bound (the
// same two memcpys of the same bytes, into and out of an area of the ring's size) and a
// baseline that copies each sample into a heap block of its own and queues it under a mutex.
//
// One iteration is one sample. Throughput counts the ring record's bytes (the 32-byte
// descriptor and the data), the bytes every variant copies in and out.
#include <benchmark/benchmark.h>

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
        // The media engine's reader: a consuming read as soon as a sample is there. It learns
        // of a sample from the writer's count (as an engine is woken by its host), so it does
        // not hammer the ring's lock while the ring is empty.
        std::atomic<uint64_t> published{0};
        std::atomic<uint64_t> consumed{0};
        std::atomic<bool> stop{false};
        std::atomic<uint32_t> readError{0};
        std::thread reader([&] {
            std::vector<uint8_t> out(record);
            uint64_t done = 0;
            for (;;) {
                while (published.load(std::memory_order_acquire) == done) {
                    if (stop.load(std::memory_order_acquire)) return;
                    CpuRelax();
                }
                uint32_t result = read(ring, out.data(), 0, record, 1);
                if (result != S_OK) {
                    readError.store(result ? result : 1);
                    return;
                }
                consumed.store(++done, std::memory_order_release);
            }
        });
        const uint64_t held = RecordsHeld(c.ring, record);
        const uint64_t last = (uint64_t)state.max_iterations;
        uint64_t written = 0;
        for (auto _ : state) {
            // Never more than the ring holds: a sample the ring refuses would be dropped.
            while (written - consumed.load(std::memory_order_acquire) >= held &&
                   !readError.load(std::memory_order_relaxed))
                CpuRelax();
            bad |= deliver();
            published.store(++written, std::memory_order_release);
            if ((written & 63) == 0) session.Drain();
            if (written == last) {
                // The timed span ends when the reader has taken the last sample.
                while (consumed.load(std::memory_order_acquire) != written &&
                       !readError.load(std::memory_order_relaxed))
                    CpuRelax();
            }
        }
        stop.store(true, std::memory_order_release);
        reader.join();
        bad |= readError.load();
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

// ---- The copy bound ----

void RunBound(benchmark::State &state, uint32_t size, uint16_t frame, uint32_t ring) {
    SampleMessage message = BuildSampleMessage(1, 1, size, frame);
    const uint32_t record = message.recordLength;
    std::vector<uint8_t> area(ring, 0);
    std::vector<uint8_t> destination(record);
    uint32_t position = 0;  // where the record's prefix would be
    for (auto _ : state) {
        uint32_t start = AreaAdvance(ring, position, RING_PREFIX_SIZE);
        uint32_t at = start;
        for (const SampleMessage::Piece &piece : message.pieces) {
            AreaCopyIn(area.data(), ring, at, piece.data, piece.length);
            at = AreaAdvance(ring, at, piece.length);
        }
        AreaCopyOut(area.data(), ring, start, destination.data(), record);
        position = AreaAdvance(ring, position, (uint64_t)record + RING_PREFIX_SIZE);
        benchmark::ClobberMemory();
    }
    if (std::memcmp(destination.data(), message.record.data(), record) != 0) {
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
        // The reader learns of a sample as the driver's reader does (see RunDriver).
        std::atomic<uint64_t> published{0};
        std::atomic<uint64_t> consumed{0};
        std::atomic<bool> stop{false};
        std::thread reader([&] {
            std::vector<uint8_t> out(record);
            uint64_t done = 0;
            for (;;) {
                while (published.load(std::memory_order_acquire) == done) {
                    if (stop.load(std::memory_order_acquire)) return;
                    CpuRelax();
                }
                Block taken;
                {
                    std::lock_guard<std::mutex> guard(mutex);
                    taken = queue.front();
                    queue.pop_front();
                }
                std::memcpy(out.data(), taken.data, taken.length);
                std::free(taken.data);
                consumed.store(++done, std::memory_order_release);
            }
        });
        const uint64_t held = RecordsHeld(ring, record);
        const uint64_t last = (uint64_t)state.max_iterations;
        uint64_t written = 0;
        for (auto _ : state) {
            while (written - consumed.load(std::memory_order_acquire) >= held) CpuRelax();
            uint8_t *block = Gather(message);
            {
                std::lock_guard<std::mutex> guard(mutex);
                queue.push_back({block, record});
            }
            published.store(++written, std::memory_order_release);
            if (written == last) {
                while (consumed.load(std::memory_order_acquire) != written) CpuRelax();
            }
        }
        stop.store(true, std::memory_order_release);
        reader.join();
        for (Block &left : queue) std::free(left.data);
        queue.clear();
    }
    SetThroughput(state, record);
}

benchmark::internal::Benchmark *Timed(benchmark::internal::Benchmark *b) {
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
                        SampleDriverName(mode, size, frame, ring).c_str(),
                        [c](benchmark::State &state) { RunDriver(state, c); }));
                    Timed(benchmark::RegisterBenchmark(
                        SampleBaselineName(mode, size, frame, ring).c_str(),
                        [=](benchmark::State &state) {
                            RunBaseline(state, mode, size, frame, ring);
                        }));
                }
                Timed(benchmark::RegisterBenchmark(
                    SampleBoundName(size, frame, ring).c_str(),
                    [=](benchmark::State &state) { RunBound(state, size, frame, ring); }));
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
