// frame_queue.h - the decoded frames of one stream waiting for presentation.
//
// One writer (the stream's reader, which decodes) and one reader (the presentation). The writer
// waits while the queue is full: so many frames, or so much media time from the oldest to the
// new one; while it waits it reads no sample, so the ring holds what is not decoded yet and
// flow control holds the server back. The queue's own mutex guards it and is held only for the
// hand-over, never across a decode or a presentation call.
#ifndef QTVMM_HOST_MEDIA_FRAME_QUEUE_H
#define QTVMM_HOST_MEDIA_FRAME_QUEUE_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>
extern "C" {
#include <libavutil/frame.h>
}

namespace qtvmedia {

// One frame for presentation: the picture for the window, or the s16 samples for the audio
// device, or its time alone; and the decoder's own frame it was made from, for the engine's
// onFrame once it is presented.
struct QueuedFrame {
    int64_t pts = 0;       // 100 ns
    int64_t duration = 0;  // 100 ns
    AVFrame *picture = nullptr;
    AVFrame *source = nullptr;  // a reference of the decoder's frame (null: none)
    std::vector<uint8_t> audio;
    int rate = 0, channels = 0;  // of |audio|
    uint32_t flushes = 0;        // the stream's flushes when it was decoded (older: dropped)
};

struct FrameQueue {
    std::mutex lock;
    std::condition_variable room;  // the writer waits on it
    std::deque<QueuedFrame> frames;
    size_t maxCount = 48;
    int64_t maxSpan = 5000000;  // 100 ns
    bool aborted = false;       // pushes fail, the writer is woken
};

// Frees the frame's picture and source.
void QueuedFrameFree(QueuedFrame *frame);

// Queues |frame| (taken over), waiting for room. false when the queue was aborted: |frame| is
// then still the caller's.
bool FrameQueuePush(FrameQueue *queue, QueuedFrame *frame);
// The oldest frame's time and whether there is one.
bool FrameQueueFront(FrameQueue *queue, int64_t *pts, int64_t *duration);
// Takes the oldest frame into |*out| (whose picture and source the caller frees). false when
// empty.
bool FrameQueuePop(FrameQueue *queue, QueuedFrame *out);
size_t FrameQueueSize(FrameQueue *queue);
// Fails every push from now on and frees what is queued, or, with |left|, moves it there in
// order (the caller frees it); the writer, if waiting, returns.
void FrameQueueAbort(FrameQueue *queue, std::deque<QueuedFrame> *left = nullptr);
// Frees what is queued (the queue stays usable).
void FrameQueueClear(FrameQueue *queue);

}  // namespace qtvmedia

#endif  // QTVMM_HOST_MEDIA_FRAME_QUEUE_H
