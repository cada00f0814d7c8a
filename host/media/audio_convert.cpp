// audio_convert.cpp - decoded audio to interleaved s16 with libswresample.
#include "host/media/audio_convert.h"

extern "C" {
#include <libavutil/error.h>
#include <libswresample/swresample.h>
}

namespace qtvmedia {
namespace {

std::string ErrorText(int error) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(error, text, sizeof text);
    return text;
}

// Runs the converter over |in| (null: what it holds) and appends the result to |out|.
bool Convert(AudioConvert *c, const uint8_t **in, int inSamples, std::vector<uint8_t> *out,
             std::string *why) {
    // An upper bound that also counts samples the converter already holds, so the buffer can be
    // sized before converting.
    int room = swr_get_out_samples(c->swr, inSamples);
    if (room < 0) {
        if (why) *why = "cannot convert the audio: " + ErrorText(room);
        return false;
    }
    if (room == 0 && inSamples == 0) return true;
    // Two bytes per s16 sample: for stereo a frame is 4 bytes, so a room of 1024 grows |out| by
    // 4096 bytes, and 1000 frames actually made cut that back to 4000 below.
    const size_t frameBytes = size_t(c->outLayout.nb_channels) * 2;
    const size_t before = out->size();
    out->resize(before + size_t(room) * frameBytes);
    // Interleaved output has a single plane, so one destination pointer is enough. It is taken
    // after the resize, which may move the buffer.
    uint8_t *dst = out->data() + before;
    int got = swr_convert(c->swr, &dst, room, in, inSamples);
    if (got < 0) {
        // Takes back the room added above, so the caller keeps exactly the bytes it had before.
        out->resize(before);
        if (why) *why = "cannot convert the audio: " + ErrorText(got);
        return false;
    }
    out->resize(before + size_t(got) * frameBytes);
    return true;
}

}  // namespace

bool AudioConvertFrame(AudioConvert *c, const AVFrame *frame, std::vector<uint8_t> *out,
                       std::string *why) {
    const int format = frame->format;
    const int rate = frame->sample_rate;
    if (rate <= 0 || frame->ch_layout.nb_channels <= 0 || format < 0) {
        if (why) *why = "cannot convert the audio: a frame without rate, channels or format";
        return false;
    }
    if (!c->swr || format != c->inFormat || rate != c->inRate ||
        av_channel_layout_compare(&frame->ch_layout, &c->inLayout) != 0) {
        // A change of format, rate or layout: what the old converter holds goes out first.
        if (c->swr && !Convert(c, nullptr, 0, out, why)) return false;
        swr_free(&c->swr);
        // Only the first frame sets the output. If it is 48000 Hz stereo, a later 44100 Hz mono
        // frame is resampled and upmixed to that.
        if (c->outRate == 0) {
            c->outRate = rate;
            if (av_channel_layout_copy(&c->outLayout, &frame->ch_layout) < 0) {
                if (why) *why = "cannot convert the audio: out of memory";
                // Back to 0, so that the next frame chooses the output again.
                c->outRate = 0;
                return false;
            }
        }
        av_channel_layout_uninit(&c->inLayout);
        c->inFormat = -1;
        c->inRate = 0;
        int error = av_channel_layout_copy(&c->inLayout, &frame->ch_layout);
        if (error >= 0)
            error = swr_alloc_set_opts2(&c->swr, &c->outLayout, AV_SAMPLE_FMT_S16, c->outRate,
                                        &c->inLayout, static_cast<AVSampleFormat>(format), rate, 0,
                                        nullptr);
        if (error >= 0) error = swr_init(c->swr);
        if (error < 0) {
            // Leaves the pointer null, so the next frame builds a converter again; the output rate
            // and layout already chosen stay.
            swr_free(&c->swr);
            if (why) *why = "cannot convert the audio: " + ErrorText(error);
            return false;
        }
        // Recorded only once the converter is initialised, as these values decide whether the next
        // frame can reuse it.
        c->inFormat = format;
        c->inRate = rate;
    }
    return Convert(c, const_cast<const uint8_t **>(frame->extended_data), frame->nb_samples, out,
                   why);
}

bool AudioConvertDrain(AudioConvert *c, std::vector<uint8_t> *out, std::string *why) {
    // No converter means nothing is held, which counts as success.
    if (!c->swr) return true;
    return Convert(c, nullptr, 0, out, why);
}

int AudioConvertChannels(const AudioConvert &c) {
    return c.outRate > 0 ? c.outLayout.nb_channels : 0;
}

int AudioConvertRate(const AudioConvert &c) { return c.outRate; }

// Clearing the output rate too lets the next frame fix a new output format, as when the engine's
// reader restarts after the end of stream.
void AudioConvertFree(AudioConvert *c) {
    swr_free(&c->swr);
    av_channel_layout_uninit(&c->inLayout);
    av_channel_layout_uninit(&c->outLayout);
    c->inFormat = -1;
    c->inRate = 0;
    c->outRate = 0;
}

}  // namespace qtvmedia
