// presenter.cpp - SDL2 window, picture upload and audio device of the decoding media engine.
#include "host/media/presenter.h"

#include <SDL.h>

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace qtvmedia {

// Shows decoded pictures in an SDL window and feeds 16-bit sound to an SDL audio device. Show runs
// a picture through Upload, which converts it if needed and fills the texture, and then through
// Render, which draws that texture scaled into the window; Redraw repeats the last step from the
// kept texture. OpenWindow has to succeed before Show, and OpenAudio before QueueAudio.
// HeldAudioBytes estimates the sound not yet heard from clock fields that OpenAudio, QueueAudio
// and PauseAudio keep up to date. The destructor releases things in reverse order of dependence.
Presenter::~Presenter() {
    if (audioDevice_ != 0) SDL_CloseAudioDevice(audioDevice_);
    // The texture belongs to the renderer and the renderer to the window, so they go in that
    // order.
    if (texture_) SDL_DestroyTexture(texture_);
    if (renderer_) SDL_DestroyRenderer(renderer_);
    if (window_) SDL_DestroyWindow(window_);
    // SDL counts subsystem starts, so only those this object started are given back, and only
    // after the device and window that use them are gone.
    if (audioInit_) SDL_QuitSubSystem(SDL_INIT_AUDIO);
    if (videoInit_) SDL_QuitSubSystem(SDL_INIT_VIDEO);
    sws_freeContext(sws_);
    av_frame_free(&converted_);
}

bool Presenter::OpenWindow(const std::string &title, std::string *why) {
    if (window_) return true;
    // The flag outlives a failed window creation, so a second attempt does not start the subsystem
    // twice.
    if (!videoInit_) {
        if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
            if (why) *why = std::string("no display: ") + SDL_GetError();
            return false;
        }
        videoInit_ = true;
    }
    window_ = SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, 640,
                               360, SDL_WINDOW_RESIZABLE);
    if (!window_) {
        if (why) *why = std::string("no window: ") + SDL_GetError();
        return false;
    }
    renderer_ = SDL_CreateRenderer(window_, -1, 0);
    if (!renderer_) renderer_ = SDL_CreateRenderer(window_, -1, SDL_RENDERER_SOFTWARE);
    if (!renderer_) {
        if (why) *why = std::string("no renderer: ") + SDL_GetError();
        // Dropping the window here keeps the rule that a window implies a renderer: HasWindow
        // stays false and a later call can try again from the start.
        SDL_DestroyWindow(window_);
        window_ = nullptr;
        return false;
    }
    SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 255);
    SDL_RenderClear(renderer_);
    SDL_RenderPresent(renderer_);
    return true;
}

Presenter::Input Presenter::Poll() {
    Input answer = Input::None;
    SDL_Event event;
    // The loop empties the queue even after an answer is found. Later events of the same batch are
    // dropped, so Left followed by Escape answers SeekBack alone.
    while (SDL_PollEvent(&event)) {
        if (answer != Input::None) continue;
        switch (event.type) {
        case SDL_QUIT: answer = Input::Quit; break;
        case SDL_KEYDOWN:
            if (event.key.keysym.sym == SDLK_ESCAPE)
                answer = Input::Quit;
            else if (event.key.keysym.sym == SDLK_q)
                answer = Input::Stop;
            else if (event.key.keysym.sym == SDLK_LEFT)
                answer = Input::SeekBack;
            else if (event.key.keysym.sym == SDLK_RIGHT)
                answer = Input::SeekForward;
            else if (event.key.keysym.sym == SDLK_SPACE)
                answer = Input::TogglePause;
            else if (event.key.keysym.sym == SDLK_v)
                answer = Input::NextVideo;
            break;
        case SDL_WINDOWEVENT:
            if (event.window.event == SDL_WINDOWEVENT_EXPOSED ||
                event.window.event == SDL_WINDOWEVENT_SIZE_CHANGED) {
                Redraw();
            }
            break;
        default: break;
        }
    }
    return answer;
}

// Stores the reason and returns false, so that callers can fail in one statement. A later success
// does not clear the text, so it means something only right after a failure.
bool Presenter::Fail(const std::string &what) {
    error_ = what;
    return false;
}

