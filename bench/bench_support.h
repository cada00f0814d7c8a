// bench_support.h - what every benchmark of the driver shares: a session (the reference host
// with the driver linked in, the channel open and streams set up), a lean media engine and a
// frame sink that stand in for the reference host's recording ones while figures are taken,
// prebuilt SampleData packets, and the copy helpers of the bounds.
//
// The reference host's media engine and transport record every call and keep every frame for
// tests; that bookkeeping would be timed with the driver. Once a session is set up, Start()
// points the driver's media-engine table at a lean engine (answers properties, accepts and
// acknowledges creations, ignores notices) and the driver's four output procedures at a sink
// that copies each frame into one buffer, as a transport hands a frame on. The driver's code
// runs unchanged; Finish() puts the host's own back before the channel is closed.
#ifndef QTVMM_BENCH_SUPPORT_H
#define QTVMM_BENCH_SUPPORT_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "channel/mm_driver.h"
#include "driver/media_engine.h"
#include "host/reference_host.h"

namespace qtvbench {

using Packet = std::vector<uint8_t>;

const uint32_t kKiB = 1024;
const uint32_t kMiB = 1024 * 1024;
// Just under the default TesselMMAMaximumBufferSize (30240 KiB).
const uint32_t kLargeRing = 29 * kMiB;

// Lets the other core run while spinning on a word another thread writes.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// CPUs of the engine-thread mode's two threads (qtvmm_bench --pin=WRITER,READER); -1 leaves a
// thread wherever the system puts it.
struct Pinning {
    int writer = -1;
    int reader = -1;
};
Pinning &EnginePinning();
// Repetitions of each engine-thread benchmark (0: as every other benchmark).
int &EngineThreadRepetitions();
// Binds the calling thread to |cpu| (nothing for -1); false when the system refuses.
bool PinThisThread(int cpu);

// "1KiB", "16KiB", "29MiB", "100" (bytes).
std::string SizeName(uint32_t bytes);

// The output procedures' handle during a run: each frame's piece is copied into |frame|.
struct FrameSink {
    uint64_t frames = 0;
    uint64_t bytes = 0;
    uint32_t reserved = 0;
    uint8_t frame[65536];
};

// The lean engine's last accepted creation (the stream it was given), and the number of
// MmaNotifyStream calls it has had.
MmStream *LeanEngineLastCreated();
uint64_t LeanEngineNotices();

// QTVSNC lock calls the driver made, by whose mutex was locked.
struct LockCounts {
    uint64_t ring = 0;      // the measured stream's ring
    uint64_t registry = 0;  // the context's stream registry
    uint64_t queue = 0;     // the outbound queue
    uint64_t other = 0;
};

class Session {
public:
    // A reference host whose transport reports |frameLimit| (packets of at most frameLimit - 4
    // bytes each way), the driver linked in, the channel open.
    explicit Session(uint16_t frameLimit);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    bool ok() const { return error_.empty(); }
    const std::string &error() const { return error_; }

    // Registers (groupId, streamId) with a CreateStream command carrying a media type; the
    // reference engine gives it a ring of |bufferSize| bytes and a buffer-level flow
    // controller and acknowledges it. Null (and error() set) on failure. Before Start() only.
    MmStream *AddStream(uint32_t groupId, uint32_t streamId, uint32_t bufferSize);

    // Lean engine and frame sink from here on; queued acknowledgements are drained first.
    void Start();

    // One packet through the data-arrival hook the driver registered, as the transport does.
    uint32_t Deliver(Packet &packet) {
        return hook_(instance_, nullptr, packet.data(), (u16)packet.size());
    }
    uint32_t Poll() { return poll_(instance_, nullptr, nullptr); }
    // Polls until a poll writes nothing; false when a poll answers other than STATUS_NO_DATA.
    bool Drain();

    // Runs |work| with every QTVSNC lock the driver takes counted (|ring| is the ring whose
    // lock counts as the ring's). No other thread may call into the driver meanwhile. Not for
    // timed loops: counting forwards each lock call through one more procedure.
    LockCounts CountLocks(const SampleRing *ring, const std::function<void()> &work);

    // Host allocations made so far (QTVMEM allocate and allocate-zeroed calls).
    uint64_t HostAllocations() const;

    MmDriver *Driver() const { return instance_->driver; }
    MmContext *Context() const { return instance_->driver->context; }
    EngineCallbacks *Callbacks() const { return instance_->driver->context->callbacks; }
    FrameSink &Sink() { return *sink_; }
    qtvhost::ReferenceHost &Host() { return *host_; }

    // Restores the host's engine and transport, closes the channel, unloads the driver and
    // checks that no host block is left and no host contract was broken. Empty when all is
    // well, else what went wrong. Called by the destructor when not called before.
    std::string Finish();

private:
    std::unique_ptr<qtvhost::ReferenceHost> host_;
    std::unique_ptr<FrameSink> sink_;
    InstanceRecord *instance_ = nullptr;
    MmDataArrivalProc hook_ = nullptr;
    MmPollProc poll_ = nullptr;
    bool started_ = false;
    bool finished_ = false;
    QtvServiceTable savedEngine_ = nullptr;
    ReserveOutputProc savedReserve_ = nullptr;
    BeginChannelFrameProc savedBegin_ = nullptr;
    AppendOutputProc savedAppend_ = nullptr;
    CommitOutputProc savedCommit_ = nullptr;
    void *savedHandle_ = nullptr;
    std::string error_;
};

// One SampleData command carrying one sample of |n| data bytes, cut into packets of at most
// frameLimit - 4 bytes, built once.
struct SampleMessage {
    struct Piece {
        const uint8_t *data;
        uint32_t length;
    };
    std::vector<Packet> packets;
    // The ring record's bytes (descriptor, then data) where they lie in the packets, in order.
    std::vector<Piece> pieces;
    uint32_t recordLength = 0;    // 32 + n
    std::vector<uint8_t> record;  // the same bytes in one block
};
SampleMessage BuildSampleMessage(uint32_t groupId, uint32_t streamId, uint32_t n,
                                 uint16_t frameLimit);

// Copies into / out of a circular area of |capacity| bytes at |position|, in at most two spans.
void AreaCopyIn(uint8_t *area, uint32_t capacity, uint32_t position, const uint8_t *source,
                uint32_t length);
void AreaCopyOut(const uint8_t *area, uint32_t capacity, uint32_t position, uint8_t *destination,
                 uint32_t length);
inline uint32_t AreaAdvance(uint32_t capacity, uint32_t position, uint64_t step) {
    uint64_t next = (uint64_t)position + step;
    while (next >= capacity) next -= capacity;
    return (uint32_t)next;
}

}  // namespace qtvbench

#endif  // QTVMM_BENCH_SUPPORT_H
