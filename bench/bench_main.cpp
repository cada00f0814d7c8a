// bench_main.cpp - runs every benchmark and sets the figures side by side: the ratios of the
// driver to the copy bounds and to the per-sample-allocating baseline, all taken in this one
// run, and the goals they are held to.
//
//   qtvmm_bench [--pin=WRITER,READER] [Google Benchmark flags]
//
// By default each benchmark runs five times, the repetitions of all benchmarks interleaved in
// random order so that a noisy neighbour falls on every figure alike, and each figure is the
// fastest of its repetitions (counts per iteration are their median). The engine-thread
// benchmarks (the two-thread bound, the driver and the baseline in turn on the same two
// threads, whose placement moves them most) run ten times, and their figures are those of the
// repetition in which the bound was fastest.
// Flags given on the command line override these defaults (--benchmark_filter=... runs a part;
// the tables then show what ran; --benchmark_repetitions=N gives the engine-thread figures 2N).
// --pin binds the engine-thread figures' writer and reader to the two CPUs named.
//
// Exit status: 0 when every benchmark ran (whether or not its goal holds), 1 otherwise.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_figures.h"
#include "bench/bench_support.h"

namespace qtvbench {
namespace {

// Per-repetition values of one benchmark.
struct Figure {
    std::vector<double> ns;  // real time per iteration
    std::vector<double> bytesPerSecond;
    std::vector<double> packets;                               // per iteration
    std::vector<double> allocations;                           // per iteration
    std::vector<double> ringLocks, registryLocks, queueLocks;  // per iteration
    // Engine-thread figures: each variant's time per sample, and the record's bytes.
    std::vector<double> boundNs, driverNs, baselineNs, recordBytes;
    std::string error;
};

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

double Largest(const std::vector<double> &v) {
    return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

double Smallest(const std::vector<double> &v) {
    return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}

class Results {
public:
    std::map<std::string, Figure> figures;

    const Figure *Find(const std::string &name) const {
        auto it = figures.find(name);
        if (it == figures.end() || !it->second.error.empty() || it->second.ns.empty())
            return nullptr;
        return &it->second;
    }
    bool Has(const std::string &name) const { return Find(name) != nullptr; }
    // The fastest repetition: on a shared machine others only ever slow a run down, so the
    // best of several is the figure least disturbed.
    double Ns(const std::string &name) const {
        const Figure *f = Find(name);
        return f ? Smallest(f->ns) : 0;
    }
    double Rate(const std::string &name) const {
        const Figure *f = Find(name);
        return f ? Largest(f->bytesPerSecond) : 0;
    }
    double NsPerPacket(const std::string &name) const {
        const Figure *f = Find(name);
        if (!f) return 0;
        double packets = Median(f->packets);
        return packets > 0 ? Smallest(f->ns) / packets : 0;
    }
    double Allocations(const std::string &name) const {
        const Figure *f = Find(name);
        return f ? Largest(f->allocations) : 0;
    }
    // Engine-thread figures, all from the repetition in which the bound was fastest (its two
    // threads sat closest; the variants of one repetition ran in turn on the same two threads):
    // the variant's bytes per second, and |over|'s time per sample against |under|'s.
    size_t EngineRepetition(const Figure &f) const {
        size_t best = 0;
        for (size_t i = 1; i < f.boundNs.size(); ++i)
            if (f.boundNs[i] < f.boundNs[best]) best = i;
        return best;
    }
    double EngineRate(const std::string &name, std::vector<double> Figure::*which) const {
        const Figure *f = Find(name);
        if (!f || f->boundNs.empty() || (f->*which).size() != f->boundNs.size() ||
            f->recordBytes.empty())
            return 0;
        double ns = (f->*which)[EngineRepetition(*f)];
        return ns > 0 ? f->recordBytes[0] / ns * 1e9 : 0;
    }
    double EngineRatio(const std::string &name, std::vector<double> Figure::*over,
                       std::vector<double> Figure::*under) const {
        const Figure *f = Find(name);
        if (!f || f->boundNs.empty() || (f->*over).size() != f->boundNs.size() ||
            (f->*under).size() != f->boundNs.size())
            return 0;
        size_t i = EngineRepetition(*f);
        return (f->*under)[i] > 0 ? (f->*over)[i] / (f->*under)[i] : 0;
    }
    bool HasEngine(const std::string &name) const {
        const Figure *f = Find(name);
        return f && !f->driverNs.empty() && !f->recordBytes.empty();
    }
    double Locks(const std::string &name, std::vector<double> Figure::*which) const {
        const Figure *f = Find(name);
        return f ? Median(f->*which) : 0;
    }
};

// ---- Formatting ----

std::string Format(const char *format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

std::string GBps(double bytesPerSecond) { return Format("%.2f GB/s", bytesPerSecond / 1e9); }
std::string Ratio(double r) { return Format("%.2f", r); }
std::string Nanos(double ns) { return Format(ns < 100 ? "%.1f ns" : "%.0f ns", ns); }

// A table printed with | separators (it reads in a terminal and as Markdown).
class Table {
public:
    explicit Table(std::vector<std::string> header) : header_(std::move(header)) {}
    void Row(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
    bool Empty() const { return rows_.empty(); }
    void Print(const std::string &title) const {
        if (rows_.empty()) return;
        std::vector<size_t> width(header_.size(), 0);
        auto measure = [&](const std::vector<std::string> &row) {
            for (size_t i = 0; i < row.size() && i < width.size(); ++i)
                width[i] = std::max(width[i], row[i].size());
        };
        measure(header_);
        for (const auto &row : rows_) measure(row);
        std::printf("\n%s\n\n", title.c_str());
        auto print = [&](const std::vector<std::string> &row) {
            std::printf("|");
            for (size_t i = 0; i < width.size(); ++i) {
                const std::string cell = i < row.size() ? row[i] : "";
                std::printf(" %-*s |", (int)width[i], cell.c_str());
            }
            std::printf("\n");
        };
        print(header_);
        std::printf("|");
        for (size_t w : width) std::printf("%s|", std::string(w + 2, '-').c_str());
        std::printf("\n");
        for (const auto &row : rows_) print(row);
    }

private:
    std::vector<std::string> header_;
    std::vector<std::vector<std::string>> rows_;
};

// ---- Goals ----

struct Goals {
    Table table{{"figure", "measured", "goal", "holds"}};
    int held = 0;
    int missed = 0;
    void Add(const std::string &figure, double measured, const std::string &goal, bool holds) {
        table.Row({figure, Ratio(measured), goal, holds ? "yes" : "no"});
        (holds ? held : missed)++;
    }
};

// The one-thread sample path's goal against its copy bound for a sample of |size| bytes at
// |frame|; the engine-thread goal against the two-thread bound is the same at every size.
double BoundGoal(uint32_t size, uint16_t frame) {
    if (size < 16 * kKiB) return 0.45;
    if (size < 256 * kKiB) return frame >= 8192 ? 0.90 : 0.75;
    return frame >= 8192 ? 0.90 : 0.80;
}
const double kEngineBoundGoal = 0.80;
// The per-sample cost with the most streams registered against that with one.
const double kStreamsGoal = 1.20;

// How fast the two CPUs of the engine-thread figures passed cache lines in this run: the
// two-thread bound's rate against the one-thread bound's, for one sample shape. On a shared
// machine the same two CPUs switch between a fast and a slow regime from run to run; the
// engine-thread figures of runs in different regimes are not comparable.
const double kSlowHandOver = 0.30;

void PrintHandOver(const Results &r) {
    std::string bound = SampleBoundName(16 * 1024, 2048, 1024 * 1024);
    std::string engine = SampleEngineName(16 * 1024, 2048, 1024 * 1024);
    if (!r.Has(bound) || !r.HasEngine(engine)) return;
    double handOver = r.EngineRate(engine, &Figure::boundNs) / r.Rate(bound);
    std::printf("Hand-over between the two CPUs: the two-thread bound of 16KiB samples (frame "
                "2048, ring 1MiB) ran at %.2f of the one-thread bound%s\n",
                handOver,
                handOver < kSlowHandOver
                    ? "; below 0.30 the CPUs passed cache lines slowly in this run, and its "
                      "engine-thread figures are not comparable with those of a faster run."
                    : ".");
}

void PrintReport(const Results &r) {
    Goals goals;

    // Sample path: one thread (driver, bound and baseline each a benchmark of its own), then
    // the engine thread (the three in turn in one benchmark, ratios per repetition).
    Table sample({"sample", "frame", "ring", "bound, one thread", "driver, one thread", "/ bound",
                  "/ baseline", "bound, two threads", "driver, engine thread", "/ bound",
                  "/ baseline", "baseline, one thread", "baseline, engine thread",
                  "two-thread bound / baseline"});
    double allocationsOne = 0, allocationsEngine = 0;
    int figuresOne = 0, figuresEngine = 0;
    for (uint32_t size : SampleSizes()) {
        for (uint16_t frame : FrameLimits()) {
            for (uint32_t ring : SampleRings()) {
                std::string where = SizeName(size) + " samples, frame " + std::to_string(frame) +
                                    ", ring " + SizeName(ring);
                std::string bound = SampleBoundName(size, frame, ring);
                std::string driver = SampleDriverName(size, frame, ring);
                std::string baseline = SampleBaselineName(size, frame, ring);
                std::string engine = SampleEngineName(size, frame, ring);
                if (!r.Has(bound) && !r.Has(driver) && !r.Has(baseline) && !r.HasEngine(engine))
                    continue;
                std::vector<std::string> row = {SizeName(size), std::to_string(frame),
                                                SizeName(ring),
                                                r.Has(bound) ? GBps(r.Rate(bound)) : "n/a",
                                                r.Has(driver) ? GBps(r.Rate(driver)) : "n/a"};
                if (r.Has(driver) && r.Has(bound)) {
                    double ratio = r.Rate(driver) / r.Rate(bound);
                    double goal = BoundGoal(size, frame);
                    row.push_back(Ratio(ratio));
                    goals.Add("sample path " + where + ", one thread: driver / copy bound", ratio,
                              ">= " + Ratio(goal), ratio >= goal);
                } else {
                    row.push_back("");
                }
                // On one thread the ratio to the baseline is shown, not held to a goal.
                row.push_back(r.Has(driver) && r.Has(baseline)
                                  ? Ratio(r.Rate(driver) / r.Rate(baseline))
                                  : "");
                if (r.Has(driver)) {
                    allocationsOne = std::max(allocationsOne, r.Allocations(driver));
                    figuresOne++;
                }
                std::string engineBaseline = "";
                if (r.HasEngine(engine)) {
                    row.push_back(GBps(r.EngineRate(engine, &Figure::boundNs)));
                    row.push_back(GBps(r.EngineRate(engine, &Figure::driverNs)));
                    double toBound = r.EngineRatio(engine, &Figure::boundNs, &Figure::driverNs);
                    double toBaseline =
                        r.EngineRatio(engine, &Figure::baselineNs, &Figure::driverNs);
                    row.push_back(Ratio(toBound));
                    row.push_back(Ratio(toBaseline));
                    goals.Add(
                        "sample path " + where + ", engine thread: driver / two-thread copy bound",
                        toBound, ">= " + Ratio(kEngineBoundGoal), toBound >= kEngineBoundGoal);
                    goals.Add("sample path " + where +
                                  ", engine thread: driver / allocating baseline",
                              toBaseline, "> 1", toBaseline > 1.0);
                    engineBaseline = GBps(r.EngineRate(engine, &Figure::baselineNs));
                    allocationsEngine = std::max(allocationsEngine, r.Allocations(engine));
                    figuresEngine++;
                } else {
                    row.insert(row.end(), {"n/a", "n/a", "", ""});
                }
                row.push_back(r.Has(baseline) ? GBps(r.Rate(baseline)) : "n/a");
                row.push_back(r.HasEngine(engine) ? engineBaseline : "n/a");
                // Where even the bound is behind the baseline, no ring of this size is ahead.
                row.push_back(r.HasEngine(engine) ? Ratio(r.EngineRatio(engine, &Figure::baselineNs,
                                                                        &Figure::boundNs))
                                                  : "");
                sample.Row(row);
            }
        }
    }
    sample.Print("Sample path: bytes/s of sample records (descriptor and data) in and out; "
                 "each mode's ratios to its copy bound and to the per-sample-allocating "
                 "baseline of the same mode (engine thread: the three in turn on the same two "
                 "threads, rates and ratios of the repetition with the fastest bound)");
    if (figuresOne > 0) {
        goals.Add("host allocations per steady-state sample, sample path, one thread "
                  "(largest of " +
                      std::to_string(figuresOne) + " figures)",
                  allocationsOne, "0", allocationsOne == 0);
    }

    // Upstream path.
    Table upstream({"sample", "frame", "driver", "copy bound", "/ bound", "packets",
                    "host allocations per sample", "queue lock pairs per sample",
                    "packet buffers and lock pairs (est.)", "share of the excess",
                    "bound with these parts / bound"});
    const std::string pairPart = PartFigures()[0].name;
    const std::string bufferPart = PartFigures()[4].name;
    for (uint32_t n : UpstreamSizes()) {
        for (uint16_t frame : FrameLimits()) {
            std::string driver = UpstreamDriverName(n, frame);
            std::string bound = UpstreamBoundName(n, frame);
            if (!r.Has(driver)) continue;
            const Figure *f = r.Find(driver);
            std::vector<std::string> row = {SizeName(n), std::to_string(frame),
                                            GBps(r.Rate(driver)),
                                            r.Has(bound) ? GBps(r.Rate(bound)) : "n/a"};
            if (r.Has(bound)) {
                double ratio = r.Rate(driver) / r.Rate(bound);
                row.push_back(Ratio(ratio));
                if (n >= 64 * kKiB) {
                    goals.Add("upstream " + SizeName(n) + " samples, frame " +
                                  std::to_string(frame) + ": driver / copy bound",
                              ratio, ">= 0.50", ratio >= 0.5);
                }
            } else {
                row.push_back("");
            }
            row.push_back(Format("%.0f", Median(f->packets)));
            row.push_back(Format("%.0f", Largest(f->allocations)));
            double queueLocks = r.Locks(driver, &Figure::queueLocks);
            row.push_back(Format("%.0f", queueLocks));
            if (r.Has(pairPart) && r.Has(bufferPart) && r.Has(bound)) {
                // Two host allocations and two releases per packet: one packet buffer each.
                double parts = Median(f->packets) * r.Ns(bufferPart) + queueLocks * r.Ns(pairPart);
                double excess = r.Ns(driver) - r.Ns(bound);
                row.push_back(Nanos(parts));
                row.push_back(excess > 0 ? Format("%.0f%%", 100 * parts / excess) : "-");
                // The best any driver reaches that copies as the bound does and takes these
                // packet buffers and lock pairs.
                row.push_back(Ratio(r.Ns(bound) / (r.Ns(bound) + parts)));
            }
            upstream.Row(row);
        }
    }
    upstream.Print("Upstream path: SendUpstreamData drained by MmPoll (bytes/s of descriptor "
                   "and data)");

    Table append({"packets queued", "append and pop", "/ with 1 queued"});
    std::string one = AppendName(QueuedCounts().front());
    for (uint32_t queued : QueuedCounts()) {
        std::string name = AppendName(queued);
        if (!r.Has(name)) continue;
        double ratio = r.Has(one) ? r.Ns(name) / r.Ns(one) : 0;
        append.Row({std::to_string(queued), Nanos(r.Ns(name)), r.Has(one) ? Ratio(ratio) : ""});
        if (queued != QueuedCounts().front() && r.Has(one)) {
            goals.Add("outbound append with " + std::to_string(queued) +
                          " packets queued / with 1 queued",
                      ratio, "<= 1.50", ratio <= 1.5);
        }
    }
    append.Print("Outbound queue: one append (and the pop that keeps the length)");

    // Command handling.
    Table commands({"command", "per packet", "host allocations per packet"});
    for (const CommandFigure &c : CommandFigures()) {
        if (!r.Has(c.name)) continue;
        commands.Row({c.what, Nanos(r.NsPerPacket(c.name)), Format("%.0f", r.Allocations(c.name))});
    }
    commands.Print("Command handling");

    // Scale.
    Table streams({"streams registered", "per packet", "/ with 1 stream"});
    std::string single = ScaleStreamsName(StreamCounts().front());
    for (uint32_t n : StreamCounts()) {
        std::string name = ScaleStreamsName(n);
        if (!r.Has(name)) continue;
        streams.Row({std::to_string(n), Nanos(r.NsPerPacket(name)),
                     r.Has(single) ? Ratio(r.NsPerPacket(name) / r.NsPerPacket(single)) : ""});
    }
    std::string most = ScaleStreamsName(StreamCounts().back());
    if (r.Has(single) && r.Has(most)) {
        double ratio = r.NsPerPacket(most) / r.NsPerPacket(single);
        goals.Add("sample path with " + std::to_string(StreamCounts().back()) +
                      " streams registered / with 1 (per sample)",
                  ratio, "<= " + Ratio(kStreamsGoal), ratio <= kStreamsGoal);
    }
    streams.Print("Scale: sample path cost per packet by streams registered (" +
                  std::string(SizeName(kScaleStreamsSample)) + " samples, frame " +
                  std::to_string(kScaleStreamsFrame) + ", ring " + SizeName(kScaleStreamsRing) +
                  ", the measured stream last in the list)");
    Table rings({"ring", "per packet", "throughput"});
    for (uint32_t ring : ScaleRings()) {
        std::string name = ScaleRingName(ring);
        if (!r.Has(name)) continue;
        rings.Row({SizeName(ring), Nanos(r.NsPerPacket(name)), GBps(r.Rate(name))});
    }
    rings.Print("Scale: sample path cost per packet by ring size (" +
                std::string(SizeName(kScaleRingsSample)) + " samples, frame " +
                std::to_string(kScaleRingsFrame) + ", one thread)");

    // Parts, and how much of the sample path's excess over its bound they explain.
    Table parts({"part", "time"});
    for (const PartFigure &p : PartFigures()) {
        if (r.Has(p.name)) parts.Row({p.what, Nanos(r.Ns(p.name))});
    }
    parts.Print("Parts of the hot paths, each measured alone");
    const char *pairName = PartFigures()[0].name;
    const char *checkName = PartFigures()[1].name;
    if (r.Has(pairName) && r.Has(checkName)) {
        double pair = r.Ns(pairName), check = r.Ns(checkName);
        Table where({"sample", "frame", "ring", "packets", "driver per sample", "bound per sample",
                     "ring lock pairs", "registry lock pairs",
                     "lock pairs and handle checks (est.)", "share of the excess"});
        for (uint32_t size : SampleSizes()) {
            for (uint16_t frame : FrameLimits()) {
                for (uint32_t ring : SampleRings()) {
                    std::string driver = SampleDriverName(size, frame, ring);
                    std::string bound = SampleBoundName(size, frame, ring);
                    if (!r.Has(driver) || !r.Has(bound)) continue;
                    double ringLocks = r.Locks(driver, &Figure::ringLocks);
                    double registryLocks = r.Locks(driver, &Figure::registryLocks);
                    // Every ring operation checks the handle, then takes the ring's lock.
                    double locks = ringLocks * (pair + check) + registryLocks * pair;
                    double excess = r.Ns(driver) - r.Ns(bound);
                    where.Row({SizeName(size), std::to_string(frame), SizeName(ring),
                               Format("%.0f", Median(r.Find(driver)->packets)), Nanos(r.Ns(driver)),
                               Nanos(r.Ns(bound)), Format("%.0f", ringLocks),
                               Format("%.0f", registryLocks), Nanos(locks),
                               excess > 0 ? Format("%.0f%%", 100 * locks / excess) : "-"});
                }
            }
        }
        where.Print("Where the one-thread sample path's time goes: lock pairs counted per "
                    "sample, priced at the parts' times, against the time above the bound");
    }

    if (!goals.table.Empty()) {
        goals.table.Print("Goals");
        std::printf("\n%d of %d goals hold.\n", goals.held, goals.held + goals.missed);
        if (figuresEngine > 0)
            std::printf("Host allocations per sample with the reader on an engine thread (flow "
                        "messages, not steady state): at most %.3f.\n",
                        allocationsEngine);
        PrintHandOver(r);
    }
}

// Collects every repetition; prints one line per repetition as it comes and the tables at
// the end.
class Reporter : public benchmark::BenchmarkReporter {
public:
    Results results;
    bool failed = false;

    bool ReportContext(const Context &context) override {
        PrintBasicContext(&GetErrorStream(), context);
        return true;
    }

    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            if (run.run_type != Run::RT_Iteration) continue;
            const std::string &name = run.run_name.function_name;
            Figure &figure = results.figures[name];
            if (run.error_occurred) {
                figure.error = run.error_message;
                failed = true;
                std::printf("%-58s ERROR: %s\n", name.c_str(), run.error_message.c_str());
                continue;
            }
            double ns =
                run.GetAdjustedRealTime() * (1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit));
            figure.ns.push_back(ns);
            auto counter = [&](const char *key, std::vector<double> &into) {
                auto it = run.counters.find(key);
                if (it != run.counters.end()) into.push_back(it->second.value);
            };
            counter("bytes_per_second", figure.bytesPerSecond);
            counter(kCounterPackets, figure.packets);
            counter(kCounterAllocations, figure.allocations);
            counter(kCounterRingLocks, figure.ringLocks);
            counter(kCounterRegistryLocks, figure.registryLocks);
            counter(kCounterQueueLocks, figure.queueLocks);
            counter(kCounterBoundNs, figure.boundNs);
            counter(kCounterDriverNs, figure.driverNs);
            counter(kCounterBaselineNs, figure.baselineNs);
            counter(kCounterRecordBytes, figure.recordBytes);
            if (!figure.driverNs.empty() && !figure.boundNs.empty() && !figure.baselineNs.empty())
                std::printf("%-58s driver %s, bound %s, baseline %s per sample\n", name.c_str(),
                            Nanos(figure.driverNs.back()).c_str(),
                            Nanos(figure.boundNs.back()).c_str(),
                            Nanos(figure.baselineNs.back()).c_str());
            else
                std::printf("%-58s %14s %12s\n", name.c_str(), Nanos(ns).c_str(),
                            figure.bytesPerSecond.empty()
                                ? ""
                                : GBps(figure.bytesPerSecond.back()).c_str());
            std::fflush(stdout);
        }
    }

    void Finalize() override { PrintReport(results); }
};

}  // namespace
}  // namespace qtvbench

