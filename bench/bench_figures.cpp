// bench_figures.cpp - parameters and names of the figures.
#include "bench/bench_figures.h"

#include "bench/bench_support.h"

namespace qtvbench {

// Holds the measurement parameters, counter keys and benchmark names that the benchmarks and the
// report share. The report loops over the same lists and rebuilds the same names to look its
// results up, so a name built differently on one side would simply not be found. The lists are
// function-local statics, built on first call and returned by reference for the rest of the run.
const char kCounterPackets[] = "packets";
const char kCounterAllocations[] = "host_allocs";
const char kCounterRingLocks[] = "ring_locks";
const char kCounterRegistryLocks[] = "registry_locks";
const char kCounterQueueLocks[] = "queue_locks";
// The report picks one repetition by the smallest bound and reads all three times at that index,
// so a run must set them together.
const char kCounterBoundNs[] = "bound_ns";
const char kCounterDriverNs[] = "driver_ns";
const char kCounterBaselineNs[] = "baseline_ns";
const char kCounterRecordBytes[] = "record_bytes";

const std::vector<uint32_t> &SampleSizes() {
    // With two frame limits and two rings, these three sizes give 12 combinations in the sample
    // table.
    static const std::vector<uint32_t> v = {1 * kKiB, 16 * kKiB, 256 * kKiB};
    return v;
}

const std::vector<uint16_t> &FrameLimits() {
    static const std::vector<uint16_t> v = {2048, 8192};
    return v;
}

const std::vector<uint32_t> &SampleRings() {
    static const std::vector<uint32_t> v = {1 * kMiB, kLargeRing};
    return v;
}

const std::vector<uint32_t> &UpstreamSizes() {
    static const std::vector<uint32_t> v = {1 * kKiB, 64 * kKiB, 1 * kMiB};
    return v;
}

const std::vector<uint32_t> &QueuedCounts() {
    // The first entry is the reference the report divides by, and its table headings call it 1
    // queued.
    static const std::vector<uint32_t> v = {1, 100, 10000};
    return v;
}

const std::vector<uint32_t> &StreamCounts() {
    // The first and last entries form the scaling goal: the cost per packet with 256 streams
    // against that with 1.
    static const std::vector<uint32_t> v = {1, 16, 256};
    return v;
}

const std::vector<uint32_t> &ScaleRings() {
    static const std::vector<uint32_t> v = {64 * kKiB, 256 * kKiB, 1 * kMiB,
                                            4 * kMiB,  16 * kMiB,  kLargeRing};
    return v;
}

// Shared by the four sample names, so variants of one combination differ only in their prefix.
static std::string SampleTail(uint32_t size, uint16_t frame, uint32_t ring) {
    return SizeName(size) + "/frame" + std::to_string(frame) + "/ring" + SizeName(ring);
}

std::string SampleDriverName(uint32_t size, uint16_t frame, uint32_t ring) {
    return "sample/driver/one_thread/" + SampleTail(size, frame, ring);
}

std::string SampleBaselineName(uint32_t size, uint16_t frame, uint32_t ring) {
    return "sample/baseline/one_thread/" + SampleTail(size, frame, ring);
}

std::string SampleBoundName(uint32_t size, uint16_t frame, uint32_t ring) {
    return "sample/bound/one_thread/" + SampleTail(size, frame, ring);
}

std::string SampleEngineName(uint32_t size, uint16_t frame, uint32_t ring) {
    // Names no variant, because one benchmark runs bound, driver and baseline in turn and tells
    // them apart by counters.
    return "sample/engine_thread/" + SampleTail(size, frame, ring);
}

std::string UpstreamDriverName(uint32_t size, uint16_t frame) {
    return "upstream/driver/" + SizeName(size) + "/frame" + std::to_string(frame);
}

std::string UpstreamBoundName(uint32_t size, uint16_t frame) {
    return "upstream/bound/" + SizeName(size) + "/frame" + std::to_string(frame);
}

std::string AppendName(uint32_t queued) {
    // For example, 100 gives "upstream/append/queued100".
    return "upstream/append/queued" + std::to_string(queued);
}

std::string ScaleStreamsName(uint32_t streams) { return "scale/streams" + std::to_string(streams); }

std::string ScaleRingName(uint32_t ring) { return "scale/ring" + SizeName(ring); }

const std::vector<CommandFigure> &CommandFigures() {
    // Entries are matched by position to the runners in RegisterCommandBenchmarks, so both must
    // change together.
    static const std::vector<CommandFigure> v = {
        {"command/query_properties",
         "QueryProperties with 3 properties, its reply written by one poll"},
        {"command/create_stream",
         "CreateStream with a media type (18-byte format), acknowledged, polled, released"},
        {"command/stream_control", "StreamControl with five items, handed to the engine"},
        {"command/sample_data", "SampleData with one 16-byte sample, and its consuming read"},
    };
    return v;
}

const std::vector<PartFigure> &PartFigures() {
    // The report takes entries 0, 1 and 4 by index as lock pair, handle check and packet buffer;
    // reordering would price its estimates with the wrong part.
    static const std::vector<PartFigure> v = {
        {"part/host_lock_pair", "QTVSNC lock and unlock of a free mutex (the reference host's)"},
        {"part/ring_handle_check",
         "ring handle check (StreamAcquireRing and StreamPut) of a live ring"},
        {"part/stream_acquire_put", "StreamAcquire and StreamPut, one stream registered"},
        {"part/state_notice_pending", "StateNoticePending, one stream, nothing pending"},
        {"part/packet_buffer_4500", "PacketBufferCreate (4500 bytes) and PacketBufferDestroy"},
    };
    return v;
}

}  // namespace qtvbench
