// file_source.h - a media file as the simulator server's sample source. libavformat demuxes the
// file; every stream that has a media type becomes one stream of group 1 whose id is the file's
// stream index, and every packet one sample in the descriptor convention of
// host/media/sample_descriptor.h. The server paces the samples as it paces generated ones.
#ifndef QTVMM_TOOLS_SIM_FILE_SOURCE_H
#define QTVMM_TOOLS_SIM_FILE_SOURCE_H

#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/rational.h>
}

#include "host/media/sample_descriptor.h"
#include "tools/sim/scenario.h"
#include "tools/sim/server.h"

struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct AVStream;

namespace qtvsim {

// The group every stream of a file is created in (they end together).
constexpr uint32_t kFileGroupId = 1;

struct FileStreamInfo {
    int index = 0;         // AVStream::index: the stream's id on the channel
    std::string kind;      // "video", "audio", "subtitle", "data", ...
    int kindIndex = -1;    // the file's video (audio) streams counted from 0
    std::string codec;     // FFmpeg's codec name
    bool offered = false;  // gets a CreateStream
    std::string note;      // why it is not offered, or what was done to its media type
    std::vector<uint8_t> mediaType;
    bool annexB = false;  // H.264 samples in Annex B (subtype H264)
    AVRational timeBase{0, 1};
    uint32_t ringBytes = 0;           // its ring (AddStreams)
    uint32_t ringNeed = 0;            // record bytes of its largest sample, if known beforehand
    std::string stopped;              // why it stopped early (a sample its ring cannot hold)
    uint64_t samples = 0, bytes = 0;  // demuxed so far
    uint32_t largestSample = 0;
};

// Opens |path| as a local media file only: no other protocol (a name that looks like a URL, a
// playlist naming one), and no format that reads other files or the network by what the file
// says (HLS and DASH playlists, concatenation lists, session descriptions, ...), whatever the
// name or the file says. The file is opened once (a FIFO works). Presentation times a container
// lacks are generated from its decoding times (AVFMT_FLAG_GENPTS). avformat_open_input's
// result; |why| says what failed.
int OpenLocalMedia(const std::string &path, AVFormatContext **format, std::string *why = nullptr);

class FileSource : public SampleSource {
public:
    FileSource();
    ~FileSource() override;
    FileSource(const FileSource &) = delete;
    FileSource &operator=(const FileSource &) = delete;

    // Opens |path| and makes the media types; |maxMediaType| is the largest media-type item
    // one CreateStream packet carries (larger ones are shrunk with FitMediaType, else the
    // stream is left out with a note). false with |error| when the file cannot be opened or
    // read or has no stream with a media type.
    bool Open(const std::string &path, size_t maxMediaType, std::string *error);
    // Decoder threads of the decoder that times the pictures of a stream whose container
    // stores no presentation times (AVI); before Open. As a direct decode of the file uses.
    void SetTimingThreads(int threads) { timerThreads_ = threads; }
    // After Open failed: whether the file is a valid media file with no stream that can be
    // sent (rather than one that cannot be read).
    bool NoPlayableStream() const { return noPlayable_; }

    // Every stream of the file, in file order; the offered ones by their position in the
    // scenario (AddStreams), as indices into Streams().
    const std::vector<FileStreamInfo> &Streams() const { return streams_; }
    const std::vector<int> &Offered() const { return offered_; }
    // Appends one stream per offered file stream to |scenario|: group 1, id = the stream
    // index, buffer-level flow, end of stream after the last sample, a ring of |videoRing| or
    // |audioRing| bytes, raised (up to |maxRing|, the driver's largest) for a stream whose
    // largest sample is known beforehand not to fit. |videoRingShared|: the video ring is the
    // one asked for every stream (no ring of its own given), which a message then names too.
    void AddStreams(Scenario *scenario, uint32_t videoRing, uint32_t audioRing,
                    uint32_t maxRing = UINT32_MAX, bool videoRingShared = false);
    double DurationSeconds() const { return durationSeconds_; }
    double StartSeconds() const { return double(startMs_) / 1000.0; }
    // The first fault of the file met while reading: a read error, a packet the demuxer marked
    // damaged, a file cut short (CheckLength). Empty while the file reads cleanly. A sample
    // larger than its ring stops only its stream (FileStreamInfo::stopped).
    const std::string &ReadError() const { return readError_; }
    bool AtEnd() const { return eof_; }

    // SampleSource (positions in the scenario).
    qtvwire::Bytes MediaTypeOf(int stream) override;
    bool Has(int stream, uint32_t index) override;
    uint32_t SizeOf(int stream, uint32_t index) override;
    uint32_t MediaTimeOf(int stream, uint32_t index) override;
    void Make(int stream, uint32_t index, qtvwire::Sample *sample) override;
    void Release(int stream) override;
    // Goes to |seconds| from the media's start as `ffmpeg -ss` does: from the key frame at or
    // before it (the demuxer's seek, as the ffmpeg command line asks for it), the first sample
    // of each stream after it marked a discontinuity, and every sample before the new start
    // marked preroll, as the command line's trim filter cuts by the timestamps it gives its
    // decoder's frames: a picture whose time, with the seek's offset rounded to the stream's
    // time base, is before 0; audio to the sample (the one that spans the cut is trimmed to
    // start there; docs/media.md). A place that the allowance for reordered
    // pictures puts before the start, which some demuxers refuse, is sought from the start. A
    // place past the end leaves nothing more to send. false when the file cannot seek (nothing
    // changes then). The seek is made in the file opened afresh, where it can be (it reads the
    // same from there as the command line's own open does).
    bool Seek(double seconds, const std::vector<uint32_t> &next) override;
    // The latest start (seconds from the media's start) among the samples made since the
    // last seek; -1 when none.
    double SentSeconds() const { return sentSeconds_; }

    struct State;

private:
    AVFormatContext *OpenAgain();
    bool ReadOne();
    void CheckLength();
    void AddPacket(int position, AVPacket *packet);
    void OpenTimer(AVStream *st, State *state);
    void DrainTimer(State *state, bool atEnd = false);
    void MarkAfterSeek(State *state, qtvmedia::SampleInfo *info);
    bool OpenCutter(State *state, int64_t targetUs);
    void CloseCutter(State *state);
    void DrainCutter(State *state);
    void CutFrame(State *state, AVFrame *frame);
    void FinishCut(State *state);
    qtvmedia::SampleInfo *Placed(State *state, uint32_t sequence);

    std::string path_;
    AVFormatContext *format_ = nullptr;
    std::vector<FileStreamInfo> streams_;
    std::vector<int> offered_;
    std::vector<int> positionOf_;  // file stream index -> scenario position, -1 when left out
    std::vector<State *> states_;  // by scenario position
    AVPacket *packet_ = nullptr;
    int64_t startMs_ = 0;
    double durationSeconds_ = 0;
    bool eof_ = false;
    uint32_t maxRing_ = UINT32_MAX;
    bool sharedRing_ = false;  // the video ring is the one asked for every stream
    bool noPlayable_ = false;
    int timerThreads_ = 0;
    std::string readError_;
    int64_t seekTarget100ns_ = INT64_MIN;  // samples before it are preroll (none: INT64_MIN)
    double sentSeconds_ = -1;
};

}  // namespace qtvsim

#endif  // QTVMM_TOOLS_SIM_FILE_SOURCE_H