// Brings the picture into the texture in up to three steps: choose the target format, convert into
// converted_ if the format differs, then copy the planes to a texture of matching size and kind.
// Nothing is drawn here.
bool Presenter::Upload(const AVFrame *frame) {
    if (frame->width <= 0 || frame->height <= 0) return Fail("a picture without a size");
    AVPixelFormat format = static_cast<AVPixelFormat>(frame->format);
    const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(format);
    if (!desc) return Fail("a picture of an unknown pixel format");
    // Pictures with alpha are blended over a checkerboard, as RGBA; the others go as planar
    // YUV, converted when they are not 8-bit 4:2:0 already.
    const bool alpha = (desc->flags & AV_PIX_FMT_FLAG_ALPHA) != 0;
    const AVPixelFormat target = alpha ? AV_PIX_FMT_RGBA : AV_PIX_FMT_YUV420P;
    const AVFrame *source = frame;
    // YUVJ420P has the same plane layout as YUV420P, so it goes to the texture without a
    // conversion.
    if (format != target && !(target == AV_PIX_FMT_YUV420P && format == AV_PIX_FMT_YUVJ420P)) {
        // The cached context is reused while size and formats stay the same and replaced
        // otherwise. The old pointer may be freed by the call, so the result must overwrite sws_
        // even when it is null.
        sws_ = sws_getCachedContext(sws_, frame->width, frame->height, format, frame->width,
                                    frame->height, target, SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (!sws_) return Fail(std::string("no conversion from ") + desc->name + " for the window");
        // One conversion buffer serves successive pictures and is allocated again only when the
        // size or target changes. Reuse works because the texture update below copies the pixels.
        if (!converted_ || converted_->width != frame->width ||
            converted_->height != frame->height || converted_->format != target) {
            av_frame_free(&converted_);
            converted_ = av_frame_alloc();
            if (!converted_) return Fail("out of memory");
            converted_->format = target;
            converted_->width = frame->width;
            converted_->height = frame->height;
            if (av_frame_get_buffer(converted_, 0) < 0) {
                av_frame_free(&converted_);
                return Fail("out of memory");
            }
        }
        int rows = sws_scale(sws_, frame->data, frame->linesize, 0, frame->height, converted_->data,
                             converted_->linesize);
        if (rows <= 0) return Fail(std::string("the conversion from ") + desc->name + " failed");
        source = converted_;
    }
    // A change of alpha needs a new texture even at the same size, because the two kinds differ in
    // pixel format. If creation fails, texture_ is left null and the next picture tries again.
    if (!texture_ || textureWidth_ != frame->width || textureHeight_ != frame->height ||
        textureAlpha_ != alpha) {
        if (texture_) SDL_DestroyTexture(texture_);
        texture_ =
            SDL_CreateTexture(renderer_, alpha ? SDL_PIXELFORMAT_RGBA32 : SDL_PIXELFORMAT_IYUV,
                              SDL_TEXTUREACCESS_STREAMING, frame->width, frame->height);
        if (!texture_) return Fail(std::string("no texture: ") + SDL_GetError());
        if (alpha && SDL_SetTextureBlendMode(texture_, SDL_BLENDMODE_BLEND) != 0) {
            SDL_DestroyTexture(texture_);
            texture_ = nullptr;
            return Fail(std::string("no blending: ") + SDL_GetError());
        }
        textureWidth_ = frame->width;
        textureHeight_ = frame->height;
        textureAlpha_ = alpha;
    }
    int error = alpha
                    ? SDL_UpdateTexture(texture_, nullptr, source->data[0], source->linesize[0])
                    : SDL_UpdateYUVTexture(texture_, nullptr, source->data[0], source->linesize[0],
                                           source->data[1], source->linesize[1], source->data[2],
                                           source->linesize[2]);
    if (error != 0) return Fail(std::string("the picture does not upload: ") + SDL_GetError());
    AVRational sar = frame->sample_aspect_ratio;
    // An unset sample aspect ratio counts as square pixels. For example, 720 by 576 with a ratio
    // of 16/15 gives 16/15 * 720 / 576, a display aspect of 4/3.
    double pixelAspect = sar.num > 0 && sar.den > 0 ? av_q2d(sar) : 1.0;
    displayAspect_ = pixelAspect * frame->width / frame->height;
    return true;
}

// Clears to black, fits the picture inside the renderer's output and presents. Before the first
// upload there is no texture, so the result is a plain black window.
bool Presenter::Render() {
    if (!renderer_) return false;
    SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 255);
    SDL_RenderClear(renderer_);
    if (texture_ && displayAspect_ > 0) {
        int w = 0, h = 0;
        SDL_GetRendererOutputSize(renderer_, &w, &h);
        SDL_Rect target{0, 0, w, h};
        if (w > 0 && h > 0) {
            // A window wider than the picture gets bars at the sides, otherwise above and below.
            // With an aspect of 1.5, a 1000 by 500 window gives a picture 750 wide at x 125, and a
            // 600 by 600 window gives one 400 high at y 100.
            if (double(w) / h > displayAspect_) {
                target.w = std::max(1, int(h * displayAspect_ + 0.5));
                target.x = (w - target.w) / 2;
            } else {
                target.h = std::max(1, int(w / displayAspect_ + 0.5));
                target.y = (h - target.h) / 2;
            }
            if (textureAlpha_) {
                // Light and dark grey squares under the picture, where it is transparent.
                const int kSquare = 16;
                SDL_SetRenderDrawColor(renderer_, 204, 204, 204, 255);
                SDL_RenderFillRect(renderer_, &target);
                SDL_SetRenderDrawColor(renderer_, 102, 102, 102, 255);
                for (int y = 0; y < target.h; y += kSquare) {
                    // The light fill is already there, so only the dark squares are drawn. Even
                    // rows start at x 16 and odd rows at 0, which makes the pattern alternate; the
                    // sizes are cut at the right and bottom edges to stay off the black bars.
                    for (int x = (y / kSquare) % 2 ? 0 : kSquare; x < target.w; x += 2 * kSquare) {
                        SDL_Rect square{target.x + x, target.y + y, std::min(kSquare, target.w - x),
                                        std::min(kSquare, target.h - y)};
                        SDL_RenderFillRect(renderer_, &square);
                    }
                }
            }
            if (SDL_RenderCopy(renderer_, texture_, nullptr, &target) != 0) {
                error_ = std::string("the picture does not draw: ") + SDL_GetError();
                SDL_RenderPresent(renderer_);
                return false;
            }
        }
    }
    SDL_RenderPresent(renderer_);
    return true;
}

