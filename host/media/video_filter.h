// video_filter.h - what the window does to a decoded picture before it shows it: deinterlacing
// (libavfilter's bwdif, for pictures marked interlaced) and the turn the stream's display
// orientation asks for (quarter turns, as a player turns a phone clip upright). The decoder's
// own frames are never changed: the filter works on references of them.
//
// Use: VideoFilterPush for every decoded picture, VideoFilterPush with null at the end (a
// deinterlacer holds one picture back), VideoFilterFree. The graph is built at the first
// picture and again when the pictures' size or format changes or the first interlaced one
// comes; when a graph cannot be built the pictures go through unchanged.
#ifndef QTVMM_HOST_MEDIA_VIDEO_FILTER_H
#define QTVMM_HOST_MEDIA_VIDEO_FILTER_H

#include <string>
#include <vector>
extern "C" {
#include <libavutil/frame.h>
}

struct AVFilterGraph;
struct AVFilterContext;

namespace qtvmedia {

struct VideoFilter {
    int rotation = 0;  // degrees clockwise: 0, 90, 180 or 270
    AVFilterGraph *graph = nullptr;
    AVFilterContext *source = nullptr, *sink = nullptr;
    int width = 0, height = 0, format = -1;
    AVRational aspect{0, 1};
    bool interlaced = false;  // the graph deinterlaces
    bool failed = false;      // no graph for these pictures: they pass unchanged
    std::string error;        // why, once
};

// The turn for a display rotation of |degrees| clockwise (any value): the nearest quarter turn.
int VideoFilterQuarterTurn(long long degrees);

// Hands |frame| (null: the end) to the filter and appends what comes out to |out| (new
// references the caller frees). false when a picture was lost (out of memory, a graph error):
// the caller goes on with the next.
bool VideoFilterPush(VideoFilter *filter, const AVFrame *frame, std::vector<AVFrame *> *out);
void VideoFilterFree(VideoFilter *filter);

}  // namespace qtvmedia

#endif  // QTVMM_HOST_MEDIA_VIDEO_FILTER_H
