// bench_sample_path.cpp - the sample path: SampleData packets through MmDataArrival into a
// stream's ring and out through consuming SampleRingRead copies; beside it the copy bounds (the
// same two memcpys of the same bytes, into and out of an area of the ring's size: on one
// thread, or with the reader on its own thread and the area's count of records under one
// mutex) and a baseline that copies each sample into a heap block of its own and queues it
// under a mutex.
//
// One thread: each variant is a benchmark of its own, one iteration one sample. Engine thread
// (the reader on a thread of its own): one benchmark runs the bound, the driver and the
// baseline in turn, in short slices on the same two threads, so that the three see the same
// placement of their threads (which moves their figures most) and their ratios are taken in
// each repetition. Throughput counts the ring record's bytes (the 32-byte descriptor and the
// data), the bytes every variant copies in and out.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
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

// ---- The driver's side ----

// A session with the measured stream, its prebuilt sample and the engine's read callback.
struct DriverSide {
    Session session;
    MmStream *stream = nullptr;
    SampleMessage message;
    SampleRing *ring = nullptr;
    SampleRingReadProc read = nullptr;
    uint64_t delivered = 0;

    explicit DriverSide(const SampleCase &c) : session(c.frame) {
        for (uint32_t i = 0; i < c.otherStreams && session.ok(); ++i)
            session.AddStream(2, i + 1, 4096);
        stream = session.AddStream(1, 1, c.ring);
        if (!stream) return;
        session.Start();
        message = BuildSampleMessage(1, 1, c.size, c.frame);
        ring = stream->ring;
        read = session.Callbacks()->sampleRingRead;
    }
    uint32_t Deliver() {
        uint32_t bad = 0;
        for (Packet &packet : message.packets) bad |= session.Deliver(packet);
        return bad;
    }
    // One sample in; before every 64th a drain, so that flow messages, if any, leave as they
    // would. 0 when all is well.
    uint32_t Write() {
        if (delivered != 0 && (delivered & 63) == 0) session.Drain();
        ++delivered;
        return Deliver();
    }
    uint32_t Read(uint8_t *destination) {  // S_OK is 0
        return read(ring, destination, 0, message.recordLength, 1);
    }
    // One pass round the whole ring, so that every page of it is in place, and a check that
    // the bytes come out as they went in. Empty when all is well.
    const char *Warm(uint32_t ringSize) {
        std::vector<uint8_t> out(message.recordLength);
        uint64_t warm = RecordsHeld(ringSize, message.recordLength) + 1;
        for (uint64_t i = 0; i < warm; ++i) {
            if (Deliver() != STATUS_OK || Read(out.data()) != S_OK)
                return "the ring did not take or give the sample";
        }
        if (std::memcmp(out.data(), message.record.data(), message.recordLength) != 0)
            return "the sample read differs from the sample sent";
        session.Drain();
        return "";
    }
};

