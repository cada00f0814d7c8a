// Fuzz target: the media-type parser of the real-media library. The bytes are a media-type
// item's value as a server sends it. Whatever they are, the parser must not read past them nor
// allocate from an unchecked size (the address sanitizer watches); what it accepts must open a
// decoder context, build a media type again that parses to the same codec, and survive being
// made to fit a smaller packet.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include "host/media/media_type.h"

namespace {

struct ParDeleter {
    void operator()(AVCodecParameters *par) const { avcodec_parameters_free(&par); }
};
using ParPtr = std::unique_ptr<AVCodecParameters, ParDeleter>;

// A broken invariant is a finding: stop here so that libFuzzer keeps the input.
void Check(bool condition) {
    if (!condition) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    av_log_set_level(AV_LOG_QUIET);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // An exact copy, so that a read one byte past the input is seen.
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[size ? size : 1]);
    if (size) memcpy(bytes.get(), data, size);

    ParPtr par(avcodec_parameters_alloc());
    if (!par) return 0;
    std::string why;
    bool accepted = qtvmedia::CodecParametersFromMediaType(bytes.get(), size, par.get(), &why);
    Check(accepted || !why.empty());
    qtvmedia::MediaTypeIsAnnexB(bytes.get(), size);

    if (accepted) {
        Check(par->codec_id != AV_CODEC_ID_NONE);
        Check(par->codec_type == AVMEDIA_TYPE_VIDEO || par->codec_type == AVMEDIA_TYPE_AUDIO);
        Check(par->extradata_size >= 0 && (size_t)par->extradata_size <= size);
        // What the engine does next: a decoder context from the parameters (no decoding).
        AVCodecContext *context = avcodec_alloc_context3(nullptr);
        if (context) {
            Check(avcodec_parameters_to_context(context, par.get()) >= 0);
            avcodec_free_context(&context);
        }
        // Accepted parameters that build a media type again parse to the same codec.
        std::vector<uint8_t> again;
        if (qtvmedia::MediaTypeFromCodecParameters(par.get(), {0, 1}, &again, &why)) {
            ParPtr reparsed(avcodec_parameters_alloc());
            Check(qtvmedia::CodecParametersFromMediaType(again.data(), again.size(), reparsed.get(),
                                                         &why));
            Check(reparsed->codec_id == par->codec_id);
        }
    }

    // Shrinking: a result that fits is no larger than asked and parses as the input did.
    std::vector<uint8_t> fitted(bytes.get(), bytes.get() + size);
    size_t limit = size / 2;
    if (qtvmedia::FitMediaType(&fitted, limit) && fitted.size() != size) {
        Check(fitted.size() <= limit);
        ParPtr shrunk(avcodec_parameters_alloc());
        bool parsed = qtvmedia::CodecParametersFromMediaType(fitted.data(), fitted.size(),
                                                             shrunk.get(), &why);
        if (accepted) {
            Check(parsed);
            Check(shrunk->codec_id == par->codec_id);
        }
    }
    return 0;
}
