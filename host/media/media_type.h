// Media types both ways: FFmpeg codec parameters to the media-type item of a CreateStream (the
// 64-byte header of three GUIDs and four fields, then the format block) and back.
//
// Layouts: VIDEOINFOHEADER for the classic FOURCC codecs, VIDEOINFOHEADER2 followed by the
// configuration record for HEVC, VP8, VP9 and AV1, MPEG2VIDEOINFO for H.264 (subtype AVC1:
// length-prefixed samples; subtype H264: Annex B) and MPEG-1/2 video, WAVEFORMATEX (with the
// codec's extra bytes) or WAVEFORMATEXTENSIBLE (more than two channels, more than 16 bits, a
// channel layout other than the default one, or E-AC-3, which has no wave tag of its own) for
// audio. Subtypes come from the FOURCC or wave tag through libavformat's RIFF tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>
extern "C" {
#include <libavcodec/codec_par.h>
#include <libavutil/rational.h>
}
struct AVStream;

namespace qtvmedia {

// The value of a CreateStream media-type item (setup item tag 1): the 64-byte header (major,
// subtype and format GUIDs; fixed-size samples, temporal compression, sample size, format
// length) and the format block. |frameRate| may be {0, 1} when unknown.
// false, with |why|, for a codec that has no RIFF tag / GUID or no format layout.
bool MediaTypeFromCodecParameters(const AVCodecParameters *par, AVRational frameRate,
                                  std::vector<uint8_t> *mediaType, std::string *why);

// Parses a media type received from a server (untrusted bytes: every length checked) into
// |par| (allocated by the caller with avcodec_parameters_alloc). false, with |why|, when the
// bytes are malformed or name no codec FFmpeg knows.
bool CodecParametersFromMediaType(const uint8_t *data, size_t size, AVCodecParameters *par,
                                  std::string *why);

// Shrinks a media type to at most |maxSize| bytes where that keeps the codec intact (strips SEI
// NAL units from an avcC / hvcC configuration record). true when it fits afterwards.
bool FitMediaType(std::vector<uint8_t> *mediaType, size_t maxSize);

// Whether samples of this media type are Annex B H.264 (subtype H264) rather than
// length-prefixed (AVC1); used by the file source to pick the bitstream filter.
bool MediaTypeIsAnnexB(const uint8_t *data, size_t size);

// The stream's setup value of item tag 2: the clockwise turn, in whole degrees 0 to 359, that
// its display matrix asks for (0 without one).
uint32_t StreamRotation(const AVStream *stream);

// Size of the media-type header that precedes the format block.
constexpr size_t kMediaTypeHeaderSize = 64;

}  // namespace qtvmedia