bool Presenter::Show(const AVFrame *frame) {
    if (!window_) return Fail("no window");
    if (!Upload(frame)) return false;
    // Reached only after a successful upload, so a picture that fails does not use up the one-time
    // sizing. Afterwards the user's own resizing is left alone.
    if (!sized_) {
        // The first picture sizes the window, within the display.
        sized_ = true;
        // The height is kept and the width follows the display aspect: 720 by 576 shown at 4/3
        // asks for a window 768 wide.
        int w = std::max(160, int(frame->height * displayAspect_ + 0.5));
        int h = std::max(90, frame->height);
        SDL_Rect bounds;
        if (SDL_GetDisplayUsableBounds(SDL_GetWindowDisplayIndex(window_), &bounds) == 0 &&
            bounds.w > 0 && bounds.h > 0) {
            // One factor for both sides keeps the aspect, and 1.0 in the list prevents enlarging.
            // For 1920 by 1080 on a usable area of 1280 by 1024 the candidates are 1.0, 0.6 and
            // about 0.85, so the window becomes about 1152 by 648.
            double scale = std::min({1.0, 0.9 * bounds.w / w, 0.9 * bounds.h / h});
            w = std::max(1, int(w * scale));
            h = std::max(1, int(h * scale));
        }
        SDL_SetWindowSize(window_, w, h);
        SDL_SetWindowPosition(window_, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED);
    }
    return Render();
}

void Presenter::Redraw() { Render(); }

void Presenter::SetTitle(const std::string &title) {
    if (window_) SDL_SetWindowTitle(window_, title.c_str());
}

