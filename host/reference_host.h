// reference_host.h - the reference host engine that tests, benchmarks and tools load the
// driver into. It plays every side the driver talks to: the HostInterface and its named service
// tables (memory with accounting and fault injection, settings, recursive mutexes, event
// objects, the host event hook), a transport driver that collects output frames, and a media
// engine (QTVMMA) that records every call and can play streams on threads of its own.
//
// The host's service tables are process-wide procedure tables, so one ReferenceHost exists at a
// time; constructing it installs it, destroying it uninstalls it.
#ifndef QTVMM_REFERENCE_HOST_H
#define QTVMM_REFERENCE_HOST_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "driver/media_engine.h"
#include "host/link.h"

namespace qtvhost {

// ---- Memory (QTVMEM) ----
struct MemoryStats {
    uint64_t allocateCalls = 0;  // entry 0 and entry 3 calls, failed ones included
    uint64_t releaseCalls = 0;
    uint64_t failedAllocations = 0;
    uint64_t liveBlocks = 0;
    uint64_t liveBytes = 0;
    uint64_t peakBytes = 0;
};

class HostMemory {
public:
    MemoryStats Stats() const;
    // Fail the k-th allocation counted from now (1 = the next one); with |andLater| every
    // allocation from the k-th on fails. k = 0 disables injection.
    void FailAllocation(uint64_t k, bool andLater = false);
    // Refuse allocations that would take live bytes above |bytes| (0: no budget).
    void SetBudget(uint64_t bytes);
    // Refuse the next |count| releases with a nonzero result (the block stays live).
    void RefuseReleases(uint32_t count);
    // One line per live block (size and allocation number); empty when nothing is live.
    std::string LeakReport() const;
    uint64_t LiveBlocks() const;
    // Releases of a null or unknown block (answered nonzero, also kept as a violation).
    uint64_t BadReleases() const;
};

// ---- Settings (QTVMEMINI) ----
class HostSettings {
public:
    // Reads integers from an INI file; keys of every section are kept. false on a read error.
    bool LoadFile(const std::string &path, std::string *error = nullptr);
    void Set(const std::string &section, const std::string &key, uint32_t value);
    void Clear();
    // The value the driver would read (default when absent).
    uint32_t Read(const std::string &section, const std::string &key, uint32_t def) const;
    uint64_t ReadCalls() const;
};

// ---- Transport ----
struct TransportConfig {
    uint16_t channelNumber = 3;        // class 33 answer; 0xFFFF: no such channel
    uint32_t frameSize = 2049;         // class 10 frameSize (frameLimit = low 16 bits - 1)
    uint16_t outputHandleSize = 2049;  // u16 at byte offset 8 of the output handle (MmInfo)
    uint32_t eventWord0 = 0;           // class 66 answer, word 0
    uint32_t stateSupported = 0;       // class 66 answer, word 1
    uint32_t lookupResult = 0;         // nonzero: class 33 query fails with it
    uint32_t hookResult = 0;           // nonzero: class 10 set fails with it
    bool noProcedureTable = false;     // TransportLink with a null procedure table
    // A link with a rate and a delay under the channel, both ways (host/link.h); read when the
    // host is made. Off (rate 0, the default): frames the driver commits are packets at once,
    // and nothing costs more than before. ReferenceHost::Deliver never goes over the link.
    LinkConfig link;
};

// What the link did, each way; |active| false when there is none.
struct LinkReport {
    bool active = false;
    LinkConfig config;  // its clock left out
    uint64_t bufferBytes = 0;
    LinkStats toClient, fromClient;
};

// One call of a transport procedure, for tests that check exact arguments.
struct TransportCall {
    enum Kind { Query, Set, Reserve, Begin, Append, Commit } kind;
    uint32_t infoClass = 0;  // Query / Set
    uint32_t length = 0;     // Reserve: length; Begin/Append: piece length
    uint16_t channel = 0;    // Begin
};

class HostTransport {
public:
    TransportConfig &Config();
    // Output refusals: the next |count| ReserveOutput calls answer nonzero; a persistent
    // refusal with RefuseReserveAlways(true).
    void RefuseReserve(uint32_t count);
    void RefuseReserveAlways(bool refuse);
    // The next Begin/Append/Commit answers nonzero once.
    void FailNextBegin();
    void FailNextAppend();
    void FailNextCommit();
    // Every frame payload written, in order (channel frames, without the transport's own
    // framing), and the channel packets reassembled from them.
    std::vector<std::vector<uint8_t>> Frames() const;
    std::vector<std::vector<uint8_t>> TakePackets();  // complete packets, removed
    size_t PendingPackets() const;
    std::vector<TransportCall> Calls() const;
    void ClearCalls();
    // Observer of every complete packet (for captures); called on the polling thread.
    void SetPacketObserver(std::function<void(const std::vector<uint8_t> &)> observer);
    // The data-arrival hook the driver registered, and its instance.
    MmDataArrivalProc Hook() const;
    InstanceRecord *HookInstance() const;
    // ---- The link (TransportConfig::link) ----
    // Server to client: queues |packet| on the link for the driver's data-arrival hook, where
    // ReferenceHost::DeliverArrival hands it over once it has arrived. false when the link's
    // send buffer has no room for it now: nothing is queued, the sender tries again later, as
    // a blocking socket write waits. Client to server: frames the driver commits travel the
    // link; TakePackets and PendingPackets see the packets that have arrived, and
    // ReserveOutput refuses (the driver's poll answers STATUS_RETRY) while the send buffer is
    // full. All of it on the channel thread, which also polls.
    bool SendToClient(const std::vector<uint8_t> &packet);
    bool ArrivalDue() const;
    // Nothing in flight either way (a frame still in the driver's queue is not in flight).
    bool LinkIdle() const;
    // The link's clock now (ms), and the earliest time something arrives either way (-1: none
    // in flight).
    double LinkNow() const;
    double NextLinkArrival() const;
    LinkReport LinkFigures() const;

