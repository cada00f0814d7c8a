// bench_parts.cpp - the parts the hot paths are made of, each measured alone, so that the
// report can say how much of a figure they take: a host lock pair, the ring handle check, a
// registry reference, the pending state notice walk, a packet buffer.
#include <benchmark/benchmark.h>

#include "bench/bench_figures.h"
#include "bench/bench_support.h"
#include "buffering/sample_ring.h"
#include "context/mm_context.h"
#include "context/stream_status.h"
#include "driver/host_binding.h"
#include "driver/packet_buffer.h"
#include "platform/platform.h"

namespace qtvbench {
namespace {

// A session with one stream (1, 1) and its 64 KiB ring; null stream on failure.
MmStream *Prepare(benchmark::State &state, Session &session) {
    // Stream (1, 1) is what RunStreamAcquirePut later looks up, so the two must keep the same ids.
    // It is added before Start, and a null result leaves the session unstarted.
    MmStream *stream = session.AddStream(1, 1, 64 * kKiB);
    if (!stream) {
        state.SkipWithError(session.error().c_str());
        return nullptr;
    }
    session.Start();
    return stream;
}

// Called after the timed loop, so the cost of Finish stays out of the figure. An empty string
// means success; other text marks the run as failed.
void Done(benchmark::State &state, Session &session) {
    std::string error = session.Finish();
    if (!error.empty()) state.SkipWithError(error.c_str());
}

void RunHostLockPair(benchmark::State &state) {
    Session session(2048);
    // Prepare has already reported the error, so returning is enough.
    if (!Prepare(state, session)) return;
    void *mutex = nullptr;
    if (HostMutexCreate(&mutex) != 0 || !mutex) {
        state.SkipWithError("no mutex");
        return;
    }
    // One thread takes and releases the mutex, so this is the cost without contention.
    for (auto _ : state) {
        HostMutexLock(mutex);
        HostMutexUnlock(mutex);
    }
    HostMutexDestroy(mutex);
    Done(state, session);
}

void RunRingHandleCheck(benchmark::State &state) {
    Session session(2048);
    MmStream *stream = Prepare(state, session);
    if (!stream) return;
    MmContext *context = session.Context();
    bool bad = false;
    for (auto _ : state) {
        MmStream *found = StreamAcquireRing(context, stream->ring);
        benchmark::DoNotOptimize(found);
        // Failures gather in a flag and are reported after the loop, which keeps the reporting out
        // of the timing.
        bad |= found != stream;
        // Gives back the reference taken above, so none pile up over the iterations; the figure
        // covers both calls.
        StreamPut(context, found);
    }
    if (bad) state.SkipWithError("a live ring was taken for a bad handle");
    Done(state, session);
}

void RunStreamAcquirePut(benchmark::State &state) {
    Session session(2048);
    if (!Prepare(state, session)) return;
    MmContext *context = session.Context();
    bool lost = false;
    for (auto _ : state) {
        MmStream *stream = StreamAcquire(context, 1, 1);
        lost |= stream == nullptr;
        StreamPut(context, stream);
    }
    if (lost) state.SkipWithError("the stream was not found");
    Done(state, session);
}

void RunStateNoticePending(benchmark::State &state) {
    Session session(2048);
    if (!Prepare(state, session)) return;
    // The Context() call is timed too. No packet is delivered in the loop.
    for (auto _ : state) benchmark::DoNotOptimize(StateNoticePending(session.Context()));
    Done(state, session);
}

void RunPacketBuffer(benchmark::State &state) {
    Session session(2048);
    if (!Prepare(state, session)) return;
    bool lost = false;
    for (auto _ : state) {
        PacketBuffer *packet = PacketBufferCreate(4500);
        lost |= packet == nullptr;
        // Makes the compiler treat the pointer as used between create and destroy.
        benchmark::DoNotOptimize(packet);
        PacketBufferDestroy(packet);
    }
    if (lost) state.SkipWithError("no packet buffer");
    Done(state, session);
}

}  // namespace

void RegisterPartBenchmarks() {
    // Entries pair with PartFigures() by index alone, so a change of order in one list must be
    // made in the other, or figures appear under the wrong names.
    void (*const runs[])(benchmark::State &) = {RunHostLockPair, RunRingHandleCheck,
                                                RunStreamAcquirePut, RunStateNoticePending,
                                                RunPacketBuffer};
    const std::vector<PartFigure> &figures = PartFigures();
    // Stops at the shorter list: with five functions and six figures, the sixth figure is not
    // registered.
    for (size_t i = 0; i < figures.size() && i < sizeof runs / sizeof runs[0]; ++i) {
        benchmark::RegisterBenchmark(figures[i].name, runs[i])
            ->UseRealTime()
            ->Unit(benchmark::kNanosecond);
    }
}

}  // namespace qtvbench
