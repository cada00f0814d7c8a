// play.h - qtvmm-play's work: a media file played through the driver in one process (the file
// source as the server, the channel, the driver loaded by the reference host, the decoding
// media engine), what it decoded written out and checked against decoding the file directly.
#ifndef QTVMM_TOOLS_PLAY_PLAY_H
#define QTVMM_TOOLS_PLAY_PLAY_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include "host/link.h"

namespace qtvplay {

// Exit statuses of qtvmm-play: 0 played (with --check: every stream matched); 1 a check
// failed; 2 a bad, damaged or cut-short file, or a bad option or output path; 3 a valid file
// of which an audio or video stream was not played (no media type, a media type larger than
// the frame limit, refused by the engine or the driver, a sample larger than any ring
// allowed), or that has no playable stream.
enum { kExitOk = 0, kExitCheckFailed = 1, kExitBadInput = 2, kExitIncomplete = 3 };

// One scripted control (--at T:ACTION): once the presentation reaches media time |at| seconds
// (with --fast, once the server has sent it), the server's player pauses for |value| seconds
// of wall time and resumes, seeks to |value| seconds, or stops. Given in order: each waits for
// the one before it.
struct ControlAt {
    enum Kind { Pause, Seek, Stop } kind = Pause;
    double at = 0;
    double value = 0;
};
// Parses "T:pause=D", "T:seek=S" or "T:stop" (T, D, S seconds, from 0 to a year). false
// with |why| when it is no such text.
bool ParseControlAt(const std::string &text, ControlAt *control, std::string *why);

struct PlayConfig {
    std::string file;
    bool headless = false, fast = false, check = false;
    std::string outDir, jsonPath, settings, library;
    std::string presentationLog;  // a CSV line per picture shown and audio buffer handed over
    uint32_t ringKib = 2048;      // every stream's ring
    uint32_t videoRingKib = 0;    // video streams' ring (0: ringKib)
    uint32_t frame = 8192;        // the transport's frame limit
    int decoderThreads = 0;       // per stream, both ways (0: FFmpeg picks)
    bool progress = false;        // a progress line on stderr
    bool progressLines = false;   // ... as a line of its own every second (stderr no terminal)
    bool quiet = false;           // no summary on stdout
    bool hash = true;             // hash frames when --check or --out asks (off: never)
    qtvhost::LinkConfig link;     // the link under the channel (rate 0: none); wall time with fast
    std::vector<ControlAt> controls;  // --at, in the order given
};

// One decoded frame as compared: its hash, start time (100 ns) and audio samples.
struct FrameRecord {
    uint8_t md5[16];
    int64_t pts = 0;
    uint32_t samples = 0;
};

// What one way of decoding made of one stream. Add is called from one thread at a time.
class Collector {
public:
    Collector(bool video, bool hash);
    ~Collector();
    Collector(const Collector &) = delete;
    Collector &operator=(const Collector &) = delete;
    // Writes video-K.md5 and video-K.png, or audio-K.wav, into |dir| as frames arrive.
    bool OpenOutputs(const std::string &dir, int k, std::string *error);
    void Add(const AVFrame *frame, int64_t pts100ns);
    bool Finish(std::string *error);  // writes what is left (contact sheet, WAV sizes)
    const std::vector<FrameRecord> &Frames() const { return frames_; }
    uint64_t Pictures() const { return pictures_.load(); }
    // The latest frame's start time in 100 ns (AV_NOPTS_VALUE before the first).
    int64_t LatestPts() const { return latestPts_.load(); }
    uint64_t AudioSamples() const { return audioSamples_.load(); }

    struct Outputs;

private:
    bool video_, hash_;
    std::vector<FrameRecord> frames_;
    std::atomic<uint64_t> pictures_{0}, audioSamples_{0};
    std::atomic<int64_t> latestPts_{INT64_MIN};
    std::unique_ptr<Outputs> out_;
};

// Decodes |file| directly with libavcodec from the demuxer's own codec parameters; frames of
// file stream i go to collectors[i] (null: not decoded), with the decoder's best-effort
// timestamps. false with |error| when the file cannot be read. |badEnd| (when given) marks the
// streams whose last sample gives a decode error or a damaged picture (a file cut inside it).
bool DecodeDirect(const std::string &file, const std::vector<Collector *> &collectors, int threads,
                  std::vector<uint64_t> *decodeErrors, std::string *error,
                  std::vector<bool> *badEnd = nullptr);

struct PlayOutcome {
    int status = kExitOk;
    double sessionSeconds = 0;  // from the first packet to the end of presentation
    double directSeconds = 0;   // the --check decode
    uint64_t pictures = 0, audioSamples = 0, sampleBytes = 0;
    uint64_t picturesShown = 0;         // in the window
    bool stopped = false;               // by the user (q, Ctrl-C, SIGTERM)
    std::vector<double> latencyUs;      // arrival of a sample's last packet -> the engine's read
    std::vector<double> headLatencyUs;  // of them, samples that arrived with their ring drained
    // What the viewer lived (paced runs): open to the first picture shown (-1: none shown),
    // stalls of every stream (count and seconds), pictures dropped late, and the A/V sync.
    double startupSeconds = -1;
    uint64_t stalls = 0, lateDrops = 0;
    double stallSeconds = 0;
    // At a stream's end: its decoder's last frames waiting for the ring's end (not stalls).
    uint64_t endWaits = 0;
    double endWaitSeconds = 0;
    uint64_t syncPairs = 0;
    double syncMedianMs = 0, syncP99Ms = 0, syncMaxMs = 0;
};

// Plays the file as |config| says; prints the summary and messages. The exit status.
int Play(const PlayConfig &config, PlayOutcome *outcome);

// Median and 99th percentile (|values| is sorted in place).
void Percentiles(std::vector<double> *values, double *median, double *p99);

}  // namespace qtvplay

#endif  // QTVMM_TOOLS_PLAY_PLAY_H
