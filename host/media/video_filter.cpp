// video_filter.cpp - deinterlacing and turning pictures for the window with libavfilter.
#include "host/media/video_filter.h"

#include <cstdio>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
}

namespace qtvmedia {
namespace {

// Deinterlaces and turns decoded pictures through a libavfilter graph, or hands on plain
// references when neither is needed. VideoFilterPush compares each picture with the properties
// stored in VideoFilter, has Build make a new graph from Chain's text when they differ, feeds the
// picture in and lets Take collect the results. A null graph means pass-through. Times are in
// units of 100 ns on both sides. The rotation has to be set before the first push, since a change
// of it alone does not trigger a rebuild.
const AVRational kTimeBase = {1, 10000000};

void FreeGraph(VideoFilter *f) {
    avfilter_graph_free(&f->graph);
    // The graph owns both filter contexts, so these pointers die with it.
    f->source = f->sink = nullptr;
}

// The chain between source and sink, empty when the pictures pass unchanged.
std::string Chain(const VideoFilter &f) {
    std::string chain;
    auto add = [&](const char *step) {
        if (!chain.empty()) chain += ",";
        chain += step;
    };
    // Deinterlacing comes before the turn, because a quarter turn would make the field lines into
    // columns.
    if (f.interlaced) add("bwdif=mode=send_frame:parity=auto:deint=interlaced");
    if (f.rotation == 90) add("transpose=clock");
    if (f.rotation == 180) add("hflip,vflip");
    if (f.rotation == 270) add("transpose=cclock");
    return chain;
}

bool Build(VideoFilter *f, const AVFrame *frame) {
    FreeGraph(f);
    // The properties are stored before anything can fail, so a graph that cannot be built is not
    // tried again for each similar picture.
    f->width = frame->width;
    f->height = frame->height;
    f->format = frame->format;
    f->aspect = frame->sample_aspect_ratio;
    f->failed = false;
    std::string chain = Chain(*f);
    if (chain.empty()) return true;
    char args[256];
    std::snprintf(args, sizeof args,
                  "video_size=%dx%d:pix_fmt=%d:time_base=%d/%d:pixel_aspect=%d/%d", frame->width,
                  frame->height, frame->format, kTimeBase.num, kTimeBase.den,
                  f->aspect.num > 0 ? f->aspect.num : 1, f->aspect.den > 0 ? f->aspect.den : 1);
    AVFilterInOut *outputs = nullptr, *inputs = nullptr;
    int error = (f->graph = avfilter_graph_alloc()) ? 0 : AVERROR(ENOMEM);
    if (error >= 0) {
        f->graph->nb_threads = 1;
        error = avfilter_graph_create_filter(&f->source, avfilter_get_by_name("buffer"), "in", args,
                                             nullptr, f->graph);
    }
    if (error >= 0)
        error = avfilter_graph_create_filter(&f->sink, avfilter_get_by_name("buffersink"), "out",
                                             nullptr, nullptr, f->graph);
    if (error >= 0) {
        outputs = avfilter_inout_alloc();
        inputs = avfilter_inout_alloc();
        if (!outputs || !inputs) error = AVERROR(ENOMEM);
    }
    if (error >= 0) {
        // The names are seen from the chain's ends: the source's open output feeds the chain's
        // input, called "in", and the sink's open input receives its "out".
        outputs->name = av_strdup("in");
        outputs->filter_ctx = f->source;
        inputs->name = av_strdup("out");
        inputs->filter_ctx = f->sink;
        error = avfilter_graph_parse_ptr(f->graph, chain.c_str(), &inputs, &outputs, nullptr);
    }
    if (error >= 0) error = avfilter_graph_config(f->graph, nullptr);
    avfilter_inout_free(&inputs);
    avfilter_inout_free(&outputs);
    if (error < 0) {
        char text[AV_ERROR_MAX_STRING_SIZE] = {0};
        av_strerror(error, text, sizeof text);
        f->error = "the pictures are shown as decoded (" + chain + ": " + text + ")";
        // With the half-built graph gone, VideoFilterPush passes the pictures on unchanged.
        FreeGraph(f);
        f->failed = true;
        return false;
    }
    return true;
}

// Everything the sink has ready, appended to |out|, with its times in 100 ns again (a
// deinterlacer counts in half its input's time base).
bool Take(VideoFilter *f, std::vector<AVFrame *> *out) {
    const AVRational base = av_buffersink_get_time_base(f->sink);
    for (;;) {
        AVFrame *picture = av_frame_alloc();
        if (!picture) return false;
        int error = av_buffersink_get_frame(f->sink, picture);
        if (error < 0) {
            av_frame_free(&picture);
            // Needing more input and having reached the end are the normal ways to stop; other
            // errors report a loss, though pictures already appended stay in the list.
            return error == AVERROR(EAGAIN) || error == AVERROR_EOF;
        }
        // An unknown time must stay unknown, so it is not rescaled. With a base of 1/20000000, a
        // time of 800000 becomes 400000, which is 40 ms.
        if (picture->pts != AV_NOPTS_VALUE)
            picture->pts = av_rescale_q_rnd(picture->pts, base, kTimeBase, AV_ROUND_NEAR_INF);
        picture->pkt_duration =
            av_rescale_q_rnd(picture->pkt_duration, base, kTimeBase, AV_ROUND_NEAR_INF);
        out->push_back(picture);
    }
}

}  // namespace

int VideoFilterQuarterTurn(long long degrees) {
    long long d = degrees % 360;
    if (d < 0) d += 360;
    // Adding 45 rounds to the nearest quarter, with halves going up: 45 gives 90, 350 wraps to 0,
    // and -90 becomes 270.
    return int(((d + 45) / 90) % 4) * 90;
}

bool VideoFilterPush(VideoFilter *f, const AVFrame *frame, std::vector<AVFrame *> *out) {
    if (!frame) {
        if (!f->graph) return true;
        // A null frame marks the end of input, which makes the deinterlacer release the picture it
        // holds.
        if (av_buffersrc_add_frame_flags(f->source, nullptr, 0) < 0) return false;
        return Take(f, out);
    }
    // The initial format of -1 makes the first picture build. Interlacing counts only when it
    // first appears, so streams that mix both kinds do not rebuild back and forth.
    bool changed = f->format < 0 || frame->width != f->width || frame->height != f->height ||
                   frame->format != f->format ||
                   av_cmp_q(frame->sample_aspect_ratio, f->aspect) != 0 ||
                   (frame->interlaced_frame && !f->interlaced);
    if (changed) {
        // What the old graph holds back comes out first.
        if (f->graph && av_buffersrc_add_frame_flags(f->source, nullptr, 0) >= 0) Take(f, out);
        f->interlaced |= frame->interlaced_frame != 0;
        Build(f, frame);
    }
    if (!f->graph) {
        AVFrame *copy = av_frame_clone(frame);
        if (!copy) return false;
        out->push_back(copy);
        return true;
    }
    // Keeping the reference leaves the caller's frame intact, which is what makes the const_cast
    // acceptable.
    if (av_buffersrc_add_frame_flags(f->source, const_cast<AVFrame *>(frame),
                                     AV_BUFFERSRC_FLAG_KEEP_REF) < 0) {
        return false;
    }
    return Take(f, out);
}

void VideoFilterFree(VideoFilter *f) { FreeGraph(f); }

}  // namespace qtvmedia
