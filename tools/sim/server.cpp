// server.cpp - the simulated server.
//
// Pacing. A buffer-level stream keeps an estimate of the client's ring level: the records it
// sends add to it, playback (counted from the start signal at a little less than real time, so
// that the estimate errs on the full side) takes from it, and every FlowLevel resets it from the
// amount, which tells the level exactly when the message arose. The server fills the ring up to
// the acknowledgement's window (three quarters of the ring); a negative FlowLevel (the ring
// passed half) makes it pause, without counting on playback, until a positive one (the ring fell
// below its low mark) tells it to refill. A command carries at most half a ring of samples: the
// ring is at most half full when a command starts (else the server would be paused), so no
// command can overfill it, whatever the estimate says. A sample over half the ring is the
// exception: it fits only a ring nearly empty, which the estimate cannot promise (the client is
// silent while its ring drains below half, and an unpaced run's playback is no real time). It
// goes alone, once every earlier answer is in, and is kept until the client's FlowLevel shows
// the ring took it; without one the ring refused it, and it goes again on a later step. The end
// of stream then follows in a command of its own. A timing stream is sent ahead of
// playback by the target depth; playback is located by the FlowLevel amounts (0 when the first
// sample is consumed, depth minus target otherwise).
#include "tools/sim/server.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>

#include "channel/message_catalogue.h"
#include "driver/media_engine.h"
#include "host/media/controls.h"
#include "host/reference_host.h"

