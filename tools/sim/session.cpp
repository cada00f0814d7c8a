// session.cpp - running one session and judging it.
//
// Threads: this thread is the host engine's and the transport's: it delivers every packet,
// calls MmPoll, fires host events and queues events (the event worker runs here too), and
// sends the engine's upstream samples. The media engine's players consume the rings on their
// own threads; their figures are read through HostMediaEngine::Played().
//
// Over a link (Options::link or the scenario's transport.link) the server's packets go into
// the link's send queue, and this thread hands each to the driver once it has arrived; a send
// that finds the link's send buffer full waits, serving the link meanwhile, as a blocking
// socket write. The driver's messages travel the link the other way and reach the server when
// they arrive. The capture is taken at the server's end: packets to the client when sent,
// packets from it when they arrive.
#include "tools/sim/session.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "channel/message_catalogue.h"
#include "driver/host_services.h"
#include "driver/media_engine.h"
#include "host/reference_host.h"
#include "host/wire_codec.h"
#include "tools/capture.h"
#include "tools/sim/server.h"

namespace qtvsim {
namespace {

using Clock = std::chrono::steady_clock;

// Returns the part before the last slash, without the slash: "plans/a.txt" gives "plans" and a
// bare "a.txt" gives ".". A file directly under the root gives an empty string, and since the
// caller adds "/" itself, that still makes an absolute path.
std::string DirectoryOf(const std::string &path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// What the engine's notice hook saw for one stream (written on any thread).
struct EngineSeen {
    bool started = false;
    std::chrono::steady_clock::time_point startedAt;
    // Numbers, counted from 1, of the first and last sample of the packet being delivered when the
    // start was seen. A packet can carry several samples, so the start can only be placed within
    // this range; outside a delivery both hold the count delivered so far.
    uint64_t startFirst = 0, startLast = 0;
    // Counts the state and host-flag notices seen by the hook; the start notice is not among them.
    uint64_t notices = 0;
};

// A packet on the link to the client: what the session counts once it arrives.
struct InFlight {
    int stream = -1;
    uint32_t descriptors = 0;
    uint64_t records = 0;  // estimate of the ring record bytes it carries
    int create = -1;       // a packet of this stream's CreateStream
};

// One upstream sample still to be sent, expanded by Run from an Upstream action. |at| is in
// session ms, and |sequence| is the sample's place in the expansion, given out before the list is
// sorted by time.
struct UpstreamSend {
    uint32_t at = 0;
    int stream = -1;
    uint32_t sequence = 0;
    uint32_t size = 0;
};

// The format must take a double, a string and a double in exactly that order, since nothing checks
// it against the arguments. Text beyond 255 characters is cut.
std::string Printf(const char *format, double a, const char *b, double c) {
    char text[256];
    std::snprintf(text, sizeof text, format, a, b, c);
    return text;
}

// Finds the engine's figures for a planned stream by its group and stream ids, or null if the
// engine has none. If the pair occurs more than once, the last entry wins. The pointer leads into
// |played|, so it must not outlive that vector.
const qtvhost::PlayedStream *PlayedOf(const std::vector<qtvhost::PlayedStream> &played,
                                      const StreamSpec &plan) {
    const qtvhost::PlayedStream *found = nullptr;
    for (const qtvhost::PlayedStream &p : played)
        if (p.groupId == plan.groupId && p.streamId == plan.streamId) found = &p;
    return found;
}

// Compares the number of items, their tags in order, and that a value is at least as long as the
// wanted one. The bytes of the values are not compared, so a match means the right list arrived,
// not that its contents are equal.
bool SameItems(const std::vector<qtvhost::RecordedItem> &got,
               const std::vector<qtvwire::Item> &want) {
    if (got.size() != want.size()) return false;
    for (size_t i = 0; i < got.size(); ++i) {
        if (got[i].tag != want[i].tag) return false;
        if (!want[i].value.empty() && got[i].value.size() < want[i].value.size()) return false;
    }
    return true;
}

// One run of one scenario. The scenario, the options and the result are held by reference and must
// outlive the object. Run appends to the result's checks, streams and timeline without clearing
// them, so a Session and its result serve for a single run.
class Session {
public:
    Session(const Scenario &scenario, const Options &options, SessionResult *result)
        : sc_(scenario), opt_(options), out_(*result) {}

    bool Run(std::string *error);

private:
    // Session time in ms: wall time since start_ multiplied by the speed, so 250 ms of wall time
    // at speed 4 is 1000 session ms. It means nothing until Run has set start_ just before its
    // loop.
    double Now() const {
        std::chrono::duration<double, std::milli> wall = Clock::now() - start_;
        return wall.count() * opt_.speed;
    }
    // Places session time on the wall-clock date taken at the start, in microseconds. Packets in a
    // capture are therefore spaced by session time: at speed 10, two packets sent 1 ms apart are
    // stamped 10 ms apart.
    uint64_t CaptureTime(double sessionMs) const {
        return epochMicros_ + static_cast<uint64_t>(sessionMs * 1000.0);
    }
    // The link's clock: session ms (or wall ms), from the host's creation on.
    double LinkClock() const {
        std::chrono::duration<double, std::milli> wall = Clock::now() - linkEpoch_;
        return opt_.linkWallTime ? wall.count() : wall.count() * opt_.speed;
    }
    bool Setup(std::string *error);
    uint32_t Deliver(const qtvwire::Bytes &packet, int stream, uint32_t descriptors);
    uint32_t SendOverLink(const qtvwire::Bytes &packet, int stream, uint32_t descriptors);
    void DeliverArrivals();
    void ConfigureEngine(int index, bool before);
    bool Aborted() const { return opt_.abort && opt_.abort->load(); }
    void Drain();
    void HostAction(const Action &a, double now);
    void SendUpstream(const UpstreamSend &u, double now);
    void Sample(double now, bool force);
    void Progress(double now, bool last);
    bool Finished(const std::vector<qtvhost::PlayedStream> &played) const;
    void Judge(const std::vector<qtvhost::PlayedStream> &played,
               const std::vector<qtvhost::EngineCall> &calls);
    void Add(const std::string &name, bool ok, const std::string &detail = "") {
        out_.checks.push_back({name, ok, detail});
    }

    const Scenario &sc_;
    const Options &opt_;
    SessionResult &out_;
    std::unique_ptr<qtvhost::ReferenceHost> host_;
    std::unique_ptr<Server> server_;
    qtvcap::CaptureWriter capture_;
    Clock::time_point start_;
    uint64_t epochMicros_ = 0;
    bool fatal_ = false;
    double deadline_ = 0;  // wall seconds from start_
    bool timedOut_ = false;
    bool pollFailed_ = false;
    uint32_t pollStatus_ = 0;
    uint64_t packetsReceived_ = 0;

    // Notice hook state.
    std::mutex seenLock_;
    std::vector<EngineSeen> seen_;
    // The stream whose samples the driver is being handed right now, or -1 between deliveries,
    // with the range of sample numbers in that packet. The notice hook reads these under seenLock_
    // to place a start notice.
    int deliveringStream_ = -1;
    uint64_t deliveringFirst_ = 0, deliveringLast_ = 0;

    // Ring fill estimates.
    std::vector<uint64_t> fill_, peak_, flushBase_;
    std::vector<bool> endSampled_;
    double nextSample_ = 0, sampleStep_ = 20;
    Clock::time_point lastProgress_;

    // The link.
    qtvhost::LinkConfig link_;
    Clock::time_point linkEpoch_;
    std::deque<InFlight> inFlight_;
    int creating_ = -1;  // the stream whose CreateStream the server is sending
    // Record bytes per stream that the server has sent but the link has not yet delivered.
    // SendOverLink adds to it, DeliverArrivals takes away, and Sample subtracts it from the fill.
    std::vector<uint64_t> recordsInFlight_;
    uint64_t serverWaits_ = 0;
    double serverWaitMs_ = 0;
    std::vector<Clock::time_point> createdAt_;

    std::vector<UpstreamSend> upstream_;
    size_t nextUpstream_ = 0;
    // Samples per stream that could not be sent because the engine did not hold the stream at
    // their time. Judge fails the upstream check if there are any.
    std::vector<uint64_t> upstreamSkipped_;
    std::vector<std::string> hostFaults_;
};

// Builds the host and loads the driver; on failure it returns false with the reason in |error|.
// Link, settings, notice hook and engine table are all put in place before LoadDriver, so the
// driver meets them from its first call on.
bool Session::Setup(std::string *error) {
    qtvhost::HostConfig config;
    config.transport.channelNumber = sc_.channelNumber;
    config.transport.frameSize = sc_.frameSize;
    // Only the low 16 bits of the frame size fit here: 0x10600 becomes 0x600. Run derives the
    // frame limit it expects from the driver from the same low 16 bits.
    config.transport.outputHandleSize = static_cast<uint16_t>(sc_.frameSize & 0xFFFFu);
    config.transport.stateSupported = sc_.stateSupported;
    config.engine.properties = sc_.properties;
    config.engine.autoSetup = true;
    config.engine.speed = opt_.speed;
    config.engine.timeWord = 1;
    config.engine.releaseOnShutdown = true;
    config.engine.groupBlockSize = 64;
    // A link given in the options replaces the scenario's link as a whole; the two are not merged.
    link_ = opt_.link.Active() ? opt_.link : sc_.link;
    linkEpoch_ = Clock::now();
    if (link_.Active()) {
        config.transport.link = link_;
        // The seed comes from the scenario even when the link came from the options, so that the
        // link's seed follows the scenario's like the rest of the generated data.
        config.transport.link.seed = sc_.seed;
        config.transport.link.clockMs = [this] { return LinkClock(); };
    }
    host_.reset(new qtvhost::ReferenceHost(config));
    host_->Engine().SetPlaying(true);

    // A general settings file first; the scenario's own settings are part of what it tests,
    // so its settings file and then its [settings] table override it.
    if (!opt_.settings.empty()) {
        std::string why;
        if (!host_->Settings().LoadFile(opt_.settings, &why)) {
            *error = why;
            return false;
        }
    }
    if (!sc_.settingsFile.empty()) {
        std::string path = sc_.settingsFile;
        // A relative settings path is taken from the scenario file's directory, not the working
        // directory. A built-in scenario has no directory, so its path is used as it stands.
        if (path[0] != '/' && sc_.file != "<builtin>") path = DirectoryOf(sc_.file) + "/" + path;
        std::string why;
        if (!host_->Settings().LoadFile(path, &why)) {
            *error = why;
            return false;
        }
    }
    for (const auto &kv : sc_.settings)
        host_->Settings().Set(SETTINGS_SECTION, kv.first, kv.second);

    seen_.assign(sc_.streams.size(), EngineSeen());
    // Runs on whichever thread the engine gives its notice, so everything it shares with this
    // thread is read and written under seenLock_. seen_ is sized before the hook is set and is not
    // resized later, which keeps the index valid.
    host_->Engine().onNotifyStream = [this](MmStream *stream, ItemValue *entries, uint32_t count) {
        if (!stream) return;
        std::lock_guard<std::mutex> lock(seenLock_);
        int index = -1;
        for (size_t i = 0; i < sc_.streams.size(); ++i)
            if (sc_.streams[i].groupId == stream->groupId &&
                sc_.streams[i].streamId == stream->streamId)
                index = static_cast<int>(i);
        if (index < 0) return;
        EngineSeen &seen = seen_[index];
        // The entry list may be null whatever the count says, hence the test in the loop
        // condition.
        for (uint32_t i = 0; entries && i < count; ++i) {
            uint32_t tag = entries[i].tag;
            if (tag == NOTICE_TAG_STATE || tag == NOTICE_TAG_HOST_FLAG8_EVENT ||
                tag == NOTICE_TAG_HOST_FLAG4_EVENT)
                seen.notices++;
            // Only the first start of a stream is kept. A later one, such as after a flush, must
            // not move the start-up time or the range that the target-depth check uses.
            if (tag == NOTICE_TAG_START && !seen.started) {
                seen.started = true;
                seen.startedAt = Clock::now();
                // A start seen while this stream's own packet is handled belongs to some sample in
                // that packet: with 40 delivered and 3 in the packet, the range is 41 to 43.
                // Otherwise the start came on its own, and both ends are the 40 already delivered.
                if (deliveringStream_ == index) {
                    seen.startFirst = deliveringFirst_;
                    seen.startLast = deliveringLast_;
                } else {
                    uint64_t delivered =
                        server_ ? server_->Streams()[index].descriptorsDelivered : 0;
                    seen.startFirst = seen.startLast = delivered;
                }
            }
        }
    };

    if (opt_.engineTable) host_->UseMediaEngineTable(opt_.engineTable);
    if (!host_->LoadDriver(opt_.library, error)) return false;
    if (!opt_.capture.empty() && !capture_.Open(opt_.capture, error)) return false;
    return true;
}

// The server's way to the driver. It records the packet, then either queues it on the link or
// hands it over at once and returns the driver's status. |descriptors| is the number of samples
// that the packet carries for |stream|; |stream| is -1 for a packet that belongs to none.
uint32_t Session::Deliver(const qtvwire::Bytes &packet, int stream, uint32_t descriptors) {
    double now = Now();
    capture_.Write(CaptureTime(now), qtvcap::kServerToClient, packet.data(), packet.size());
    if (link_.Active()) return SendOverLink(packet, stream, descriptors);
    if (stream >= 0 && descriptors > 0) {
        std::lock_guard<std::mutex> lock(seenLock_);
        uint64_t delivered = server_->Streams()[stream].descriptorsDelivered;
        deliveringStream_ = stream;
        deliveringFirst_ = delivered + 1;
        deliveringLast_ = delivered + descriptors;
    }
    // The lock must not be held here: the notice hook can run inside this call and takes the same
    // mutex, which is not recursive, so holding it would deadlock.
    uint32_t status = host_->Deliver(packet);
    {
        std::lock_guard<std::mutex> lock(seenLock_);
        deliveringStream_ = -1;
        // Counted after the delivery, so that during it the hook still sees the earlier total, and
        // the range set above begins right after that total.
        if (stream >= 0) server_->Streams()[stream].descriptorsDelivered += descriptors;
    }
    return status;
}

// The media engine as the stream |index| wants it while its CreateStream is handled (|before|),
// and as the scenario has it otherwise.
void Session::ConfigureEngine(int index, bool before) {
    // A reference to the engine's live configuration, so the changes take effect at once. The
    // properties are shared by all streams, which is why they are changed just for the span of one
    // CreateStream and then put back.
    qtvhost::EngineConfig &config = host_->Engine().Config();
    const StreamSpec &plan = sc_.streams[index];
    if (before) {
        config.properties[2] = plan.flow == FlowKind::Timing ? 2 : 1;
        if (plan.flow == FlowKind::Timing) config.properties[0] = plan.engineFactor;
        config.streamFactor = plan.streamFactor;
        config.levelInBytes = plan.levelInBytes ? 1 : 0;
    } else {
        config.properties = sc_.properties;
    }
}

// The status of a packet sent over the link is known when it arrives (DeliverArrivals); the
// send itself answers STATUS_OK.
uint32_t Session::SendOverLink(const qtvwire::Bytes &packet, int stream, uint32_t descriptors) {
    qtvhost::HostTransport &transport = host_->Transport();
    if (timedOut_) return STATUS_OK;  // the rest of a command cut off by the time-out
    if (!transport.SendToClient(packet)) {
        serverWaits_++;
        double began = LinkClock();
        // Space is freed only when packets are taken off the link, and that happens in Drain.
        // Sleeping alone would wait for ever.
        do {
            Drain();
            // The session is stopping, or out of time: the packet goes nowhere.
            if (Aborted()) return STATUS_OK;
            // The deadline is tested here too, because Run's own test can't be reached while a
            // send is waiting. Setting timedOut_ also makes the remaining sends of the same
            // command return at once.
            std::chrono::duration<double> wall = Clock::now() - start_;
            if (wall.count() > deadline_) {
                timedOut_ = true;
                return STATUS_OK;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        } while (!transport.SendToClient(packet));
        serverWaitMs_ += LinkClock() - began;
    }
    // Entered only after the link has accepted the packet, so inFlight_ has one entry for each
    // packet queued, in the same order. DeliverArrivals relies on this when it pairs the front
    // entry with the next arrival.
    InFlight f;
    f.stream = stream;
    f.descriptors = descriptors;
    f.create = creating_;
    // A sample's record in the ring is its 32-byte descriptor and data behind a 4-byte length;
    // on the wire it has an 8-byte item header instead, and the packet its 4-byte header.
    if (stream >= 0 && packet.size() > CHANNEL_HEADER_SIZE && packet[2] == CMD_SAMPLE_DATA) {
        uint64_t payload = packet.size() - CHANNEL_HEADER_SIZE;
        // Each sample is 4 bytes shorter in the ring than on the wire. Three samples of 1000 data
        // bytes make a payload of 3 * (8 + 32 + 1000) = 3120; less 12 that is 3108, or 3 * (4 + 32
        // + 1000).
        uint64_t headers = 4ull * descriptors;
        f.records = payload > headers ? payload - headers : 0;
        recordsInFlight_[stream] += f.records;
    }
    inFlight_.push_back(f);
    return STATUS_OK;
}

// Hands the driver every packet that has come off the link, as the transport's data arrival.
void Session::DeliverArrivals() {
    qtvhost::HostTransport &transport = host_->Transport();
    while (!inFlight_.empty() && transport.ArrivalDue()) {
        InFlight f = inFlight_.front();
        inFlight_.pop_front();
        if (f.stream >= 0) {
            std::lock_guard<std::mutex> lock(seenLock_);
            uint64_t delivered = server_->Streams()[f.stream].descriptorsDelivered;
            if (f.descriptors > 0) {
                deliveringStream_ = f.stream;
                deliveringFirst_ = delivered + 1;
                deliveringLast_ = delivered + f.descriptors;
            }
        }
        uint32_t status = STATUS_OK;
        // The engine's settings must be right when the driver handles the CreateStream, which over
        // a link is now and not when the server sent it.
        if (f.create >= 0) ConfigureEngine(f.create, true);
        host_->DeliverArrival(&status);
        if (f.create >= 0) ConfigureEngine(f.create, false);
        {
            std::lock_guard<std::mutex> lock(seenLock_);
            deliveringStream_ = -1;
            if (f.stream >= 0) {
                server_->Streams()[f.stream].descriptorsDelivered += f.descriptors;
                // The subtraction is capped at what is there, so the unsigned count can't wrap to
                // a huge value.
                recordsInFlight_[f.stream] -= std::min(recordsInFlight_[f.stream], f.records);
            }
        }
        // The status comes too late to be returned to the sender, so it is kept as a fault for
        // Judge. The list stops growing here at 100 entries, enough to show a stream that fails on
        // every packet.
        if (status != STATUS_OK && hostFaults_.size() < 100)
            hostFaults_.push_back(
                std::string("a packet to the client") +
                (f.stream >= 0 ? " for '" + sc_.streams[f.stream].name + "'" : std::string()) +
                " answered " + qtvwire::StatusName(status) + " on arrival");
    }
}

// Moves everything that is ready, in the order of cause and effect: arrived packets go to the
// driver, the poll lets it send its answers, and those go to the server. A packet that arrives can
// thus be answered within one call.
void Session::Drain() {
    if (link_.Active()) DeliverArrivals();
    uint32_t status = host_->PollAll(1000000);
    // Over a link a full send buffer answers STATUS_RETRY: the rest goes on a later poll.
    bool later = link_.Active() && status == STATUS_RETRY;
    // STATUS_NO_DATA is the normal end of polling. Any other status, apart from the full link
    // buffer, ends the session, and only the first one is kept, since that is the one Judge
    // reports. Packets the driver had already sent are still passed on below.
    if (status != STATUS_NO_DATA && !later && !pollFailed_) {
        pollFailed_ = true;
        pollStatus_ = status;
        fatal_ = true;  // the driver sends nothing more once a poll reports an error
    }
    double now = Now();
    for (const qtvwire::Bytes &packet : host_->Transport().TakePackets()) {
        packetsReceived_++;
        capture_.Write(CaptureTime(now), qtvcap::kClientToServer, packet.data(), packet.size());
        server_->Receive(packet, now);
    }
}

// Sends one generated sample through the engine as if it had captured it. The server is told
// beforehand what to expect and compares it on arrival.
void Session::SendUpstream(const UpstreamSend &u, double now) {
    const StreamSpec &plan = sc_.streams[u.stream];
    MmStream *stream = nullptr;
    for (MmStream *held : host_->Engine().Streams())
        if (held->groupId == plan.groupId && held->streamId == plan.streamId) stream = held;
    // The engine may not hold the stream yet, or no longer. That is counted rather than treated as
    // a fault here, and Judge names it as the reason.
    if (!stream) {
        upstreamSkipped_[u.stream]++;
        return;
    }
    SampleDescriptor descriptor;
    std::memset(&descriptor, 0, sizeof descriptor);
    descriptor.words[0] = u.sequence;
    descriptor.words[1] = u.at;
    descriptor.words[2] = plan.groupId;
    descriptor.words[3] = plan.streamId;
    descriptor.words[7] = u.size;
    qtvwire::Sample sample;
    for (int i = 0; i < 8; ++i) sample.descriptor[i] = descriptor.words[i];
    sample.data.resize(u.size);
    // The data depends only on the scenario's seed, the sequence number and the stream id, so a
    // repeated run sends the same bytes.
    std::mt19937_64 random(sc_.seed * 1000003u + u.sequence * 7919u + plan.streamId);
    for (uint8_t &b : sample.data) b = static_cast<uint8_t>(random());
    UpstreamExpect expect;
    std::memcpy(expect.descriptor, sample.descriptor, sizeof expect.descriptor);
    expect.checksum = SampleChecksum(sample, 14695981039346656037ull);
    // Registered before the send, because the sample may reach the server during the Drain below,
    // and it must find its expectation there.
    server_->ExpectUpstream(u.stream, expect);
    uint32_t status = host_->Engine().SendUpstream(stream, descriptor, sample.data);
    if (status != STATUS_OK)
        hostFaults_.push_back("upstream sample of '" + plan.name + "' answered " +
                              qtvwire::StatusName(status));
    out_.timeline.push_back({now, u.stream, "upstream_sent", u.size, 0});
    Drain();
}

// Carries out the two kinds of action that start on the host's side. Run sends the others to the
// server, or expands them into upstream_. The closing Drain lets the driver's reaction go out in
// the same step.
void Session::HostAction(const Action &a, double now) {
    if (a.kind == Action::HostEvent) {
        host_->FireHostEvent(a.flags);
        out_.timeline.push_back({now, -1, "host_event", a.flags, 0});
    } else if (a.kind == Action::QueueEvent) {
        const StreamSpec &plan = sc_.streams[a.stream];
        if (!host_->QueueEvent(plan.groupId, plan.streamId, a.tag, a.value, true))
            hostFaults_.push_back("event for '" + plan.name + "' at " + std::to_string(a.at) +
                                  " ms could not be queued (no context)");
        out_.timeline.push_back(
            {now, a.stream, a.tag == EVENT_TAG_GIVE_UP ? "give_up" : "event", a.tag, 0});
    }
    Drain();
}

// Ring fill estimates of every stream, and a timeline sample when one is due.
void Session::Sample(double now, bool force) {
    std::vector<qtvhost::PlayedStream> played = host_->Engine().Played();
    bool due = (force || now >= nextSample_) && opt_.timeline;
    for (size_t i = 0; i < sc_.streams.size(); ++i) {
        const ServerStream &s = server_->Streams()[i];
        const qtvhost::PlayedStream *p = PlayedOf(played, sc_.streams[i]);
        // The engine's byte count leaves out the 4-byte length in front of each ring record, so it
        // is added per sample: 10 samples with 10360 bytes used 10400 bytes of ring.
        uint64_t consumed = p ? p->bytes + 4 * p->samples : 0;
        uint64_t fill = 0;
        // Without an accepted, still running stream there is no ring to measure, and its fill
        // counts as zero.
        bool live =
            s.acked && s.ackResult == S_OK && !s.stopped && !s.givenUp && !(p && p->released);
        if (live) {
            // Records still on the link are not in the ring yet.
            uint64_t gone = consumed + flushBase_[i] + recordsInFlight_[i];
            // With 500000 bytes written, 300000 consumed, 50000 flushed and 20000 still on the
            // link, 130000 are in the ring. The players run on other threads and the figures are
            // estimates, so a sum larger than what was written gives zero instead of wrapping.
            fill = s.writtenRecords > gone ? s.writtenRecords - gone : 0;
        }
        fill_[i] = fill;
        // Updated on every call, whether or not a timeline is wanted, because the ring fill check
        // depends on it. A peak shorter than one pass of Run's loop can go unseen.
        peak_[i] = std::max(peak_[i], fill);
        // A stream's line runs from its creation to the end of its ring.
        bool over = s.phase == ServerStream::Done && fill == 0 && (!p || p->released || !live);
        // endSampled_ lets one last row through once the stream is over, which brings its line
        // down to zero, and holds back the rows after it.
        if (due && s.phase != ServerStream::Waiting && !(over && endSampled_[i])) {
            endSampled_[i] = over;
            double pct = 100.0 * double(fill) / double(sc_.streams[i].bufferSize);
            out_.timeline.push_back(
                {now, static_cast<int>(i), "fill", static_cast<int64_t>(fill), pct});
        }
    }
    // Counted from now and not from the time that was due, so a slow step is followed by one row
    // and not by a burst of late ones.
    if (due) nextSample_ = now + sampleStep_;
    // The notes are taken even when no timeline is wanted, and then dropped. The fill given with a
    // note is the one just estimated, not the fill at the note's own time.
    for (const Note &note : server_->TakeNotes()) {
        if (!opt_.timeline) continue;
        double pct = note.stream >= 0
                         ? 100.0 * double(fill_[note.stream]) / sc_.streams[note.stream].bufferSize
                         : 0;
        out_.timeline.push_back({note.timeMs, note.stream, note.kind, note.value, pct});
    }
}

void Session::Progress(double now, bool last) {
    if (!opt_.progress) return;
    Clock::time_point wall = Clock::now();
    // At most ten lines per second of wall time, whatever the session's speed. The last call skips
    // the limit, since it has to clear the line.
    if (!last && wall - lastProgress_ < std::chrono::milliseconds(100)) return;
    lastProgress_ = wall;
    if (last) {
        std::printf("\r\033[K");
        std::fflush(stdout);
        return;
    }
    // Returns to the start of the terminal line and erases it, so each line of progress replaces
    // the one before.
    std::string line = "\r\033[K";
    char text[64];
    std::snprintf(text, sizeof text, "%8.1f s ", now / 1000.0);
    line += text;
    for (size_t i = 0; i < sc_.streams.size(); ++i) {
        std::snprintf(text, sizeof text, " %s %3.0f%%", sc_.streams[i].name.c_str(),
                      100.0 * double(fill_[i]) / sc_.streams[i].bufferSize);
        line += text;
    }
    std::snprintf(text, sizeof text, "  | %llu messages",
                  static_cast<unsigned long long>(server_->MessagesReceived()));
    line += text;
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
}

// Everything scheduled has happened, and streams without an end have been played out.
bool Session::Finished(const std::vector<qtvhost::PlayedStream> &played) const {
    if (!server_->AllDone() || nextUpstream_ < upstream_.size()) return false;
    for (size_t i = 0; i < sc_.streams.size(); ++i) {
        const ServerStream &s = server_->Streams()[i];
        if (s.endSent || s.stopped || s.givenUp || !s.acked || s.ackResult != S_OK) continue;
        const qtvhost::PlayedStream *p = PlayedOf(played, sc_.streams[i]);
        uint64_t lastSegment = s.segments.back().Count();
        // A stream the engine doesn't hold, or has let go, will play nothing more, so waiting for
        // it would only end in the time-out.
        if (!p || p->released) continue;
        if (p->samples < lastSegment) return false;
    }
    return true;
}

// Sets up, opens the channel, runs the schedule, shuts down and judges. It returns false only if
// the set-up fails, with the reason in |error|. A session that ran and failed its checks, or whose
// channel did not open, returns true with out_.passed false.
bool Session::Run(std::string *error) {
    out_.scenario = sc_.name;
    out_.file = sc_.file;
    out_.speed = opt_.speed;
    if (!Setup(error)) return false;
    // These are indexed by stream from the server's callbacks and from Drain, so they must have
    // their size before the server is made.
    fill_.assign(sc_.streams.size(), 0);
    peak_.assign(sc_.streams.size(), 0);
    flushBase_.assign(sc_.streams.size(), 0);
    endSampled_.assign(sc_.streams.size(), false);
    upstreamSkipped_.assign(sc_.streams.size(), 0);
    recordsInFlight_.assign(sc_.streams.size(), 0);
    createdAt_.assign(sc_.streams.size(), Clock::time_point());
    for (const Action &a : sc_.actions) {
        if (a.kind != Action::Upstream) continue;
        // An action at 1000 ms with a count of 3 and an interval of 20 ms gives samples at 1000,
        // 1020 and 1040 ms.
        for (uint32_t k = 0; k < a.count; ++k)
            upstream_.push_back({a.at + k * a.intervalMs, a.stream,
                                 static_cast<uint32_t>(upstream_.size()), a.size});
    }
    // Actions of several streams can overlap, and the loop below stops at the first sample not yet
    // due, so the list has to be in time order. Samples due at the same time keep their order of
    // expansion.
    std::stable_sort(upstream_.begin(), upstream_.end(),
                     [](const UpstreamSend &x, const UpstreamSend &y) { return x.at < y.at; });

    uint16_t recordSize = 0;
    uint32_t openStatus = host_->OpenChannel(&recordSize);
    Add("channel opens", openStatus == STATUS_OK, qtvwire::StatusName(openStatus));
    // Without a channel there is nothing to run or judge, so the driver is unloaded here and the
    // session counts as failed.
    if (openStatus != STATUS_OK) {
        host_->UnloadDriver();
        out_.passed = false;
        return true;
    }
    DriverInfoRecord info;
    std::memset(&info, 0, sizeof info);
    InfoRequest request;
    std::memset(&request, 0, sizeof request);
    request.buffer = &info;
    request.length = DRIVER_INFO_RECORD_SIZE;
    uint32_t infoStatus = host_->Info(&request, &recordSize);
    // The driver should report one less than the low 16 bits of the frame size: 1600 gives a limit
    // of 1599.
    uint32_t wantLimit = (sc_.frameSize & 0xFFFFu) - 1;
    Add("driver info", infoStatus == STATUS_OK && info.frameLimit == wantLimit,
        qtvwire::StatusName(infoStatus) + ", frame limit " + std::to_string(info.frameLimit));

    server_.reset(new Server(
        sc_,
        [this](const qtvwire::Bytes &packet, int stream, uint32_t descriptors) {
            return Deliver(packet, stream, descriptors);
        },
        [this] { Drain(); }));
    if (opt_.source) server_->SetSource(opt_.source);
    // Over a link, a packet sent is not yet a packet handled. This answers true once each packet
    // has been handed to the driver, the link is idle and none of the driver's packets waits to be
    // taken.
    if (link_.Active())
        server_->settled = [this] {
            return inFlight_.empty() && host_->Transport().LinkIdle() &&
                   host_->Transport().PendingPackets() == 0;
        };
    server_->onSampleArrived = opt_.onSampleArrived;
    server_->stopGate = opt_.stopGate;
    // Called before and after the server sends a stream's CreateStream. While creating_ is set,
    // SendOverLink marks each packet with the stream, so that DeliverArrivals knows around which
    // arrivals to set up the engine.
    server_->createHook = [this](int index, bool before) {
        if (before) createdAt_[index] = Clock::now();
        // Over a link the CreateStream arrives later: the engine is set up around its arrival.
        if (link_.Active())
            creating_ = before ? index : -1;
        else
            ConfigureEngine(index, before);
    };

    uint32_t nominalEnd = sc_.NominalEnd();
    // Aims at about 1500 rows per stream over the planned length, but no closer than 10 ms: a 60 s
    // plan is sampled every 40 ms, a 12 s plan every 10 ms.
    sampleStep_ = std::max(10.0, nominalEnd / 1500.0);
    // The planned length is in session ms and shrinks with the speed, while the time-out is wall
    // time: 60000 ms at speed 4 with a time-out of 30 s gives 15 + 30 = 45 s.
    deadline_ = nominalEnd / opt_.speed / 1000.0 + opt_.timeoutSeconds;
    // The session clock starts here, after loading and opening, so their duration doesn't eat into
    // the schedule. Now(), the deadline and the capture's times all count from this point.
    start_ = Clock::now();
    epochMicros_ = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
    // Set back by a second so that the first pass prints its progress at once.
    lastProgress_ = start_ - std::chrono::seconds(1);
    size_t nextAction = 0;
    while (true) {
        double now = Now();
        // Relies on the scenario's actions being sorted by time: the loop stops at the first one
        // not yet due, and an earlier one behind it would run late.
        while (nextAction < sc_.actions.size() && sc_.actions[nextAction].at <= now) {
            const Action &a = sc_.actions[nextAction++];
            if (a.kind == Action::HostEvent || a.kind == Action::QueueEvent) {
                HostAction(a, now);
            } else if (a.kind != Action::Upstream) {
                server_->Perform(a, now);
                if (a.kind == Action::Control && a.flushes) {
                    // The ring is empty now: all it held counts as gone.
                    std::vector<qtvhost::PlayedStream> played = host_->Engine().Played();
                    const qtvhost::PlayedStream *p = PlayedOf(played, sc_.streams[a.stream]);
                    uint64_t consumed = p ? p->bytes + 4 * p->samples : 0;
                    uint64_t written = server_->Streams()[a.stream].writtenRecords;
                    // With 90000 bytes written and 65000 consumed, 25000 are gone. Both totals run
                    // from the stream's start, so the difference already contains what earlier
                    // flushes discarded; that is why it replaces the old value and is not added to
                    // it.
                    flushBase_[a.stream] = written > consumed ? written - consumed : 0;
                }
            }
        }
        while (nextUpstream_ < upstream_.size() && upstream_[nextUpstream_].at <= now)
            SendUpstream(upstream_[nextUpstream_++], now);
        if (opt_.onControl) opt_.onControl(*server_, now);
        // The server sends what is due at |now|, and the Drain after it collects the driver's
        // answers, so most of an exchange is done before the fill is sampled.
        server_->Tick(now);
        Drain();
        Sample(now, false);
        Progress(now, false);
        if (opt_.onStep) opt_.onStep(now);
        if (fatal_) break;
        if (Aborted()) {
            out_.aborted = true;
            break;
        }
        // Tested before the deadline, so a session that completes on its last pass is not called
        // timed out. Over a link it also waits for packets still on their way.
        if (nextAction >= sc_.actions.size() && Finished(host_->Engine().Played()) &&
            (!link_.Active() || host_->Transport().LinkIdle()))
            break;
        std::chrono::duration<double> wall = Clock::now() - start_;
        if (timedOut_ || wall.count() > deadline_) {
            timedOut_ = true;
            break;
        }
        // Gives the players' threads time to run. One wall ms is |speed| session ms, so at speed
        // 10 an action can come 10 ms or more after its planned time.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    double endMs = Now();
    // Collects what the driver still had to send, so that a message ready at the very end is
    // counted before the channel closes.
    Drain();
    Sample(endMs, true);
    Progress(endMs, true);
    out_.sessionMs = endMs;
    out_.wallSeconds = endMs / opt_.speed / 1000.0;
    // Asked before the channel closes, while the server's state still shows what it was waiting
    // for.
    std::string outstanding = server_->Outstanding();
    Add("session completes", !timedOut_ && !fatal_ && !out_.aborted,
        timedOut_ ? "timed out: " +
                        (outstanding.empty() ? std::string("streams still playing") : outstanding)
        : fatal_       ? "stopped: the driver reported an error"
        : out_.aborted ? "stopped before the end"
                       : "");

    out_.link = host_->Transport().LinkFigures();
    out_.linkWallTime = opt_.linkWallTime;
    out_.serverWaits = serverWaits_;
    out_.serverWaitMs = serverWaitMs_;
    uint32_t closeStatus = host_->CloseChannel();
    Add("channel closes", closeStatus == STATUS_OK, qtvwire::StatusName(closeStatus));
    // Copied after the channel has closed, so the engine's calls during the close are included,
    // and before the driver is unloaded.
    std::vector<qtvhost::PlayedStream> played = host_->Engine().Played();
    std::vector<qtvhost::EngineCall> calls = host_->Engine().Calls();
    // The hook uses this object's members, so it is taken off before the unloading begins.
    host_->Engine().onNotifyStream = nullptr;
    host_->UnloadDriver();
    // Counted only after the unload, the driver's last chance to free anything: what is left now
    // is a leak. The mutexes and contract violations are read here for the same reason.
    uint64_t liveBlocks = host_->Memory().LiveBlocks();
    std::string leaks = host_->Memory().LeakReport();
    std::vector<std::string> violations = host_->Violations();
    uint64_t mutexes = host_->LiveMutexes();
    Add("driver memory released", liveBlocks == 0,
        liveBlocks == 0 ? "" : std::to_string(liveBlocks) + " blocks left: " + leaks);
    Add("driver mutexes destroyed", mutexes == 0,
        mutexes == 0 ? "" : std::to_string(mutexes) + " left");
    std::string violationText;
    // Names the first five violations only; the check itself fails on any of them.
    for (size_t i = 0; i < violations.size() && i < 5; ++i)
        violationText += (i ? "; " : "") + violations[i];
    Add("host contract kept", violations.empty(), violationText);
    capture_.Close();
    Judge(played, calls);
    // The server's callbacks use host_, so nothing may call the server after this.
    host_.reset();
    return true;
}

// Turns the server's records, the engine's figures and the hook's notes into checks. Session-wide
// checks go to out_.checks through Add, and those of a stream to its own result. The verdict is
// formed last, once each check is in place.
void Session::Judge(const std::vector<qtvhost::PlayedStream> &played,
                    const std::vector<qtvhost::EngineCall> &calls) {
    // Session-wide.
    std::string faults;
    std::vector<std::string> all = server_->Faults();
    all.insert(all.end(), hostFaults_.begin(), hostFaults_.end());
    for (size_t i = 0; i < all.size() && i < 5; ++i) faults += (i ? "; " : "") + all[i];
    if (all.size() > 5) faults += "; ... (" + std::to_string(all.size()) + " in all)";
    Add("channel traffic well-formed", all.empty(), faults);
    Add("polls succeed", !pollFailed_,
        pollFailed_ ? "MmPoll answered " + qtvwire::StatusName(pollStatus_) : "");

    for (const QueryRecord &q : server_->Queries()) {
        std::string name = "query at " + std::to_string(q.action->at) + " ms answered";
        if (!q.answered) {
            Add(name, false, "no PropertiesReply");
            continue;
        }
        // The reply must have the tags that were asked for, in the same order and number. A value
        // is compared only where the scenario names one for its tag; the others are just shown in
        // the detail.
        bool ok = q.reply.size() == q.action->tags.size();
        std::string detail;
        for (size_t i = 0; i < q.reply.size(); ++i) {
            detail += (i ? ", " : "") + std::to_string(q.reply[i].first) + "=" +
                      std::to_string(q.reply[i].second);
            if (i < q.action->tags.size() && q.reply[i].first != q.action->tags[i]) ok = false;
            auto want = q.action->values.find(q.reply[i].first);
            if (want != q.action->values.end() && want->second != q.reply[i].second) ok = false;
        }
        Add(name, ok, detail);
    }
    std::vector<const qtvhost::EngineCall *> sets;
    for (const qtvhost::EngineCall &c : calls)
        if (c.kind == qtvhost::EngineCall::SetProperties) sets.push_back(&c);
    size_t setIndex = 0;
    for (const Action &a : sc_.actions) {
        if (a.kind != Action::Set) continue;
        std::string name = "set at " + std::to_string(a.at) + " ms reached the engine";
        bool ok = false;
        // Pairs the Set actions with the engine's SetProperties calls by order alone: the second
        // action is held against the second call. An action with no call left fails.
        if (setIndex < sets.size()) {
            const qtvhost::EngineCall &c = *sets[setIndex++];
            ok = c.items.size() == a.values.size();
            size_t k = 0;
            for (const auto &tv : a.values) {
                if (!ok) break;
                const qtvhost::RecordedItem &item = c.items[k++];
                uint32_t v = 0;
                // A value shorter than 4 bytes is not read and counts as 0.
                if (item.value.size() >= 4) std::memcpy(&v, item.value.data(), 4);
                ok = item.tag == tv.first && v == tv.second;
            }
        }
        Add(name, ok);
    }

    for (size_t i = 0; i < sc_.streams.size(); ++i) {
        const StreamSpec &plan = sc_.streams[i];
        const ServerStream &s = server_->Streams()[i];
        const qtvhost::PlayedStream *p = PlayedOf(played, plan);
        StreamResult r;
        r.name = plan.name;
        r.groupId = plan.groupId;
        r.streamId = plan.streamId;
        r.bufferSize = plan.bufferSize;
        r.flow = plan.flow == FlowKind::Timing ? "timing" : "buffer-level";
        r.sentSamples = s.sentSamples;
        r.sentBytes = s.sentBytes;
        if (p) {
            r.consumedSamples = p->samples;
            r.consumedBytes = p->bytes;
            r.consumedChecksum = p->checksum;
            r.underruns = p->underruns;
            r.lateSamples = p->lateSamples;
            r.outOfOrder = p->outOfOrder;
            r.readErrors = p->readErrors;
            r.engineEnded = p->ended;
            r.stopped = p->stopped;
        } else {
            // The same starting value SendUpstream uses for its checksums. A stream the engine
            // never held is thus compared as one that consumed no samples.
            r.consumedChecksum = 14695981039346656037ull;
        }
        r.peakFill = peak_[i];
        r.peakFillPct = 100.0 * double(peak_[i]) / plan.bufferSize;
        r.flowLevelPositive = s.flowLevelPositive;
        r.flowLevelNegative = s.flowLevelNegative;
        r.flowLevelZero = s.flowLevelZero;
        r.flowProgress = s.flowProgress;
        r.lastProgress = s.lastProgress;
        r.pauses = s.pauses;
        r.waits = s.waits;
        r.acked = s.acked;
        r.ackResult = s.ackResult;
        r.window = s.window;
        r.endsReported = s.endsReported;
        r.statuses = s.statuses;
        r.upstreamSent = s.upstreamSent;
        r.upstreamReceived = s.upstreamReceived;
        r.flushes = s.flushes;
        {
            std::lock_guard<std::mutex> lock(seenLock_);
            r.engineStarted = seen_[i].started;
            r.startFirst = seen_[i].startFirst;
            r.startLast = seen_[i].startLast;
            r.notices = seen_[i].notices;
            if (seen_[i].started && createdAt_[i] != Clock::time_point()) {
                // From the moment the server began to send the CreateStream to the engine's start
                // notice, scaled to session time: 100 ms of wall time at speed 4 is reported as
                // 400 ms.
                std::chrono::duration<double, std::milli> d = seen_[i].startedAt - createdAt_[i];
                r.startupMs = d.count() * opt_.speed;
            }
        }
        auto check = [&r](const std::string &name, bool ok, const std::string &detail = "") {
            r.checks.push_back({name, ok, detail});
        };

        // Acknowledgement.
        const StreamExpect &e = plan.expect;
        // Another engine's: accepting or refusing a stream is its choice, and what it consumed
        // is its caller's to judge.
        const bool external = opt_.engineTable != nullptr;
        std::string ackDetail = s.acked ? qtvwire::ResultName(s.ackResult) : "no StreamAck";
        bool ackOk = s.acked && (external || s.ackResult == e.ack);
        if (s.acked && s.ackResult == S_OK) {
            // The stream's window must be three quarters of its buffer, rounded down: 200000 gives
            // 150000. The product is formed in 64 bits because three times a large 32-bit size
            // would overflow.
            uint32_t window = static_cast<uint32_t>(uint64_t(plan.bufferSize) * 3 / 4);
            ackDetail += ", window " + std::to_string(s.window);
            if (s.window != window) {
                ackOk = false;
                ackDetail += " (want " + std::to_string(window) + ")";
            }
        }
        if (!ackOk && s.acked && s.ackResult != e.ack)
            ackDetail += " (want " + qtvwire::ResultName(e.ack) + ")";
        check("acknowledged", ackOk, ackDetail);
        if (external) {
            // A stream the server stopped before its end reports none.
            // After a seek back from the end the stream ends once more.
            if (s.acked && s.ackResult == S_OK && !s.givenUp && !out_.aborted && !s.stopped)
                check("end reported", s.endsReported >= 1 && s.endsReported <= 1 + s.flushes,
                      std::to_string(s.endsReported) + " StreamStatus end of stream");
            // The checks below compare with what the reference engine consumed, so for another
            // engine the stream's result ends here.
            out_.streams.push_back(r);
            continue;
        }

        // Data: what the engine consumed against what was sent.
        const std::vector<Segment> &segs = s.segments;
        uint64_t consumed = r.consumedSamples;
        uint64_t checksum = r.consumedChecksum;
        std::string dataName = "data";
        bool dataOk = false;
        std::string detail;
        r.checksum = "n/a";
        // A stream that should deliver nothing passes only if the engine consumed no samples at
        // all.
        if (e.delivery == Delivery::None) {
            dataOk = consumed == 0;
            detail = std::to_string(consumed) + " samples consumed (want none)";
            r.sentChecksum = segs.front().prefix.front();
            if (consumed == 0) r.checksum = "match";
        } else if (segs.size() == 1) {
            const Segment &seg = segs.front();
            r.sentChecksum = seg.prefix.back();
            // prefix[n] is the checksum after the first n samples, so an engine that consumed 120
            // of 500 is intact if its checksum equals prefix[120]. The bound has to be tested
            // first, or the index would run past the last entry.
            if (consumed <= seg.Count()) {
                bool sameBytes = seg.prefix[consumed] == checksum;
                r.checksum = sameBytes ? "match" : "MISMATCH";
                if (e.delivery == Delivery::All) {
                    dataOk = sameBytes && consumed == seg.Count();
                    detail = std::to_string(consumed) + " of " + std::to_string(seg.Count()) +
                             " samples consumed" + (sameBytes ? ", intact" : ", corrupted");
                } else {
                    // Cut off: an intact prefix of what was sent, short of the whole stream.
                    uint32_t whole = plan.SampleCount();
                    dataOk = sameBytes && consumed < whole;
                    detail = "an intact prefix: " + std::to_string(consumed) + " of the " +
                             std::to_string(seg.Count()) + " samples sent (the stream has " +
                             std::to_string(whole) + ")";
                    if (!sameBytes)
                        detail = std::to_string(consumed) + " samples, not the ones sent";
                    else if (consumed >= whole)
                        detail += ", want fewer than all";
                }
            } else {
                r.checksum = "MISMATCH";
                detail = std::to_string(consumed) + " samples consumed, only " +
                         std::to_string(seg.Count()) + " sent";
            }
        } else {
            // Flushed: a prefix of each segment but the last, then the last in full.
            uint64_t total = 0;
            for (const Segment &seg : segs) total += seg.Count();
            const Segment &last = segs.back();
            // A flush that lands between the engine's peek and its consuming read makes that
            // read take the first sample sent after the flush, which the engine drops.
            uint64_t drops = p ? std::min<uint64_t>(p->flushDrops, last.Count()) : 0;
            uint64_t kept = last.Count() - drops;
            // Decidable only with a single flush, as then the split is known. With 100 samples in
            // the last segment, 1 dropped and 139 consumed, 99 came after the flush and 40 before
            // it.
            if (segs.size() == 2 && e.delivery == Delivery::All && consumed >= kept &&
                consumed - kept <= segs.front().Count()) {
                uint64_t state = segs.front().prefix[consumed - kept];
                // Carries on from the checksum at the flush with the later samples, generated
                // again from the seed. It starts behind the dropped one, since the engine didn't
                // count that in its checksum.
                for (uint32_t k = static_cast<uint32_t>(drops); k < last.Count(); ++k) {
                    qtvwire::Sample sample;
                    MakeSample(plan, sc_.seed, last.first + k, &sample);
                    state = SampleChecksum(sample, state);
                }
                r.sentChecksum = state;
                bool same = state == checksum;
                r.checksum = same ? "match" : "MISMATCH";
                dataOk = same;
                detail = std::to_string(consumed - kept) + " samples before the flush and " +
                         (drops ? "all but the first of the " : "all ") +
                         std::to_string(last.Count()) + " after it" +
                         (drops ? " (dropped: the flush cut its read)" : "") +
                         (same ? ", intact" : ", corrupted");
            } else {
                // After several flushes nothing tells how many samples of each segment were
                // consumed, so only the limits are checked: no more than were sent and, for full
                // delivery, at least as many as the last segment has.
                dataOk =
                    consumed <= total && (e.delivery != Delivery::All || consumed >= last.Count());
                detail = std::to_string(consumed) + " samples consumed of " +
                         std::to_string(total) + " sent in " + std::to_string(segs.size()) +
                         " flushed segments (checksum not decidable)";
            }
        }
        check(dataName, dataOk, detail);
        // A flush discards samples, so the engine may see one jump in the sequence for each flush.
        // Any further jump is a fault.
        uint64_t gapsAllowed = s.flushes;
        check("order", r.outOfOrder <= gapsAllowed && r.readErrors == 0,
              std::to_string(r.outOfOrder) + " out of order, " + std::to_string(r.readErrors) +
                  " read errors");

        // End of stream.
        if (e.end) {
            // Both sides must agree: the engine read the end from its ring, and the server
            // received exactly one report of it.
            check("end reported", s.endsReported == 1 && r.engineEnded,
                  std::to_string(s.endsReported) + " StreamStatus end of stream" +
                      (r.engineEnded ? "" : ", the engine never read the end"));
        } else {
            check("no end reported", s.endsReported == 0,
                  std::to_string(s.endsReported) + " StreamStatus end of stream");
        }
        bool statusOk = true;
        std::string statusText;
        // Each status received must be the one the scenario expects. A status where none is
        // expected fails, as does a missing one where one is; if neither applies, no check is
        // added.
        for (uint32_t st : s.statuses) {
            statusText += (statusText.empty() ? "" : ", ") + qtvwire::ResultName(st);
            if (!e.statusSet || st != e.status) statusOk = false;
        }
        if (e.statusSet && s.statuses.empty()) statusOk = false;
        if (e.statusSet || !s.statuses.empty())
            check("status", statusOk,
                  (statusText.empty() ? "none" : statusText) +
                      (e.statusSet ? " (want " + qtvwire::ResultName(e.status) + ")" : ""));

        // A group ends as one: no stream's end before the last end of stream of its group.
        if (e.end && s.endReportedAt >= 0) {
            // If one stream's end was sent at 8000 ms and another's in its group at 10000 ms, the
            // first may not be reported as ended before 10000 ms.
            double lastEnd = -1;
            std::string last;
            for (size_t k = 0; k < sc_.streams.size(); ++k) {
                const ServerStream &o = server_->Streams()[k];
                if (sc_.streams[k].groupId != plan.groupId || !o.endSent) continue;
                if (o.endSentAt > lastEnd) {
                    lastEnd = o.endSentAt;
                    last = sc_.streams[k].name;
                }
            }
            // The stream that sent the group's last end has no later one to wait for, so it gets
            // no check.
            if (last != plan.name)
                check("group ended together", s.endReportedAt >= lastEnd,
                      Printf("end reported at %.0f ms, '%s' sent the group's last end at %.0f ms",
                             s.endReportedAt, last.c_str(), lastEnd));
        }

        // Flow control.
        uint64_t levels = s.flowLevelPositive + s.flowLevelNegative + s.flowLevelZero;
        if (e.flowLevel) check("FlowLevel sent", levels > 0, std::to_string(levels));
        if (e.flowProgress)
            check("FlowProgress sent", s.flowProgress > 0, std::to_string(s.flowProgress));
        // maxFill is a fraction of the buffer: 0.8 of 100000 bytes allows a peak of 80000. Zero
        // means the scenario sets no bound.
        if (e.maxFill > 0)
            check("ring fill bounded", r.peakFill <= e.maxFill * plan.bufferSize,
                  "peak " + std::to_string(static_cast<int>(std::lround(r.peakFillPct))) +
                      "% (bound " + std::to_string(static_cast<int>(std::lround(e.maxFill * 100))) +
                      "%)");
        // Applies only where the depth is counted in samples, no flush upset the count, and enough
        // samples were sent to reach it.
        if (plan.flow == FlowKind::Timing && !plan.levelInBytes && r.engineStarted &&
            s.flushes == 0 && s.sentSamples >= plan.TargetDepth()) {
            uint64_t t = plan.TargetDepth();
            // The target must lie in the packet during which the start was seen. For a target of
            // 30, a start within samples 29 to 31 passes and one within 31 to 33 fails.
            check("start held to the target depth", r.startFirst <= t && t <= r.startLast,
                  "started with sample " + std::to_string(r.startFirst) +
                      (r.startLast != r.startFirst ? "-" + std::to_string(r.startLast) : "") +
                      ", target " + std::to_string(t));
        }

        // Upstream samples.
        if (s.upstreamSent > 0 || upstreamSkipped_[i] > 0) {
            bool ok = upstreamSkipped_[i] == 0 && s.upstreamReceived == s.upstreamSent &&
                      s.upstreamBad == 0;
            check("upstream delivered", ok,
                  std::to_string(s.upstreamReceived) + " of " + std::to_string(s.upstreamSent) +
                      " received" + (s.upstreamBad ? ", some differ" : "") +
                      (upstreamSkipped_[i] ? ", " + std::to_string(upstreamSkipped_[i]) +
                                                 " not sent (the engine no longer held the stream)"
                                           : ""));
        }

        // Controls and format changes that the engine should have been handed.
        size_t wantLists = 0, gotLists = 0, wantFormats = 0, gotFormats = 0;
        // Marks engine calls already matched, so that each can stand for one action only: two
        // equal controls need two calls.
        std::vector<bool> used(calls.size(), false);
        for (const Action &a : sc_.actions) {
            if (a.stream != static_cast<int>(i)) continue;
            // A control that starts the stream is not expected as a separate notice, so it is left
            // out of the count.
            if (a.kind == Action::Control && !a.starts) {
                wantLists++;
                for (size_t c = 0; c < calls.size(); ++c) {
                    const qtvhost::EngineCall &call = calls[c];
                    if (used[c] || call.kind != qtvhost::EngineCall::NotifyStream ||
                        call.groupId != plan.groupId || call.streamId != plan.streamId ||
                        !SameItems(call.items, a.items))
                        continue;
                    used[c] = true;
                    gotLists++;
                    break;
                }
            } else if (a.kind == Action::Format) {
                wantFormats++;
                qtvwire::Bytes media = qtvwire::EncodeMediaType(a.media);
                for (size_t c = 0; c < calls.size(); ++c) {
                    const qtvhost::EngineCall &call = calls[c];
                    // Here the match is exact: the same parameter, and as first item the media
                    // type with the very bytes the scenario's type encodes to.
                    if (used[c] || call.kind != qtvhost::EngineCall::ChangeFormat ||
                        call.groupId != plan.groupId || call.streamId != plan.streamId ||
                        call.parameter != a.parameter || call.items.empty() ||
                        call.items[0].tag != SETUP_TAG_MEDIA_TYPE || call.items[0].value != media)
                        continue;
                    used[c] = true;
                    gotFormats++;
                    break;
                }
            }
        }
        if (wantLists)
            check("controls reached the engine", gotLists == wantLists,
                  std::to_string(gotLists) + " of " + std::to_string(wantLists));
        if (wantFormats)
            check("format changes reached the engine", gotFormats == wantFormats,
                  std::to_string(gotFormats) + " of " + std::to_string(wantFormats));
        out_.streams.push_back(r);
    }
    out_.packetsSent = server_->PacketsSent();
    out_.packetsReceived = packetsReceived_;
    out_.messages = server_->MessageCounts();
    // One failed check, of the session or of any stream, fails the whole session.
    bool passed = true;
    for (const Check &c : out_.checks) passed = passed && c.ok;
    for (const StreamResult &r : out_.streams)
        for (const Check &c : r.checks) passed = passed && c.ok;
    out_.passed = passed;
    // The server's notes carry their own times and are appended later than rows of the same step,
    // so the rows are put in time order here. Rows with equal times keep the order in which they
    // were added.
    std::stable_sort(
        out_.timeline.begin(), out_.timeline.end(),
        [](const TimelineRow &a, const TimelineRow &b) { return a.timeMs < b.timeMs; });
}

}  // namespace

// |result| should be new, since the session adds to its lists. False means that the session could
// not be set up; whether a session that ran also passed is in result->passed.
bool RunSession(const Scenario &scenario, const Options &options, SessionResult *result,
                std::string *error) {
    Session session(scenario, options, result);
    return session.Run(error);
}

}  // namespace qtvsim