    // Breaches of the transport's contract by the driver (wrong record lengths, channel name,
    // output calls out of sequence or with mismatched lengths...), in order.
    std::vector<std::string> Violations() const;
};

// ---- Media engine (QTVMMA) ----
struct RecordedItem {
    uint32_t tag = 0;
    bool hasValue = false;       // value pointer was non-null
    uint32_t size = 0;           // the entry's size field
    std::vector<uint8_t> value;  // copy of |size| value bytes when hasValue
};

struct EngineCall {
    enum Kind {
        GetProperties,
        SetProperties,
        ChangeFormat,
        StreamOperation,
        Shutdown,
        NotifyStream
    } kind;
    MmStream *stream = nullptr;          // as passed (may be dangling later: compare, never read)
    uint32_t groupId = 0, streamId = 0;  // read from the stream at call time
    uint32_t operation = 0;              // StreamOperation
    uint32_t parameter = 0;              // ChangeFormat
    uint32_t count = 0;                  // list count / ChangeFormat item count
    std::vector<RecordedItem> items;
    bool hadSetupRecord = false;     // StreamOperation: record pointer non-null
    StreamSetupRecord setup{};       // copy of the record (StreamOperation create)
    std::vector<uint8_t> mediaType;  // copy of the media-type block, if any
};

struct EngineConfig {
    // Property values the engine writes for GetProperties (tag -> value); absent tags are left
    // as they are.
    std::map<uint32_t, uint32_t> properties = {{0, 1}, {1, 0}, {2, 1}};
    uint32_t createResult = 0;  // result of StreamOperation create
    // On an accepted create: AllocateRing, FlowControllerCreate, SendStreamAck(S_OK) on the
    // calling thread, and release the setup record (callback 4).
    bool autoSetup = true;
    uint32_t streamFactor = 10;  // passed to FlowControllerCreate
    uint32_t levelInBytes = 1;
    bool releaseOnStop = false;     // ReleaseStream when told to stop (inside the call)
    bool releaseOnShutdown = true;  // ReleaseStream for every stream it knows at shutdown
                                    // (setup records it still holds go back in any case; the
                                    // streams it does not release are forgotten)
    // Playing-mode pacing: 0 plays as fast as possible; otherwise a sample is consumed once
    // (media time - first media time) / speed ms have passed since the first sample.
    double speed = 0;
    uint32_t timeWord = 1;  // descriptor word holding a sample's media time in ms
    // Nonzero: an accepted create of a stream without a group block gives it one of this many
    // bytes from the task allocator (CoTaskMemAlloc; malloc off Windows), which the driver
    // frees with the group's last stream.
    uint32_t groupBlockSize = 0;
};

// Per-stream figures of the playing mode, one for every stream the engine accepted, in order of
// creation.
//
// Sample convention of the playing mode (the simulator and the tests follow it): descriptor
// word 7 holds the sample's data length n, so a sample is read whole as 32 + n bytes; word 0
// holds the stream's sequence number (0, 1, 2, ...); word EngineConfig::timeWord holds the
// media time in ms.
struct PlayedStream {
    uint32_t groupId = 0, streamId = 0;
    uint64_t samples = 0, bytes = 0;  // consumed samples; their bytes, descriptors included
    uint64_t checksum = 0;     // running checksum of consumed sample bytes (descriptor incl.):
                               // Fnv1a64 over every sample's 32 + n bytes, in order
    uint64_t underruns = 0;    // reads that found nothing when a sample was due (pacing only;
                               // one per starved stretch)
    uint64_t outOfOrder = 0;   // samples whose word 0 was not the expected sequence number
    uint64_t lateSamples = 0;  // pacing: samples peeked more than 20 ms after they were due
    uint64_t readErrors = 0;   // reads answering an unexpected code (sample dropped)
    uint64_t flushDrops = 0;   // consuming reads that took another record than the one
                               // peeked (a flush came in between): that record dropped
    uint32_t groupEndsReported = 0;  // reports of this stream's group end (callback 2)
    bool started = false;            // a player thread was started (tag 0 while playing)
    bool stopped = false;            // told to stop (operation 1)
    bool ended = false;              // read MM_S_END_OF_STREAM
    bool released = false;
    uint32_t ackResult = 0xFFFFFFFFu;
};

// FNV-1a, 64 bits, continuing from |state|: the checksum of the playing mode.
uint64_t Fnv1a64(const void *data, size_t size, uint64_t state = 14695981039346656037ull);

class HostMediaEngine {
public:
    EngineConfig &Config();
    // Replaces a recorded operation's behaviour; the hook runs after the call is recorded and
    // its result is the operation's result. A create it answers with 0 is still taken over
    // (autoSetup applies); a stop still ends the stream's player and applies releaseOnStop. A
    // hook that releases a stream itself does so with Release().
    std::function<uint32_t(uint32_t op, MmStream *, StreamSetupRecord *)> onStreamOperation;
    std::function<void(MmStream *, ItemValue *, uint32_t)> onNotifyStream;
    std::function<void()> onShutdown;
    // Playing mode: called on a stream's player thread after it peeked a sample's descriptor
    // and before its consuming read (tests use it to land a flush in between).
    std::function<void(MmStream *, const SampleDescriptor &)> onSamplePeeked;

