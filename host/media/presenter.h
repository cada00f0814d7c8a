// presenter.h - the SDL2 side of the decoding media engine: one window that shows pictures
// scaled to fit (aspect kept, black bars; pictures with alpha over a checkerboard), its keys,
// and one audio device fed 16-bit samples through SDL's queue. Every call belongs to the thread
// that runs the engine's presentation (the main thread), which holds no lock of the decoders
// while it calls.
#ifndef QTVMM_HOST_MEDIA_PRESENTER_H
#define QTVMM_HOST_MEDIA_PRESENTER_H

#include <cstddef>
#include <cstdint>
#include <string>
extern "C" {
#include <libavutil/frame.h>
}

struct SDL_Window;
struct SDL_Renderer;
struct SDL_Texture;
struct SwsContext;

namespace qtvmedia {

class Presenter {
public:
    Presenter() = default;
    ~Presenter();
    Presenter(const Presenter &) = delete;
    Presenter &operator=(const Presenter &) = delete;

    // Opens the window (hidden size until the first picture). false, with |why|, when there is
    // no display or SDL fails.
    bool OpenWindow(const std::string &title, std::string *why);
    bool HasWindow() const { return window_ != nullptr; }

    enum class Input { None, Quit, Stop, TogglePause, SeekBack, SeekForward, NextVideo };
    // Takes the window's pending events; the first quit (Escape, closing the window), stop (q),
    // pause (space), seek back or forward (left, right arrow) or next video stream (v) is
    // answered.
    Input Poll();

    // Shows |frame| (any pixel format libswscale reads) scaled to fit the window; the first
    // picture sizes the window. false, with the reason in Error(), when the picture cannot be
    // converted or drawn.
    bool Show(const AVFrame *frame);
    const std::string &Error() const { return error_; }
    void Redraw();  // the last picture again (after an expose or a resize)
    void SetTitle(const std::string &title);

    // The audio device for interleaved signed 16-bit samples at |rate| and |channels| (SDL
    // converts to what the device takes). Starts paused.
    bool OpenAudio(int rate, int channels, std::string *why);
    bool HasAudio() const { return audioDevice_ != 0; }
    // false, with the reason in Error(), when SDL refuses the samples.
    bool QueueAudio(const uint8_t *data, size_t bytes);
    // Bytes in SDL's queue, not yet taken by the device.
    size_t QueuedAudioBytes() const;
    // Bytes queued and not yet heard: SDL's queue and what has not played yet of the device's
    // own buffer, which the device fills from the queue a buffer at a time and plays after
    // (reckoned from when the queue last shrank, as seen by these calls: call it often).
    size_t HeldAudioBytes() const;
    void PauseAudio(bool pause);
    // Drops what SDL's queue holds (after a flush).
    void ClearAudio();
    int AudioBytesPerSecond() const { return audioBytesPerSecond_; }

private:
    bool Upload(const AVFrame *frame);
    bool Render();
    bool Fail(const std::string &what);

    bool videoInit_ = false, audioInit_ = false;
    SDL_Window *window_ = nullptr;
    SDL_Renderer *renderer_ = nullptr;
    SDL_Texture *texture_ = nullptr;
    int textureWidth_ = 0, textureHeight_ = 0;
    bool textureAlpha_ = false;  // an RGBA texture blended over a checkerboard
    double displayAspect_ = 0;   // width / height of the picture as shown
    bool sized_ = false;
    SwsContext *sws_ = nullptr;
    AVFrame *converted_ = nullptr;
    uint32_t audioDevice_ = 0;
    int audioBytesPerSecond_ = 0;
    size_t audioDeviceBytes_ = 0;  // the device's buffer
    int rate_ = 0;
    // The queue's size as last seen, and when it was last seen to shrink (the device took a
    // buffer; SDL's performance counter).
    mutable size_t lastQueued_ = 0;
    mutable uint64_t deviceTakenAt_ = 0;
    uint64_t pausedAt_ = 0;  // the device paused since (0: playing)
    std::string error_;
};

}  // namespace qtvmedia

#endif  // QTVMM_HOST_MEDIA_PRESENTER_H
