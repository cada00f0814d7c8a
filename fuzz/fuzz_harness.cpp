// fuzz_harness.cpp - the run shared by every fuzz target: host, driver, fake clock and the
// checks that turn a misbehaving driver into a crash the fuzzer reports.
#include "fuzz/fuzz_harness.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "channel/message_catalogue.h"
#include "driver/driver_entry.h"
#include "platform/platform.h"

namespace qtvfuzz {
namespace {

// Opens the linked-in driver on a ReferenceHost and aborts the process as soon as a check fails.
// Packets go in through Deliver; what the driver sends in reply collects in the host's transport
// until CheckSent takes it out and decodes it. Poll and Drain make the driver send, then call
// CheckSent themselves. Finish ends the run and looks for leftovers, and the destructor calls it
// too. The clock lives in this one file-level variable, which each Run sets back to 0, so two Runs
// must not overlap.
uint32_t gNow = 0;
uint32_t FakeClock() { return gNow; }

// Rings stay small so a run is quick; a budget bounds what outside lengths may ask for.
const uint32_t kRingLimitKib = 64;
const uint64_t kMemoryBudget = 32u << 20;

}  // namespace

void Die(const std::string &what) {
    std::fprintf(stderr, "qtvmm fuzz check failed: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

uint8_t Input::U8() {
    if (size_ == 0) return 0;
    size_--;
    return *data_++;
}

uint16_t Input::U16() {
    // The low byte is read in a statement of its own because the operands of | have no fixed order
    // of evaluation. Bytes 34 12 give 0x1234; a lone 34 at the end gives 0x0034.
    uint16_t lo = U8();
    return (uint16_t)(lo | (U8() << 8));
}

uint32_t Input::U32() {
    uint32_t lo = U16();
    return lo | ((uint32_t)U16() << 16);
}

Bytes Input::Take(size_t n) {
    if (n > size_) n = size_;
    Bytes out(data_, data_ + n);
    data_ += n;
    size_ -= n;
    return out;
}

Bytes Input::Rest() { return Take(size_); }

bool DocumentedArrivalStatus(uint32_t status) {
    return status == STATUS_OK || status == STATUS_FAILED || status == STATUS_NO_MEMORY ||
           status == STATUS_INVALID_PARAMETER;
}

Run::Run(const qtvhost::TransportConfig &transport) {
    // The clock is reset and hooked before the host exists, so loading and opening already run on
    // fake time.
    gNow = 0;
    PlatformSetClockHook(&FakeClock);
    qtvhost::HostConfig config;
    config.transport = transport;
    host_.reset(new qtvhost::ReferenceHost(config));
    if (!host_->UseDriver(&Load)) Die("Load refused the host");
    // The ring limit and the memory budget must be in place before OpenChannel, so that the driver
    // opens under them.
    host_->Settings().Set(SETTINGS_SECTION, SETTING_MAXIMUM_BUFFER_SIZE, kRingLimitKib);
    host_->Memory().SetBudget(kMemoryBudget);
    uint32_t status = host_->OpenChannel();
    if (status != STATUS_OK) Die("open answered " + qtvwire::StatusName(status));
    open_ = true;
}

Run::~Run() {
    // Does nothing if the target already called Finish. The host goes before the hook is removed,
    // so its teardown still sees the fake clock.
    Finish();
    host_.reset();
    PlatformSetClockHook(nullptr);
}

void Run::AdvanceClock(uint32_t ms) { gNow += ms; }

uint32_t Run::Deliver(const Bytes &packet) {
    uint32_t status = host_->Deliver(packet);
    if (!DocumentedArrivalStatus(status))
        Die("data arrival answered " + qtvwire::StatusName(status));
    return status;
}

uint32_t Run::DeliverMessage(uint8_t command, const Bytes &payload, uint32_t piece) {
    uint32_t status = STATUS_OK;
    for (const Bytes &packet : qtvwire::SplitMessage(command, payload, piece))
        status = Deliver(packet);
    // Only the last packet's status is returned; Deliver has already checked the earlier ones.
    return status;
}

void Run::Poll(uint32_t polls) {
    for (uint32_t i = 0; i < polls; i++) {
        uint32_t status = host_->Poll();
        if (status != STATUS_NO_DATA && status != STATUS_RETRY &&
            status != STATUS_BUFFER_TOO_SMALL && !DocumentedArrivalStatus(status))
            Die("poll answered " + qtvwire::StatusName(status));
        if (status != STATUS_NO_DATA) break;
    }
    CheckSent();
}

void Run::Drain() {
    // Bounded: a refusing transport or a recorded error keeps the queue where it is.
    uint32_t status = host_->PollAll(4096);
    if (status != STATUS_NO_DATA && status != STATUS_RETRY && status != STATUS_BUFFER_TOO_SMALL &&
        !DocumentedArrivalStatus(status))
        Die("poll answered " + qtvwire::StatusName(status));
    CheckSent();
}

void Run::CheckSent() {
    for (const Bytes &packet : host_->Transport().TakePackets()) {
        std::string error;
        // The size test comes first, so packet[2], the command byte, is read only when a header is
        // present. Sample data goes through the member upstream_, whose state carries over from
        // one CheckSent to the next.
        if (packet.size() >= CHANNEL_HEADER_SIZE && packet[2] == MSG_SAMPLE_DATA) {
            qtvwire::ClientMessage message;
            upstream_.Feed(packet, &message, &error);
        } else {
            qtvwire::ClientMessage message;
            qtvwire::DecodeClientPacket(packet, &message, &error);
        }
        if (!error.empty()) Die("malformed client packet: " + error);
    }
    host_->Transport().ClearCalls();
}

MmStream *Run::Stream(uint32_t index) {
    std::vector<MmStream *> streams = host_->Engine().Streams();
    if (streams.empty()) return nullptr;
    // Any index is accepted: with three streams, 7 picks stream 1.
    return streams[index % streams.size()];
}

uint32_t Run::ReadWhole(MmStream *stream, Bytes *sample) {
    EngineCallbacks *callbacks = qtvhost::HostMediaEngine::Callbacks(stream);
    if (!callbacks) return E_FAIL;
    uint8_t descriptor[SAMPLE_DESCRIPTOR_SIZE];
    uint32_t result =
        callbacks->sampleRingRead(stream->ring, descriptor, 0, SAMPLE_DESCRIPTOR_SIZE, 0);
    if (result != S_OK) return result;
    uint32_t n;
    // Bytes 28 to 31 of the descriptor hold n, the number of sample bytes after it. The sum is
    // made in 64 bits: with n = 0xFFFFFFF0, a 32-bit sum would wrap to 16 and pass the limit
    // below.
    std::memcpy(&n, descriptor + 28, 4);
    uint64_t length = SAMPLE_DESCRIPTOR_SIZE + (uint64_t)n;
    if (length > (kRingLimitKib << 10)) {
        // No record of a ring this small is that long: drop it with a read the ring serves.
        return callbacks->sampleRingRead(stream->ring, nullptr, 0, SAMPLE_DESCRIPTOR_SIZE, 1);
    }
    Bytes buffer((size_t)length);
    result = callbacks->sampleRingRead(stream->ring, buffer.data(), 0, (uint32_t)length, 1);
    // A null |sample| consumes the record without handing it back.
    if (result == S_OK && sample) *sample = buffer;
    return result;
}

void Run::CreateStream(uint32_t groupId, uint32_t streamId, uint32_t bufferSize) {
    // The status is not returned, so a caller that needs the stream must look for it with Stream.
    qtvwire::MediaType type;
    type.fields[0] = 1;
    qtvwire::Item media;
    media.tag = SETUP_TAG_MEDIA_TYPE;
    media.value = qtvwire::EncodeMediaType(type);
    Deliver(qtvwire::Packet(CMD_CREATE_STREAM,
                            qtvwire::StreamSetup(groupId, streamId, bufferSize, {media})));
}

void Run::Finish() {
    if (!open_) return;
    // Cleared first, so a second call, such as the destructor's, returns at once.
    open_ = false;
    // Queued messages are drained while the channel is still open, so they are checked too.
    Drain();
    uint32_t status = host_->CloseChannel();
    if (status != STATUS_OK) Die("close answered " + qtvwire::StatusName(status));
    host_->UnloadDriver();
    // Counted only after the close and the unload, when the driver should hold nothing.
    if (host_->Memory().LiveBlocks() != 0)
        Die("blocks left after close:\n" + host_->Memory().LeakReport());
    if (host_->LiveMutexes() != 0)
        Die(std::to_string(host_->LiveMutexes()) + " mutexes left after close");
    std::vector<std::string> violations = host_->Violations();
    if (!violations.empty()) {
        std::string all;
        for (const std::string &v : violations) all += "\n  " + v;
        Die("host contract breaches:" + all);
    }
}

}  // namespace qtvfuzz
