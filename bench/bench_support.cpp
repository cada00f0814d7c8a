// bench_support.cpp - sessions, the lean media engine, the frame sink and prebuilt packets.
#include "bench/bench_support.h"

#include <pthread.h>
#include <sched.h>

#include <cstring>

#include "buffering/sample_ring.h"
#include "channel/message_catalogue.h"
#include "channel/outbound_queue.h"
#include "context/mm_context.h"
#include "driver/driver_entry.h"
#include "driver/host_binding.h"
#include "host/wire_codec.h"

namespace qtvbench {

// The function-local static is built on first use and handed out by reference, so a caller changes
// the setting by assigning through the result.
Pinning &EnginePinning() {
    static Pinning pinning;
    return pinning;
}

int &EngineThreadRepetitions() {
    static int repetitions = 0;
    return repetitions;
}

// A negative cpu succeeds without touching the affinity mask, so callers can pass an unset Pinning
// field straight in.
bool PinThisThread(int cpu) {
    if (cpu < 0) return true;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

// A unit is used only when it divides the size exactly, so no name is rounded: 2048 gives "2KiB",
// while 1536 stays "1536".
std::string SizeName(uint32_t bytes) {
    if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + "MiB";
    if (bytes >= kKiB && bytes % kKiB == 0) return std::to_string(bytes / kKiB) + "KiB";
    return std::to_string(bytes);
}

// ---- Lean media engine ----
//
// Property 0 (the timing kind's factor) answers 1, property 1 answers 0, property 2 answers 1
// (buffer-level flow control). A creation is accepted: the stream is acknowledged with S_OK
// and its setup record released at once; the engine asks for no ring. Everything else is
// accepted and ignored.

namespace {

MmStream *gLastCreated = nullptr;
uint64_t gNotices = 0;

u32 QTVAPI LeanGetProperties(ItemValue *entries, u32 count) {
    for (u32 i = 0; entries && i < count; ++i) {
        // An entry without room for a four-byte answer is left untouched, and the call still
        // reports S_OK.
        if (!entries[i].value || entries[i].size < 4) continue;
        u32 value = entries[i].tag == 1 ? 0u : 1u;
        std::memcpy(entries[i].value, &value, sizeof value);
    }
    return S_OK;
}

u32 QTVAPI LeanSetProperties(ItemValue *, u32) { return S_OK; }

u32 QTVAPI LeanChangeFormat(MmStream *, ItemValue *, u8, u32, u32) { return S_OK; }

// Only a creation that carries a stream with a context does any work. The acknowledgement and the
// release go back into the driver through its own callbacks, and gLastCreated is set after both
// have returned.
u32 QTVAPI LeanStreamOperation(u32 operation, MmStream *stream, StreamSetupRecord *record) {
    if (operation != MMA_OPERATION_CREATE || !stream || !stream->context) return S_OK;
    EngineCallbacks *callbacks = stream->context->callbacks;
    callbacks->sendStreamAck(stream, S_OK);
    callbacks->releaseSetupRecord(record);
    gLastCreated = stream;
    return S_OK;
}

u32 QTVAPI LeanShutdown() { return S_OK; }

u32 QTVAPI LeanNotifyStream(MmStream *, ItemValue *, u32) {
    // Relaxed order is enough because the counter publishes no other data; LeanEngineNotices reads
    // it the same way.
    __atomic_add_fetch(&gNotices, 1, __ATOMIC_RELAXED);
    return S_OK;
}

// The driver finds an engine procedure by its position here, so the order is part of the contract
// and the two null slots must stay to keep the later entries in place.
QtvTableEntry gLeanEngine[QTVMMA_TABLE_SIZE] = {
    (QtvTableEntry)&LeanGetProperties,
    (QtvTableEntry)&LeanSetProperties,
    nullptr,
    nullptr,
    (QtvTableEntry)&LeanChangeFormat,
    (QtvTableEntry)&LeanStreamOperation,
    (QtvTableEntry)&LeanShutdown,
    (QtvTableEntry)&LeanNotifyStream,
};

// ---- Frame sink ----

u32 QTVAPI SinkReserve(void *handle, u32 length) {
    static_cast<FrameSink *>(handle)->reserved = length;
    return 0;
}

u32 QTVAPI SinkBegin(void *, u16, u32) { return 0; }

// Each piece is copied to the start of the frame buffer, so the buffer holds just the latest piece
// while the bytes counter accumulates. A piece larger than the buffer is refused with a non-zero
// result before anything is copied.
u32 QTVAPI SinkAppend(void *handle, const u8 *data, u32 piece) {
    FrameSink *sink = static_cast<FrameSink *>(handle);
    if (piece > sizeof sink->frame) return 1;
    std::memcpy(sink->frame, data, piece);
    sink->bytes += piece;
    return 0;
}

u32 QTVAPI SinkCommit(void *handle) {
    // Session::Drain watches this counter to tell whether a poll wrote anything.
    static_cast<FrameSink *>(handle)->frames++;
    return 0;
}

// ---- Lock counting ----

QtvServiceTable gCountedSnc = nullptr;
const void *gCountRing = nullptr;
const void *gCountRegistry = nullptr;
const void *gCountQueue = nullptr;
LockCounts gLockCounts;

// Sorts the call by comparing the mutex handle with the addresses CountLocks stored, then forwards
// it to the real procedure. The counters are plain increments made before the mutex is held, which
// is why one thread at a time may call into the driver while counting.
void QTVAPI CountingLock(void *handle, u32 one) {
    if (handle == gCountRing)
        gLockCounts.ring++;
    else if (handle == gCountRegistry)
        gLockCounts.registry++;
    else if (handle == gCountQueue)
        gLockCounts.queue++;
    else
        gLockCounts.other++;
    reinterpret_cast<QtvSncLockProc>(gCountedSnc[QTVSNC_LOCK])(handle, one);
}

QtvTableEntry gCountingSnc[8] = {};

qtvhost::HostConfig ConfigFor(uint16_t frameLimit) {
    qtvhost::HostConfig config;
    // A limit of 2048 gives a frame size of 2049. The sum is taken in 32 bits, so a limit of 65535
    // gives 65536 instead of wrapping to 0.
    config.transport.frameSize = (uint32_t)frameLimit + 1;  // frameLimit = low 16 bits - 1
    config.transport.outputHandleSize = (uint16_t)(frameLimit + 1);
    config.engine.properties[2] = 1;  // buffer-level flow control
    config.engine.autoSetup = true;
    return config;
}

}  // namespace

MmStream *LeanEngineLastCreated() { return gLastCreated; }
uint64_t LeanEngineNotices() { return __atomic_load_n(&gNotices, __ATOMIC_RELAXED); }

// ---- Session ----

Session::Session(uint16_t frameLimit)
    : host_(new qtvhost::ReferenceHost(ConfigFor(frameLimit))), sink_(new FrameSink()) {
    // Setup failures are recorded in error_ instead of thrown. Each early return leaves the later
    // pointers null, and ok() then turns AddStream and Start into no-ops.
    if (!host_->UseDriver(&Load)) {
        error_ = "the host did not take the driver";
        return;
    }
    uint32_t status = host_->OpenChannel();
    if (status != STATUS_OK) {
        error_ = "MmOpen answered " + std::to_string(status);
        return;
    }
    instance_ = &host_->Instance();
    hook_ = host_->Transport().Hook();
    poll_ = reinterpret_cast<MmPollProc>(host_->Procedures()[DRIVER_PROC_POLL]);
    if (!instance_->driver || !hook_ || !poll_) error_ = "the channel is not hooked";
}

Session::~Session() { Finish(); }

MmStream *Session::AddStream(uint32_t groupId, uint32_t streamId, uint32_t bufferSize) {
    // Refused after Start because the lean engine asks for no ring, which the check below requires
    // whenever bufferSize is not zero.
    if (!ok() || started_) return nullptr;
    qtvwire::MediaType type;
    type.guids[0].data1 = 0x73647561u;
    type.fields[0] = 1;
    type.format.assign(18, 0x5A);
    qtvwire::Item media;
    media.tag = SETUP_TAG_MEDIA_TYPE;
    media.value = qtvwire::EncodeMediaType(type);
    Packet packet = qtvwire::Packet(CMD_CREATE_STREAM,
                                    qtvwire::StreamSetup(groupId, streamId, bufferSize, {media}));
    uint32_t status = Deliver(packet);
    MmStream *stream = StreamFind(Context(), groupId, streamId);
    // The delivery status alone does not prove the setup, so the stream is looked up and its ring
    // and flow controller are checked too. A bufferSize of 0 is accepted without a ring.
    if (status != STATUS_OK || !stream || (bufferSize && !stream->ring) ||
        !stream->flowController) {
        error_ = "stream (" + std::to_string(groupId) + ", " + std::to_string(streamId) +
                 ") was not set up";
        return nullptr;
    }
    return stream;
}

void Session::Start() {
    if (!ok() || started_) return;
    // Polling comes before the swap so that queued acknowledgements leave through the host's own
    // transport; what it recorded is then dropped.
    host_->PollAll();
    host_->Transport().TakePackets();
    host_->Transport().ClearCalls();
    MmDriver *driver = Driver();
    savedEngine_ = gQtvMma;
    savedReserve_ = driver->reserveOutput;
    savedBegin_ = driver->beginChannelFrame;
    savedAppend_ = driver->appendOutput;
    savedCommit_ = driver->commitOutput;
    savedHandle_ = driver->outputHandle;
    gQtvMma = gLeanEngine;
    driver->reserveOutput = &SinkReserve;
    driver->beginChannelFrame = &SinkBegin;
    driver->appendOutput = &SinkAppend;
    driver->commitOutput = &SinkCommit;
    // The sink procedures cast this handle to FrameSink, so the handle and the four procedures
    // must be switched together, here and in Finish.
    driver->outputHandle = sink_.get();
    started_ = true;
}

bool Session::Drain() {
    for (;;) {
        uint64_t before = sink_->frames;
        if (Poll() != STATUS_NO_DATA) return false;
        // A poll can write frames and still answer STATUS_NO_DATA, so the loop ends only when the
        // frame count stands still. Before Start the sink receives nothing, and a single such poll
        // ends it.
        if (sink_->frames == before) return true;
    }
}

LockCounts Session::CountLocks(const SampleRing *ring, const std::function<void()> &work) {
    // The real table is kept for forwarding, and its entries are copied so that everything but the
    // lock passes straight through. Calls must not nest: gCountedSnc would then point at
    // gCountingSnc, and CountingLock would call itself without end.
    gCountedSnc = gQtvSnc;
    for (unsigned i = 0; i <= QTVSNC_UNLOCK; ++i) gCountingSnc[i] = gCountedSnc[i];
    gCountingSnc[QTVSNC_LOCK] = (QtvTableEntry)&CountingLock;
    // With a null ring, locks on a stream's ring are counted under other.
    gCountRing = ring ? ring->lock : nullptr;
    gCountRegistry = ContextState(Context())->registryLock;
    gCountQueue = Context()->outbound->lock;
    gLockCounts = LockCounts();
    gQtvSnc = gCountingSnc;
    work();
    gQtvSnc = gCountedSnc;
    return gLockCounts;
}

uint64_t Session::HostAllocations() const { return host_->Memory().Stats().allocateCalls; }

std::string Session::Finish() {
    // A repeated call, such as the destructor's after an explicit one, returns the first outcome
    // and tears nothing down twice.
    if (finished_) return error_;
    finished_ = true;
    if (started_) {
        // Draining while the sink is still installed keeps leftover benchmark packets out of the
        // host's recording transport.
        Drain();
        MmDriver *driver = Driver();
        gQtvMma = savedEngine_;
        driver->reserveOutput = savedReserve_;
        driver->beginChannelFrame = savedBegin_;
        driver->appendOutput = savedAppend_;
        driver->commitOutput = savedCommit_;
        driver->outputHandle = savedHandle_;
    }
    if (instance_ && instance_->driver) {
        uint32_t status = host_->CloseChannel();
        // Here and below the earliest error is kept, since later ones are often its consequences.
        if (status != STATUS_OK && error_.empty())
            error_ = "MmClose answered " + std::to_string(status);
    }
    host_->UnloadDriver();
    // Leaks are counted only after the unload, so that blocks the driver frees at that point are
    // not reported.
    if (error_.empty() && host_->Memory().LiveBlocks() != 0)
        error_ = "host blocks left after close:\n" + host_->Memory().LeakReport();
    std::vector<std::string> violations = host_->Violations();
    if (error_.empty() && !violations.empty()) error_ = "host contract broken: " + violations[0];
    return error_;
}

// ---- Packets ----

SampleMessage BuildSampleMessage(uint32_t groupId, uint32_t streamId, uint32_t n,
                                 uint16_t frameLimit) {
    SampleMessage message;
    qtvwire::Bytes data(n);
    // Seeding from n makes the data repeatable for each size. The top byte of x is used because
    // the low bits of such a generator repeat after short periods.
    uint32_t x = 0x9E3779B9u ^ n;
    for (uint32_t i = 0; i < n; ++i) {
        x = x * 1664525u + 1013904223u;
        data[i] = (uint8_t)(x >> 24);
    }
    qtvwire::Sample sample = qtvwire::PlayableSample(0, 0, data);
    qtvwire::Bytes payload = qtvwire::SampleData(groupId, streamId, {qtvwire::SampleItem(sample)});
    // Packets of at most frameLimit - 4 bytes: payloads of at most frameLimit - 8.
    message.packets = qtvwire::SplitMessage(CMD_SAMPLE_DATA, payload, (uint32_t)frameLimit - 8);
    message.recordLength = SAMPLE_DESCRIPTOR_SIZE + n;

    // The record starts after the items header and the item header.
    const uint32_t recordStart = STREAM_ITEMS_HEADER_SIZE + ITEM_HEADER_SIZE;
    const uint32_t recordEnd = recordStart + message.recordLength;
    uint32_t at = 0;  // payload offset of the packet's first payload byte
    // Clips each packet's payload range to the record's range. If recordStart were 20 and the
    // first payload 100 bytes of a longer record, from would be 20 and to 100, giving an 80-byte
    // piece; the next packet would start at 100. The pieces point into the packets' own storage,
    // so they stay valid only while those packets are neither changed nor destroyed.
    for (const Packet &packet : message.packets) {
        uint32_t length = (uint32_t)packet.size() - CHANNEL_HEADER_SIZE;
        uint32_t from = at > recordStart ? at : recordStart;
        uint32_t to = at + length < recordEnd ? at + length : recordEnd;
        // A packet wholly outside the record has to at or below from; testing first keeps the
        // unsigned subtraction from wrapping.
        if (to > from)
            message.pieces.push_back(
                {packet.data() + CHANNEL_HEADER_SIZE + (from - at), to - from});
        at += length;
    }
    message.record.assign(payload.begin() + recordStart, payload.begin() + recordEnd);
    return message;
}

// ---- Copies ----

void AreaCopyIn(uint8_t *area, uint32_t capacity, uint32_t position, const uint8_t *source,
                uint32_t length) {
    // Bytes left before the area's end. With capacity 10, position 8 and length 5, two bytes go to
    // offsets 8 and 9 and three to offset 0 onward. The caller keeps position within capacity and
    // length no greater than capacity; AreaAdvance moves the position afterwards.
    uint32_t first = capacity - position;
    if (length > first) {
        std::memcpy(area + position, source, first);
        std::memcpy(area, source + first, length - first);
    } else {
        std::memcpy(area + position, source, length);
    }
}

void AreaCopyOut(const uint8_t *area, uint32_t capacity, uint32_t position, uint8_t *destination,
                 uint32_t length) {
    // The same split as AreaCopyIn, so a span written at a position reads back in order from that
    // position.
    uint32_t first = capacity - position;
    if (length > first) {
        std::memcpy(destination, area + position, first);
        std::memcpy(destination + first, area, length - first);
    } else {
        std::memcpy(destination, area + position, length);
    }
}

}  // namespace qtvbench