    std::vector<EngineCall> Calls() const;
    std::vector<EngineCall> CallsOf(EngineCall::Kind kind) const;
    void ClearCalls();
    // Streams the engine has been given by create and not released.
    std::vector<MmStream *> Streams() const;
    // Releases a stream the engine holds as the engine does: stops its player, releases a
    // setup record still held (callback 4), then the stream (callback 3). Answers callback
    // 3's result, or E_INVALIDARG for a stream the engine does not hold.
    uint32_t Release(MmStream *stream);
    // The driver's callback table reached through a stream, as a media engine does.
    static EngineCallbacks *Callbacks(MmStream *stream);

    // Playing mode: every started stream is consumed on a thread of its own (peek descriptor,
    // consume, checksum), the group's end reported through callback 2 once every stream of the
    // group that has a ring reads MM_S_END_OF_STREAM (a stream whose create or ring was
    // refused holds no group back, as in the driver), and streams released when stopped or
    // shut down. A consuming read whose record does not begin with the descriptor peeked took
    // a record written after a flush: it is dropped (flushDrops). A stream
    // starts with a tag 0 entry of MmaNotifyStream while playing, once; a stopped stream that
    // had a player is released inside the stop call.
    void SetPlaying(bool playing);
    std::vector<PlayedStream> Played() const;
    // Waits until every played stream has ended (or |timeoutMs| passed). true when all ended;
    // a stopped stream counts as ended.
    bool WaitAllEnded(uint32_t timeoutMs);
    // Sends an upstream sample through callback 7 for |stream|: descriptor then |data|.
    uint32_t SendUpstream(MmStream *stream, const SampleDescriptor &descriptor,
                          const std::vector<uint8_t> &data);
};

// ---- The host ----
struct HostConfig {
    TransportConfig transport;
    EngineConfig engine;
};

class ReferenceHost {
public:
    explicit ReferenceHost(const HostConfig &config = HostConfig());
    ~ReferenceHost();
    ReferenceHost(const ReferenceHost &) = delete;
    ReferenceHost &operator=(const ReferenceHost &) = delete;

