// frame_queue.cpp - the frames of one stream between its decoding and the presentation.
#include "host/media/frame_queue.h"

namespace qtvmedia {

void QueuedFrameFree(QueuedFrame *frame) {
    av_frame_free(&frame->picture);
    av_frame_free(&frame->source);
}

bool FrameQueuePush(FrameQueue *q, QueuedFrame *frame) {
    std::unique_lock<std::mutex> lock(q->lock);
    // An empty queue takes a frame whatever its time, so one frame always gets through. With the
    // default |maxSpan| of 5000000 and the oldest frame at 0, a frame at 4000000 goes in and one
    // at 5000000 waits.
    q->room.wait(lock, [&] {
        return q->aborted || q->frames.empty() ||
               (q->frames.size() < q->maxCount && frame->pts - q->frames.front().pts < q->maxSpan);
    });
    if (q->aborted) return false;
    q->frames.push_back(std::move(*frame));
    // Moving the struct copies its raw pointers, so they are nulled here; otherwise queue and
    // caller would both free the same frames.
    frame->picture = nullptr;
    frame->source = nullptr;
    return true;
}

bool FrameQueueFront(FrameQueue *q, int64_t *pts, int64_t *duration) {
    std::lock_guard<std::mutex> lock(q->lock);
    if (q->frames.empty()) return false;
    if (pts) *pts = q->frames.front().pts;
    if (duration) *duration = q->frames.front().duration;
    return true;
}

bool FrameQueuePop(FrameQueue *q, QueuedFrame *out) {
    {
        std::lock_guard<std::mutex> lock(q->lock);
        if (q->frames.empty()) return false;
        *out = std::move(q->frames.front());
        // |*out| has been overwritten without freeing, so the caller must not pass a struct that
        // still owns frames.
        q->frames.pop_front();
    }
    q->room.notify_one();
    return true;
}

size_t FrameQueueSize(FrameQueue *q) {
    std::lock_guard<std::mutex> lock(q->lock);
    return q->frames.size();
}

void FrameQueueAbort(FrameQueue *q, std::deque<QueuedFrame> *left) {
    {
        std::lock_guard<std::mutex> lock(q->lock);
        q->aborted = true;
        if (left) {
            // The clear below destroys the structs without freeing their AVFrames, which now
            // belong to |left|.
            for (QueuedFrame &f : q->frames) left->push_back(std::move(f));
        } else {
            for (QueuedFrame &f : q->frames) QueuedFrameFree(&f);
        }
        q->frames.clear();
    }
    q->room.notify_all();
}

void FrameQueueClear(FrameQueue *q) {
    {
        std::lock_guard<std::mutex> lock(q->lock);
        for (QueuedFrame &f : q->frames) QueuedFrameFree(&f);
        q->frames.clear();
    }
    // |aborted| is left as it is: clearing does not revive an aborted queue.
    q->room.notify_all();
}

}  // namespace qtvmedia
