// server.h - the simulated server: it builds the scenario's commands, cuts them into channel
// packets as a server does, paces each stream's samples by the client's flow-control messages,
// and reads every message the client sends back.
#ifndef QTVMM_TOOLS_SIM_SERVER_H
#define QTVMM_TOOLS_SIM_SERVER_H

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "host/wire_codec.h"
#include "tools/sim/scenario.h"

namespace qtvsim {

// ---- Samples ----

// The bytes of a stream's samples, the same on every run of a scenario: descriptor word 0 is
// the sequence number, word 1 the media time in ms, word 7 the data length; the data is a
// pseudo-random function of the seed, the stream's key and the sequence number.
uint32_t SampleSizeOf(const StreamSpec &plan, uint64_t seed, uint32_t index);
void MakeSample(const StreamSpec &plan, uint64_t seed, uint32_t index, qtvwire::Sample *sample);
// Checksum of one sample as the media engine computes it (descriptor, then data).
uint64_t SampleChecksum(const qtvwire::Sample &sample, uint64_t state);
// Record bytes a sample takes in the client's ring: length prefix, descriptor and data.
inline uint64_t RecordBytes(uint32_t dataSize) { return 4u + 32u + dataSize; }

// ---- Cutting commands into packets ----

// One field group of a command: fixed groups (headers, descriptors, values) never straddle a
// packet; splittable ones (sample bytes, raw values) are cut wherever a packet is full.
struct Group {
    const uint8_t *data = nullptr;
    size_t size = 0;
    bool splittable = false;
    bool descriptor = false;  // a sample descriptor (counts samples begun in a packet)
    bool sampleEnd = false;   // the last group of a sample (counts samples ended in a packet)
};

struct CutPacket {
    qtvwire::Bytes bytes;
    uint32_t descriptors = 0;  // sample descriptors that begin in this packet
    uint32_t sampleEnds = 0;   // samples whose last byte is in this packet
};

// Cuts a command of |command| made of |groups| into packets of at most |maxPacket| bytes,
// header included; every packet but the last has CHANNEL_FLAG_MORE.
std::vector<CutPacket> CutCommand(uint8_t command, const std::vector<Group> &groups,
                                  uint32_t maxPacket);

// ---- Sample sources ----

// Where the samples of every stream come from in place of the generator above (a media file,
// say). The server asks for a stream's samples in order, |index| counting from 0, and paces
// them exactly as generated ones.
class SampleSource {
public:
    virtual ~SampleSource() = default;
    // The value of the stream's media-type item (setup tag 1).
    virtual qtvwire::Bytes MediaTypeOf(int stream) = 0;
    // Whether the stream has a sample |index| (reading on as far as needed); false past its end.
    virtual bool Has(int stream, uint32_t index) = 0;
    // Of a sample Has answered true for: its data bytes, and its media time in ms, which does
    // not decrease from one sample to the next (index past the end: the last sample's time).
    virtual uint32_t SizeOf(int stream, uint32_t index) = 0;
    virtual uint32_t MediaTimeOf(int stream, uint32_t index) = 0;
    // Its descriptor and data; called once per sample, in order (the source may let go of the
    // data then).
    virtual void Make(int stream, uint32_t index, qtvwire::Sample *sample) = 0;
    // The server sends the stream nothing more (refused, given up, stopped): what the source
    // holds for it may go.
    virtual void Release(int stream) { (void)stream; }
    // Goes to media time |seconds| from the media's start: the next sample of stream p gets
    // index |next|[p], and the samples from there on come from the new place. false when the
    // source cannot seek (nothing changes then).
    virtual bool Seek(double seconds, const std::vector<uint32_t> &next) {
        (void)seconds;
        (void)next;
        return false;
    }
};

// ---- The server ----

// A segment of a stream's samples: the ones sent between two flushes. prefix[k] is the
// checksum state after the first k samples of the segment.
struct Segment {
    uint32_t first = 0;  // index of its first sample
    std::vector<uint64_t> prefix{14695981039346656037ull};
    uint32_t Count() const { return static_cast<uint32_t>(prefix.size() - 1); }
};

struct UpstreamExpect {
    uint32_t descriptor[8] = {0};
    uint64_t checksum = 0;
};

struct ServerStream {
    enum Phase { Waiting, AwaitAck, Streaming, Ending, Done };
    const StreamSpec *plan = nullptr;
    Phase phase = Waiting;
    // Acknowledgement.
    bool acked = false;
    uint32_t ackResult = 0, window = 0, acks = 0;
    // Sending.
    uint32_t next = 0;      // next sample index
    uint32_t endIndex = 0;  // one past the last sample the server will send
    bool endSent = false;
    double endSentAt = -1, endReportedAt = -1;  // session ms
    bool stopped = false, givenUp = false;
    bool autoStart = true;  // the server sends the start signal itself
    bool startSent = false;
    // The server's view of playback: the engine plays the sample of media time |anchorMedia|
    // at session time |anchorTime|, and on in real time. A buffer-level stream is anchored when
    // its start goes out, a timing stream when its first sample is consumed (FlowLevel 0);
    // every FlowLevel moves the anchor to what the level or depth it reports implies.
    bool anchored = false;
    double anchorTime = 0;
    uint32_t anchorMedia = 0;
    std::vector<Segment> segments{Segment()};
    uint64_t sentSamples = 0, sentBytes = 0;  // bytes: descriptor and data
    uint64_t writtenRecords = 0;              // record bytes written into the ring
    uint64_t segmentRecords = 0;              // of them, since the last flush
    // Sent in the command being delivered: the client's answers read meanwhile may predate it.
    uint64_t inflightRecords = 0;
    uint32_t inflightSamples = 0;
    uint32_t flushes = 0;
    // Packets delivered: sample descriptors that have reached the driver.
    uint64_t descriptorsDelivered = 0;
    // Buffer-level pacing: estimate of the client's ring level in bytes.
    double estimate = 0;
    bool holding = false;     // told the ring passed half: paused until told it is low
    uint64_t pauses = 0;      // times told so while sending (a negative FlowLevel)
    uint64_t waits = 0;       // steps that had a sample ready but the pacing held it back
    uint64_t arrived = 0;     // samples whose last packet has been handed to the client
    uint32_t decayIndex = 0;  // next sent sample not yet counted as played
    // A sample whose record takes more than half the ring fits only a ring nearly empty, which
    // the pacing cannot always know (the ring drains silently below half): it goes alone in its
    // command and is kept here until the client's answer shows the ring took it; a refusal (no
    // FlowLevel for it) has it sent again once there may be room.
    bool resendHeld = false;
    uint32_t resendIndex = 0;
    qtvwire::Sample resendSample;
    bool confirming = false;  // sent; the answer is not known yet
    uint64_t confirmNegatives = 0;
    bool confirmHolding = false;
    uint64_t resends = 0;  // times such a sample was refused and sent again
    // Timing pacing: how far ahead of playback the server sends (media ms).
    double leadMs = 0;
    // Client messages about the stream.
    uint64_t flowLevelPositive = 0, flowLevelNegative = 0, flowLevelZero = 0;
    uint64_t flowProgress = 0, lastProgress = 0;
    uint64_t endsReported = 0;
    bool pendingStop = false;        // ended: the server stops (and so releases) the stream
    std::vector<uint32_t> statuses;  // StreamStatus results other than end of stream
    std::deque<UpstreamExpect> upstreamPending;
    uint64_t upstreamSent = 0, upstreamReceived = 0, upstreamBad = 0;
};

// A timed note for the timeline: a client message or a server action.
struct Note {
    double timeMs = 0;
    int stream = -1;
    std::string kind;  // "flow_level", "flow_progress", "ack", "status", "start", "flush", ...
    int64_t value = 0;
};

struct QueryRecord {
    const Action *action = nullptr;
    bool answered = false;
    std::vector<std::pair<uint32_t, uint32_t>> reply;
};

class Server {
public:
    // |deliver| hands one packet to the client and answers the data-arrival status;
    // |descriptors| is the number of sample descriptors it carries for |stream| (-1 for a
    // command of no stream).
    using DeliverFn =
        std::function<uint32_t(const qtvwire::Bytes &packet, int stream, uint32_t descriptors)>;
    // |drain| polls the client until its queue is empty and hands every message to Receive.
    using DrainFn = std::function<void()>;