    static ReferenceHost *Current();

    // Loads the driver library (dlopen / LoadLibraryA, then Load). |path| empty: the build's
    // own artifact (QTVMM_LIBRARY environment variable, else the compiled-in default).
    bool LoadDriver(const std::string &path = std::string(), std::string *error = nullptr);
    // Uses a driver linked into this process instead (its Load procedure).
    bool UseDriver(LoadProc load);
    void UnloadDriver();  // MmUnload, then unload the library
    static std::string DefaultLibraryPath();

    // Service-table lookups that fail: GetServiceTable(name) answers |result| (0: works).
    void FailServiceTable(const std::string &name, uint32_t result);
    uint64_t ServiceTableLookups(const std::string &name) const;

    // The driver's procedures, called as a host engine does.
    LoadRecord &Record();
    QtvServiceTable Procedures() const;
    InstanceRecord &Instance();
    OpenRecord &Open();
    TransportLink &Link();
    uint32_t OpenChannel(uint16_t *recordSize = nullptr);  // MmOpen
    uint32_t CloseChannel();                               // MmClose
    uint32_t Info(InfoRequest *request, uint16_t *recordSize);
    uint32_t QueryInformation(InformationRequest *request, uint16_t *recordSize);
    uint32_t SetInformation(InformationRequest *request, uint16_t *recordSize);
    uint32_t Poll();
    // Polls until the queue is drained (a poll answering STATUS_NO_DATA with nothing left) or
    // |maxPolls|; returns the last status.
    uint32_t PollAll(uint32_t maxPolls = 1000000);

    // Delivers one channel packet through the registered data-arrival hook.
    uint32_t Deliver(const std::vector<uint8_t> &packet);
    // Delivers the oldest packet sent with HostTransport::SendToClient once it has arrived;
    // false (|status| untouched) when none has. Called on the channel thread.
    bool DeliverArrival(uint32_t *status);
    // Delivers every packet; returns the statuses.
    std::vector<uint32_t> DeliverAll(const std::vector<std::vector<uint8_t>> &packets);

    // QTVSRCC: calls the registered host event hook with |flags| (no-op when none).
    void FireHostEvent(uint32_t flags);
    bool HookRegistered() const;
    // QTVEVT: appends an event for the current context at the tail under eventLock and
    // signals the event object (the worker runs on the host's event thread). |runNow| runs the
    // worker on the calling thread instead and returns after it.
    bool QueueEvent(uint32_t groupId, uint32_t streamId, uint32_t tag,
                    const std::vector<uint8_t> &value, bool runNow = true);
    void WaitEventWorkerIdle();

    // Serves |table| (QTVMMA_TABLE_SIZE entries, e.g. qtvmedia::DecodingEngine::Table()) as the
    // QTVMMA table in place of the reference engine; null goes back to the reference engine.
    // The driver looks the table up when it is loaded and when a channel opens, so call this
    // before LoadDriver (or OpenChannel). The table must stay valid while the driver may call
    // it (until UnloadDriver); the host forgets it when destroyed. Engine() records nothing
    // of the calls that go to another table.
    void UseMediaEngineTable(QtvServiceTable table);
    QtvServiceTable MediaEngineTable() const;  // the table served, null: the reference engine

    // The driver-wide context as the media engine sees it (through the last created stream,
    // or the one captured at event-object creation); null when unknown.
    MmContext *Context() const;

    HostMemory &Memory();
    HostSettings &Settings();
    HostTransport &Transport();
    HostMediaEngine &Engine();

    // Recursive-mutex figures: mutexes created and not destroyed.
    uint64_t LiveMutexes() const;
    // Fault injection for QTVSNC create, QTVEVT create and QTVSRCC register: the k-th call
    // counted from now fails once (0 disables).
    void FailMutexCreate(uint32_t k);
    void FailEventCreate(uint32_t k);
    void FailHookRegister(uint32_t k);
    // Every breach of the host's contracts seen so far: the transport's, bad releases, bad
    // mutex or event handles, unlocks of a mutex not held... Empty when the driver behaved.
    std::vector<std::string> Violations() const;

    struct Impl;
    Impl *impl() const { return impl_; }

private:
    Impl *impl_;
};

}  // namespace qtvhost

#endif  // QTVMM_REFERENCE_HOST_H
