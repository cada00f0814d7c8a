// presenter.h - the SDL2 side of the decoding media engine: one window that shows pictures
// scaled to fit (aspect kept, black bars), its keys, and one audio device fed 16-bit samples
// through SDL's queue. Every call belongs to the thread that runs the engine's presentation
// (the main thread).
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

    enum class Input { None, Quit, TogglePause };
    // Takes the window's pending events; the first quit or space press is answered.
    Input Poll();

    // Shows |frame| (any pixel format libswscale reads) scaled to fit the window; the first
    // picture sizes the window. false when the picture cannot be converted.
    bool Show(const AVFrame *frame);
    void Redraw();  // the last picture again (after an expose or a resize)
    void SetTitle(const std::string &title);

    // The audio device for interleaved signed 16-bit samples at |rate| and |channels| (SDL
    // converts to what the device takes). Starts paused.
    bool OpenAudio(int rate, int channels, std::string *why);
    bool HasAudio() const { return audioDevice_ != 0; }
    void QueueAudio(const uint8_t *data, size_t bytes);
    size_t QueuedAudioBytes() const;
    void PauseAudio(bool pause);
    int AudioBytesPerSecond() const { return audioBytesPerSecond_; }

private:
    bool Upload(const AVFrame *frame);
    void Render();

    bool videoInit_ = false, audioInit_ = false;
    SDL_Window *window_ = nullptr;
    SDL_Renderer *renderer_ = nullptr;
    SDL_Texture *texture_ = nullptr;
    int textureWidth_ = 0, textureHeight_ = 0;
    double displayAspect_ = 0;  // width / height of the picture as shown
    bool sized_ = false;
    SwsContext *sws_ = nullptr;
    AVFrame *converted_ = nullptr;
    uint32_t audioDevice_ = 0;
    int audioBytesPerSecond_ = 0;
};

}  // namespace qtvmedia

#endif  // QTVMM_HOST_MEDIA_PRESENTER_H