    Server(const Scenario &scenario, DeliverFn deliver, DrainFn drain);

    // Takes every stream's media type and samples from |source| instead of the scenario's
    // generator (before the first Tick; null: the generator). The source outlives the server.
    void SetSource(SampleSource *source);
    // Runs right before the packet that completes sample |index| of |stream| is delivered.
    std::function<void(int stream, uint32_t index)> onSampleArrived;
    // When set, a stream that has reported its end is stopped only once this answers true
    // (a media engine that still presents what it has read, say).
    std::function<bool()> stopGate;

    // Runs right before (|before| true) and after a stream's CreateStream is delivered: the
    // media engine is configured for the stream there.
    std::function<void(int stream, bool before)> createHook;
    // When set, answers whether every packet sent so far has reached the client and its answers
    // are back (a link between them); unset, they are once Send returns.
    std::function<bool()> settled;

    // Runs one step at session time |now|: due streams are created, samples and ends sent.
    void Tick(double now);
    // Carries out a server action (query, set, control, format, stop, end) at |now|.
    void Perform(const Action &action, double now);

    // The player's controls, as the user of a player on the server gives them (docs/media.md,
    // "Controls from the server"). Pause: nothing more is sent, and every stream is told with
    // the pause code so that the engine's clock halts; resume: the same with the resume code,
    // and sending goes on. Seek: the source goes to |seconds| (SampleSource::Seek), every
    // stream is flushed with the seek code and its new start, and sending goes on from there
    // (false when the source cannot seek or a stream has already reported its end). Stop:
    // StopStream for every stream created; the session then ends.
    void Pause(double now);
    void Resume(double now);
    bool Seek(double seconds, double now);
    void StopAll(double now);
    bool Paused() const { return paused_; }
    // One packet from the client.
    void Receive(const qtvwire::Bytes &packet, double now);

