// bench.cpp - qtvmm_play_bench: real media through the driver against decoding it directly.
//
//   qtvmm_play_bench --video FILE --audio FILE [--repetitions N] [--library PATH]
//
// Each clip is decoded through the driver (qtvmm-play --fast --headless: the file source, the
// channel, the driver, the decoding engine) and directly (libavcodec from the demuxer's own
// codec parameters), N times each, the two interleaved. Every figure is the fastest run (others
// on a shared machine only ever slow a run down); the goal is the ratio of the two throughputs.
// The latency from a sample's arrival (its last packet handed to the driver) to the engine's
// read is reported from the driver runs (median and 99th percentile over all of them): of
// every sample (in a fast run the ring is kept full, so mostly the wait behind earlier
// samples) and of the samples that arrived when the engine had read all before them (the
// path itself).
// Then the CPU time of the player as a user runs it (qtvmm-play FILE --headless --fast, found
// beside this program) against the ffmpeg command line decoding the same file
// (ffmpeg -i FILE -f null -), each as a process of its own, the least of N runs each.
// Exit status: 0 when every run ran (whether or not the goals hold), 1 otherwise.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

extern "C" {
#include <libavutil/log.h>
}

#include "tools/play/play.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
    std::string name;
    double driverBest = 1e30, directBest = 1e30;  // seconds
    uint64_t units = 0;                           // pictures or audio samples per run
    std::vector<double> latencyUs, headLatencyUs;
    bool ok = true;
};

bool RunDriver(const std::string &file, const std::string &library, Figures *f) {
    qtvplay::PlayConfig config;
    config.file = file;
    config.fast = true;
    config.headless = true;
    config.quiet = true;
    config.hash = false;
    config.library = library;
    qtvplay::PlayOutcome outcome;
    if (qtvplay::Play(config, &outcome) != qtvplay::kExitOk) return false;
    f->driverBest = std::min(f->driverBest, outcome.sessionSeconds);
    f->units = outcome.pictures + outcome.audioSamples;
    f->latencyUs.insert(f->latencyUs.end(), outcome.latencyUs.begin(), outcome.latencyUs.end());
    f->headLatencyUs.insert(f->headLatencyUs.end(), outcome.headLatencyUs.begin(),
                            outcome.headLatencyUs.end());
    return true;
}

bool RunDirect(const std::string &file, Figures *f) {
    // Collectors for every stream index a clip may have; only video and audio decode.
    std::vector<std::unique_ptr<qtvplay::Collector>> owned;
    std::vector<qtvplay::Collector *> collectors;
    // The clips have their video (or audio) as stream 0 and at most one more stream.
    for (int i = 0; i < 2; ++i) {
        owned.emplace_back(new qtvplay::Collector(i == 0 && f->name.find("video") == 0, false));
        collectors.push_back(owned.back().get());
    }
    std::vector<uint64_t> errors;
    std::string error;
    Clock::time_point t0 = Clock::now();
    if (!qtvplay::DecodeDirect(file, collectors, 0, &errors, &error)) {
        std::fprintf(stderr, "qtvmm_play_bench: %s\n", error.c_str());
        return false;
    }
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    f->directBest = std::min(f->directBest, seconds);
    uint64_t units = 0;
    for (const auto &c : owned) units += c->Pictures() + c->AudioSamples();
    if (f->units && units != f->units) {
        std::fprintf(stderr,
                     "qtvmm_play_bench: %s: %llu units decoded directly, %llu through "
                     "the driver\n",
                     f->name.c_str(), static_cast<unsigned long long>(units),
                     static_cast<unsigned long long>(f->units));
        return false;
    }
    return true;
}

