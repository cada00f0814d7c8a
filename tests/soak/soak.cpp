// qtvmm-soak - the driver under every kind of caller at once, for a set time:
//
//   qtvmm-soak [--seconds N] [--seed N] [--timing]
//
// 16 streams in 4 groups are played by the media engine's own threads (the reference engine's
// playing mode) while the server side (this program's channel thread) creates streams, starts
// them, sends samples in one or several packets, flushes some (StreamControl tags 2 and 3),
// stops others mid-flow and now and then ends a whole group; a host thread fires host events,
// queues events for the event worker (which the host runs on its own thread) and gives streams
// up; two engine threads send upstream samples; and the host polls from a thread of its own.
//
// Every consumed sample is checked: each stream's consumed samples must be exactly the ones it
// was sent (in order, with their bytes: the engine's running checksum is recomputed), minus,
// for a flushed stream, one run of samples the flush threw away. Every message the driver sends
// must be well-formed, every stream acknowledged, every ended group reported, every upstream
// sample delivered whole, and after close no host block may be left. Run it under the thread
// sanitizer (TSAN_OPTIONS=halt_on_error=1) to have any data race end it. Prints figures; exits
// nonzero on any failed check.
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "channel/message_catalogue.h"
#include "host/reference_host.h"
#include "host/wire_codec.h"

