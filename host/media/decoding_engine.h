// decoding_engine.h - a media engine (QTVMMA) that decodes what the server sends with FFmpeg
// and presents it: video in an SDL2 window, audio through SDL2's audio device, or nothing at all
// (headless) with the system clock pacing.
//
// Use: construct a DecodingEngine, hand Table() to the reference host before the driver is
// loaded (ReferenceHost::UseMediaEngineTable(engine.Table()), see host/reference_host.h), run
// the session, and call Run() on the main thread; Reports() afterwards. One DecodingEngine
// exists at a time (the QTVMMA table is a procedure table without a context argument).
//
// The engine uses the driver only through the public headers (media_engine.h): a stream's ring
// is read with callback 1 and nothing else; there is no data notification, so a reader polls.
//
// The engine accepts a create whose media type (setup item tag 1) parses
// (CodecParametersFromMediaType) and names a decoder FFmpeg has, and refuses the others (the
// create answers nonzero, so the driver answers E_ABORT). A setup item tag 2, when present, is
// the pictures' display rotation in degrees clockwise (the window turns them by the nearest
// quarter turn). An accepted stream takes its ring and flow controller and is acknowledged; one
// reader thread per stream takes its samples from the ring (descriptor peek, then the whole
// sample: the ring is the stream's packet queue), decodes them and queues the frames for
// presentation by their start times. The group's end is reported once every accepted stream of
// the group has read end of stream. Everything the server sends is untrusted: a bad sample
// counts a decode error and the stream goes on from the next sync point after it, whatever the
// number of decoder threads.
#ifndef QTVMM_HOST_MEDIA_DECODING_ENGINE_H
#define QTVMM_HOST_MEDIA_DECODING_ENGINE_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>
extern "C" {
#include <libavutil/frame.h>
}
#include "driver/media_engine.h"
#include "host/media/controls.h"