int main(int argc, char **argv) {
    // Defaults first: flags on the command line come later and win. --pin is ours.
    static char repetitions[] = "--benchmark_repetitions=5";
    static char interleaving[] = "--benchmark_enable_random_interleaving=true";
    static char minTime[] = "--benchmark_min_time=0.2";
    std::vector<char *> args = {argv[0], repetitions, interleaving, minTime};
    int runs = 5;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind("--pin=", 0) == 0) {
            qtvbench::Pinning &pin = qtvbench::EnginePinning();
            char end = 0;
            if (std::sscanf(arg.c_str() + 6, "%d,%d%c", &pin.writer, &pin.reader, &end) != 2 ||
                pin.writer < 0 || pin.reader < 0) {
                std::fprintf(stderr, "%s: --pin=WRITER,READER takes two CPU numbers\n", argv[0]);
                return 1;
            }
            continue;
        }
        if (arg.rfind("--benchmark_repetitions=", 0) == 0) runs = std::atoi(arg.c_str() + 24);
        args.push_back(argv[i]);
    }
    args.push_back(nullptr);
    int count = (int)args.size() - 1;
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    // The engine-thread figures swing most (where the system puts the reader): twice the runs.
    qtvbench::EngineThreadRepetitions() = runs > 0 ? 2 * runs : 0;

    qtvbench::RegisterSamplePathBenchmarks();
    qtvbench::RegisterUpstreamBenchmarks();
    qtvbench::RegisterCommandBenchmarks();
    qtvbench::RegisterPartBenchmarks();

    qtvbench::Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return reporter.failed ? 1 : 0;
}