    // Registers a sample the media engine sends upstream for |stream|.
    void ExpectUpstream(int stream, const UpstreamExpect &expect);

    bool AllDone() const;
    // What has not finished yet, for a time-out message.
    std::string Outstanding() const;

    std::vector<ServerStream> &Streams() { return streams_; }
    const std::vector<ServerStream> &Streams() const { return streams_; }
    const std::vector<QueryRecord> &Queries() const { return queries_; }
    std::vector<Note> TakeNotes();
    // Faults seen in what the client sent or answered: malformed messages, unknown keys,
    // unexpected data-arrival statuses.
    const std::vector<std::string> &Faults() const { return faults_; }
    uint64_t MessagesReceived() const { return messages_; }
    const std::map<std::string, uint64_t> &MessageCounts() const { return messageCounts_; }
    uint64_t PacketsSent() const { return packetsSent_; }

private:
    int StreamOfKey(uint32_t groupId, uint32_t streamId) const;
    uint32_t Send(uint8_t command, const std::vector<Group> &groups, int stream, const char *what);
    void Create(int index, double now);
    void SendStart(int index, double now);
    // The sample source's view or the generator's.
    bool Known(ServerStream &s, uint32_t index);
    uint32_t SizeAt(const ServerStream &s, uint32_t index) const;
    uint32_t TimeAt(const ServerStream &s, uint32_t index) const;
    int IndexOf(const ServerStream &s) const { return static_cast<int>(&s - streams_.data()); }
    // A sample the server keeps to send again if the ring refuses it.
    bool Resendable(const StreamSpec &plan, uint32_t dataSize) const;
    bool Confirmed(ServerStream &s, double now);
    bool Eligible(ServerStream &s, uint32_t index, double batchRecords, double now) const;
    void Decay(ServerStream &s, double now);
    void Reanchor(ServerStream &s, uint64_t consumed, bool inBytes, double now);
    bool SendSamples(int index, double now, int maxCommands = 0);
    void SendEnd(int index);
    void Fault(const std::string &what);
    void OnMessage(const qtvwire::ClientMessage &m, double now);

    const Scenario &scenario_;
    SampleSource *source_ = nullptr;
    DeliverFn deliver_;
    DrainFn drain_;
    std::vector<ServerStream> streams_;
    std::vector<QueryRecord> queries_;
    size_t queriesAnswered_ = 0;
    std::vector<Note> notes_;
    std::vector<std::string> faults_;
    qtvwire::UpstreamAssembler assembler_;
    uint64_t messages_ = 0, packetsSent_ = 0;
    double lastNow_ = 0;
    bool paused_ = false;
    double pausedAt_ = 0;
    void SendControl(int index, const std::vector<qtvwire::Item> &items, const char *kind,
                     double now);
    std::map<std::string, uint64_t> messageCounts_;
};

}  // namespace qtvsim

#endif  // QTVMM_TOOLS_SIM_SERVER_H