namespace qtvmedia {

// What presentation did, as it happened (DecodingEngineOptions::onPresentation). Times are in
// 100 ns: |media| the media time, |wall| the steady clock's time (std::chrono::steady_clock
// since its epoch).
struct PresentationEvent {
    enum Kind {
        Picture,   // a picture shown (in the window; headless and paced: come due)
        Audio,     // an audio buffer handed to the device (no device: come due)
        LateDrop,  // a picture of the stream shown dropped: a later one was due by then
        Stall,     // the stream's ring ran dry while it played: |media| and |wall| at the start
        Paused,    // presentation and the audio device paused: |wall| at the pause, |held| its
                   // length (sent at the resume)
    };
    Kind kind = Picture;
    uint32_t groupId = 0, streamId = 0;
    int64_t media = 0, wall = 0;
    // Audio: what the device held not yet heard when the buffer was handed over (its queue and
    // its own buffer): the buffer starts playing that much after |wall|. Stall, Paused: its
    // length.
    int64_t held = 0;
    int64_t duration = 0;  // the picture's or buffer's media duration (0: unknown)
    bool device = false;   // audio: handed to the audio device
    // Stall: nothing was read while it lasted and it ended with the stream's end: the decoder's
    // last frames waited for the ring's end (see DecodedStreamReport::endWaits).
    bool atEnd = false;
};

struct DecodingEngineOptions {
    bool headless = true;  // no window, no audio device (system clock)
    bool fast = false;     // no presentation pacing: present each frame as soon as decoded
    uint32_t streamFactor = 10, levelInBytes = 1;  // FlowControllerCreate, as the playing engine
    // Decoder threads per stream (AVCodecContext::thread_count; 0: FFmpeg picks). Frame
    // threads where the codec has them.
    int decoderThreads = 0;
    // Called for every frame as it is presented (after preroll and trim), in output order:
    // a picture when it is shown in the window or, with no window (or not the stream shown),
    // when it comes due; a picture dropped late, a later one being due by then, has come due
    // all the same, so what a stream hands over between two flushes is a complete run of its
    // frames; an audio frame when it is handed to the audio device or, with no device, when it
    // comes due. Frames dropped by a flush or a seek, or queued when the stream is stopped,
    // never reach it. On the thread that runs Run(); fast and headless, where decoding is
    // presenting, and once Run() has returned, as each frame is decoded, on the stream's reader
    // thread. One call at a time per stream; no lock of the engine's decoders is held, but the
    // call may hold up presentation: of the engine it may call PresentedTime() and
    // ServerPaused() only.
    // frame->pts in 100 ns (the decoder's best-effort timestamp). The frame is the decoder's
    // own: what the window does to a picture (deinterlacing, turning, blending) never shows
    // here. |streamId| is the stream's id from the server (the file source uses the file's
    // stream index).
    std::function<void(uint32_t groupId, uint32_t streamId, const AVFrame *frame)> onFrame;
    // Called on the reader thread right after a sample was consumed from the ring.
    std::function<void(uint32_t groupId, uint32_t streamId, uint32_t sequence)> onSampleRead;
    // Called on the reader thread after a sample's descriptor was peeked and before the read
    // that consumes it (tests land a flush in between).
    std::function<void(uint32_t groupId, uint32_t streamId, uint32_t sequence)> onSamplePeeked;
    // Called on the thread that runs Run() right after a picture (|pts| in 100 ns) was shown in
    // the window.
    std::function<void(int64_t pts)> onPictureShown;
    // Called for every picture of the shown video stream that is presented (shown in the
    // window, or, headless, come due: on the thread that runs Run(); fast and headless, as it
    // is decoded: on the stream's reader thread), with its time
    // (100 ns) and the number of flushes the stream had received when it was decoded: a picture
    // with a new count is the first after a seek.
    std::function<void(uint32_t streamId, int64_t pts, uint32_t flushes)> onPresented;
    // Keys of the window that belong to the server's player, as a remote desktop's input
    // reaches the server: with this set, space, the left and right arrows and q are handed to
    // it (on the thread that runs Run()) and do nothing in the engine; without it space pauses
    // locally and q quits. Escape always quits.
    enum class Key { Pause, SeekBack, SeekForward, Stop };
    std::function<void(Key key)> onKey;
    // Called on the thread that runs Run() for every presentation event (not when fast).
    std::function<void(const PresentationEvent &event)> onPresentation;
    // Window title prefix (the title shows it, the media time and the state).
    std::string title = "qtvmm";
};

struct DecodedStreamReport {
    uint32_t groupId = 0, streamId = 0;
    std::string codec;           // FFmpeg codec name, or empty when the type did not parse
    uint32_t mediaTypeSize = 0;  // bytes of the media-type item as received
    bool accepted = false;       // false: create refused (E_ABORT on the wire)
    std::string refusal;         // why it was refused
    uint64_t samplesConsumed = 0, pictures = 0, audioSamples = 0;  // audio: per channel
    uint64_t decodeErrors = 0, flushDrops = 0;
    // Presentation time - due time, by the presentation clock (the audio device's when it
    // plays, else the system clock); 0 when fast (nothing is due).
    double latenessMedianMs = 0, latenessP99Ms = 0;
    // The largest ring record read, bytes (its 4-byte length word, descriptor and data): what
    // the ring had to hold at least. The engine sees no more of the ring than its reads.
    uint32_t largestRecord = 0;
    bool ended = false;  // read end of stream (or stopped)
    // Video: this is the stream in the window (the first video stream until the v key picks
    // another; headless: the first), and the pictures presented of it (shown in the window, or,
    // headless and paced, come due).
    bool shown = false;
    uint64_t picturesShown = 0;
    // While playing (the clock started and running, the stream not at its end): the times its
    // ring ran dry with nothing left to present when more was due, and how long in all; video:
    // pictures dropped for being late (a later one was due by the time they could be shown).
    uint64_t stalls = 0, lateDrops = 0;
    double stallSeconds = 0;
    // Stalls of another kind, not counted above: at the stream's end, every sample read, the
    // decoder's last frames (as many as its threads hold) waited for the ring to say the end,
    // which it says once every stream of the group has drained.
    uint64_t endWaits = 0;
    double endWaitSeconds = 0;
};

class DecodingEngine {
public:
    explicit DecodingEngine(const DecodingEngineOptions &options);
    // Releases what is left; a stream that had read its end first hands its last frames (what
    // its decoder still held) to onFrame, on its reader thread, before this returns.
    ~DecodingEngine();
    DecodingEngine(const DecodingEngine &) = delete;
    DecodingEngine &operator=(const DecodingEngine &) = delete;

    // The QTVMMA table to hand to the reference host (one DecodingEngine at a time).
    QtvServiceTable Table();
    // Runs presentation on the calling (main) thread until every accepted stream has ended and
    // been presented, |stop| answers true, or the user pressed q. false when the user quit.
    // Keys: q or Escape quits, space pauses, v shows the next video stream (space, the arrows
    // and q go to onKey instead when it is set).
    // With no stream created yet it waits for one (or for |stop|); when every create was
    // refused it returns half a second after the last. Unless headless and fast, decoded frames
    // wait for Run() (at most half a second of them per stream), so a session needs it running;
    // once it has returned, frames are decoded and handed to onFrame only (what was still
    // queued first, in order).
    bool Run(const std::function<bool()> &stop);
    std::vector<DecodedStreamReport> Reports() const;
    // The media time of the presentation in 100 ns (the clock; fast: the latest frame
    // presented); INT64_MIN before the first frame or after a flush until the next one.
    int64_t PresentedTime() const;
    // Whether the server has paused playback (kControlPause, not yet resumed).
    bool ServerPaused() const;

    struct Impl;

private:
    Impl *impl_;
};

}  // namespace qtvmedia

#endif  // QTVMM_HOST_MEDIA_DECODING_ENGINE_H
