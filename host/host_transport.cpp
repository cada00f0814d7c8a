// host_transport.cpp - the host's transport driver: the TransportLink with its query and set
// procedures (classes 33, 66 and 10), the output handle and the four output procedures, which
// check the frame sequence, keep every frame and reassemble the channel packets the driver sent;
// with a link configured, frames and the server's packets travel it (host/link.h).
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>

#include "host/host_internal.h"

namespace qtvhost {
namespace {

// Written into the handle when a hook succeeds and cleared by a reset; CheckOutput takes its
// presence to mean that the handle has been given out.
const uint32_t kOutputMagic = 0x5054554Fu;  // "OUTP"
// The two trailing spaces belong to the name: the class 33 lookup compares the whole string with
// strcmp, so a trimmed name is reported.
const char kChannelName[] = "QTVMM  ";
// Record lengths as the driver states them: the 32-bit layouts, on every build.
const u32 kInfoRecordSize = 12;
// The lengths of the three class buffers (33, 10 and 66) are compared with constants, not sizeof,
// because a 64-bit build has wider pointers. A mismatch is reported but does not stop the call.
const u16 kLookupLength = 8;
const u16 kHookLength = 40;
const u16 kEventStateLength = 20;

// The output handle: the driver reads the u16 at byte offset 8 (its frame size).
struct OutputHandle {
    uint32_t magic;
    uint32_t reserved;
    uint16_t frameSize;
    uint16_t pad;
};
// The driver reads the size by raw offset, so moving a field before it would hand the driver the
// wrong bytes; this stops the build instead.
static_assert(offsetof(OutputHandle, frameSize) == OUTPUT_HANDLE_FRAME_SIZE_OFFSET,
              "output handle frame size offset");

// The steps of one frame, in order: reserve, begin, append, commit. Each output procedure demands
// the state the one before it left, and an error or a configured failure falls back to kIdle, so
// the driver must start again with a reservation.
enum FrameState { kIdle, kReserved, kBegun, kAppended };

// All the host's transport state, shared by the driver's callbacks and the HostTransport methods.
// The mutex is not recursive, so a function that holds it must not call another one here that
// locks it.
struct TransportState {
    std::mutex lock;
    TransportConfig config;
    OutputHandle output{};
    // The value itself is not used; CheckRecord compares the address with the handle the driver
    // passes back.
    int handleTag = 0;  // its address is the transport handle

    MmDataArrivalProc hook = nullptr;
    InstanceRecord *hookInstance = nullptr;

    // Counts down by one for each reservation it refuses, while refuseAlways stays until switched
    // off. The three fail flags below work once and clear themselves.
    uint32_t refuseReserve = 0;
    bool refuseAlways = false;
    bool failBegin = false, failAppend = false, failCommit = false;

    FrameState frame = kIdle;
    // The frame's full length, 4-byte header included, whereas pieceLength is the payload alone.
    // For a 100-byte piece they are 104 and 100.
    uint32_t reserveLength = 0;
    uint32_t pieceLength = 0;
    std::vector<uint8_t> current;

    std::vector<std::vector<uint8_t>> frames;
    std::vector<uint8_t> stream;  // channel bytes not yet forming a whole packet
    std::deque<std::vector<uint8_t>> packets;
    std::vector<TransportCall> calls;
    std::vector<std::string> violations;
    // Unlike the size of calls, this keeps growing when ClearCalls empties the list; a reset sets
    // it back to 0.
    uint64_t callCount = 0;
    std::function<void(const std::vector<uint8_t> &)> observer;

    // The link: frames to the server (committed frames travel it) and packets to the client.
    bool linkActive = false;
    // When set, it replaces the steady clock, so a caller can drive link time itself. Both sources
    // count in milliseconds.
    std::function<double()> clock;
    std::chrono::steady_clock::time_point epoch;
    LinkDirection fromClient, toClient;

