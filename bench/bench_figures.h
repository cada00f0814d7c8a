// bench_figures.h - the figures the benchmark run takes: their parameters and names, shared by
// the benchmarks that take them and the report that sets them side by side.
#ifndef QTVMM_BENCH_FIGURES_H
#define QTVMM_BENCH_FIGURES_H

#include <cstdint>
#include <string>
#include <vector>

namespace qtvbench {

// Sample path.
const std::vector<uint32_t> &SampleSizes();  // data bytes of one sample
const std::vector<uint16_t> &FrameLimits();
const std::vector<uint32_t> &SampleRings();  // ring sizes of the main figures
// Upstream path.
const std::vector<uint32_t> &UpstreamSizes();
const std::vector<uint32_t> &QueuedCounts();  // packets queued before an append
// Scale.
const std::vector<uint32_t> &StreamCounts();
const std::vector<uint32_t> &ScaleRings();
const uint32_t kScaleStreamsSample = 1024;  // sample size of the stream-count figures
const uint16_t kScaleStreamsFrame = 2048;
const uint32_t kScaleStreamsRing = 1024 * 1024;
const uint32_t kScaleRingsSample = 16 * 1024;  // sample size of the ring-size figures
const uint16_t kScaleRingsFrame = 2048;

// Names (the benchmark's registered names). The sample path on one thread: the driver, the
// copy bound and the allocating baseline, each a benchmark of its own; with the reader on an
// engine thread: the two-thread bound, the driver and the baseline in turn in one benchmark.
std::string SampleDriverName(uint32_t size, uint16_t frame, uint32_t ring);
std::string SampleBaselineName(uint32_t size, uint16_t frame, uint32_t ring);
std::string SampleBoundName(uint32_t size, uint16_t frame, uint32_t ring);
std::string SampleEngineName(uint32_t size, uint16_t frame, uint32_t ring);
std::string UpstreamDriverName(uint32_t size, uint16_t frame);
std::string UpstreamBoundName(uint32_t size, uint16_t frame);
std::string AppendName(uint32_t queued);
std::string ScaleStreamsName(uint32_t streams);
std::string ScaleRingName(uint32_t ring);

struct CommandFigure {
    const char *name;  // registered name
    const char *what;  // what one iteration is, for the report
};
const std::vector<CommandFigure> &CommandFigures();

// Counters the benchmarks set (per iteration values).
extern const char kCounterPackets[];      // channel packets delivered per iteration
extern const char kCounterAllocations[];  // host allocations per iteration (per sample)
// QTVSNC lock pairs per iteration, counted in an untimed pass after the timed one.
extern const char kCounterRingLocks[];
extern const char kCounterRegistryLocks[];
extern const char kCounterQueueLocks[];
// The engine-thread benchmark's: each variant's time per sample over the repetition, and the
// bytes of one record.
extern const char kCounterBoundNs[];
extern const char kCounterDriverNs[];
extern const char kCounterBaselineNs[];
extern const char kCounterRecordBytes[];

// Parts of the hot paths, each measured alone.
struct PartFigure {
    const char *name;
    const char *what;
};
const std::vector<PartFigure> &PartFigures();

void RegisterSamplePathBenchmarks();
void RegisterUpstreamBenchmarks();
void RegisterCommandBenchmarks();
void RegisterPartBenchmarks();

}  // namespace qtvbench

#endif  // QTVMM_BENCH_FIGURES_H
