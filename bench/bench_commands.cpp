// bench_commands.cpp - command handling: the time one server command takes from
// MmDataArrival to its effect (and its reply leaving through MmPoll, where it has one).
#include <benchmark/benchmark.h>

#include <cstring>

#include "bench/bench_figures.h"
#include "bench/bench_support.h"
#include "channel/message_catalogue.h"
#include "host/wire_codec.h"

namespace qtvbench {
namespace {

using qtvwire::Item;

// Times four server commands from delivery to effect. Each runner sets up a Session, builds its
// packet and notes the start counts before the loop, so none of that is timed; the loop then
// delivers the same packet again and again, with the poll, release or read that completes the
// command. Failures gather in one flag, checked after the loop by Report, which either marks the
// benchmark as failed or finishes the session and publishes the counters.
// RegisterCommandBenchmarks ties the runners to their registered names.
void Report(benchmark::State &state, Session &session, uint64_t allocations, bool bad,
            const char *what) {
    // Read before Finish, so allocations made while the session ends are not charged to the
    // iterations.
    uint64_t made = session.HostAllocations() - allocations;
    if (bad) {
        state.SkipWithError(what);
        return;
    }
    std::string error = session.Finish();
    if (!error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    // With one packet per iteration, the report's time per packet is the time of the whole
    // iteration, including any poll, release or read.
    state.counters[kCounterPackets] = 1;
    // A mean over the run: 3000 allocations in 1000 iterations give 3.0, and zero iterations give
    // 0 rather than a division by zero.
    state.counters[kCounterAllocations] =
        state.iterations() ? (double)made / (double)state.iterations() : 0.0;
}

// QueryProperties with properties 0, 1 and 2; the 44-byte reply leaves on one poll.
void RunQueryProperties(benchmark::State &state) {
    Session session(2048);
    if (!session.AddStream(1, 1, 64 * kKiB)) {
        state.SkipWithError(session.error().c_str());
        return;
    }
    session.Start();
    Packet packet = qtvwire::Packet(
        CMD_QUERY_PROPERTIES, qtvwire::PropertyList({qtvwire::U32Item(0, 0), qtvwire::U32Item(1, 0),
                                                     qtvwire::U32Item(2, 0)}));
    FrameSink &sink = session.Sink();
    uint64_t frames = sink.frames;
    uint64_t allocations = session.HostAllocations();
    bool bad = false;
    for (auto _ : state) {
        bad |= session.Deliver(packet) != STATUS_OK;
        // STATUS_NO_DATA is the expected result of this poll; or-ing into the flag keeps an early
        // failure through later good iterations.
        bad |= session.Poll() != STATUS_NO_DATA;
    }
    // 1000 iterations must add exactly 1000 frames, so a missing reply and a surplus one both fail
    // the run.
    bad |= sink.frames - frames != (uint64_t)state.iterations();
    bad |= sink.reserved != 44 + 4 || sink.frame[2] != MSG_PROPERTIES_REPLY;
    Report(state, session, allocations, bad, "a query was not answered");
}

// CreateStream with a media type; the engine acknowledges (S_OK) and takes the setup record,
// the acknowledgement leaves on one poll, the engine releases the stream (callback 3).
void RunCreateStream(benchmark::State &state) {
    Session session(2048);
    session.Start();
    if (!session.ok()) {
        state.SkipWithError(session.error().c_str());
        return;
    }
    qtvwire::MediaType type;
    type.guids[0].data1 = 0x73646976u;
    type.guids[1].data1 = 0x3234564Eu;
    type.fields[0] = 1;
    type.format.assign(18, 0x11);
    Item media;
    media.tag = SETUP_TAG_MEDIA_TYPE;
    media.value = qtvwire::EncodeMediaType(type);
    Packet packet =
        qtvwire::Packet(CMD_CREATE_STREAM, qtvwire::StreamSetup(7, 1, 1 * kMiB, {media}));
    ReleaseStreamProc release = session.Callbacks()->releaseStream;
    FrameSink &sink = session.Sink();
    uint64_t frames = sink.frames;
    uint64_t allocations = session.HostAllocations();
    bool bad = false;
    for (auto _ : state) {
        bad |= session.Deliver(packet) != STATUS_OK;
        bad |= session.Poll() != STATUS_NO_DATA;
        // The same setup packet is delivered every iteration, so the stream just created is
        // released here to keep streams from piling up.
        bad |= release(LeanEngineLastCreated()) != S_OK;
    }
    // Copied out bytewise because the result sits inside a byte buffer, where a cast pointer could
    // break alignment and aliasing rules.
    uint32_t result;
    std::memcpy(&result, sink.frame + 12, sizeof result);
    bad |= sink.frames - frames != (uint64_t)state.iterations();
    bad |= sink.frame[2] != MSG_STREAM_ACK || result != S_OK;
    Report(state, session, allocations, bad, "a stream was not created and acknowledged");
}

// StreamControl with five items (a bare signal, a u32, a 16-byte value, another u32 and a
// 20-byte value), handed to the media engine in one MmaNotifyStream.
void RunStreamControl(benchmark::State &state) {
    Session session(2048);
    if (!session.AddStream(1, 1, 64 * kKiB)) {
        state.SkipWithError(session.error().c_str());
        return;
    }
    session.Start();
    Item signal;
    signal.tag = 1;
    Item values;
    values.tag = 6;
    values.value.assign(16, 0x22);
    Item record;
    record.tag = 14;
    record.value.assign(20, 0x33);
    Packet packet = qtvwire::Packet(
        CMD_STREAM_CONTROL,
        qtvwire::StreamControl(
            1, 1, {signal, qtvwire::U32Item(5, 300), values, qtvwire::U32Item(11, 7), record}));
    // The expected rise is one notice per packet, not one per item: 1000 deliveries of this
    // five-item list must add 1000.
    uint64_t notices = LeanEngineNotices();
    uint64_t allocations = session.HostAllocations();
    bool bad = false;
    for (auto _ : state) bad |= session.Deliver(packet) != STATUS_OK;
    bad |= LeanEngineNotices() - notices != (uint64_t)state.iterations();
    Report(state, session, allocations, bad, "a control list did not reach the engine");
}

// SampleData with one sample of 16 data bytes, and the consuming read that takes it out.
void RunSampleData(benchmark::State &state) {
    Session session(2048);
    MmStream *stream = session.AddStream(1, 1, 64 * kKiB);
    if (!stream) {
        state.SkipWithError(session.error().c_str());
        return;
    }
    session.Start();
    SampleMessage message = BuildSampleMessage(1, 1, 16, 2048);
    // A sample split over several packets would be only partly delivered by the loop, which sends
    // the first packet alone.
    if (message.packets.size() != 1) {
        state.SkipWithError("the sample does not fit one packet");
        return;
    }
    Packet &packet = message.packets[0];
    SampleRing *ring = stream->ring;
    SampleRingReadProc read = session.Callbacks()->sampleRingRead;
    std::vector<uint8_t> destination(message.recordLength);
    uint64_t allocations = session.HostAllocations();
    // Holds the raw status values or-ed together, unlike the bool in the other runners, so this
    // check relies on success being zero.
    uint32_t bad = 0;
    for (auto _ : state) {
        bad |= session.Deliver(packet);
        // The consuming read empties the ring again; without it the samples would accumulate in
        // the 64 KiB ring.
        bad |= read(ring, destination.data(), 0, message.recordLength, 1);
    }
    // Compares what the last read left in the buffer, outside the loop so that the comparison is
    // not timed.
    bad |= std::memcmp(destination.data(), message.record.data(), message.recordLength) != 0;
    Report(state, session, allocations, bad != 0, "a sample was not stored and read");
}

}  // namespace

void RegisterCommandBenchmarks() {
    // The order must match CommandFigures, since entries are paired by index; swapping two here
    // would publish times under the wrong names.
    void (*const runs[])(benchmark::State &) = {RunQueryProperties, RunCreateStream,
                                                RunStreamControl, RunSampleData};
    const std::vector<CommandFigure> &figures = CommandFigures();
    // Stops at the shorter of the two lists, so an entry without a counterpart is not registered.
    for (size_t i = 0; i < figures.size() && i < sizeof runs / sizeof runs[0]; ++i) {
        benchmark::RegisterBenchmark(figures[i].name, runs[i])
            ->UseRealTime()
            ->Unit(benchmark::kNanosecond);
    }
}

}  // namespace qtvbench