// The user and system CPU seconds of one run of |argv| (its output discarded); -1 when it
// could not be run or did not exit 0.
double ChildCpuSeconds(const std::vector<std::string> &argv) {
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, STDIN_FILENO);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
        }
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::string BesideMe(const std::string &name) {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return name;
    std::string path(self, size_t(n));
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? name : path.substr(0, slash + 1) + name;
}

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{"qtvmm_play_bench: real media decoded through the qtvmm driver against decoding "
                 "it directly"};
    std::string video, audio, library;
    int repetitions = 5;
    app.add_option("--video", video, "a video clip (1080p H.264)")->required();
    app.add_option("--audio", audio, "an audio-only clip")->required();
    app.add_option("--repetitions", repetitions, "runs of each way, interleaved")
        ->check(CLI::Range(1, 100));
    app.add_option("--library", library, "the driver library (default: the build's)");
    std::string play = BesideMe("qtvmm-play"), ffmpeg = "ffmpeg";
    app.add_option("--play", play, "the player for the CPU comparison (default: beside this)");
    app.add_option("--ffmpeg", ffmpeg, "the ffmpeg command line for the CPU comparison");
    CLI11_PARSE(app, argc, argv);
    av_log_set_level(AV_LOG_QUIET);

    std::vector<Figures> all(2);
    all[0].name = "video " + video;
    all[1].name = "audio " + audio;
    const std::string files[2] = {video, audio};
    bool ok = true;
    for (int r = 0; r < repetitions; ++r) {
        for (int c = 0; c < 2; ++c) {
            // Alternate which way goes first, so that neither always finds the caches warm.
            bool driverFirst = (r + c) % 2 == 0;
            for (int k = 0; k < 2; ++k) {
                bool driver = (k == 0) == driverFirst;
                bool ran =
                    driver ? RunDriver(files[c], library, &all[c]) : RunDirect(files[c], &all[c]);
                if (!ran) {
                    std::fprintf(stderr, "qtvmm_play_bench: %s: a %s run failed\n",
                                 files[c].c_str(), driver ? "driver" : "direct");
                    all[c].ok = ok = false;
                }
            }
        }
    }

    // CPU time as a user meets it: the player against the ffmpeg command line, on the video.
    double playCpu = 1e30, ffmpegCpu = 1e30;
    for (int r = 0; r < repetitions; ++r) {
        std::vector<std::string> playArgs = {play, video, "--headless", "--fast", "--quiet"};
        if (!library.empty()) {
            playArgs.push_back("--library");
            playArgs.push_back(library);
        }
        double a = ChildCpuSeconds(playArgs);
        double b = ChildCpuSeconds(
            {ffmpeg, "-nostdin", "-loglevel", "error", "-i", video, "-f", "null", "-"});
        if (a < 0 || b < 0) {
            std::fprintf(stderr, "qtvmm_play_bench: the CPU comparison could not run %s\n",
                         a < 0 ? play.c_str() : ffmpeg.c_str());
            ok = false;
            break;
        }
        playCpu = std::min(playCpu, a);
        ffmpegCpu = std::min(ffmpegCpu, b);
    }

    std::printf("\n%-58s %12s %12s %10s\n", "clip", "driver s", "direct s", "units");
    for (const Figures &f : all)
        std::printf("%-58s %12.4f %12.4f %10llu\n", f.name.c_str(), f.driverBest, f.directBest,
                    static_cast<unsigned long long>(f.units));

    std::vector<std::string> rows;
    int held = 0, goals = 0;
    auto row = [&](const std::string &figure, const std::string &measured, const std::string &goal,
                   const std::string &holds) {
        char text[256];
        std::snprintf(text, sizeof text, "| %-72s | %-16s | %-7s | %-5s |", figure.c_str(),
                      measured.c_str(), goal.c_str(), holds.c_str());
        rows.push_back(text);
    };
    row("figure", "measured", "goal", "holds");
    rows.push_back("|" + std::string(74, '-') + "|" + std::string(18, '-') + "|" +
                   std::string(9, '-') + "|" + std::string(7, '-') + "|");
    const char *labels[2] = {"1080p H.264 video", "audio only"};
    for (int c = 0; c < 2; ++c) {
        const Figures &f = all[c];
        double ratio = f.ok && f.driverBest > 0 ? f.directBest / f.driverBest : 0;
        char measured[32];
        std::snprintf(measured, sizeof measured, "%.2f", ratio);
        bool holds = f.ok && ratio >= 0.95;
        goals++;
        held += holds ? 1 : 0;
        row(std::string(labels[c]) + ": throughput through the driver / decoded directly", measured,
            ">= 0.95", holds ? "yes" : "no");
        std::vector<double> lat = f.latencyUs;
        double median = 0, p99 = 0;
        qtvplay::Percentiles(&lat, &median, &p99);
        std::snprintf(measured, sizeof measured, "%.0f / %.0f us", median, p99);
        row(std::string(labels[c]) + ": sample arrival to engine read, median / p99", measured,
            "report", "-");
        lat = f.headLatencyUs;
        qtvplay::Percentiles(&lat, &median, &p99);
        std::snprintf(measured, sizeof measured, "%.0f / %.0f us", median, p99);
        row(std::string(labels[c]) + ": the same, samples arriving at a drained ring", measured,
            "report", "-");
    }
    {
        bool ran = playCpu < 1e30 && ffmpegCpu < 1e30 && ffmpegCpu > 0;
        double ratio = ran ? playCpu / ffmpegCpu : 0;
        char measured[48];
        std::snprintf(measured, sizeof measured, "%.2f (%.2f / %.2f s)", ratio, playCpu, ffmpegCpu);
        bool holds = ran && ratio <= 1.10;
        goals++;
        held += holds ? 1 : 0;
        row("1080p H.264 video: CPU of qtvmm-play --headless --fast / ffmpeg -f null", measured,
            "<= 1.10", holds ? "yes" : "no");
    }
    std::printf("\n");
    for (const std::string &r : rows) std::printf("%s\n", r.c_str());
    std::printf("\n%d of %d goals hold.\n", held, goals);
    return ok ? 0 : 1;
}