namespace qtvsim {
namespace {

// The playhead of a buffer-level stream is taken to move at this fraction of real time.
const double kDecayFactor = 0.85;
// Commands a stream may send in one step, so that the loop keeps polling and sampling.
const int kCommandsPerTick = 32;
// A source's streams: while one waits for its acknowledgement, the others are sent no further
// than this beyond its first sample's media time (ms), so that its first samples do not queue
// behind theirs on the channel.
const uint32_t kAheadOfUnackedMs = 500;

// Steps the state by a fixed odd constant and returns a scrambled copy of it. The state itself
// never holds the scrambled value, so a caller that drops the result has still moved the sequence
// on by one step.
uint64_t SplitMix(uint64_t *state) {
    uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// The seed depends only on the run's seed, the stream's key and the index, so any sample can be
// rebuilt later, alone and in any order. The steps applied after the index is mixed in are
// reversible, so two indexes of one stream never get the same seed.
uint64_t SampleSeed(const StreamSpec &plan, uint64_t seed, uint32_t index) {
    uint64_t state = seed ^ (uint64_t(plan.groupId) << 32 | plan.streamId);
    SplitMix(&state);
    state ^= index;
    return SplitMix(&state);
}

// An item header is the size first, then the tag: 8 bytes that callers put into a group of their
// own, so that CutCommand keeps them in one packet.
qtvwire::Bytes ItemHeaderBytes(uint32_t size, uint32_t tag) {
    qtvwire::Bytes out;
    qtvwire::PutU32(out, size);
    qtvwire::PutU32(out, tag);
    return out;
}

// Control items whose value may be cut between packets.
bool RawControlTag(uint32_t tag) {
    // Tag 7 is not listed because Perform handles it first: its value starts with a count that
    // must stay whole as well.
    return tag == 8 || tag == 9 || tag == 10 || tag == 13 || tag >= 15;
}

}  // namespace

// ---- Samples ----

uint32_t SampleSizeOf(const StreamSpec &plan, uint64_t seed, uint32_t index) {
    // Equal bounds mean a fixed size, and the generator is not run.
    if (plan.sampleMin >= plan.sampleMax) return plan.sampleMin;
    // The constant gives the size a different starting state from the one MakeSample uses for the
    // data, so the size is not drawn from the same number as the first data bytes.
    uint64_t state = SampleSeed(plan, seed, index) ^ 0x5A5A5A5Aull;
    // The span counts both bounds and is 64 bits wide, so a range over all 32-bit values does not
    // wrap to zero. With a minimum of 100 and a maximum of 103 the span is 4, the remainder is 0
    // to 3 and the size is 100 to 103.
    uint64_t span = uint64_t(plan.sampleMax) - plan.sampleMin + 1;
    return plan.sampleMin + static_cast<uint32_t>(SplitMix(&state) % span);
}

// Builds the sample from the plan, the seed and the index alone. The descriptor repeats the index,
// media time, stream key and data size, which ties a sample to its place in its stream; the words
// not set here stay zero.
void MakeSample(const StreamSpec &plan, uint64_t seed, uint32_t index, qtvwire::Sample *sample) {
    uint32_t n = SampleSizeOf(plan, seed, index);
    std::memset(sample->descriptor, 0, sizeof sample->descriptor);
    sample->descriptor[0] = index;
    sample->descriptor[1] = plan.MediaTimeOf(index);
    sample->descriptor[2] = plan.groupId;
    sample->descriptor[3] = plan.streamId;
    sample->descriptor[7] = n;
    sample->data.resize(n);
    uint64_t state = SampleSeed(plan, seed, index);
    size_t i = 0;
    // Fills the data eight bytes per generator step. For 19 bytes the loop writes 16, and the last
    // 3 come from one more step below; an empty sample runs neither part.
    for (; i + 8 <= n; i += 8) {
        uint64_t v = SplitMix(&state);
        std::memcpy(&sample->data[i], &v, 8);
    }
    if (i < n) {
        uint64_t v = SplitMix(&state);
        std::memcpy(&sample->data[i], &v, n - i);
    }
}

// Hashes the descriptor and then the data, starting from the given state. Passing in the result
// for the previous sample chains them into one running value over a whole sequence, so order
// matters as well as content.
uint64_t SampleChecksum(const qtvwire::Sample &sample, uint64_t state) {
    uint8_t descriptor[32];
    // The words are laid out low byte first by hand, so the checksum does not depend on the byte
    // order of the machine.
    for (int i = 0; i < 8; ++i) {
        uint32_t w = sample.descriptor[i];
        descriptor[4 * i] = static_cast<uint8_t>(w);
        descriptor[4 * i + 1] = static_cast<uint8_t>(w >> 8);
        descriptor[4 * i + 2] = static_cast<uint8_t>(w >> 16);
        descriptor[4 * i + 3] = static_cast<uint8_t>(w >> 24);
    }
    state = qtvhost::Fnv1a64(descriptor, sizeof descriptor, state);
    return qtvhost::Fnv1a64(sample.data.data(), sample.data.size(), state);
}

// ---- Cutting ----

std::vector<CutPacket> CutCommand(uint8_t command, const std::vector<Group> &groups,
                                  uint32_t maxPacket) {
    // Packs the groups into as few breaks as they allow: whole groups move to the next packet when
    // they do not fit, splittable ones fill the current packet to the brim. At least one packet
    // comes out, even for no groups. maxPacket must be larger than the channel header, since the
    // subtraction below is unsigned.
    std::vector<CutPacket> packets;
    const size_t maxPayload = maxPacket - CHANNEL_HEADER_SIZE;
    CutPacket current;
    qtvwire::Bytes payload;
    // Closes the current packet and starts an empty one with its counters at zero. Each packet but
    // the last carries CHANNEL_FLAG_MORE, which tells the receiver that the command goes on.
    auto flush = [&](bool last) {
        current.bytes = qtvwire::Packet(command, payload, last ? 0 : CHANNEL_FLAG_MORE);
        packets.push_back(std::move(current));
        current = CutPacket();
        payload.clear();
    };
    for (const Group &g : groups) {
        if (!g.splittable) {
            // The check for an empty payload keeps a packet without content from being sent ahead
            // of a large group.
            if (payload.size() + g.size > maxPayload && !payload.empty()) flush(false);
            payload.insert(payload.end(), g.data, g.data + g.size);
            if (g.descriptor) current.descriptors++;
            if (g.sampleEnd) current.sampleEnds++;
            continue;
        }
        size_t at = 0;
        while (at < g.size) {
            // A full packet is closed only when more bytes are waiting, so a group that ends
            // exactly at the limit leaves its packet open to be the last one. With a limit of 100,
            // 30 bytes already in and a group of 150, the loop adds 70, flushes, then puts 80 into
            // the next packet.
            if (payload.size() == maxPayload) flush(false);
            size_t take = std::min(g.size - at, maxPayload - payload.size());
            payload.insert(payload.end(), g.data + at, g.data + at + take);
            at += take;
        }
        // Counted after the loop, so the sample belongs to the packet that holds its last byte. A
        // sample without data skips the loop and ends in the packet open at that point.
        if (g.sampleEnd) current.sampleEnds++;
    }
    flush(true);
    return packets;
}

// ---- Server ----

Server::Server(const Scenario &scenario, DeliverFn deliver, DrainFn drain)
    : scenario_(scenario), deliver_(std::move(deliver)), drain_(std::move(drain)) {
    streams_.resize(scenario.streams.size());
    for (size_t i = 0; i < streams_.size(); ++i) {
        ServerStream &s = streams_[i];
        s.plan = &scenario.streams[i];
        s.endIndex = s.plan->SampleCount();
        for (const Action &a : scenario.actions)
            if (a.kind == Action::Control && a.starts && a.stream == static_cast<int>(i))
                s.autoStart = false;
        if (s.plan->flow == FlowKind::Timing) {
            double unitMs =
                s.plan->levelInBytes
                    ? 1000.0 / (s.plan->rate * (s.plan->sampleMin + s.plan->sampleMax) / 2.0 + 1e-9)
                    : 1000.0 / s.plan->rate;
            s.leadMs = s.plan->leadMs >= 0 ? double(s.plan->leadMs)
                                           : double(s.plan->TargetDepth()) * unitMs;
        }
    }
}

// Returns -1 for a key that no stream has; if two streams shared a key, the first would be found.
int Server::StreamOfKey(uint32_t groupId, uint32_t streamId) const {
    for (size_t i = 0; i < streams_.size(); ++i)
        if (streams_[i].plan->groupId == groupId && streams_[i].plan->streamId == streamId)
            return static_cast<int>(i);
    return -1;
}

// With a source the length is not known beforehand: UINT32_MAX stands for an open end until Known
// meets the first sample the source does not have. A null source goes back to the generated
// samples and their planned count.
void Server::SetSource(SampleSource *source) {
    source_ = source;
    for (ServerStream &s : streams_) s.endIndex = source ? UINT32_MAX : s.plan->SampleCount();
}

// Not a plain query: the first index the source lacks becomes the stream's end for good. Indexes
// must therefore be asked for in rising order, as SendSamples does, because asking far ahead would
// cut the stream short.
bool Server::Known(ServerStream &s, uint32_t index) {
    if (index >= s.endIndex) return false;
    if (!source_ || source_->Has(IndexOf(s), index)) return true;
    s.endIndex = index;  // the source ends here
    return false;
}

uint32_t Server::SizeAt(const ServerStream &s, uint32_t index) const {
    return source_ ? source_->SizeOf(IndexOf(s), index)
                   : SampleSizeOf(*s.plan, scenario_.seed, index);
}

uint32_t Server::TimeAt(const ServerStream &s, uint32_t index) const {
    return source_ ? source_->MediaTimeOf(IndexOf(s), index) : s.plan->MediaTimeOf(index);
}

// Keeps the first 100 messages and drops the rest, so a fault that repeats for each packet cannot
// grow the list without limit.
void Server::Fault(const std::string &what) {
    if (faults_.size() < 100) faults_.push_back(what);
}

// Hands over the notes gathered since the last call and leaves the list empty, so each note is
// given out once.
std::vector<Note> Server::TakeNotes() {
    std::vector<Note> out;
    out.swap(notes_);
    return out;
}

// Cuts the command, delivers its packets in order and then drains once. A refused packet does not
// stop the others; the first bad status is returned and is the only one reported as a fault. A
// stream of -1 is for commands that belong to no stream.
uint32_t Server::Send(uint8_t command, const std::vector<Group> &groups, int stream,
                      const char *what) {
    std::vector<CutPacket> packets = CutCommand(command, groups, scenario_.MaxPacket());
    uint32_t first = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
        if (stream >= 0) {
            ServerStream &s = streams_[stream];
            // Announces the samples this packet completes before the packet is delivered, so a
            // listener knows of a sample before the client can react to it. The callback gets the
            // zero-based index, since the counter moves on after the call.
            for (uint32_t k = 0; k < packets[i].sampleEnds; ++k, ++s.arrived)
                if (onSampleArrived) onSampleArrived(stream, static_cast<uint32_t>(s.arrived));
        }
        uint32_t status = deliver_(packets[i].bytes, stream, packets[i].descriptors);
        packetsSent_++;
        if (status != STATUS_OK && first == 0) {
            first = status;
            std::string where = what;
            if (stream >= 0) where += " for '" + streams_[stream].plan->name + "'";
            Fault(where + ": packet " + std::to_string(i + 1) + " of " +
                  std::to_string(packets.size()) + " answered " + qtvwire::StatusName(status));
        }
    }
    drain_();
    return first;
}

void Server::Create(int index, double now) {
    ServerStream &s = streams_[index];
    const StreamSpec &plan = *s.plan;
    std::vector<qtvwire::Item> items;
    qtvwire::Item media;
    media.tag = SETUP_TAG_MEDIA_TYPE;
    media.value = source_ ? source_->MediaTypeOf(index) : qtvwire::EncodeMediaType(plan.media);
    items.push_back(media);
    if (plan.hasSetupValue) items.push_back(qtvwire::U32Item(SETUP_TAG_VALUE, plan.setupValue));
    qtvwire::Bytes payload =
        qtvwire::StreamSetup(plan.groupId, plan.streamId, plan.bufferSize, items);
    // Must be set before the command goes out: the StreamAck can come back during Send, and
    // OnMessage moves the stream to Streaming only from AwaitAck.
    s.phase = ServerStream::AwaitAck;
    notes_.push_back({now, index, "create", plan.bufferSize});
    // The hook is called with true before and false after the delivery, so it encloses everything
    // the client does in answer to the command.
    if (createHook) createHook(index, true);
    Group g{payload.data(), payload.size(), false, false};
    Send(CMD_CREATE_STREAM, {g}, index, "CreateStream");
    if (createHook) createHook(index, false);
}

void Server::SendStart(int index, double now) {
    ServerStream &s = streams_[index];
    qtvwire::Item start;
    start.tag = 0;
    qtvwire::Bytes payload = qtvwire::StreamControl(s.plan->groupId, s.plan->streamId, {start});
    s.startSent = true;
    if (s.plan->flow == FlowKind::BufferLevel) {
        s.anchored = true;
        s.anchorTime = now;
        s.anchorMedia = TimeAt(s, s.segments.back().first);
    }
    notes_.push_back({now, index, "start", 0});
    Group g{payload.data(), payload.size(), false, false};
    Send(CMD_STREAM_CONTROL, {g}, index, "StreamControl");
}

// Takes the records that playback should have passed out of the level estimate. The position is
// worked out afresh from the anchor each time, so frequent calls add no drift: 1000 ms after an
// anchor at media time 0 it is 850, and samples timed up to 850 leave the estimate.
void Server::Decay(ServerStream &s, double now) {
    if (s.plan->flow != FlowKind::BufferLevel || !s.anchored || s.holding) return;
    double position = s.anchorMedia + (now - s.anchorTime) * kDecayFactor;
    // decayIndex remembers how far this has gone, so each record is subtracted once; samples not
    // yet sent are never taken out.
    while (s.decayIndex < s.next && TimeAt(s, s.decayIndex) <= position) {
        s.estimate -= double(RecordBytes(SizeAt(s, s.decayIndex)));
        s.decayIndex++;
    }
    if (s.estimate < 0) s.estimate = 0;
}

// The client has consumed at least |consumed| of the current segment (record bytes, or samples
// when |inBytes| is false): playback is at the first sample past them now.
void Server::Reanchor(ServerStream &s, uint64_t consumed, bool inBytes, double now) {
    const Segment &seg = s.segments.back();
    uint32_t k = seg.first;
    uint64_t taken = 0;
    // Only whole units count. With records of 100 bytes and 250 consumed, two are passed and
    // playback is placed at the third sample. The walk ends at the next sample to send, however
    // large the amount.
    while (k < s.next) {
        uint64_t unit = inBytes ? RecordBytes(SizeAt(s, k)) : 1;
        if (taken + unit > consumed) break;
        taken += unit;
        ++k;
    }
    s.anchored = true;
    s.anchorTime = now;
    s.anchorMedia = TimeAt(s, k);
    // The caller has just set the estimate from the reported level, which already leaves these
    // samples out; moving decayIndex past them keeps Decay from subtracting them again.
    if (s.plan->flow == FlowKind::BufferLevel) s.decayIndex = k;
}

bool Server::Resendable(const StreamSpec &plan, uint32_t dataSize) const {
    uint64_t record = RecordBytes(dataSize);
    return plan.flow == FlowKind::BufferLevel && record > plan.bufferSize / 2 &&
           record <= plan.bufferSize;
}

// Below half the client's flow controller is in its low state (the server sends nothing while
// told the ring is above half), so a record that takes more than half the ring raises a
// FlowLevel when the ring takes it; none once the answers are in means the ring refused it (a
// refusal is answered with nothing). The sample is then undone, to be sent again.
bool Server::Confirmed(ServerStream &s, double now) {
    if (!s.confirming) return true;
    bool taken = s.flowLevelNegative != s.confirmNegatives || s.confirmHolding;
    if (!taken && s.phase == ServerStream::Streaming && settled && !settled()) return false;
    s.confirming = false;
    if (taken || s.phase != ServerStream::Streaming) {
        s.resendHeld = false;
        s.resendSample = qtvwire::Sample();
        return true;
    }
    uint32_t n = static_cast<uint32_t>(s.resendSample.data.size());
    uint64_t record = RecordBytes(n);
    s.segments.back().prefix.pop_back();
    s.sentSamples--;
    s.sentBytes -= SAMPLE_DESCRIPTOR_SIZE + n;
    s.writtenRecords -= record;
    s.segmentRecords -= std::min<uint64_t>(s.segmentRecords, record);
    s.estimate = std::max(0.0, s.estimate - double(record));
    s.next = s.resendIndex;
    s.decayIndex = std::min(s.decayIndex, s.next);
    s.arrived--;
    s.resends++;
    notes_.push_back({now, IndexOf(s), "resend", static_cast<int64_t>(n)});
    return false;
}

// Decides whether one more sample may join the command being gathered. batchRecords is what that
// command already holds, which the estimate does not include yet.
bool Server::Eligible(ServerStream &s, uint32_t index, double batchRecords, double now) const {
    const StreamSpec &plan = *s.plan;
    if (plan.flow == FlowKind::BufferLevel) {
        double record = double(RecordBytes(SizeAt(s, index)));
        // While holding, the estimate was set above half the ring by the FlowLevel and Decay
        // leaves it alone, so this lower limit keeps the stream paused until a positive FlowLevel
        // or a flush ends the hold.
        double limit = s.holding ? plan.bufferSize / 2.0 : double(s.window);
        if (s.estimate + batchRecords + record <= limit) return true;
        // A ring thought empty always takes one sample, however large.
        return s.estimate + batchRecords <= 0;
    }
    double media = TimeAt(s, index);
    // Until playback has begun: the target depth.
    if (!s.anchored) return media - TimeAt(s, s.segments.back().first) <= s.leadMs;
    double played = now - s.anchorTime;
    // Rounds the time played up to the next whole burst, so nothing becomes due within a burst and
    // then a full one does at once. With bursts of 200 ms, 450 ms played counts as 600.
    if (plan.burstMs > 0) played = (std::floor(played / plan.burstMs) + 1) * plan.burstMs;
    // A sample is due once playback is no more than the lead behind it.
    return media <= s.anchorMedia + played + s.leadMs;
}

void Server::SendEnd(int index) {
    ServerStream &s = streams_[index];
    qtvwire::Bytes header = qtvwire::StreamItemsHeader(s.plan->groupId, s.plan->streamId, 1);
    qtvwire::Bytes item = qtvwire::EncodeItem(qtvwire::EndOfStreamItem(0));
    s.endSent = true;
    s.endSentAt = lastNow_;
    Send(CMD_SAMPLE_DATA,
         {Group{header.data(), header.size(), false, false},
          Group{item.data(), item.size(), false, false}},
         index, "SampleData");
}

// Sends what the stream's pacing allows now, in at most |maxCommands| commands (0: a tick's
// worth); true when it sent anything.
bool Server::SendSamples(int index, double now, int maxCommands) {
    ServerStream &s = streams_[index];
    const StreamSpec &plan = *s.plan;
    bool sentAny = false;
    bool wantEnd = plan.sendEnd || s.endIndex < plan.SampleCount();
    if (maxCommands <= 0) maxCommands = kCommandsPerTick;
    for (int command = 0; command < maxCommands; ++command) {
        if (s.phase != ServerStream::Streaming || paused_) break;
        // Nothing more until the client's answer to a large sample is known.
        if (!Confirmed(s, now)) break;
        Decay(s, now);
        if (!Known(s, s.next)) {
            if (wantEnd && !s.endSent) {
                // Ending before the send: the client may report the end while the command is
                // delivered (its replies are read then).
                s.phase = ServerStream::Ending;
                SendEnd(index);
                sentAny = true;
            } else if (!wantEnd) {
                s.phase = ServerStream::Done;
            }
            break;
        }
        // Gather the samples due, up to the command's item limit.
        std::deque<qtvwire::Bytes> storage;
        std::vector<Group> groups;
        std::vector<uint64_t> checksums;
        std::vector<uint32_t> sizes;
        double batchRecords = 0;
        uint64_t state = s.segments.back().prefix.back();
        uint32_t i = s.next;
        while (Known(s, i) && sizes.size() < plan.itemsPerCommand &&
               Eligible(s, i, batchRecords, now)) {
            if (plan.flow == FlowKind::BufferLevel && !sizes.empty() &&
                batchRecords + double(RecordBytes(SizeAt(s, i))) > plan.bufferSize / 2.0)
                break;
            // A large sample goes once every earlier answer is in: the client's flow controller
            // is then known to be below half, where taking the sample must raise a FlowLevel.
            if (Resendable(plan, SizeAt(s, i)) && (s.holding || (settled && !settled()))) break;
            qtvwire::Sample sample;
            if (s.resendHeld && s.resendIndex == i)
                sample = s.resendSample;
            else if (source_)
                source_->Make(index, i, &sample);
            else
                MakeSample(plan, scenario_.seed, i, &sample);
            uint32_t n = static_cast<uint32_t>(sample.data.size());
            // Kept until the client has taken it: it may be refused and sent again.
            if (Resendable(plan, n) && !(s.resendHeld && s.resendIndex == i)) {
                s.resendHeld = true;
                s.resendIndex = i;
                s.resendSample = sample;
            }
            storage.push_back(ItemHeaderBytes(SAMPLE_ITEM_MIN_SIZE + n, SAMPLE_TAG_SAMPLE));
            groups.push_back(Group{storage.back().data(), storage.back().size(), false, false});
            qtvwire::Bytes descriptor;
            for (uint32_t w : sample.descriptor) qtvwire::PutU32(descriptor, w);
            storage.push_back(std::move(descriptor));
            groups.push_back(Group{storage.back().data(), storage.back().size(), false, true});
            storage.push_back(std::move(sample.data));
            groups.push_back(
                Group{storage.back().data(), storage.back().size(), true, false, true});
            // A source's samples are checked by whoever reads them: no checksum here.
            if (!source_) {
                state = qtvhost::Fnv1a64(storage[storage.size() - 2].data(), 32, state);
                state = qtvhost::Fnv1a64(storage.back().data(), storage.back().size(), state);
            }
            checksums.push_back(state);
            sizes.push_back(n);
            batchRecords += double(RecordBytes(n));
            ++i;
        }
        if (sizes.empty()) {
            s.waits++;
            break;
        }
        // A sample over half the ring goes alone: the end of stream follows in a command of its
        // own, so that a refusal of the sample cannot take the end with it.
        bool large = plan.flow == FlowKind::BufferLevel && sizes.size() == 1 &&
                     RecordBytes(sizes[0]) > plan.bufferSize / 2;
        bool withEnd = i >= s.endIndex && wantEnd && !large;
        uint8_t count = static_cast<uint8_t>(sizes.size() + (withEnd ? 1 : 0));
        storage.push_front(qtvwire::StreamItemsHeader(plan.groupId, plan.streamId, count));
        groups.insert(groups.begin(),
                      Group{storage.front().data(), storage.front().size(), false, false});
        if (withEnd) {
            storage.push_back(qtvwire::EncodeItem(qtvwire::EndOfStreamItem(0)));
            groups.push_back(Group{storage.back().data(), storage.back().size(), false, false});
        }
        // Bookkeeping first: the client's answers arrive while the command is delivered.
        for (size_t k = 0; k < sizes.size(); ++k) {
            s.segments.back().prefix.push_back(checksums[k]);
            s.sentSamples++;
            s.sentBytes += SAMPLE_DESCRIPTOR_SIZE + sizes[k];
            s.writtenRecords += RecordBytes(sizes[k]);
            s.segmentRecords += RecordBytes(sizes[k]);
        }
        s.estimate += batchRecords;
        s.next = i;
        s.inflightRecords = static_cast<uint64_t>(batchRecords);
        s.inflightSamples = static_cast<uint32_t>(sizes.size());
        if (withEnd) {
            s.endSent = true;
            s.endSentAt = now;
            s.phase = ServerStream::Ending;
        }
        bool confirm = large && s.resendHeld && s.resendIndex == i - 1;
        if (confirm) {
            s.confirming = true;
            s.confirmNegatives = s.flowLevelNegative;
            s.confirmHolding = s.holding;
        }
        Send(CMD_SAMPLE_DATA, groups, index, "SampleData");
        s.inflightRecords = 0;
        s.inflightSamples = 0;
        if (confirm && !Confirmed(s, now)) {
            // Refused (undone: it goes again on a later step), or its answer is still on the way.
            sentAny = sentAny || s.confirming;
            break;
        }
        sentAny = true;
        if (!s.startSent && s.autoStart && plan.flow == FlowKind::BufferLevel && plan.playAt < 0 &&
            (!Known(s, s.next) ||
             TimeAt(s, s.next) - TimeAt(s, s.segments.back().first) >= plan.prefillMs))
            SendStart(index, now);
    }
    // Held back by the ring's estimate before the prefill was reached: start anyway.
    if (s.phase == ServerStream::Streaming && !s.startSent && s.autoStart &&
        plan.flow == FlowKind::BufferLevel && plan.playAt < 0 && !sentAny && s.next > 0)
        SendStart(index, now);
    return sentAny;
}

void Server::Tick(double now) {
    lastNow_ = now;
    for (size_t i = 0; i < streams_.size(); ++i) {
        ServerStream &s = streams_[i];
        if (s.phase == ServerStream::Waiting && now >= s.plan->createAt)
            Create(static_cast<int>(i), now);
    }
    for (size_t i = 0; i < streams_.size(); ++i) {
        ServerStream &s = streams_[i];
        int index = static_cast<int>(i);
        if (s.pendingStop && (!stopGate || stopGate())) {
            s.pendingStop = false;
            qtvwire::Bytes payload = qtvwire::StopStream(s.plan->groupId, s.plan->streamId);
            Send(CMD_STOP_STREAM, {Group{payload.data(), payload.size(), false, false}}, index,
                 "StopStream");
        }
        if (s.phase != ServerStream::Streaming || s.startSent || !s.autoStart) continue;
        if (s.plan->flow == FlowKind::Timing ||
            (s.plan->playAt >= 0 && now >= double(s.plan->playAt)))
            SendStart(index, now);
    }
    if (!source_) {
        for (size_t i = 0; i < streams_.size(); ++i) SendSamples(static_cast<int>(i), now);
        return;
    }
    // A source's streams share one media timeline and one ordered channel: a command at a time,
    // to the stream whose next sample is due first (its end, when it has sent every sample,
    // at once). A stream does not run ahead of the others by the commands it may send: over a
    // slow link a large command of one stream would otherwise hold the others' samples back
    // behind it for as long as it takes to carry.
    std::vector<bool> held(streams_.size(), false);
    for (size_t sent = 0; sent < kCommandsPerTick * streams_.size(); ++sent) {
        int pick = -1;
        uint32_t due = 0, bound = UINT32_MAX;
        for (ServerStream &s : streams_)
            if (s.phase == ServerStream::AwaitAck && Known(s, s.next))
                bound = std::min(bound, TimeAt(s, s.next) + kAheadOfUnackedMs);
        for (size_t i = 0; i < streams_.size(); ++i) {
            ServerStream &s = streams_[i];
            if (held[i] || s.phase != ServerStream::Streaming) continue;
            uint32_t at = Known(s, s.next) ? TimeAt(s, s.next) : 0;
            if (pick < 0 || at < due) {
                pick = static_cast<int>(i);
                due = at;
            }
        }
        if (pick < 0 || due > bound) break;
        if (!SendSamples(pick, now, 1) || streams_[pick].phase != ServerStream::Streaming)
            held[pick] = true;
    }
}

void Server::Perform(const Action &a, double now) {
    ServerStream *s = a.stream >= 0 ? &streams_[a.stream] : nullptr;
    switch (a.kind) {
    case Action::Query: {
        std::vector<qtvwire::Item> items;
        for (uint32_t tag : a.tags) items.push_back(qtvwire::U32Item(tag, 0));
        qtvwire::Bytes payload = qtvwire::PropertyList(items);
        QueryRecord record;
        record.action = &a;
        queries_.push_back(record);
        notes_.push_back({now, -1, "query", static_cast<int64_t>(a.tags.size())});
        // The client stops the stream (0, 0) before it decodes the query.
        for (size_t i = 0; i < streams_.size(); ++i) {
            ServerStream &zero = streams_[i];
            if (zero.plan->groupId != 0 || zero.plan->streamId != 0 ||
                zero.phase == ServerStream::Waiting)
                continue;
            zero.stopped = true;
            zero.phase = ServerStream::Done;
            notes_.push_back({now, static_cast<int>(i), "stop", 0});
        }
        Send(CMD_QUERY_PROPERTIES, {Group{payload.data(), payload.size(), false, false}}, -1,
             "QueryProperties");
        break;
    }
    case Action::Set: {
        std::vector<qtvwire::Item> items;
        for (const auto &tv : a.values) items.push_back(qtvwire::U32Item(tv.first, tv.second));
        qtvwire::Bytes payload = qtvwire::PropertyList(items);
        notes_.push_back({now, -1, "set", static_cast<int64_t>(items.size())});
        Send(CMD_SET_PROPERTIES, {Group{payload.data(), payload.size(), false, false}}, -1,
             "SetProperties");
        break;
    }
    case Action::Control: {
        std::deque<qtvwire::Bytes> storage;
        std::vector<Group> groups;
        storage.push_back(qtvwire::StreamItemsHeader(s->plan->groupId, s->plan->streamId,
                                                     static_cast<uint8_t>(a.items.size())));
        groups.push_back(Group{storage.back().data(), storage.back().size(), false, false});
        for (const qtvwire::Item &item : a.items) {
            qtvwire::Bytes whole = qtvwire::EncodeItem(item);
            if (item.tag == 7) {  // header and count whole, the records may be cut
                storage.push_back(qtvwire::Bytes(whole.begin(), whole.begin() + 12));
                groups.push_back(Group{storage.back().data(), 12, false, false});
                storage.push_back(qtvwire::Bytes(whole.begin() + 12, whole.end()));
                groups.push_back(Group{storage.back().data(), storage.back().size(), true, false});
            } else if (RawControlTag(item.tag)) {
                storage.push_back(qtvwire::Bytes(whole.begin(), whole.begin() + 8));
                groups.push_back(Group{storage.back().data(), 8, false, false});
                storage.push_back(qtvwire::Bytes(whole.begin() + 8, whole.end()));
                groups.push_back(Group{storage.back().data(), storage.back().size(), true, false});
            } else {
                storage.push_back(std::move(whole));
                groups.push_back(Group{storage.back().data(), storage.back().size(), false, false});
            }
        }
        if (a.flushes) {
            if (s->segments.back().Count() > 0) {
                Segment next;
                next.first = s->next;
                s->segments.push_back(next);
            } else {
                s->segments.back().first = s->next;
            }
            s->flushes++;
            s->segmentRecords = 0;
            s->estimate = 0;
            s->holding = false;
            s->decayIndex = s->next;
            s->resendHeld = false;
            s->confirming = false;
            // A timing controller starts over: it waits for the target depth again.
            if (s->plan->flow == FlowKind::Timing) s->anchored = false;
        }
        if (a.starts) {
            s->startSent = true;
            if (s->plan->flow == FlowKind::BufferLevel) {
                s->anchored = true;
                s->anchorTime = now;
                s->anchorMedia = s->plan->MediaTimeOf(s->segments.back().first);
            }
        }
        notes_.push_back({now, a.stream,
                          a.flushes  ? "flush"
                          : a.starts ? "start"
                                     : "control",
                          static_cast<int64_t>(a.items.size())});
        Send(CMD_STREAM_CONTROL, groups, a.stream, "StreamControl");
        break;
    }
    case Action::Format: {
        qtvwire::Item media;
        media.tag = SETUP_TAG_MEDIA_TYPE;
        media.value = qtvwire::EncodeMediaType(a.media);
        qtvwire::Bytes payload =
            qtvwire::StreamSetup(s->plan->groupId, s->plan->streamId, a.parameter, {media});
        notes_.push_back({now, a.stream, "format", a.parameter});
        Send(CMD_CHANGE_FORMAT, {Group{payload.data(), payload.size(), false, false}}, a.stream,
             "ChangeFormat");
        break;
    }
    case Action::Stop: {
        qtvwire::Bytes payload = qtvwire::StopStream(s->plan->groupId, s->plan->streamId);
        s->stopped = true;
        s->phase = ServerStream::Done;
        if (source_) source_->Release(a.stream);
        notes_.push_back({now, a.stream, "stop", 0});
        Send(CMD_STOP_STREAM, {Group{payload.data(), payload.size(), false, false}}, a.stream,
             "StopStream");
        break;
    }
    case Action::End:
        if (s->endIndex > s->next) s->endIndex = s->next;
        notes_.push_back({now, a.stream, "end", s->next});
        break;
    default: break;
    }
}

// One StreamControl command of whole items (values of at most 20 bytes, never split).
void Server::SendControl(int index, const std::vector<qtvwire::Item> &items, const char *kind,
                         double now) {
    ServerStream &s = streams_[index];
    qtvwire::Bytes payload = qtvwire::StreamControl(s.plan->groupId, s.plan->streamId, items);
    notes_.push_back({now, index, kind, static_cast<int64_t>(items.size())});
    Send(CMD_STREAM_CONTROL, {Group{payload.data(), payload.size(), false, false}}, index,
         "StreamControl");
}

namespace {

// A stream the engine has taken and that has not stopped: controls reach it.
bool Controllable(const ServerStream &s) {
    bool ending = s.phase == ServerStream::Done && s.pendingStop;  // its stop waits
    return (s.phase == ServerStream::Streaming || s.phase == ServerStream::Ending || ending) &&
           !s.stopped && !s.givenUp;
}

qtvwire::Item CodeItem(uint32_t code) { return qtvwire::U32Item(qtvmedia::kControlTagCode, code); }

}  // namespace

void Server::Pause(double now) {
    if (paused_) return;
    paused_ = true;
    pausedAt_ = now;
    for (size_t i = 0; i < streams_.size(); ++i)
        if (Controllable(streams_[i]))
            SendControl(static_cast<int>(i), {CodeItem(qtvmedia::kControlPause)}, "pause", now);
}

void Server::Resume(double now) {
    if (!paused_) return;
    paused_ = false;
    for (size_t i = 0; i < streams_.size(); ++i) {
        ServerStream &s = streams_[i];
        // Playback stood still meanwhile: the pacing's view of it moves on by the pause.
        if (s.anchored) s.anchorTime += now - pausedAt_;
        if (Controllable(s))
            SendControl(static_cast<int>(i), {CodeItem(qtvmedia::kControlResume)}, "resume", now);
    }
}

bool Server::Seek(double seconds, double now) {
    if (!source_) return false;
    // A stream stopped (by the server, or after its end) takes no more samples.
    for (const ServerStream &s : streams_)
        if (s.stopped || (s.phase == ServerStream::Done && s.endsReported > 0 && !s.pendingStop))
            return false;
    std::vector<uint32_t> next;
    for (const ServerStream &s : streams_) next.push_back(s.next);
    if (!source_->Seek(seconds, next)) return false;
    int64_t start = static_cast<int64_t>(std::llround(seconds * 1e7));
    for (size_t i = 0; i < streams_.size(); ++i) {
        ServerStream &s = streams_[i];
        s.endIndex = UINT32_MAX;
        if (!Controllable(s)) continue;
        qtvwire::Item flush;
        flush.tag = 2;
        qtvwire::Item seek;
        seek.tag = qtvmedia::kControlTagSeek;
        for (uint32_t word : {qtvmedia::kControlSeek, uint32_t(uint64_t(start) & 0xFFFFFFFFu),
                              uint32_t(uint64_t(start) >> 32), 0u, 0u})
            qtvwire::PutU32(seek.value, word);
        // The segment bookkeeping of a flush: the ring is empty once the command is handled.
        if (s.segments.back().Count() > 0) {
            Segment segment;
            segment.first = s.next;
            s.segments.push_back(segment);
        } else {
            s.segments.back().first = s.next;
        }
        s.flushes++;
        s.segmentRecords = 0;
        s.estimate = 0;
        s.holding = false;
        s.decayIndex = s.next;
        s.resendHeld = false;
        s.confirming = false;
        // Ended but still presenting: it plays on from the new place, and ends again.
        if (s.phase == ServerStream::Done && s.pendingStop) s.pendingStop = false;
        s.phase = ServerStream::Streaming;
        s.endSent = false;
        // Started again once the new place has been sent ahead: the pacing anchors there.
        s.startSent = false;
        s.anchored = false;
        SendControl(static_cast<int>(i), {flush, seek}, "seek", now);
    }
    return true;
}

void Server::StopAll(double now) {
    paused_ = false;
    for (size_t i = 0; i < streams_.size(); ++i) {
        ServerStream &s = streams_[i];
        bool created = s.phase != ServerStream::Waiting && !(s.acked && s.ackResult != S_OK);
        // Stopped already: by the server, or after its end (a stop is pending or was sent).
        bool stoppedAlready = s.stopped || (s.phase == ServerStream::Done && !s.pendingStop);
        s.pendingStop = false;
        s.phase = ServerStream::Done;
        if (!created || stoppedAlready) continue;
        s.stopped = true;
        if (source_) source_->Release(static_cast<int>(i));
        notes_.push_back({now, static_cast<int>(i), "stop", 0});
        qtvwire::Bytes payload = qtvwire::StopStream(s.plan->groupId, s.plan->streamId);
        Send(CMD_STOP_STREAM, {Group{payload.data(), payload.size(), false, false}},
             static_cast<int>(i), "StopStream");
    }
}

// Expected samples are matched first in, first out, so this has to be called in sending order and
// before the sample can reach Receive.
void Server::ExpectUpstream(int stream, const UpstreamExpect &expect) {
    streams_[stream].upstreamPending.push_back(expect);
    streams_[stream].upstreamSent++;
}

void Server::Receive(const qtvwire::Bytes &packet, double now) {
    // Upstream sample data may span several packets and goes through the assembler, while other
    // messages are decoded from a single packet. The size is tested first because the type byte
    // lies within the header.
    if (packet.size() >= CHANNEL_HEADER_SIZE && packet[2] == MSG_SAMPLE_DATA) {
        qtvwire::ClientMessage m;
        std::string error;
        bool complete = assembler_.Feed(packet, &m, &error);
        if (!error.empty()) {
            Fault("upstream SampleData: " + error);
            return;
        }
        if (!complete) return;
        messages_++;
        messageCounts_["SampleData"]++;
        int index = StreamOfKey(m.groupId, m.streamId);
        if (index < 0) {
            Fault("upstream SampleData for unknown stream (" + std::to_string(m.groupId) + ", " +
                  std::to_string(m.streamId) + ")");
            return;
        }
        ServerStream &s = streams_[index];
        s.upstreamReceived++;
        notes_.push_back({now, index, "upstream", static_cast<int64_t>(m.data.size())});
        if (s.upstreamPending.empty()) {
            s.upstreamBad++;
            Fault("upstream SampleData for '" + s.plan->name + "' that the engine never sent");
            return;
        }
        UpstreamExpect want = s.upstreamPending.front();
        // The entry is used up even if the comparison fails, so one damaged sample does not make
        // the ones after it look wrong.
        s.upstreamPending.pop_front();
        qtvwire::Sample got;
        std::memcpy(got.descriptor, m.descriptor, sizeof got.descriptor);
        got.data = m.data;
        // The number is the standard 64-bit FNV-1a starting value; the expected checksum must have
        // been computed from the same start.
        if (std::memcmp(want.descriptor, m.descriptor, sizeof want.descriptor) != 0 ||
            SampleChecksum(got, 14695981039346656037ull) != want.checksum) {
            s.upstreamBad++;
            Fault("upstream SampleData for '" + s.plan->name + "' differs from what was sent");
        }
        return;
    }
    qtvwire::ClientMessage m;
    std::string error;
    if (!qtvwire::DecodeClientPacket(packet, &m, &error)) {
        Fault("malformed client message: " + error);
        return;
    }
    messages_++;
    messageCounts_[qtvwire::CommandName(m.command, false)]++;
    OnMessage(m, now);
}

void Server::OnMessage(const qtvwire::ClientMessage &m, double now) {
    if (m.command == MSG_PROPERTIES_REPLY) {
        if (queriesAnswered_ >= queries_.size()) {
            Fault("PropertiesReply without a query");
            return;
        }
        QueryRecord &q = queries_[queriesAnswered_++];
        q.answered = true;
        q.reply = m.properties;
        notes_.push_back({now, -1, "reply", static_cast<int64_t>(m.properties.size())});
        return;
    }
    int index = StreamOfKey(m.groupId, m.streamId);
    std::string key = "(" + std::to_string(m.groupId) + ", " + std::to_string(m.streamId) + ")";
    if (index < 0) {
        Fault(std::string(qtvwire::CommandName(m.command, false)) + " for unknown stream " + key);
        return;
    }
    ServerStream &s = streams_[index];
    switch (m.command) {
    case MSG_STREAM_ACK:
        s.acks++;
        if (s.acks > 1) {
            Fault("second StreamAck for '" + s.plan->name + "'");
            return;
        }
        s.acked = true;
        s.ackResult = m.result;
        s.window = m.window;
        notes_.push_back({now, index, "ack", static_cast<int64_t>(m.result)});
        if (s.phase == ServerStream::AwaitAck) {
            if (m.result == S_OK) {
                s.phase = ServerStream::Streaming;
            } else {
                s.phase = ServerStream::Done;
                if (source_) source_->Release(index);
            }
        }
        break;
    case MSG_STREAM_STATUS:
        notes_.push_back({now, index, "status", static_cast<int64_t>(m.result)});
        if (m.result == MM_S_END_OF_STREAM) {
            s.endsReported++;
            if (s.endReportedAt < 0) s.endReportedAt = now;
            if (s.phase == ServerStream::Ending) {
                s.phase = ServerStream::Done;
                s.pendingStop = true;
            }
        } else {
            s.statuses.push_back(m.result);
            if (m.result == E_ABORT) {
                s.givenUp = true;
                if (s.phase != ServerStream::Done) s.phase = ServerStream::Done;
                if (source_) source_->Release(index);
            }
        }
        break;
    case MSG_FLOW_LEVEL: {
        notes_.push_back({now, index, "flow_level", m.amount});
        if (m.amount > 0)
            s.flowLevelPositive++;
        else if (m.amount < 0)
            s.flowLevelNegative++;
        else
            s.flowLevelZero++;
        const StreamSpec &plan = *s.plan;
        const Segment &seg = s.segments.back();
        if (plan.flow == FlowKind::BufferLevel) {
            // The amount gives the ring's level when the message arose: above half, half minus
            // the level; below the low mark, the refill to the client's high mark (85 to 95%
            // of the ring; 95% is assumed, which errs on the full side).
            double size = plan.bufferSize;
            double level;
            if (m.amount < 0) {
                level = std::floor(size / 2) - double(m.amount);
                if (!s.holding && s.phase == ServerStream::Streaming) s.pauses++;
                s.holding = true;
            } else if (m.amount > 0) {
                level = std::min(0.15 * size, std::max(0.0, 0.95 * size - double(m.amount)));
                s.holding = false;
            } else {
                break;
            }
            // Since then the ring has taken at most what this command carried.
            s.estimate = level + double(s.inflightRecords);
            // Playback is at least past what the level says was consumed by then.
            double written = double(s.segmentRecords) - double(s.inflightRecords);
            if (s.anchored)
                Reanchor(s, static_cast<uint64_t>(std::max(0.0, written - level)), true, now);
        } else if (m.amount == 0) {
            Reanchor(s, 0, false, now);  // the first sample is being consumed
        } else {
            // Depth minus target depth, in samples or ring bytes.
            double depth = double(plan.TargetDepth()) + double(m.amount);
            double sent = plan.levelInBytes ? double(s.segmentRecords) - double(s.inflightRecords)
                                            : double(seg.Count()) - double(s.inflightSamples);
            Reanchor(s, static_cast<uint64_t>(std::max(0.0, sent - depth)), plan.levelInBytes, now);
        }
        break;
    }
    case MSG_FLOW_PROGRESS:
        s.flowProgress++;
        s.lastProgress = m.value;
        notes_.push_back({now, index, "flow_progress", static_cast<int64_t>(m.value)});
        break;
    default:
        Fault(std::string("unexpected client message ") + qtvwire::CommandName(m.command, false));
        break;
    }
}

// A stream that is Done but still owes its StopStream counts as unfinished, so the run goes on
// until Tick has sent it.
bool Server::AllDone() const {
    for (const ServerStream &s : streams_)
        if (s.phase != ServerStream::Done || s.pendingStop) return false;
    return true;
}

// Describes what each unfinished stream is waiting for, joined by semicolons. Streams in phase
// Done add nothing, so the text is empty when all are.
std::string Server::Outstanding() const {
    std::string out;
    for (const ServerStream &s : streams_) {
        std::string what;
        switch (s.phase) {
        case ServerStream::Waiting: what = "not created"; break;
        case ServerStream::AwaitAck: what = "waiting for its StreamAck"; break;
        case ServerStream::Streaming:
            what = "sending (" + std::to_string(s.next) + " of " +
                   (s.endIndex == UINT32_MAX ? std::string("?") : std::to_string(s.endIndex)) +
                   " samples)";
            break;
        case ServerStream::Ending: what = "waiting for its end of stream"; break;
        case ServerStream::Done: break;
        }
        if (what.empty()) continue;
        out += (out.empty() ? "" : "; ") + s.plan->name + " " + what;
    }
    return out;
}

}  // namespace qtvsim
