// fuzz_harness.h - what every fuzz target shares: a reference host with the driver linked in
// (its coverage is the fuzzer's guide), a fake clock, a reader of the fuzzer's bytes, and the
// checks every run must pass: each message the driver sends is well-formed, each result code is
// one the driver documents, and after close no host block is left and the host saw no breach
// of its contracts (and no mutex is left). A failed check aborts, which the fuzzer reports as
// a crash.
#ifndef QTVMM_FUZZ_HARNESS_H
#define QTVMM_FUZZ_HARNESS_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/reference_host.h"
#include "host/wire_codec.h"

namespace qtvfuzz {

using qtvwire::Bytes;

// Aborts with |what| (and the leak report or violations when given).
[[noreturn]] void Die(const std::string &what);

// The fuzzer's bytes, read front to back; reads past the end answer 0 / empty.
class Input {
public:
    Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    bool Empty() const { return size_ == 0; }
    size_t Left() const { return size_; }
    uint8_t U8();
    uint16_t U16();
    uint32_t U32();
    Bytes Take(size_t n);  // at most |n| bytes (fewer at the end)
    Bytes Rest();

private:
    const uint8_t *data_;
    size_t size_;
};

// One run: a fresh host, the driver opened on it, the fake clock at 0.
class Run {
public:
    // |transport| sets what the transport answers at open (event state, frame size).
    explicit Run(const qtvhost::TransportConfig &transport = qtvhost::TransportConfig());
    ~Run();  // closes (if still open), checks leaks and violations

    qtvhost::ReferenceHost &host() { return *host_; }
    qtvhost::HostMediaEngine &engine() { return host_->Engine(); }

    // Delivers a packet and checks its result code.
    uint32_t Deliver(const Bytes &packet);
    uint32_t DeliverMessage(uint8_t command, const Bytes &payload, uint32_t piece);
    // Polls up to |polls| times, checking each result, then checks what was sent.
    void Poll(uint32_t polls);
    // Polls until nothing more leaves (bounded), then checks what was sent.
    void Drain();
    // Checks every packet sent since the last check (and forgets the transport's records).
    void CheckSent();

    // Streams the media engine holds; null when there are none.
    MmStream *Stream(uint32_t index);
    // Reads the oldest sample of |stream| whole (peek the descriptor, then consume 32 + n
    // bytes) as the media engine does; the ring's answer.
    uint32_t ReadWhole(MmStream *stream, Bytes *sample);
    // Creates stream (groupId, streamId) with a ring of |bufferSize| bytes through the wire.
    void CreateStream(uint32_t groupId, uint32_t streamId, uint32_t bufferSize);

    static void AdvanceClock(uint32_t ms);

    // Closes the channel and runs the end checks (also done by the destructor).
    void Finish();

private:
    std::unique_ptr<qtvhost::ReferenceHost> host_;
    qtvwire::UpstreamAssembler upstream_;
    bool open_ = false;
};

// Result codes a data-arrival call may answer.
bool DocumentedArrivalStatus(uint32_t status);

}  // namespace qtvfuzz

#endif  // QTVMM_FUZZ_HARNESS_H