    // Milliseconds from the configured clock or, without one, since the last reset. Link times are
    // compared with each other, so they must all come from here.
    double Now() const {
        if (clock) return clock();
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - epoch)
            .count();
    }
};

TransportState &State() {
    // Allocated once and not deleted, so calls made while static objects are being destroyed at
    // exit still find it.
    static TransportState *state = new TransportState();
    return *state;
}

// Called with the lock held.
void Violation(TransportState &s, const std::string &what) {
    // Kept here for Violations() and passed on to the host's own record. That call runs under the
    // transport lock, so it must not come back into a locking function of this transport.
    s.violations.push_back(what);
    HostRecordViolation("transport: " + what);
}

// The output procedures call this before they check anything, so refused and failed calls are
// listed too. Queries and sets reach it only after CheckRecord has accepted the record.
void Record(TransportState &s, TransportCall::Kind kind, uint32_t infoClass, uint32_t length,
            uint16_t channel) {
    TransportCall call;
    call.kind = kind;
    call.infoClass = infoClass;
    call.length = length;
    call.channel = channel;
    s.calls.push_back(call);
    s.callCount++;
}

// Formats one or two unsigned values; with a single conversion in the format, printf ignores the
// extra argument. Text beyond 127 characters is cut.
std::string Text(const char *format, unsigned a, unsigned b = 0) {
    char text[128];
    std::snprintf(text, sizeof text, format, a, b);
    return text;
}

// Returns false only for a null record, which could not be read further. A wrong handle or size is
// reported and the call goes on, so one slip does not hide later ones.
bool CheckRecord(TransportState &s, void *handle, TransportInfoRecord *record, u32 *size,
                 const char *what) {
    if (handle != &s.handleTag) Violation(s, std::string(what) + ": wrong transport handle");
    if (!size || *size != kInfoRecordSize)
        Violation(s, std::string(what) + ": size argument does not hold 12");
    if (!record) {
        Violation(s, std::string(what) + ": null record");
        return false;
    }
    return true;
}

u32 QTVAPI TransportQuery(void *handle, TransportInfoRecord *record, u32 *size) {
    TransportState &s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    if (!CheckRecord(s, handle, record, size, "query")) return STATUS_INVALID_PARAMETER;
    Record(s, TransportCall::Query, record->infoClass, record->bufferLength, 0);
    switch (record->infoClass) {
    case TRANSPORT_CLASS_CHANNEL_LOOKUP: {
        if (record->bufferLength != kLookupLength)
            Violation(s, Text("query 33: buffer length %u, not 8", record->bufferLength));
        ChannelLookup *lookup = static_cast<ChannelLookup *>(record->buffer);
        if (!lookup) {
            Violation(s, "query 33: null buffer");
            return STATUS_INVALID_PARAMETER;
        }
        // A wrong name is reported, but the lookup still answers as configured.
        if (!lookup->name || std::strcmp(lookup->name, kChannelName) != 0)
            Violation(s, "query 33: channel name is not \"QTVMM  \"");
        // A configured failure leaves the channel number in the driver's buffer untouched.
        if (s.config.lookupResult != 0) return s.config.lookupResult;
        lookup->channelNumber = s.config.channelNumber;
        return 0;
    }
    case TRANSPORT_CLASS_EVENT_STATE: {
        if (record->bufferLength != kEventStateLength)
            Violation(s, Text("query 66: buffer length %u, not 20", record->bufferLength));
        TransportEventState *state = static_cast<TransportEventState *>(record->buffer);
        if (!state) {
            Violation(s, "query 66: null buffer");
            return STATUS_INVALID_PARAMETER;
        }
        state->word0 = s.config.eventWord0;
        state->stateSupported = s.config.stateSupported;
        return 0;
    }
    default:
        Violation(s, Text("query of unknown class %u", record->infoClass));
        return STATUS_INVALID_PARAMETER;
    }
}

// Declared ahead because TransportSet hands out the addresses of these four, which are defined
// further down.
u32 QTVAPI ReserveOutput(void *handle, u32 length);
u32 QTVAPI BeginChannelFrame(void *handle, u16 channel, u32 piece);
u32 QTVAPI AppendOutput(void *handle, const u8 *data, u32 piece);
u32 QTVAPI CommitOutput(void *handle);

// Installs the driver's data-arrival hook and fills the same buffer with what the driver needs for
// sending: the output handle, the four procedures and the frame size.
u32 QTVAPI TransportSet(void *handle, TransportInfoRecord *record, u32 *size) {
    TransportState &s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    if (!CheckRecord(s, handle, record, size, "set")) return STATUS_INVALID_PARAMETER;
    Record(s, TransportCall::Set, record->infoClass, record->bufferLength, 0);
    if (record->infoClass != TRANSPORT_CLASS_CHANNEL_HOOK) {
        Violation(s, Text("set of unknown class %u", record->infoClass));
        return STATUS_INVALID_PARAMETER;
    }
    if (record->bufferLength != kHookLength)
        Violation(s, Text("set 10: buffer length %u, not 40", record->bufferLength));
    ChannelHook *hook = static_cast<ChannelHook *>(record->buffer);
    if (!hook) {
        Violation(s, "set 10: null buffer");
        return STATUS_INVALID_PARAMETER;
    }
    if (hook->channelNumber != s.config.channelNumber)
        Violation(s, Text("set 10: channel %u, the lookup answered %u", hook->channelNumber,
                          s.config.channelNumber));
    if (!hook->instance || !hook->dataArrival)
        Violation(s, "set 10: null instance or data-arrival procedure");
    // Returning here keeps the hook unregistered and the output handle unmarked, so output calls
    // after a failed hook are reported as having a bad handle.
    if (s.config.hookResult != 0) return s.config.hookResult;
    s.hook = hook->dataArrival;
    s.hookInstance = hook->instance;
    s.output.magic = kOutputMagic;
    // The driver may read this size straight from the handle later, so HostTransportSyncConfig
    // refreshes it when the configuration changes.
    s.output.frameSize = s.config.outputHandleSize;
    hook->outputHandle = &s.output;
    hook->reserveOutput = &ReserveOutput;
    hook->appendOutput = &AppendOutput;
    hook->commitOutput = &CommitOutput;
    hook->beginChannelFrame = &BeginChannelFrame;
    hook->frameSize = s.config.frameSize;
    return 0;
}

u32 QTVAPI TransportUnused(void *, TransportInfoRecord *, u32 *) {
    TransportState &s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    Violation(s, "a transport procedure other than 6 or 7 was called");
    return STATUS_INVALID_PARAMETER;
}

// The driver picks a procedure by index: 6 queries and 7 sets. The other slots point to a function
// that reports the call, rather than to null, which would crash.
const TransportProcedure g_procedures[8] = {
    &TransportUnused, &TransportUnused, &TransportUnused, &TransportUnused,
    &TransportUnused, &TransportUnused, &TransportQuery,  &TransportSet,
};

// The address must match and the magic must be set, which happens when a hook succeeds. A handle
// kept from before a reset therefore fails until the driver hooks again.
bool CheckOutput(TransportState &s, void *handle, const char *what) {
    if (handle == &s.output && s.output.magic == kOutputMagic) return true;
    Violation(s, std::string(what) + ": bad output handle");
    return false;
}

// Opens a frame of |length| bytes, header included. It returns 0 when the frame may go on and 1
// when it is refused, in which case no frame is open.
u32 QTVAPI ReserveOutput(void *handle, u32 length) {
    TransportState &s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    Record(s, TransportCall::Reserve, 0, length, 0);
    if (!CheckOutput(s, handle, "ReserveOutput")) return 1;
    if (s.frame != kIdle) Violation(s, "ReserveOutput while a frame is open");
    // A frame left open is dropped, even if this new reservation is then refused.
    s.frame = kIdle;
    // The driver's frame limit comes from the hook's frame size or, after MmInfo, from the
    // output handle: either way the low 16 bits minus 1. A frame never exceeds it (4 bytes,
    // an empty piece, are always allowed).
    uint32_t fromHook = (uint16_t)((s.config.frameSize & 0xFFFFu) - 1);
    uint32_t fromHandle = (uint16_t)(s.config.outputHandleSize - 1);
    // Either limit may be the one the driver uses, so the larger is the bound. With sizes 1600 and
    // 1500 the limits are 1599 and 1499, and a reservation of 1600 is reported. A size of 0 wraps
    // to 65535.
    uint32_t bound = fromHook > fromHandle ? fromHook : fromHandle;
    if (length > bound && length > 4)
        Violation(s, Text("ReserveOutput of %u bytes, above the frame limit %u", length, bound));
    // Configured refusals come before the link's check, so they do not add to the link's own count
    // of refusals.
    if (s.refuseAlways) return 1;
    if (s.refuseReserve > 0) {
        s.refuseReserve--;
        return 1;
    }
    // Room is checked here for the whole frame, because CommitOutput sends it without asking
    // again. A full link looks to the driver like any other refusal.
    if (s.linkActive && !s.fromClient.HasRoom(s.Now(), length)) return 1;
    s.frame = kReserved;
    s.reserveLength = length;
    return 0;
}

u32 QTVAPI BeginChannelFrame(void *handle, u16 channel, u32 piece) {
    TransportState &s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    Record(s, TransportCall::Begin, 0, piece, channel);
    if (!CheckOutput(s, handle, "BeginChannelFrame")) return 1;
    if (s.frame != kReserved) {
        Violation(s, "BeginChannelFrame without a successful ReserveOutput");
        s.frame = kIdle;
        return 1;
    }
    // The reservation covers the piece and its 4-byte header, so a piece of 1596 needs 1600
    // reserved. The sum is done in 64 bits because a piece near the 32-bit limit would wrap to a
    // small number.
    if ((uint64_t)piece + 4 != s.reserveLength)
        Violation(
            s, Text("BeginChannelFrame piece %u after ReserveOutput %u", piece, s.reserveLength));
    if (channel != s.config.channelNumber)
        Violation(s,
                  Text("BeginChannelFrame on channel %u, not %u", channel, s.config.channelNumber));
    // The flag clears itself, so the driver's next try can succeed. The frame is closed and has to
    // be reserved again.
    if (s.failBegin) {
        s.failBegin = false;
        s.frame = kIdle;
        return 1;
    }
    s.frame = kBegun;
    s.pieceLength = piece;
    s.current.clear();
    return 0;
}

// Takes the frame's payload as one piece; the state then moves on, so a second append to the same
// frame is an error.
u32 QTVAPI AppendOutput(void *handle, const u8 *data, u32 piece) {
    TransportState &s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    Record(s, TransportCall::Append, 0, piece, 0);
    if (!CheckOutput(s, handle, "AppendOutput")) return 1;
    if (s.frame != kBegun) {
        Violation(s, "AppendOutput without BeginChannelFrame");
        s.frame = kIdle;
        return 1;
    }
    if (piece != s.pieceLength)
        Violation(s, Text("AppendOutput of %u bytes after BeginChannelFrame of %u", piece,
                          s.pieceLength));
    // Null is accepted with a length of 0, which makes an empty frame.
    if (!data && piece > 0) {
        Violation(s, "AppendOutput with null data");
        s.frame = kIdle;
        return 1;
    }
    if (s.failAppend) {
        s.failAppend = false;
        s.frame = kIdle;
        return 1;
    }
    // Copied, since the driver's buffer need only last for this call while the frame is used at
    // commit.
    s.current.assign(data, data + piece);
    s.frame = kAppended;
    return 0;
}

// Appends a frame's payload to the channel bytes from the driver and moves every packet they
// now complete to |complete| and the packet list. Called with the lock held.
void Reassemble(TransportState &s, const std::vector<uint8_t> &frame,
                std::vector<std::vector<uint8_t>> *complete) {
    s.stream.insert(s.stream.end(), frame.begin(), frame.end());
    // Channel packets start with their u16 length (header included).
    size_t used = 0;
    // |complete| may already hold packets from earlier frames of the same drain; only those from
    // here on are new to the packet list.
    size_t first = complete->size();
    // Frames and packets need not line up: one frame can finish several packets or only part of
    // one. With 25 bytes holding packets of 10 and 12, both are taken and 3 bytes wait for the
    // next frame.
    while (s.stream.size() - used >= 2) {
        // Low byte first: 0x10 0x01 gives 272.
        uint32_t length = (uint32_t)s.stream[used] | ((uint32_t)s.stream[used + 1] << 8);
        // A length that does not even cover the header gives no way to find the next packet, so
        // all waiting bytes are dropped. Going on with a length of 0 would loop forever.
        if (length < 4) {
            Violation(s, Text("channel packet of length %u (below 4)", length));
            used = s.stream.size();
            break;
        }
        if (s.stream.size() - used < length) break;
        complete->emplace_back(s.stream.begin() + used, s.stream.begin() + used + length);
        used += length;
    }
    // Erased once at the end, so the remaining bytes are moved once and not per packet.
    s.stream.erase(s.stream.begin(), s.stream.begin() + used);
    for (size_t i = first; i < complete->size(); ++i) s.packets.push_back((*complete)[i]);
}

// Frames from the client that have come off the link by now, reassembled. Called with the
// lock held; the observer is for the caller to run once the lock is let go.
void ArrivedFromClient(TransportState &s, std::vector<std::vector<uint8_t>> *complete) {
    // Without a link, CommitOutput has already reassembled each frame itself.
    if (!s.linkActive) return;
    // Read once, so that the whole drain uses a single moment.
    double now = s.Now();
    while (s.fromClient.Due(now)) Reassemble(s, s.fromClient.Take(), complete);
}

// Must run without the lock, because the observer may call HostTransport methods that take it.
// Callers copy the observer while locked, so replacing it meanwhile does not affect this run.
void Observe(const std::function<void(const std::vector<uint8_t> &)> &observer,
             const std::vector<std::vector<uint8_t>> &complete) {
    if (observer)
        for (const auto &packet : complete) observer(packet);
}

// Closes the frame and delivers it: straight into reassembly without a link, or into the link's
// queue with one, where its packets appear once TakePackets or PendingPackets finds them due.
u32 QTVAPI CommitOutput(void *handle) {
    TransportState &s = State();
    std::vector<std::vector<uint8_t>> complete;
    std::function<void(const std::vector<uint8_t> &)> observer;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        Record(s, TransportCall::Commit, 0, 0, 0);
        if (!CheckOutput(s, handle, "CommitOutput")) return 1;
        if (s.frame != kAppended) {
            Violation(s, "CommitOutput without AppendOutput");
            s.frame = kIdle;
            return 1;
        }
        // Closed before the failure check, so a failed commit also ends the frame; its payload is
        // neither kept in frames nor delivered.
        s.frame = kIdle;
        if (s.failCommit) {
            s.failCommit = false;
            return 1;
        }
        s.frames.push_back(s.current);
        if (s.linkActive) {
            // On the wire: the frame as reserved, its header included.
            s.fromClient.Send(s.Now(), s.current, s.reserveLength);
            return 0;
        }
        Reassemble(s, s.current, &complete);
        observer = s.observer;
    }
    Observe(observer, complete);
    return 0;
}

}  // namespace