bool Presenter::OpenAudio(int rate, int channels, std::string *why) {
    // An open device is kept as it is: the rate and channel count of the first successful call
    // stay in force.
    if (audioDevice_ != 0) return true;
    if (rate <= 0 || channels <= 0 || channels > 8) {
        if (why) *why = "the device takes 1 to 8 channels";
        return false;
    }
    if (!audioInit_) {
        if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
            if (why) *why = std::string("no audio: ") + SDL_GetError();
            return false;
        }
        audioInit_ = true;
    }
    SDL_AudioSpec want;
    std::memset(&want, 0, sizeof want);
    want.freq = rate;
    want.format = AUDIO_S16SYS;
    want.channels = static_cast<Uint8>(channels);
    want.samples = 1024;
    SDL_AudioSpec have;
    // Passing 0 for the allowed changes makes SDL convert to whatever the hardware takes, so the
    // byte arithmetic below can rely on the requested format.
    audioDevice_ = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (audioDevice_ == 0) {
        if (why) *why = std::string("no audio device: ") + SDL_GetError();
        return false;
    }
    // Two bytes for each 16-bit sample: 48000 Hz stereo makes 192000 bytes a second.
    audioBytesPerSecond_ = rate * channels * 2;
    rate_ = rate;
    lastQueued_ = 0;
    deviceTakenAt_ = pausedAt_ = 0;
    audioDeviceBytes_ = have.size;
    return true;
}

bool Presenter::QueueAudio(const uint8_t *data, size_t bytes) {
    if (audioDevice_ == 0) return Fail("no audio device");
    if (bytes == 0) return true;
    if (bytes > 0x7FFFFFFFu || SDL_QueueAudio(audioDevice_, data, (Uint32)bytes) != 0)
        return Fail(std::string("the sound does not queue: ") + SDL_GetError());
    // Counting the added bytes lets HeldAudioBytes recognise a take. With 4096 seen before and
    // 8192 added, a queue of 8192 rather than 12288 shows that the device took some.
    lastQueued_ += bytes;
    return true;
}

size_t Presenter::QueuedAudioBytes() const {
    return audioDevice_ != 0 ? SDL_GetQueuedAudioSize(audioDevice_) : 0;
}

size_t Presenter::HeldAudioBytes() const {
    if (audioDevice_ == 0) return 0;
    size_t queued = SDL_GetQueuedAudioSize(audioDevice_);
    uint64_t now = SDL_GetPerformanceCounter();
    // The device takes a buffer from the queue when it starts playing it: of its buffer, what
    // has not played since the latest take is held yet. (The queue only grows by QueueAudio,
    // which counts what it adds: a smaller queue is a take.)
    if (queued < lastQueued_) deviceTakenAt_ = now;
    lastQueued_ = queued;
    // The device buffer holds samples only once it has been fed.
    if (queued == 0 || deviceTakenAt_ == 0) return queued;
    double played = double(now - deviceTakenAt_) / double(SDL_GetPerformanceFrequency()) *
                    double(audioBytesPerSecond_);
    // One sample for each channel, 4 bytes in stereo. The remainder is rounded down to whole
    // frames: of a 4096-byte buffer with 1921 bytes played, 2175 are left and 2172 are reported.
    size_t frame = size_t(std::max(1, audioBytesPerSecond_ / std::max(1, rate_)));
    size_t left = played >= double(audioDeviceBytes_)
                      ? 0
                      : (audioDeviceBytes_ - size_t(played)) / frame * frame;
    return queued + left;
}

void Presenter::ClearAudio() {
    if (audioDevice_ != 0) SDL_ClearQueuedAudio(audioDevice_);
}

void Presenter::PauseAudio(bool pause) {
    if (audioDevice_ == 0) return;
    SDL_PauseAudioDevice(audioDevice_, pause ? 1 : 0);
    // A paused device plays nothing of its buffer: the time paused does not count.
    uint64_t now = SDL_GetPerformanceCounter();
    if (pause && pausedAt_ == 0) {
        pausedAt_ = now;
    } else if (!pause && pausedAt_ != 0) {
        // Moving the take forward by the length of the pause preserves the time already played.
        // Taken at 100, paused at 150 and resumed at 400, it becomes 350, still 50 ticks ago.
        if (deviceTakenAt_ != 0) deviceTakenAt_ += now - pausedAt_;
        pausedAt_ = 0;
    }
}

}  // namespace qtvmedia
