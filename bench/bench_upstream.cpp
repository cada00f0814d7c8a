// bench_upstream.cpp - the upstream path: SendUpstreamData (engine callback 7) of one sample,
// drained by MmPoll into the frame sink; beside it the copy bound (the sample's bytes copied
// into packets laid out as the message's, then out in frames of the same size); and the cost
// of one append to the outbound queue with 1, 100 and 10,000 packets already queued.
#include <benchmark/benchmark.h>

#include <cstring>

#include "bench/bench_figures.h"
#include "bench/bench_support.h"
#include "channel/message_catalogue.h"
#include "channel/outbound_queue.h"
#include "driver/packet_buffer.h"

namespace qtvbench {
namespace {

// Packet lengths of the upstream message of a sample of |n| data bytes.
std::vector<uint32_t> UpstreamPackets(uint32_t n) {
    std::vector<uint32_t> lengths;
    uint64_t whole = (uint64_t)n + UPSTREAM_FIRST_OVERHEAD;
    uint32_t first = whole < UPSTREAM_PACKET_LIMIT ? (uint32_t)whole : UPSTREAM_PACKET_LIMIT;
    lengths.push_back(first);
    uint64_t remaining = n - (first - UPSTREAM_FIRST_OVERHEAD);
    while (remaining > 0) {
        uint64_t wanted = remaining + CHANNEL_HEADER_SIZE;
        uint32_t length = wanted < UPSTREAM_PACKET_LIMIT ? (uint32_t)wanted : UPSTREAM_PACKET_LIMIT;
        lengths.push_back(length);
        remaining -= length - CHANNEL_HEADER_SIZE;
    }
    return lengths;
}

// Descriptor (word 7 = n) followed by n data bytes.
std::vector<uint8_t> UpstreamSample(uint32_t n) {
    std::vector<uint8_t> sample(SAMPLE_DESCRIPTOR_SIZE + (size_t)n);
    for (size_t i = 0; i < sample.size(); ++i) sample[i] = (uint8_t)(i * 131u + 7u);
    std::memcpy(sample.data() + 7 * sizeof(uint32_t), &n, sizeof n);
    return sample;
}

void RunUpstream(benchmark::State &state, uint32_t n, uint16_t frame) {
    Session session(frame);
    MmStream *stream = session.AddStream(1, 1, 64 * kKiB);
    if (!stream) {
        state.SkipWithError(session.error().c_str());
        return;
    }
    session.Start();
    std::vector<uint8_t> sample = UpstreamSample(n);
    SendUpstreamDataProc send = session.Callbacks()->sendUpstreamData;
    std::vector<uint32_t> packets = UpstreamPackets(n);
    uint64_t wire = 0;
    for (uint32_t length : packets) wire += length;

    // Once untimed: every byte of the message reaches the transport.
    FrameSink &sink = session.Sink();
    uint64_t before = sink.bytes;
    if (send(stream, sample.data()) != STATUS_OK || !session.Drain() ||
        sink.bytes - before != wire) {
        state.SkipWithError("the upstream message did not reach the transport whole");
        return;
    }

    uint64_t allocations = session.HostAllocations();
    uint32_t bad = 0;
    for (auto _ : state) {
        bad |= send(stream, sample.data());
        if (!session.Drain()) bad |= 1;
    }
    uint64_t made = session.HostAllocations() - allocations;
    if (bad) {
        state.SkipWithError("a send or a poll failed while timed");
        return;
    }
    // Untimed: the lock pairs one sample costs.
    const int counted = 16;
    LockCounts locks = session.CountLocks(nullptr, [&] {
        for (int i = 0; i < counted; ++i) {
            bad |= send(stream, sample.data());
            if (!session.Drain()) bad |= 1;
        }
    });
    std::string error = session.Finish();
    if (!error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * sample.size()));
    state.counters[kCounterPackets] = (double)packets.size();
    state.counters[kCounterAllocations] =
        state.iterations() ? (double)made / (double)state.iterations() : 0.0;
    state.counters[kCounterQueueLocks] = (double)locks.queue / counted;
}

void RunUpstreamBound(benchmark::State &state, uint32_t n, uint16_t frame) {
    std::vector<uint8_t> sample = UpstreamSample(n);
    std::vector<uint32_t> packets = UpstreamPackets(n);
    uint64_t wire = 0;
    for (uint32_t length : packets) wire += length;
    std::vector<uint8_t> message(wire, 0);
    std::vector<uint8_t> frameBuffer(65536);
    const uint32_t piece = (uint32_t)frame - 4;
    for (auto _ : state) {
        // Into the packets: the descriptor, then the data bytes at their places.
        const uint8_t *data = sample.data() + SAMPLE_DESCRIPTOR_SIZE;
        std::memcpy(message.data() + 24, sample.data(), SAMPLE_DESCRIPTOR_SIZE);
        uint64_t at = 0;
        for (size_t k = 0; k < packets.size(); ++k) {
            uint32_t header = k == 0 ? UPSTREAM_FIRST_OVERHEAD : CHANNEL_HEADER_SIZE;
            uint32_t length = packets[k] - header;
            std::memcpy(message.data() + at + header, data, length);
            data += length;
            at += packets[k];
        }
        // Out: every packet in frames of at most frameLimit - 4 bytes.
        at = 0;
        for (uint32_t length : packets) {
            for (uint32_t sent = 0; sent < length;) {
                uint32_t step = length - sent < piece ? length - sent : piece;
                std::memcpy(frameBuffer.data(), message.data() + at + sent, step);
                sent += step;
            }
            at += length;
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * sample.size()));
}

// One append with |queued| packets already in the queue, and the pop of the oldest that keeps
// the queue at that length.
void RunAppend(benchmark::State &state, uint32_t queued) {
    Session session(2048);
    session.Start();
    if (!session.ok()) {
        state.SkipWithError(session.error().c_str());
        return;
    }
    OutboundQueue *queue = session.Context()->outbound;
    auto flowLevel = []() {
        PacketBuffer *packet = PacketBufferCreate(FLOW_LEVEL_LENGTH);
        if (packet) {
            std::memset(packet->data, 0, FLOW_LEVEL_LENGTH);
            packet->data[0] = (uint8_t)FLOW_LEVEL_LENGTH;
            packet->data[2] = (uint8_t)MSG_FLOW_LEVEL;
        }
        return packet;
    };
    for (uint32_t i = 0; i < queued; ++i) {
        PacketBuffer *packet = flowLevel();
        if (!packet) {
            state.SkipWithError("no packet buffer");
            return;
        }
        OutboundQueueAppend(queue, packet);
    }
    PacketBuffer *spare = flowLevel();
    bool lost = false;
    for (auto _ : state) {
        OutboundQueueAppend(queue, spare);
        spare = OutboundQueuePop(queue);
        lost |= spare == nullptr;
    }
    if (lost) {
        state.SkipWithError("the queue lost a packet");
        return;
    }
    PacketBufferDestroy(spare);
    std::string error = session.Finish();
    if (!error.empty()) state.SkipWithError(error.c_str());
}

benchmark::internal::Benchmark *Timed(benchmark::internal::Benchmark *b) {
    return b->UseRealTime()->Unit(benchmark::kNanosecond);
}

}  // namespace

void RegisterUpstreamBenchmarks() {
    for (uint32_t n : UpstreamSizes()) {
        for (uint16_t frame : FrameLimits()) {
            Timed(benchmark::RegisterBenchmark(
                UpstreamDriverName(n, frame).c_str(),
                [=](benchmark::State &state) { RunUpstream(state, n, frame); }));
            Timed(benchmark::RegisterBenchmark(
                UpstreamBoundName(n, frame).c_str(),
                [=](benchmark::State &state) { RunUpstreamBound(state, n, frame); }));
        }
    }
    for (uint32_t queued : QueuedCounts()) {
        Timed(
            benchmark::RegisterBenchmark(AppendName(queued).c_str(), [=](benchmark::State &state) {
                RunAppend(state, queued);
            }));
    }
}

}  // namespace qtvbench