// Starts afresh with |config|. The hook, the observer, pending failures and all records are
// dropped, so an observer has to be set again afterwards.
void HostTransportReset(const TransportConfig &config) {
    TransportState &s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    s.config = config;
    // Clears the magic as well, which makes the output handle invalid until the next successful
    // hook.
    s.output = OutputHandle();
    s.hook = nullptr;
    s.hookInstance = nullptr;
    s.refuseReserve = 0;
    s.refuseAlways = false;
    s.failBegin = s.failAppend = s.failCommit = false;
    s.frame = kIdle;
    s.reserveLength = s.pieceLength = 0;
    s.current.clear();
    s.frames.clear();
    s.stream.clear();
    s.packets.clear();
    s.calls.clear();
    s.violations.clear();
    s.callCount = 0;
    s.observer = nullptr;
    s.linkActive = config.link.Active();
    s.clock = config.link.clockMs;
    s.epoch = std::chrono::steady_clock::now();
    // The different salts give the two directions separate jitter sequences from the same seed.
    s.fromClient.Configure(config.link, 1);
    s.toClient.Configure(config.link, 2);
}

// Gives the driver its entry points; noProcedureTable leaves the table null to exercise a link
// without one.
void HostTransportFillLink(TransportLink *link) {
    TransportState &s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    link->word0 = 0;
    link->word1 = 0;
    link->procedures = s.config.noProcedureTable ? nullptr : g_procedures;
    link->transportHandle = &s.handleTag;
}