namespace {

using qtvhost::PlayedStream;
using qtvwire::Bytes;
using qtvwire::ClientMessage;
using qtvwire::Item;
using Clock = std::chrono::steady_clock;

const uint32_t kGroups = 4, kPerGroup = 4, kSlots = kGroups * kPerGroup;
// Rings small enough for the flow controllers to report, large enough for the window.
const uint32_t kRingSize = 32768;
const uint32_t kMaxSample = 1900;
// Records a ring may be sent ahead of the player: one more than this many of the largest
// still fit (the margin covers a consumption counted a moment late after a flush).
const uint32_t kWindow = 15;
const auto kGroupEndTimeout = std::chrono::seconds(60);

std::atomic<bool> gFailed{false};
std::mutex gReportLock;

void Fail(const char *format, ...) {
    std::lock_guard<std::mutex> guard(gReportLock);
    va_list args;
    va_start(args, format);
    std::fprintf(stderr, "qtvmm-soak: check failed: ");
    std::vfprintf(stderr, format, args);
    std::fprintf(stderr, "\n");
    va_end(args);
    gFailed = true;
}

uint32_t Mix(uint32_t a, uint32_t b, uint32_t c) {
    uint32_t h = a * 0x9E3779B1u ^ (b + 0x7F4A7C15u) * 0x85EBCA77u ^ (c + 1) * 0xC2B2AE3Du;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    return h ^ (h >> 12);
}

// Sample |sequence| of stream (groupId, streamId) with |n| data bytes, as the ring holds it:
// the descriptor (word 0 the sequence number, word 7 the length) and the data.
Bytes MakeRecord(uint32_t groupId, uint32_t streamId, uint32_t sequence, uint32_t n) {
    Bytes record(SAMPLE_DESCRIPTOR_SIZE + (size_t)n);
    uint32_t words[8] = {
        sequence,        sequence * 10,      groupId, streamId, Mix(groupId, streamId, sequence),
        n ^ 0x5A5A5A5Au, sequence ^ groupId, n};
    std::memcpy(record.data(), words, sizeof words);
    uint32_t x = Mix(streamId, sequence, groupId) | 1;
    for (uint32_t i = 0; i < n; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        record[SAMPLE_DESCRIPTOR_SIZE + i] = (uint8_t)x;
    }
    return record;
}

Item SampleItemOf(const Bytes &record) {
    Item item;
    item.tag = SAMPLE_TAG_SAMPLE;
    item.value = record;
    return item;
}

Bytes UpstreamData(uint32_t id, uint32_t n) {
    Bytes data(n);
    for (uint32_t i = 0; i < n; i++) data[i] = (uint8_t)(Mix(id, i >> 2, 7) >> ((i & 3) * 8));
    return data;
}

// ---- Shared between the threads ----

// What the other threads may touch of a slot, under its lock: the engine's stream record while
// the stream is live (the channel thread and the give-up path release streams only with the
// lock held), and whether the stream has been sent a sample yet.
struct SlotShare {
    std::mutex lock;
    MmStream *stream = nullptr;
    bool sending = false;
    bool givenUp = false;
};

struct Figures {
    std::atomic<uint64_t> samplesSent{0}, packetsSent{0}, streamsCycled{0}, flushes{0},
        groupEnds{0}, giveUps{0}, stops{0}, hostEvents{0}, queuedEvents{0}, upstreamSent{0},
        upstreamBytes{0}, polls{0};
};

// What the poll thread saw, by key.
struct Seen {
    std::mutex lock;
    std::map<std::pair<uint32_t, uint32_t>, std::vector<ClientMessage>> acks;
    std::set<std::pair<uint32_t, uint32_t>> ended;
    uint64_t aborts = 0;
    uint64_t upstream = 0;
    std::map<uint8_t, uint64_t> byCommand;
};

// The stream record the engine was handed for each key by a create, taken while the create
// call runs (the record is live then). The engine's own list of streams is no help to the
// channel thread: a copy of it may hold streams that the event worker releases after a
// give-up at any moment, and such a record must not be read.
struct Created {
    std::mutex lock;
    std::map<std::pair<uint32_t, uint32_t>, MmStream *> byKey;
};

struct Soak {
    qtvhost::ReferenceHost *host = nullptr;
    Created created;
    SlotShare slots[kSlots];
    Figures figures;
    Seen seen;
    std::atomic<bool> stopSide{false};  // event and upstream threads
    std::atomic<bool> stopPoll{false};
    uint32_t seed = 1;
};

// ---- Poll thread ----

void PollThread(Soak *soak) {
    qtvhost::ReferenceHost &host = *soak->host;
    qtvwire::UpstreamAssembler upstream;
    std::mt19937 random(soak->seed * 7 + 1);
    auto lastClear = Clock::now();
    for (;;) {
        bool stopping = soak->stopPoll.load();
        if (random() % 512 == 0) host.Transport().RefuseReserve(1 + random() % 3);
        uint32_t status = host.Poll();
        soak->figures.polls++;
        if (status != STATUS_NO_DATA && status != STATUS_RETRY)
            Fail("poll answered %s", qtvwire::StatusName(status).c_str());
        std::vector<Bytes> packets = host.Transport().TakePackets();
        for (const Bytes &packet : packets) {
            ClientMessage m;
            std::string error;
            bool complete;
            if (packet[2] == MSG_SAMPLE_DATA) {
                complete = upstream.Feed(packet, &m, &error);
            } else {
                complete = qtvwire::DecodeClientPacket(packet, &m, &error);
            }
            if (!error.empty()) {
                Fail("malformed client packet: %s", error.c_str());
                continue;
            }
            if (!complete) continue;
            std::lock_guard<std::mutex> guard(soak->seen.lock);
            soak->seen.byCommand[m.command]++;
            switch (m.command) {
            case MSG_STREAM_ACK: soak->seen.acks[{m.groupId, m.streamId}].push_back(m); break;
            case MSG_STREAM_STATUS:
                if (m.result == MM_S_END_OF_STREAM)
                    soak->seen.ended.insert({m.groupId, m.streamId});
                else if (m.result == E_ABORT)
                    soak->seen.aborts++;
                else
                    Fail("StreamStatus with %s", qtvwire::ResultName(m.result).c_str());
                break;
            case MSG_SAMPLE_DATA: {
                uint32_t id = m.descriptor[0];
                if (m.descriptor[1] != Mix(id, 1, 2) || m.data != UpstreamData(id, m.descriptor[7]))
                    Fail("upstream sample %u arrived with other bytes", id);
                soak->seen.upstream++;
                break;
            }
            default: break;
            }
        }
        auto now = Clock::now();
        if (now - lastClear > std::chrono::milliseconds(200)) {
            host.Transport().ClearCalls();  // the transport's and the engine's records grow
            host.Engine().ClearCalls();
            lastClear = now;
        }
        if (stopping && status == STATUS_NO_DATA && packets.empty()) {
            // Drained: one more poll that finds nothing to do ends it.
            host.Transport().ClearCalls();
            if (host.Poll() == STATUS_NO_DATA && host.Transport().Calls().empty()) break;
        }
        if (packets.empty()) std::this_thread::yield();
    }
    if (upstream.InProgress()) Fail("an upstream message was left unfinished");
}

// ---- Host thread: host events, queued events, give-ups ----

void HostThread(Soak *soak) {
    qtvhost::ReferenceHost &host = *soak->host;
    std::mt19937 random(soak->seed * 13 + 5);
    const uint32_t kFlags[] = {0, 1, 2, 4, 8, 12, 2, 0};
    const uint32_t kTags[] = {1, 2, 5, 6, 7, 8, 9, 10, 11, 12, 3, 14};
    uint64_t round = 0;
    while (!soak->stopSide.load()) {
        round++;
        host.FireHostEvent(kFlags[random() % 8]);
        soak->figures.hostEvents++;
        SlotShare &slot = soak->slots[random() % kSlots];
        uint32_t groupId = 0, streamId = 0;
        {
            std::lock_guard<std::mutex> guard(slot.lock);
            if (slot.stream) {
                groupId = slot.stream->groupId;
                streamId = slot.stream->streamId;
                // The engine owes the stream a state notice.
                __atomic_store_n(&slot.stream->statePending, 1u, __ATOMIC_RELEASE);
            }
        }
        if (groupId != 0 && round % 3 == 0) {
            Bytes value(random() % 17, (uint8_t)round);
            if (host.QueueEvent(groupId, streamId, kTags[random() % 12], value, false))
                soak->figures.queuedEvents++;
        }
        if (round % 97 == 0) {
            // Give a stream up: the worker sends StreamStatus E_ABORT and stops the stream,
            // which the engine then releases. The slot stays locked until the worker is done,
            // so no other thread uses the stream record meanwhile.
            std::lock_guard<std::mutex> guard(slot.lock);
            if (slot.stream && slot.sending) {
                if (host.QueueEvent(slot.stream->groupId, slot.stream->streamId, EVENT_TAG_GIVE_UP,
                                    {}, false)) {
                    host.WaitEventWorkerIdle();
                    slot.stream = nullptr;
                    slot.givenUp = true;
                    soak->figures.giveUps++;
                }
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
}

// ---- Engine threads: upstream samples ----

void UpstreamThread(Soak *soak, uint32_t index) {
    qtvhost::ReferenceHost &host = *soak->host;
    std::mt19937 random(soak->seed * 31 + index);
    uint32_t next = index;
    while (!soak->stopSide.load()) {
        SlotShare &slot = soak->slots[random() % kSlots];
        {
            std::lock_guard<std::mutex> guard(slot.lock);
            if (slot.stream) {
                uint32_t id = next;
                next += 2;
                uint32_t n = random() % 3 == 0 ? random() % 10000 : random() % 600;
                SampleDescriptor descriptor = {};
                descriptor.words[0] = id;
                descriptor.words[1] = Mix(id, 1, 2);
                uint32_t result =
                    host.Engine().SendUpstream(slot.stream, descriptor, UpstreamData(id, n));
                if (result != STATUS_OK) Fail("upstream sample answered %u", result);
                soak->figures.upstreamSent++;
                soak->figures.upstreamBytes += n;
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(700));
    }
}

// ---- Channel thread: the server ----

enum LifeState { kIdle, kPlaying, kEnding };

struct Life {
    LifeState state = kIdle;
    uint32_t groupId = 0, streamId = 0;
    size_t played = SIZE_MAX;     // index in the engine's figures
    std::vector<uint32_t> sizes;  // data length of each sample sent
    uint32_t target = 0;          // samples to send before the life ends
    bool flushPlanned = false;
    uint32_t fixedSize = 0;  // every sample's size on a stream that will be flushed
    bool flushed = false;
    uint64_t flushLow = 0;  // samples consumed before the flush (at least)
    uint64_t flushAt = 0;   // samples sent before the flush
    uint64_t consumedAfterFlush = 0;
};

uint64_t HashOf(const Life &life, uint64_t from, uint64_t to, uint64_t state) {
    for (uint64_t i = from; i < to; i++) {
        Bytes record = MakeRecord(life.groupId, life.streamId, (uint32_t)i, life.sizes[i]);
        state = qtvhost::Fnv1a64(record.data(), record.size(), state);
    }
    return state;
}

// Checks what the engine consumed of |life| once its player is gone.
void Verify(const Life &life, const PlayedStream &played) {
    uint64_t k = played.samples;
    uint64_t sent = life.sizes.size();
    const uint64_t kStart = 14695981039346656037ull;
    if (played.readErrors != 0)
        Fail("stream (%u, %u): %" PRIu64 " read errors", life.groupId, life.streamId,
             played.readErrors);
    if (!life.flushed) {
        if (k > sent)
            Fail("stream (%u, %u): %" PRIu64 " of %" PRIu64 " samples consumed", life.groupId,
                 life.streamId, k, sent);
        if (played.outOfOrder != 0)
            Fail("stream (%u, %u): %" PRIu64 " samples out of order", life.groupId, life.streamId,
                 played.outOfOrder);
        if (k <= sent && k > 0 && HashOf(life, 0, k, kStart) != played.checksum)
            Fail("stream (%u, %u): the %" PRIu64 " consumed samples are not the ones sent",
                 life.groupId, life.streamId, k);
        return;
    }
    // Flushed: the samples consumed are 0..a-1 and then flushAt onward, for one a between the
    // count consumed before the flush and the count sent before it.
    if (played.outOfOrder > 1)
        Fail("stream (%u, %u): %" PRIu64 " jumps in order after one flush", life.groupId,
             life.streamId, played.outOfOrder);
    if (k == 0) return;
    uint64_t prefix = kStart;
    uint64_t a = 0;
    prefix = HashOf(life, 0, life.flushLow < k ? life.flushLow : k, prefix);
    a = life.flushLow < k ? life.flushLow : k;
    for (;; a++) {
        uint64_t after = k - a;  // consumed after the flush
        if (life.flushAt + after <= sent &&
            HashOf(life, life.flushAt, life.flushAt + after, prefix) == played.checksum)
            return;
        if (a >= life.flushAt || a >= k) break;
        prefix = HashOf(life, a, a + 1, prefix);
    }
    Fail("stream (%u, %u): the %" PRIu64 " consumed samples are not the ones sent less one "
         "flushed run",
         life.groupId, life.streamId, k);
}

class Server {
public:
    explicit Server(Soak *soak) : soak_(soak), random_(soak->seed) {}

    void Run(Clock::time_point until) {
        while (Clock::now() < until && !gFailed.load()) {
            played_ = soak_->host->Engine().Played();
            bool busy = false;
            for (uint32_t i = 0; i < kSlots; i++) busy |= Step(i);
            for (uint32_t g = 0; g < kGroups; g++) busy |= GroupStep(g);
            if (!busy) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        // Stop whatever still plays.
        played_ = soak_->host->Engine().Played();
        for (uint32_t i = 0; i < kSlots; i++) Finish(i);
    }

    std::set<std::pair<uint32_t, uint32_t>> created;  // every key created
    std::set<std::pair<uint32_t, uint32_t>> mustEnd;  // keys whose group end was reported

private:
    Soak *soak_;
    std::mt19937 random_;
    Life lives_[kSlots];
    uint32_t generation_[kSlots] = {};
    std::vector<PlayedStream> played_;
    bool groupEnding_[kGroups] = {};
    Clock::time_point groupDeadline_[kGroups];
    Clock::time_point groupNext_[kGroups] = {};

    qtvhost::ReferenceHost &host() { return *soak_->host; }

    void Deliver(const Bytes &packet) {
        uint32_t status = host().Deliver(packet);
        soak_->figures.packetsSent++;
        if (status != STATUS_OK)
            Fail("command %u answered %s", packet[2], qtvwire::StatusName(status).c_str());
    }

    // Sends a SampleData command in packets of at most |piece| payload bytes, cut only where a
    // sender may cut: never inside the items header, an item header or a descriptor.
    void DeliverSamples(const Bytes &payload, const std::vector<uint32_t> &fixedStarts) {
        uint32_t piece = 2000;
        if (random_() % 3 == 0) piece = 64 + random_() % 1900;
        std::vector<uint32_t> cuts;
        uint32_t from = 0, size = (uint32_t)payload.size();
        while (size - from > piece) {
            uint32_t end = from + piece;
            for (uint32_t start : fixedStarts) {
                uint32_t length = start == 0 ? STREAM_ITEMS_HEADER_SIZE : SAMPLE_ITEM_MIN_SIZE;
                if (end > start && end < start + length)
                    end = start > from ? start : start + length;
            }
            cuts.push_back(end);
            from = end;
        }
        for (const Bytes &packet : qtvwire::SplitAt(CMD_SAMPLE_DATA, payload, cuts))
            Deliver(packet);
    }

    const PlayedStream *Figures(Life &life) {
        if (life.played == SIZE_MAX) {
            for (size_t i = played_.size(); i-- > 0;) {
                if (played_[i].groupId == life.groupId && played_[i].streamId == life.streamId) {
                    life.played = i;
                    break;
                }
            }
        }
        return life.played < played_.size() ? &played_[life.played] : nullptr;
    }

    void Start(uint32_t i) {
        Life &life = lives_[i];
        life = Life();
        life.groupId = 1 + i / kPerGroup;
        life.streamId = (++generation_[i] << 4) | (1 + i % kPerGroup);
        life.target = 30 + random_() % 300;
        life.flushPlanned = random_() % 3 == 0;
        life.fixedSize = random_() % (kMaxSample + 1);
        qtvwire::MediaType type;
        type.fields[0] = life.streamId;
        type.format.assign(random_() % 40, 0x3C);
        Item media;
        media.tag = SETUP_TAG_MEDIA_TYPE;
        media.value = qtvwire::EncodeMediaType(type);
        Deliver(qtvwire::Packet(CMD_CREATE_STREAM, qtvwire::StreamSetup(life.groupId, life.streamId,
                                                                        kRingSize, {media})));
        created.insert({life.groupId, life.streamId});
        MmStream *stream = nullptr;
        {
            std::lock_guard<std::mutex> guard(soak_->created.lock);
            auto it = soak_->created.byKey.find({life.groupId, life.streamId});
            if (it != soak_->created.byKey.end()) {
                stream = it->second;
                soak_->created.byKey.erase(it);
            }
        }
        // Only compared with the engine's list, never read through it. A stream the engine
        // still holds is live: no other thread releases it before its slot names it.
        bool held = false;
        for (MmStream *s : host().Engine().Streams()) held |= s == stream;
        if (!stream || !held || !stream->ring) {
            Fail("stream (%u, %u) was not set up", life.groupId, life.streamId);
            return;
        }
        {
            std::lock_guard<std::mutex> guard(soak_->slots[i].lock);
            soak_->slots[i].stream = stream;
            soak_->slots[i].sending = false;
            soak_->slots[i].givenUp = false;
        }
        Deliver(
            qtvwire::Packet(CMD_STREAM_CONTROL,
                            qtvwire::StreamControl(life.groupId, life.streamId, {Item{0, {}, 0}})));
        life.state = kPlaying;
        soak_->figures.streamsCycled++;
    }

    bool GivenUp(uint32_t i) {
        std::lock_guard<std::mutex> guard(soak_->slots[i].lock);
        return soak_->slots[i].givenUp;
    }

    // Samples the ring may hold now (an upper bound).
    uint64_t InRing(Life &life, const PlayedStream &played) {
        uint64_t sent = life.sizes.size();
        if (!life.flushed) return sent - (played.samples < sent ? played.samples : sent);
        uint64_t after = sent - life.flushAt;
        uint64_t consumed =
            played.samples > life.consumedAfterFlush ? played.samples - life.consumedAfterFlush : 0;
        return after > consumed ? after - consumed : 0;
    }

    void SendSamples(uint32_t i, uint32_t count) {
        Life &life = lives_[i];
        std::vector<Item> items;
        for (uint32_t k = 0; k < count; k++) {
            uint32_t n = life.flushPlanned ? life.fixedSize
                                           : (random_() % 4 == 0 ? random_() % (kMaxSample + 1)
                                                                 : random_() % 400);
            uint32_t sequence = (uint32_t)life.sizes.size();
            life.sizes.push_back(n);
            items.push_back(SampleItemOf(MakeRecord(life.groupId, life.streamId, sequence, n)));
        }
        Bytes payload = qtvwire::SampleData(life.groupId, life.streamId, items);
        std::vector<uint32_t> fixedStarts = {0};
        uint32_t at = STREAM_ITEMS_HEADER_SIZE;
        for (const Item &item : items) {
            fixedStarts.push_back(at);
            at += (uint32_t)(ITEM_HEADER_SIZE + item.value.size());
        }
        DeliverSamples(payload, fixedStarts);
        soak_->figures.samplesSent += count;
        // From its first sample on the stream plays (the timing kind starts it there), so it may
        // be given up: a stream given up before it plays would not be released by the engine.
        std::lock_guard<std::mutex> guard(soak_->slots[i].lock);
        soak_->slots[i].sending = true;
    }

    void Flush(uint32_t i, const PlayedStream &played) {
        Life &life = lives_[i];
        life.flushLow = played.samples;
        life.flushAt = life.sizes.size();
        uint32_t tag = random_() % 2 ? 2 : 3;
        Deliver(
            qtvwire::Packet(CMD_STREAM_CONTROL,
                            qtvwire::StreamControl(life.groupId, life.streamId,
                                                   {Item{tag, {}, 0}, qtvwire::U32Item(5, 1)})));
        std::vector<PlayedStream> now = host().Engine().Played();
        life.consumedAfterFlush = life.played < now.size() ? now[life.played].samples : 0;
        life.flushed = true;
        soak_->figures.flushes++;
    }

    // Stops the stream (the engine releases it inside the stop) and checks what it consumed.
    void Stop(uint32_t i) {
        Life &life = lives_[i];
        {
            std::lock_guard<std::mutex> guard(soak_->slots[i].lock);
            if (!soak_->slots[i].givenUp) {
                Deliver(qtvwire::Packet(CMD_STOP_STREAM,
                                        qtvwire::StopStream(life.groupId, life.streamId)));
                soak_->figures.stops++;
            }
            soak_->slots[i].stream = nullptr;
        }
        std::vector<PlayedStream> now = host().Engine().Played();
        if (life.played < now.size()) {
            // A stream that never played (a timing-kind stream stopped before its first
            // sample) is left to the engine until close.
            if (now[life.played].started && !now[life.played].released)
                Fail("stream (%u, %u) was not released when stopped", life.groupId, life.streamId);
            Verify(life, now[life.played]);
        }
        life.state = kIdle;
    }

    void Finish(uint32_t i) {
        if (lives_[i].state != kIdle) Stop(i);
    }

    bool Step(uint32_t i) {
        Life &life = lives_[i];
        uint32_t group = i / kPerGroup;
        if (life.state == kIdle) {
            if (groupEnding_[group]) return false;
            Start(i);
            return true;
        }
        if (life.state == kEnding) return false;
        const PlayedStream *played = Figures(life);
        if (!played) return false;
        if (GivenUp(i)) {
            Stop(i);
            return true;
        }
        if (life.sizes.size() >= life.target) {
            if (groupEnding_[group]) {
                Deliver(qtvwire::Packet(CMD_SAMPLE_DATA,
                                        qtvwire::SampleData(life.groupId, life.streamId,
                                                            {qtvwire::EndOfStreamItem()})));
                life.state = kEnding;
            } else {
                Stop(i);
            }
            return true;
        }
        if (life.flushPlanned && !life.flushed && life.sizes.size() >= life.target / 2) {
            Flush(i, *played);
            return true;
        }
        uint64_t inRing = InRing(life, *played);
        if (inRing >= kWindow) return false;
        uint32_t room = (uint32_t)(kWindow - inRing);
        uint32_t count = 1 + random_() % 3;
        if (count > room) count = room;
        if (count > life.target - life.sizes.size())
            count = (uint32_t)(life.target - life.sizes.size());
        SendSamples(i, count);
        return true;
    }

    // Now and then a whole group ends: each of its streams gets its end-of-stream mark when it
    // has been sent its samples, and once every one has drained the engine reports the group's
    // end, which the driver sends as one StreamStatus per stream.
    bool GroupStep(uint32_t g) {
        if (!groupEnding_[g]) {
            auto now = Clock::now();
            if (groupNext_[g] == Clock::time_point()) {
                groupNext_[g] = now + std::chrono::milliseconds(1000 + random_() % 4000);
            } else if (now > groupNext_[g]) {
                groupEnding_[g] = true;
                groupDeadline_[g] = now + kGroupEndTimeout;
                groupNext_[g] = Clock::time_point();
            }
            return false;
        }
        bool allEnding = true, allEnded = true;
        for (uint32_t k = 0; k < kPerGroup; k++) {
            uint32_t i = g * kPerGroup + k;
            Life &life = lives_[i];
            if (life.state == kIdle) continue;  // stopped meanwhile (given up)
            if (life.state != kEnding) allEnding = false;
            const PlayedStream *played = Figures(life);
            if (!played || !(played->ended || played->released || GivenUp(i))) allEnded = false;
        }
        if (!allEnding) return false;
        if (!allEnded) {
            if (Clock::now() > groupDeadline_[g]) {
                Fail("group %u did not end", g + 1);
                groupEnding_[g] = false;
            }
            return false;
        }
        // Wait until the engine has reported the end (after the last stream's read).
        played_ = host().Engine().Played();
        bool reported = false;
        for (uint32_t k = 0; k < kPerGroup; k++) {
            Life &life = lives_[g * kPerGroup + k];
            const PlayedStream *played = life.state == kIdle ? nullptr : Figures(life);
            if (played && played->groupEndsReported > 0) reported = true;
        }
        bool anyLeft = false;
        for (uint32_t k = 0; k < kPerGroup; k++)
            if (lives_[g * kPerGroup + k].state != kIdle && !GivenUp(g * kPerGroup + k))
                anyLeft = true;
        if (anyLeft && !reported) {
            if (Clock::now() > groupDeadline_[g]) {
                Fail("group %u ended without its end being reported", g + 1);
                groupEnding_[g] = false;
            }
            return false;
        }
        // The engine counts the report in its figures just before it calls the driver, so the
        // streams are stopped only once the poll thread has seen every StreamStatus: a stop
        // before the call could release a stream the report must still find registered.
        bool statusSeen = true;
        {
            std::lock_guard<std::mutex> guard(soak_->seen.lock);
            for (uint32_t k = 0; k < kPerGroup; k++) {
                Life &life = lives_[g * kPerGroup + k];
                const PlayedStream *played = life.state == kIdle ? nullptr : Figures(life);
                if (played && played->groupEndsReported > 0 &&
                    !soak_->seen.ended.count({life.groupId, life.streamId}))
                    statusSeen = false;
            }
        }
        if (!statusSeen && Clock::now() <= groupDeadline_[g]) return false;
        for (uint32_t k = 0; k < kPerGroup; k++) {
            uint32_t i = g * kPerGroup + k;
            Life &life = lives_[i];
            if (life.state == kIdle) continue;
            const PlayedStream *played = Figures(life);
            if (played && played->groupEndsReported > 0) {
                mustEnd.insert({life.groupId, life.streamId});
                if (!life.flushed && played->samples != life.sizes.size())
                    Fail("stream (%u, %u) ended after %" PRIu64 " of %zu samples", life.groupId,
                         life.streamId, played->samples, life.sizes.size());
            }
            Stop(i);
        }
        groupEnding_[g] = false;
        soak_->figures.groupEnds++;
        return true;
    }
};

int Main(int argc, char **argv) {
    double seconds = 20;
    uint32_t seed = 1;
    bool timing = false;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "--seconds" && i + 1 < argc)
            seconds = std::atof(argv[++i]);
        else if (arg == "--seed" && i + 1 < argc)
            seed = (uint32_t)std::strtoul(argv[++i], nullptr, 0);
        else if (arg == "--timing")
            timing = true;
        else {
            std::fprintf(stderr, "usage: %s [--seconds N] [--seed N] [--timing]\n", argv[0]);
            return 2;
        }
    }

    qtvhost::HostConfig config;
    config.engine.groupBlockSize = 32;
    // Property 2 chooses the flow controller: 1 buffer-level (started by the server), else
    // timing (started by the controller once enough is buffered).
    config.engine.properties[2] = timing ? 2 : 1;
    qtvhost::ReferenceHost host(config);
    std::string error;
    if (!host.LoadDriver(std::string(), &error)) {
        std::fprintf(stderr, "qtvmm-soak: %s\n", error.c_str());
        return 1;
    }
    if (host.OpenChannel() != STATUS_OK) {
        std::fprintf(stderr, "qtvmm-soak: the channel did not open\n");
        return 1;
    }
    host.Engine().SetPlaying(true);

    Soak soak;
    soak.host = &host;
    soak.seed = seed;
    // Creates come from the channel thread only (inside its Deliver); stops, from it and from
    // the event worker, keep the engine's own answer.
    host.Engine().onStreamOperation = [&soak](uint32_t op, MmStream *stream,
                                              StreamSetupRecord *) -> uint32_t {
        if (op == MMA_OPERATION_CREATE && stream) {
            std::lock_guard<std::mutex> guard(soak.created.lock);
            soak.created.byKey[{stream->groupId, stream->streamId}] = stream;
        }
        return S_OK;  // what the engine answers without a hook (it accepts every create)
    };
    Server server(&soak);
    auto begin = Clock::now();
    std::thread poller(PollThread, &soak);
    std::thread hostThread(HostThread, &soak);
    std::thread up1(UpstreamThread, &soak, 0), up2(UpstreamThread, &soak, 1);

    server.Run(begin + std::chrono::milliseconds((int64_t)(seconds * 1000)));
    soak.stopSide = true;
    hostThread.join();
    up1.join();
    up2.join();
    host.WaitEventWorkerIdle();
    soak.stopPoll = true;
    poller.join();
    double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();

    // What the poll thread must have seen.
    {
        std::lock_guard<std::mutex> guard(soak.seen.lock);
        for (const auto &key : server.created) {
            auto it = soak.seen.acks.find(key);
            if (it == soak.seen.acks.end() || it->second.size() != 1 ||
                it->second[0].result != S_OK || it->second[0].window != kRingSize / 4 * 3)
                Fail("stream (%u, %u) was not acknowledged once with S_OK", key.first, key.second);
        }
        for (const auto &key : server.mustEnd)
            if (!soak.seen.ended.count(key))
                Fail("no end of stream reported for (%u, %u)", key.first, key.second);
        if (soak.seen.aborts != soak.figures.giveUps)
            Fail("%" PRIu64 " streams given up, %" PRIu64 " StreamStatus E_ABORT",
                 soak.figures.giveUps.load(), soak.seen.aborts);
        if (soak.seen.upstream != soak.figures.upstreamSent)
            Fail("%" PRIu64 " upstream samples sent, %" PRIu64 " arrived",
                 soak.figures.upstreamSent.load(), soak.seen.upstream);
    }

    uint64_t consumed = 0, consumedBytes = 0;
    for (const PlayedStream &p : host.Engine().Played()) {
        consumed += p.samples;
        consumedBytes += p.bytes;
    }
    uint32_t closed = host.CloseChannel();
    if (closed != STATUS_OK) Fail("close answered %s", qtvwire::StatusName(closed).c_str());
    host.UnloadDriver();
    host.Engine().onStreamOperation = nullptr;
    if (host.Memory().LiveBlocks() != 0)
        Fail("blocks left after close:\n%s", host.Memory().LeakReport().c_str());
    for (const std::string &v : host.Violations()) Fail("host contract breach: %s", v.c_str());

    uint64_t messages = 0;
    for (const auto &entry : soak.seen.byCommand) messages += entry.second;
    std::printf("qtvmm-soak: %.1f s, %s flow control, seed %u\n", elapsed,
                timing ? "timing" : "buffer-level", seed);
    std::printf("  samples sent %" PRIu64 ", consumed %" PRIu64 " (%" PRIu64 " bytes), in %" PRIu64
                " packets\n",
                soak.figures.samplesSent.load(), consumed, consumedBytes,
                soak.figures.packetsSent.load());
    std::printf("  streams cycled %" PRIu64 ": %" PRIu64 " stopped, %" PRIu64 " given up, %" PRIu64
                " flushes, %" PRIu64 " group ends\n",
                soak.figures.streamsCycled.load(), soak.figures.stops.load(),
                soak.figures.giveUps.load(), soak.figures.flushes.load(),
                soak.figures.groupEnds.load());
    std::printf("  messages received %" PRIu64 " (acks %" PRIu64 ", status %" PRIu64
                ", flow level %" PRIu64 ", flow progress %" PRIu64 ", upstream %" PRIu64 ")\n",
                messages, soak.seen.byCommand[MSG_STREAM_ACK],
                soak.seen.byCommand[MSG_STREAM_STATUS], soak.seen.byCommand[MSG_FLOW_LEVEL],
                soak.seen.byCommand[MSG_FLOW_PROGRESS], soak.seen.byCommand[MSG_SAMPLE_DATA]);
    std::printf("  upstream samples %" PRIu64 " (%" PRIu64 " bytes), host events %" PRIu64
                ", queued events %" PRIu64 ", polls %" PRIu64 "\n",
                soak.figures.upstreamSent.load(), soak.figures.upstreamBytes.load(),
                soak.figures.hostEvents.load(), soak.figures.queuedEvents.load(),
                soak.figures.polls.load());
    if (gFailed) {
        std::printf("qtvmm-soak: FAILED\n");
        return 1;
    }
    std::printf("qtvmm-soak: passed\n");
    return 0;
}

}  // namespace

int main(int argc, char **argv) { return Main(argc, argv); }
