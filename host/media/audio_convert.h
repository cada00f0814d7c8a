// audio_convert.h - the one path from decoded audio to interleaved signed 16-bit samples, shared
// by the decoding engine (the audio device) and the player (its WAV file and checks).
//
// The output's rate and channel layout are those of the first frame converted and stay so for
// the whole stream (a device or a file is opened once); the input may change its sample format,
// rate or layout at any frame: the converter is then built again, and what the old one still
// held is taken out first, so nothing is lost. libswresample's defaults throughout, as the
// ffmpeg command line converts.
#ifndef QTVMM_HOST_MEDIA_AUDIO_CONVERT_H
#define QTVMM_HOST_MEDIA_AUDIO_CONVERT_H

#include <cstdint>
#include <string>
#include <vector>
extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

struct SwrContext;

namespace qtvmedia {

struct AudioConvert {
    SwrContext *swr = nullptr;
    AVChannelLayout inLayout{}, outLayout{};
    int inFormat = -1, inRate = 0;
    int outRate = 0;  // 0 until the first frame
};

// Appends |frame| as interleaved s16 to |out|. false, with |why|, when the frame cannot be
// converted (a rate or layout libswresample refuses, or a conversion error); |out| then keeps
// what was appended before.
bool AudioConvertFrame(AudioConvert *convert, const AVFrame *frame, std::vector<uint8_t> *out,
                       std::string *why);
// Appends what the converter still holds (a resampler's delay) at the end of the stream.
bool AudioConvertDrain(AudioConvert *convert, std::vector<uint8_t> *out, std::string *why);
// The output's channel count (0 before the first frame) and rate.
int AudioConvertChannels(const AudioConvert &convert);
int AudioConvertRate(const AudioConvert &convert);
// Frees the converter; the record can be used again afterwards.
void AudioConvertFree(AudioConvert *convert);

}  // namespace qtvmedia

#endif  // QTVMM_HOST_MEDIA_AUDIO_CONVERT_H