void HostTransportSyncConfig() {
    TransportState &s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    // Before a hook there is nothing to refresh, as TransportSet copies the size itself.
    if (s.output.magic == kOutputMagic) s.output.frameSize = s.config.outputHandleSize;
}

uint64_t HostTransportCallCount() {
    TransportState &s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.callCount;
}

InstanceRecord *HostTransportHookInstance() {
    TransportState &s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.hookInstance;
}

// Takes at most one server packet that is due, so call it until it returns false to drain them. On
// false, |packet| is left as it was.
bool HostTransportTakeArrival(std::vector<uint8_t> *packet) {
    TransportState &s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    if (!s.toClient.Due(s.Now())) return false;
    *packet = s.toClient.Take();
    return true;
}

TransportConfig &HostTransport::Config() { return State().config; }

// Sets the number of coming reservations to refuse; it replaces what was left and does not add to
// it.
void HostTransport::RefuseReserve(uint32_t count) {
    TransportState &s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    s.refuseReserve = count;
}

void HostTransport::RefuseReserveAlways(bool refuse) {
    TransportState &s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    s.refuseAlways = refuse;
}

void HostTransport::FailNextBegin() {
    TransportState &s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    s.failBegin = true;
}

void HostTransport::FailNextAppend() {
    TransportState &s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    s.failAppend = true;
}

