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

Presenter::~Presenter() {
    if (audioDevice_ != 0) SDL_CloseAudioDevice(audioDevice_);
    if (texture_) SDL_DestroyTexture(texture_);
    if (renderer_) SDL_DestroyRenderer(renderer_);
    if (window_) SDL_DestroyWindow(window_);
    if (audioInit_) SDL_QuitSubSystem(SDL_INIT_AUDIO);
    if (videoInit_) SDL_QuitSubSystem(SDL_INIT_VIDEO);
    sws_freeContext(sws_);
    av_frame_free(&converted_);
}

bool Presenter::OpenWindow(const std::string &title, std::string *why) {
    if (window_) return true;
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
    while (SDL_PollEvent(&event)) {
        if (answer != Input::None) continue;
        switch (event.type) {
        case SDL_QUIT: answer = Input::Quit; break;
        case SDL_KEYDOWN:
            if (event.key.keysym.sym == SDLK_q || event.key.keysym.sym == SDLK_ESCAPE)
                answer = Input::Quit;
            else if (event.key.keysym.sym == SDLK_SPACE)
                answer = Input::TogglePause;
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

bool Presenter::Upload(const AVFrame *frame) {
    if (frame->width <= 0 || frame->height <= 0) return false;
    const AVFrame *source = frame;
    AVPixelFormat format = static_cast<AVPixelFormat>(frame->format);
    if (format != AV_PIX_FMT_YUV420P && format != AV_PIX_FMT_YUVJ420P) {
        sws_ = sws_getCachedContext(sws_, frame->width, frame->height, format, frame->width,
                                    frame->height, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr,
                                    nullptr, nullptr);
        if (!sws_) return false;
        if (!converted_ || converted_->width != frame->width ||
            converted_->height != frame->height) {
            av_frame_free(&converted_);
            converted_ = av_frame_alloc();
            if (!converted_) return false;
            converted_->format = AV_PIX_FMT_YUV420P;
            converted_->width = frame->width;
            converted_->height = frame->height;
            if (av_frame_get_buffer(converted_, 0) < 0) {
                av_frame_free(&converted_);
                return false;
            }
        }
        sws_scale(sws_, frame->data, frame->linesize, 0, frame->height, converted_->data,
                  converted_->linesize);
        source = converted_;
    }
    if (!texture_ || textureWidth_ != frame->width || textureHeight_ != frame->height) {
        if (texture_) SDL_DestroyTexture(texture_);
        texture_ = SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_IYUV, SDL_TEXTUREACCESS_STREAMING,
                                     frame->width, frame->height);
        if (!texture_) return false;
        textureWidth_ = frame->width;
        textureHeight_ = frame->height;
    }
    SDL_UpdateYUVTexture(texture_, nullptr, source->data[0], source->linesize[0], source->data[1],
                         source->linesize[1], source->data[2], source->linesize[2]);
    AVRational sar = frame->sample_aspect_ratio;
    double pixelAspect = sar.num > 0 && sar.den > 0 ? av_q2d(sar) : 1.0;
    displayAspect_ = pixelAspect * frame->width / frame->height;
    return true;
}

void Presenter::Render() {
    if (!renderer_) return;
    SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 255);
    SDL_RenderClear(renderer_);
    if (texture_ && displayAspect_ > 0) {
        int w = 0, h = 0;
        SDL_GetRendererOutputSize(renderer_, &w, &h);
        SDL_Rect target{0, 0, w, h};
        if (w > 0 && h > 0) {
            if (double(w) / h > displayAspect_) {
                target.w = std::max(1, int(h * displayAspect_ + 0.5));
                target.x = (w - target.w) / 2;
            } else {
                target.h = std::max(1, int(w / displayAspect_ + 0.5));
                target.y = (h - target.h) / 2;
            }
            SDL_RenderCopy(renderer_, texture_, nullptr, &target);
        }
    }
    SDL_RenderPresent(renderer_);
}

bool Presenter::Show(const AVFrame *frame) {
    if (!window_ || !Upload(frame)) return false;
    if (!sized_) {
        // The first picture sizes the window, within the display.
        sized_ = true;
        int w = std::max(160, int(frame->height * displayAspect_ + 0.5));
        int h = std::max(90, frame->height);
        SDL_Rect bounds;
        if (SDL_GetDisplayUsableBounds(SDL_GetWindowDisplayIndex(window_), &bounds) == 0 &&
            bounds.w > 0 && bounds.h > 0) {
            double scale = std::min({1.0, 0.9 * bounds.w / w, 0.9 * bounds.h / h});
            w = std::max(1, int(w * scale));
            h = std::max(1, int(h * scale));
        }
        SDL_SetWindowSize(window_, w, h);
        SDL_SetWindowPosition(window_, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED);
    }
    Render();
    return true;
}

void Presenter::Redraw() { Render(); }

void Presenter::SetTitle(const std::string &title) {
    if (window_) SDL_SetWindowTitle(window_, title.c_str());
}

bool Presenter::OpenAudio(int rate, int channels, std::string *why) {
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
    audioDevice_ = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (audioDevice_ == 0) {
        if (why) *why = std::string("no audio device: ") + SDL_GetError();
        return false;
    }
    audioBytesPerSecond_ = rate * channels * 2;
    return true;
}

void Presenter::QueueAudio(const uint8_t *data, size_t bytes) {
    if (audioDevice_ != 0 && bytes > 0) SDL_QueueAudio(audioDevice_, data, (Uint32)bytes);
}

size_t Presenter::QueuedAudioBytes() const {
    return audioDevice_ != 0 ? SDL_GetQueuedAudioSize(audioDevice_) : 0;
}

void Presenter::PauseAudio(bool pause) {
    if (audioDevice_ != 0) SDL_PauseAudioDevice(audioDevice_, pause ? 1 : 0);
}

}  // namespace qtvmedia