void RunDriver(benchmark::State &state, SampleCase c) {
    DriverSide side(c);
    if (!side.stream) {
        state.SkipWithError(side.session.error().c_str());
        return;
    }
    const char *warm = side.Warm(c.ring);
    if (*warm) {
        state.SkipWithError(warm);
        return;
    }
    const uint32_t record = side.message.recordLength;
    std::vector<uint8_t> destination(record);
    uint64_t allocations = side.session.HostAllocations();
    uint32_t bad = 0;
    for (auto _ : state) {
        bad |= side.Write();
        bad |= side.Read(destination.data());
    }
    uint64_t made = side.session.HostAllocations() - allocations;
    if (bad) {
        state.SkipWithError("a packet or a read failed while timed");
        return;
    }
    if (state.iterations() > 0 &&
        std::memcmp(destination.data(), side.message.record.data(), record) != 0) {
        state.SkipWithError("the sample read differs from the sample sent");
        return;
    }
    // Untimed: the lock pairs one sample costs.
    const int counted = 64;
    LockCounts locks = side.session.CountLocks(side.ring, [&] {
        for (int i = 0; i < counted; ++i) {
            bad |= side.Deliver();
            bad |= side.Read(destination.data());
        }
    });
    if (bad) {
        state.SkipWithError("a packet or a read failed while counting locks");
        return;
    }
    std::string error = side.session.Finish();
    if (!error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    SetThroughput(state, record);
    state.counters[kCounterPackets] = (double)side.message.packets.size();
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
    uint64_t held = 0;        // records in the area, under |mutex|
    uint64_t limit;           // records the area holds at most
    uint64_t writerView = 0;  // |held| as the writer last saw it
    uint64_t readerView = 0;  // |held| as the reader last saw it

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

void RunBound(benchmark::State &state, uint32_t size, uint16_t frame, uint32_t ring) {
    SampleMessage message = BuildSampleMessage(1, 1, size, frame);
    const uint32_t record = message.recordLength;
    std::vector<uint8_t> destination(record);
    Area area(ring);
    for (auto _ : state) {
        area.Write(message);
        area.Read(destination.data(), record);
        benchmark::ClobberMemory();
    }
    if (state.iterations() > 0 &&
        std::memcmp(destination.data(), message.record.data(), record) != 0) {
        state.SkipWithError("the bound's copy differs from the sample");
        return;
    }
    SetThroughput(state, record);
}

// ---- The per-sample-allocating baseline ----

// Each sample copied from the packets' pieces into a heap block of its own and queued under a
// mutex; the reader takes it, copies it out and frees it.
struct AllocatingQueue {
    struct Block {
        uint8_t *data;
        uint32_t length;
    };
    std::mutex mutex;
    std::deque<Block> blocks;

    ~AllocatingQueue() {
        for (Block &left : blocks) std::free(left.data);
    }
    void Write(const SampleMessage &message) {
        uint8_t *block = static_cast<uint8_t *>(std::malloc(message.recordLength));
        if (!block) std::abort();
        uint32_t at = 0;
        for (const SampleMessage::Piece &piece : message.pieces) {
            std::memcpy(block + at, piece.data, piece.length);
            at += piece.length;
        }
        std::lock_guard<std::mutex> guard(mutex);
        blocks.push_back({block, message.recordLength});
    }
    bool Read(uint8_t *destination) {
        Block taken;
        {
            std::lock_guard<std::mutex> guard(mutex);
            if (blocks.empty()) return false;
            taken = blocks.front();
            blocks.pop_front();
        }
        std::memcpy(destination, taken.data, taken.length);
        std::free(taken.data);
        return true;
    }
};

void RunBaseline(benchmark::State &state, uint32_t size, uint16_t frame) {
    SampleMessage message = BuildSampleMessage(1, 1, size, frame);
    const uint32_t record = message.recordLength;
    std::vector<uint8_t> destination(record);
    AllocatingQueue queue;
    bool lost = false;
    for (auto _ : state) {
        queue.Write(message);
        lost |= !queue.Read(destination.data());
    }
    if (lost || (state.iterations() > 0 &&
                 std::memcmp(destination.data(), message.record.data(), record) != 0)) {
        state.SkipWithError("the baseline lost or changed a sample");
        return;
    }
    SetThroughput(state, record);
}

// ---- Engine thread: the three in turn ----

enum Variant { kBound, kDriver, kBaseline, kVariants };

using Clock = std::chrono::steady_clock;

// Samples of one slice: about 4 MiB of records, at least 64.
uint64_t SliceSamples(uint32_t record) {
    uint64_t n = (4ull * kMiB) / record;
    return n < 64 ? 64 : n;
}

// Each iteration runs one slice of each variant, starting with a different one each time, on
// the benchmark's thread (the writer) and one reader thread. The reader learns of a sample
// from the writer's count (as an engine is woken by its host), so it does not hammer a lock
// while nothing is there, and takes it at once; the writer never runs more samples ahead than
// the ring holds (a sample the ring refuses would be dropped); a slice is timed from its first
// write until the reader has taken its last sample. With --pin the two threads run on the
// CPUs named (the writer's own placement is put back afterwards). The iteration's time is the
// driver's slice; the counters give each variant's time per sample over the repetition.
void RunEngine(benchmark::State &state, uint32_t size, uint16_t frame, uint32_t ringSize) {
    DriverSide driver(SampleCase{size, frame, ringSize, 0});
    if (!driver.stream) {
        state.SkipWithError(driver.session.error().c_str());
        return;
    }
    const char *warm = driver.Warm(ringSize);
    if (*warm) {
        state.SkipWithError(warm);
        return;
    }
    const SampleMessage &message = driver.message;
    const uint32_t record = message.recordLength;
    const uint64_t held = RecordsHeld(ringSize, record);
    const uint64_t slice = SliceSamples(record);
    LockedArea locked(ringSize, held);
    AllocatingQueue queue;
    std::vector<uint8_t> out(record);

    const Pinning pinning = EnginePinning();
    cpu_set_t writerWas;
    bool restore = pinning.writer >= 0 &&
                   pthread_getaffinity_np(pthread_self(), sizeof writerWas, &writerWas) == 0;
    if (!PinThisThread(pinning.writer)) {
        state.SkipWithError("the writer could not be bound to its CPU");
        return;
    }
    std::atomic<uint64_t> published{0};
    std::atomic<uint64_t> consumed{0};
    std::atomic<int> current{kBound};  // set only while the reader has taken every sample
    std::atomic<bool> stop{false};
    const uint32_t kNotPinned = 0xFFFFFFFFu;
    std::atomic<uint32_t> readError{0};
    std::thread reader([&] {
        if (!PinThisThread(pinning.reader)) {
            readError.store(kNotPinned);
            return;
        }
        uint64_t done = 0;
        for (;;) {
            while (published.load(std::memory_order_acquire) == done) {
                if (stop.load(std::memory_order_acquire)) return;
                CpuRelax();
            }
            uint32_t result;
            switch (current.load(std::memory_order_relaxed)) {
            case kBound: result = locked.Read(out.data(), record) ? 0u : 1u; break;
            case kDriver: result = driver.Read(out.data()); break;
            default: result = queue.Read(out.data()) ? 0u : 1u; break;
            }
            if (result != 0) {
                readError.store(result);
                return;
            }
            consumed.store(++done, std::memory_order_release);
        }
    });

    uint64_t written = 0;
    uint32_t bad = 0;
    auto failed = [&] { return readError.load(std::memory_order_relaxed) != 0; };
    auto run = [&](int which, auto &&write) {
        current.store(which, std::memory_order_relaxed);  // published below makes it seen
        Clock::time_point begin = Clock::now();
        for (uint64_t i = 0; i < slice; ++i) {
            while (written - consumed.load(std::memory_order_acquire) >= held && !failed())
                CpuRelax();
            bad |= write();
            published.store(++written, std::memory_order_release);
        }
        while (consumed.load(std::memory_order_acquire) != written && !failed()) CpuRelax();
        return std::chrono::duration<double>(Clock::now() - begin).count();
    };
    double seconds[kVariants] = {};
    uint64_t allocations = driver.session.HostAllocations();
    uint64_t turn = 0;
    for (auto _ : state) {
        double taken[kVariants] = {};
        for (int k = 0; k < kVariants; ++k) {
            int which = (int)((turn + k) % kVariants);
            if (which == kBound)
                taken[which] = run(which, [&] { return locked.Write(message) ? 0u : 1u; });
            else if (which == kDriver)
                taken[which] = run(which, [&] { return driver.Write(); });
            else
                taken[which] = run(which, [&] {
                    queue.Write(message);
                    return 0u;
                });
        }
        ++turn;
        for (int k = 0; k < kVariants; ++k) seconds[k] += taken[k];
        // After a failure slices end at once; a long time ends the repetition.
        state.SetIterationTime(bad || failed() ? 1.0 : taken[kDriver]);
    }
    stop.store(true, std::memory_order_release);
    reader.join();
    if (restore) pthread_setaffinity_np(pthread_self(), sizeof writerWas, &writerWas);
    uint64_t made = driver.session.HostAllocations() - allocations;
    if (readError.load() == kNotPinned) {
        state.SkipWithError("the reader could not be bound to its CPU");
        return;
    }
    if (bad || failed()) {
        state.SkipWithError("a write or a read failed while timed");
        return;
    }
    if (state.iterations() > 0 && std::memcmp(out.data(), message.record.data(), record) != 0) {
        state.SkipWithError("the sample read differs from the sample sent");
        return;
    }
    std::string error = driver.session.Finish();
    if (!error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    const double samples = (double)state.iterations() * (double)slice;
    SetThroughput(state, record * slice);
    state.counters[kCounterPackets] = (double)message.packets.size();
    state.counters[kCounterAllocations] = samples > 0 ? (double)made / samples : 0.0;
    state.counters[kCounterRecordBytes] = record;
    if (samples > 0) {
        state.counters[kCounterBoundNs] = 1e9 * seconds[kBound] / samples;
        state.counters[kCounterDriverNs] = 1e9 * seconds[kDriver] / samples;
        state.counters[kCounterBaselineNs] = 1e9 * seconds[kBaseline] / samples;
    }
}

benchmark::internal::Benchmark *Timed(benchmark::internal::Benchmark *b) {
    return b->UseRealTime()->Unit(benchmark::kNanosecond);
}

}  // namespace

void RegisterSamplePathBenchmarks() {
    for (uint32_t size : SampleSizes()) {
        for (uint16_t frame : FrameLimits()) {
            for (uint32_t ring : SampleRings()) {
                SampleCase c{size, frame, ring, 0};
                Timed(benchmark::RegisterBenchmark(
                    SampleBoundName(size, frame, ring).c_str(),
                    [=](benchmark::State &state) { RunBound(state, size, frame, ring); }));
                Timed(benchmark::RegisterBenchmark(
                    SampleDriverName(size, frame, ring).c_str(),
                    [c](benchmark::State &state) { RunDriver(state, c); }));
                Timed(benchmark::RegisterBenchmark(
                    SampleBaselineName(size, frame, ring).c_str(),
                    [=](benchmark::State &state) { RunBaseline(state, size, frame); }));
                benchmark::internal::Benchmark *engine = benchmark::RegisterBenchmark(
                    SampleEngineName(size, frame, ring).c_str(),
                    [=](benchmark::State &state) { RunEngine(state, size, frame, ring); });
                engine->UseManualTime()->Unit(benchmark::kNanosecond);
                if (EngineThreadRepetitions() > 0) engine->Repetitions(EngineThreadRepetitions());
            }
        }
    }
    for (uint32_t streams : StreamCounts()) {
        SampleCase c{kScaleStreamsSample, kScaleStreamsFrame, kScaleStreamsRing, streams - 1};
        Timed(benchmark::RegisterBenchmark(ScaleStreamsName(streams).c_str(),
                                           [c](benchmark::State &state) { RunDriver(state, c); }));
    }
    for (uint32_t ring : ScaleRings()) {
        SampleCase c{kScaleRingsSample, kScaleRingsFrame, ring, 0};
        Timed(benchmark::RegisterBenchmark(ScaleRingName(ring).c_str(),
                                           [c](benchmark::State &state) { RunDriver(state, c); }));
    }
}

}  // namespace qtvbench