void HostTransport::FailNextCommit() {
    TransportState &s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    s.failCommit = true;
}

std::vector<std::vector<uint8_t>> HostTransport::Frames() const {
    TransportState &s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.frames;
}

// Moves due frames off the link first, then hands over all waiting packets and empties the list.
// The observer sees the newly arrived ones before this returns.
std::vector<std::vector<uint8_t>> HostTransport::TakePackets() {
    TransportState &s = State();
    std::vector<std::vector<uint8_t>> out, complete;
    std::function<void(const std::vector<uint8_t> &)> observer;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        ArrivedFromClient(s, &complete);
        observer = s.observer;
        out.assign(s.packets.begin(), s.packets.end());
        s.packets.clear();
    }
    Observe(observer, complete);
    return out;
}

// Although const, this also takes due frames off the link and runs the observer for the packets
// they complete. The packets stay in the list for TakePackets.
size_t HostTransport::PendingPackets() const {
    TransportState &s = State();
    std::vector<std::vector<uint8_t>> complete;
    std::function<void(const std::vector<uint8_t> &)> observer;
    size_t pending = 0;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        ArrivedFromClient(s, &complete);
        observer = s.observer;
        pending = s.packets.size();
    }
    Observe(observer, complete);
    return pending;
}

// Queues a packet for the client. False means the link's buffer is full and nothing was queued, so
// the caller has to try again later.
bool HostTransport::SendToClient(const std::vector<uint8_t> &packet) {
    TransportState &s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    double now = s.Now();
    // On the wire: the packet in one frame, its 4-byte header included.
    uint64_t wire = packet.size() + 4;
    if (!s.toClient.HasRoom(now, wire)) return false;
    s.toClient.Send(now, packet, wire);
    return true;
}

bool HostTransport::ArrivalDue() const {
    TransportState &s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.toClient.Due(s.Now());
}

// A client frame that is already due still counts as in flight until TakePackets or PendingPackets
// takes it off.
bool HostTransport::LinkIdle() const {
    TransportState &s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.toClient.Empty() && s.fromClient.Empty();
}

double HostTransport::LinkNow() const {
    TransportState &s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.Now();
}

// The earlier arrival of the two directions, or a negative value when both are empty. With -1 and
// 42 the answer is 42, since a plain minimum would pick the -1. The time can already have passed.
double HostTransport::NextLinkArrival() const {
    TransportState &s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    double a = s.toClient.NextArrival(), b = s.fromClient.NextArrival();
    if (a < 0) return b;
    if (b < 0) return a;
    return a < b ? a : b;
}

LinkReport HostTransport::LinkFigures() const {
    TransportState &s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    LinkReport report;
    report.active = s.linkActive;
    report.config = s.config.link;
    // The report is plain figures, so the clock callback is not carried along.
    report.config.clockMs = nullptr;
    report.bufferBytes = s.toClient.BufferBytes();
    report.toClient = s.toClient.Stats();
    report.fromClient = s.fromClient.Stats();
    return report;
}

std::vector<TransportCall> HostTransport::Calls() const {
    TransportState &s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.calls;
}

// Empties the kept frames too, while the packets, violations and total call count stay.
void HostTransport::ClearCalls() {
    TransportState &s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    s.calls.clear();
    s.frames.clear();
}

// An empty function turns observing off.
void HostTransport::SetPacketObserver(std::function<void(const std::vector<uint8_t> &)> observer) {
    TransportState &s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    s.observer = std::move(observer);
}

MmDataArrivalProc HostTransport::Hook() const {
    TransportState &s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.hook;
}

InstanceRecord *HostTransport::HookInstance() const {
    TransportState &s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.hookInstance;
}

std::vector<std::string> HostTransport::Violations() const {
    TransportState &s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.violations;
}

}  // namespace qtvhost
