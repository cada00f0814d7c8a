// make_capture.cpp - qtvmm-make-capture: runs one scripted session through the driver in the
// reference host and writes every channel packet of both directions into a capture: every
// server command and every client message of the channel, messages spanning packets (samples,
// stream control, upstream samples), packets of other commands between the packets of a
// message, and a property query that discards a partly received command.
//
//   qtvmm-make-capture [--library PATH] [--corrupt] OUT.pcap
//
// With --corrupt some packets are damaged (server packets are delivered to the driver as
// damaged; client packets are damaged in the capture only), and one line per damaged frame is
// printed: "corrupt FRAME: what". Timestamps are synthetic (a fixed start, 250 us a packet),
// so the same driver gives the same capture.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "channel/message_catalogue.h"
#include "host/reference_host.h"
#include "host/wire_codec.h"
#include "tools/capture.h"

#ifndef QTVMM_VERSION
#define QTVMM_VERSION "0.1.0"
#endif

namespace {

using qtvwire::Bytes;
using qtvwire::Item;

const uint32_t kMaxPayload =
    2040;  // packets of at most the frame limit (2048) less 4, header included

// Packs the groups of one message into packets the way a server cuts them: a fixed group
// (header, item header, descriptor, value) never straddles two packets; raw bytes (sample data,
// raw values, arrays) are cut anywhere.
class MessagePacker {
public:
    MessagePacker(uint8_t command, uint32_t maxPayload) : command_(command), max_(maxPayload) {}
    void Fixed(const Bytes &group) {
        if (current_.size() + group.size() > max_) Flush();
        current_.insert(current_.end(), group.begin(), group.end());
    }
    void Raw(const Bytes &bytes) {
        size_t at = 0;
        while (at < bytes.size()) {
            if (current_.size() == max_) Flush();
            size_t room = max_ - current_.size();
            size_t piece = bytes.size() - at < room ? bytes.size() - at : room;
            current_.insert(current_.end(), bytes.begin() + at, bytes.begin() + at + piece);
            at += piece;
        }
    }
    std::vector<Bytes> Packets() {
        std::vector<Bytes> out = done_;
        out.push_back(qtvwire::Packet(command_, current_, 0));
        return out;
    }

private:
    void Flush() {
        done_.push_back(qtvwire::Packet(command_, current_, CHANNEL_FLAG_MORE));
        current_.clear();
    }
    uint8_t command_;
    uint32_t max_;
    Bytes current_;
    std::vector<Bytes> done_;
};

Bytes ItemHeader(uint32_t size, uint32_t tag) {
    Bytes out;
    qtvwire::PutU32(out, size);
    qtvwire::PutU32(out, tag);
    return out;
}

Bytes Pattern(size_t n, uint8_t seed) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 7);
    return out;
}

// A SampleData command of the given samples (and an end-of-stream item), cut for the transport.
std::vector<Bytes> SampleCommand(uint32_t group, uint32_t stream, uint32_t firstSequence,
                                 const std::vector<size_t> &sizes, bool endOfStream) {
    MessagePacker packer(CMD_SAMPLE_DATA, kMaxPayload);
    uint8_t count = static_cast<uint8_t>(sizes.size() + (endOfStream ? 1 : 0));
    packer.Fixed(qtvwire::StreamItemsHeader(group, stream, count));
    for (size_t i = 0; i < sizes.size(); ++i) {
        uint32_t sequence = firstSequence + static_cast<uint32_t>(i);
        Bytes data = Pattern(sizes[i], static_cast<uint8_t>(sequence));
        qtvwire::Sample sample = qtvwire::PlayableSample(sequence, sequence * 20, data);
        packer.Fixed(ItemHeader(static_cast<uint32_t>(SAMPLE_ITEM_MIN_SIZE + data.size()),
                                SAMPLE_TAG_SAMPLE));
        Bytes descriptor;
        for (uint32_t word : sample.descriptor) qtvwire::PutU32(descriptor, word);
        packer.Fixed(descriptor);
        packer.Raw(data);
    }
    if (endOfStream) packer.Fixed(qtvwire::EncodeItem(qtvwire::EndOfStreamItem(0)));
    return packer.Packets();
}

qtvwire::MediaType AudioType() {
    qtvwire::MediaType type;
    type.guids[0] = {0x73647561, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
    type.guids[1] = {0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
    type.guids[2] = {0x05589f81, 0xc356, 0x11ce, {0xbf, 0x01, 0x00, 0xaa, 0x00, 0x55, 0x59, 0x5a}};
    type.fields[0] = 1;
    type.fields[1] = 0;
    type.fields[2] = 4;
    type.fields[3] = 0;
    type.format = Pattern(18, 0x10);
    return type;
}

Item MediaTypeItem(const qtvwire::MediaType &type) {
    Item item;
    item.tag = SETUP_TAG_MEDIA_TYPE;
    item.value = qtvwire::EncodeMediaType(type);
    return item;
}

Item ValuesItem(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    Item item;
    item.tag = SETUP_TAG_VALUES;
    for (uint32_t v : {a, b, c, d}) qtvwire::PutU32(item.value, v);
    return item;
}

Item Bare(uint32_t tag) {
    Item item;
    item.tag = tag;
    return item;
}

Item Words(uint32_t tag, const std::vector<uint32_t> &words) {
    Item item;
    item.tag = tag;
    for (uint32_t v : words) qtvwire::PutU32(item.value, v);
    return item;
}

class Session {
public:
    Session(qtvhost::ReferenceHost &host, qtvcap::CaptureWriter &writer, bool corrupt)
        : host_(host), writer_(writer), corrupt_(corrupt) {
        host_.Transport().SetPacketObserver([this](const std::vector<uint8_t> &packet) {
            Bytes bytes = packet;
            if (clientDamage_ && clientDamage_(bytes)) {
                std::printf("corrupt %u: %s\n", frame_ + 1, clientDamageText_.c_str());
                clientDamage_ = nullptr;
            }
            Record(qtvcap::kClientToServer, bytes);
        });
    }
    ~Session() { host_.Transport().SetPacketObserver(nullptr); }

    // Records and delivers one server packet, then lets the driver's replies out.
    void Deliver(const Bytes &packet) {
        Record(qtvcap::kServerToClient, packet);
        uint32_t status = host_.Deliver(packet);
        if (status != STATUS_OK && !corrupt_) {
            std::fprintf(stderr, "qtvmm-make-capture: frame %u refused with %u\n", frame_, status);
            refused_ = true;
        }
        host_.PollAll();
    }
    void Deliver(const std::vector<Bytes> &packets) {
        for (const Bytes &packet : packets) Deliver(packet);
    }
    // Delivers |packet| damaged by |damage| in the --corrupt run, as it is otherwise.
    void DeliverDamaged(Bytes packet, const std::function<void(Bytes &)> &damage,
                        const std::string &what) {
        if (corrupt_) {
            damage(packet);
            std::printf("corrupt %u: %s\n", frame_ + 1, what.c_str());
        }
        Deliver(packet);
    }
    // In the --corrupt run, damages the next client packet for which |damage| answers true.
    void DamageClient(const std::string &what, std::function<bool(Bytes &)> damage) {
        if (!corrupt_) return;
        clientDamage_ = std::move(damage);
        clientDamageText_ = what;
    }
    qtvhost::ReferenceHost &Host() { return host_; }
    // A well-formed packet was refused (the run without --corrupt sends none that should be).
    bool Refused() const { return refused_; }
    void Flush() { host_.PollAll(); }

    MmStream *Stream(uint32_t group, uint32_t stream) {
        for (MmStream *s : host_.Engine().Streams()) {
            if (s->groupId == group && s->streamId == stream) return s;
        }
        return nullptr;
    }

    // Consumes up to |count| samples of a stream as a media engine does: peek the descriptor,
    // then read and consume the whole sample.
    void Consume(uint32_t group, uint32_t stream, uint32_t count) {
        MmStream *s = Stream(group, stream);
        if (!s || !s->ring) return;
        EngineCallbacks *callbacks = qtvhost::HostMediaEngine::Callbacks(s);
        for (uint32_t i = 0; i < count; ++i) {
            SampleDescriptor descriptor;
            if (callbacks->sampleRingRead(s->ring, &descriptor, 0, sizeof descriptor, 0) != S_OK)
                break;
            std::vector<uint8_t> sample(sizeof descriptor + descriptor.words[7]);
            callbacks->sampleRingRead(s->ring, sample.data(), 0, static_cast<u32>(sample.size()),
                                      1);
        }
        Flush();
    }

    void Upstream(uint32_t group, uint32_t stream, uint32_t sequence, size_t size) {
        MmStream *s = Stream(group, stream);
        if (!s) return;
        SampleDescriptor descriptor;
        std::memset(&descriptor, 0, sizeof descriptor);
        descriptor.words[0] = sequence;
        descriptor.words[1] = sequence * 20;
        descriptor.words[7] = static_cast<u32>(size);
        host_.Engine().SendUpstream(s, descriptor, Pattern(size, 0x55));
        Flush();
    }

    void GroupEnded(uint32_t group, uint32_t stream) {
        MmStream *s = Stream(group, stream);
        if (!s) return;
        qtvhost::HostMediaEngine::Callbacks(s)->reportGroupEnded(group);
        Flush();
    }

    // A record of raw bytes that the driver never sees (a damaged capture record).
    void RecordOnly(uint8_t direction, const Bytes &bytes, const std::string &what) {
        std::printf("corrupt %u: %s\n", frame_ + 1, what.c_str());
        Record(direction, bytes);
    }

private:
    void Record(uint8_t direction, const Bytes &bytes) {
        ++frame_;
        writer_.Write(kStartMicros + 250ull * frame_, direction, bytes.data(), bytes.size());
    }

    static constexpr uint64_t kStartMicros = 1700000000000000ull;
    qtvhost::ReferenceHost &host_;
    qtvcap::CaptureWriter &writer_;
    bool corrupt_;
    uint32_t frame_ = 0;
    std::function<bool(Bytes &)> clientDamage_;
    std::string clientDamageText_;
    bool refused_ = false;
};

void RunSession(Session &s, bool corrupt) {
    using qtvwire::Packet;
    // Properties: a query answered with a reply, a set, a query with an item it steps over.
    s.Deliver(
        Packet(CMD_QUERY_PROPERTIES,
               qtvwire::PropertyList({{0, {0, 0, 0, 0}}, {1, {0, 0, 0, 0}}, {2, {0, 0, 0, 0}}})));
    s.Deliver(Packet(CMD_SET_PROPERTIES, qtvwire::PropertyList({qtvwire::U32Item(1, 5)})));
    s.Deliver(Packet(CMD_QUERY_PROPERTIES, qtvwire::PropertyList({qtvwire::U32Item(2, 0),
                                                                  {9, Pattern(12, 1), 0},
                                                                  qtvwire::U32Item(0, 0)})));

    // Streams: (1,1) with every setup item, (1,2) and (2,1) with a media type alone; a
    // duplicate of (1,1) refused with E_ABORT.
    qtvwire::MediaType audio = AudioType();
    s.Deliver(Packet(CMD_CREATE_STREAM,
                     qtvwire::StreamSetup(1, 1, 65536,
                                          {ValuesItem(1, 2, 3, 4), MediaTypeItem(audio),
                                           qtvwire::U32Item(SETUP_TAG_VALUE, 7)})));
    s.Deliver(Packet(CMD_CREATE_STREAM, qtvwire::StreamSetup(1, 2, 32768, {MediaTypeItem(audio)})));
    s.Deliver(Packet(CMD_CREATE_STREAM, qtvwire::StreamSetup(2, 1, 16384, {MediaTypeItem(audio)})));
    s.Deliver(Packet(CMD_CREATE_STREAM, qtvwire::StreamSetup(1, 1, 4096, {MediaTypeItem(audio)})));
    qtvwire::MediaType changed = audio;
    changed.format = Pattern(6, 0x20);
    s.Deliver(
        Packet(CMD_CHANGE_FORMAT,
               qtvwire::StreamSetup(1, 1, 3, {MediaTypeItem(changed), {12, Pattern(4, 9), 0}})));

    // Start (1,1) and (1,2); samples for (1,1): small ones in one packet, a 10000-byte one
    // over several packets, a StopStream for (2,1) between two of its packets.
    s.Deliver(Packet(CMD_STREAM_CONTROL, qtvwire::StreamControl(1, 1, {Bare(0)})));
    s.Deliver(Packet(CMD_STREAM_CONTROL, qtvwire::StreamControl(1, 2, {Bare(0)})));
    s.Deliver(SampleCommand(1, 1, 0, {100, 200, 300}, false));
    std::vector<Bytes> big = SampleCommand(1, 1, 3, {10000}, false);
    s.Deliver(big[0]);
    s.Deliver(Packet(CMD_STOP_STREAM, qtvwire::StopStream(2, 1)));
    for (size_t i = 1; i < big.size(); ++i) s.Deliver(big[i]);
    // Fill (1,1) above half its ring: FlowProgress and a negative FlowLevel; then consume
    // below the low mark: a positive FlowLevel.
    for (uint32_t k = 0; k < 4; ++k) s.Deliver(SampleCommand(1, 1, 4 + 2 * k, {3000, 3000}, false));
    s.Consume(1, 1, 12);
    s.Deliver(SampleCommand(1, 2, 0, {512, 512, 512}, true));

    // Stream control with every kind of item, over several packets: a raw value cut in two.
    Bytes raw(1000);
    for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(i);
    std::vector<Item> control = {
        Bare(1),
        qtvwire::U32Item(5, 300),
        Words(6, {1, 2, 3, 4}),
        qtvwire::ControlTag7({{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}}),
        qtvwire::U32Item(11, 11),
        qtvwire::U32Item(12, 12),
        Words(14, {1, 2, 3, 4, 5}),
        {9, raw, 0},
        Bare(8),
        Bare(2)};
    s.Deliver(
        qtvwire::SplitAt(CMD_STREAM_CONTROL, qtvwire::StreamControl(1, 1, control), {600, 1000}));
    // A StreamControl whose second packet never comes: the next query discards it.
    Bytes partial = qtvwire::StreamControl(1, 1, {{9, raw, 0}});
    partial.resize(500);
    s.Deliver(Packet(CMD_STREAM_CONTROL, partial, CHANNEL_FLAG_MORE));
    s.Deliver(Packet(CMD_QUERY_PROPERTIES, qtvwire::PropertyList({qtvwire::U32Item(2, 0)})));

    // Upstream samples: one packet, exactly 4500 bytes, and three packets (the second one a
    // byte short in the --corrupt run).
    s.Upstream(1, 1, 0, 0);
    s.Upstream(1, 1, 1, 4444);
    int seen = 0;
    s.DamageClient("upstream continuation one byte short", [seen](Bytes &packet) mutable {
        if (packet.size() < CHANNEL_HEADER_SIZE || packet[2] != MSG_SAMPLE_DATA) return false;
        if (++seen != 2) return false;
        packet.pop_back();
        packet[0] = static_cast<uint8_t>(packet.size());
        packet[1] = static_cast<uint8_t>(packet.size() >> 8);
        return true;
    });
    s.Upstream(1, 2, 0, 10000);

    // Flush (1,2) and check its group's end; end of group 1: one StreamStatus for each stream.
    s.Deliver(Packet(CMD_STREAM_CONTROL,
                     qtvwire::StreamControl(1, 2, {Bare(3), qtvwire::U32Item(4, 0)})));
    s.GroupEnded(1, 1);

    // Damaged in the --corrupt run: a sample item of size 30, a media type item of size 60,
    // a StreamAck cut to 18 bytes.
    s.DeliverDamaged(
        SampleCommand(1, 1, 40, {64}, false)[0], [](Bytes &p) { p[16] = 30; },
        "sample item size 30");
    s.DeliverDamaged(
        Packet(CMD_CREATE_STREAM, qtvwire::StreamSetup(3, 1, 8192, {MediaTypeItem(audio)})),
        [](Bytes &p) { p[4 + 16] = 60; }, "media type item size 60");
    s.DamageClient("StreamAck cut to 18 bytes", [](Bytes &packet) {
        if (packet.size() != STREAM_ACK_LENGTH || packet[2] != MSG_STREAM_ACK) return false;
        packet.resize(18);
        packet[0] = 18;
        return true;
    });
    s.Deliver(Packet(CMD_CREATE_STREAM, qtvwire::StreamSetup(3, 2, 8192, {MediaTypeItem(audio)})));

    // Stop (1,2); the last samples of (1,1); (2,1) given up by a host event.
    s.Deliver(Packet(CMD_STOP_STREAM, qtvwire::StopStream(1, 2)));
    s.Deliver(SampleCommand(1, 1, 41, {700, 800}, true));
    s.Host().QueueEvent(2, 1, EVENT_TAG_GIVE_UP, {}, true);
    s.Flush();

    // Last, as the client reports nothing more once a packet has failed: a StreamControl
    // whose tag 7 item holds 3 records in the room of 2, a record of 2 bytes, command 9.
    s.DeliverDamaged(
        Packet(CMD_STREAM_CONTROL,
               qtvwire::StreamControl(1, 1, {qtvwire::ControlTag7({{1, 2, 3, 4}, {5, 6, 7, 8}})})),
        [](Bytes &p) { p[4 + 12 + 8] = 3; }, "tag 7 item with 3 records in the room of 2");
    if (corrupt) {
        s.RecordOnly(qtvcap::kServerToClient, Bytes{0x02, 0x00}, "packet of 2 bytes");
        s.DeliverDamaged(
            Packet(9, Bytes{1, 2, 3, 4}), [](Bytes &) {}, "unknown command 9");
    }
}

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{"Writes a capture of one scripted session through the driver.",
                 "qtvmm-make-capture"};
    std::string out;
    std::string library;
    bool corrupt = false;
    app.add_option("capture", out, "Capture file to write")->required();
    app.add_option("--library", library, "Driver library (default: this build's)");
    app.add_flag("--corrupt", corrupt, "Damage some packets and print their frame numbers");
    app.set_version_flag("--version", std::string("qtvmm-make-capture ") + QTVMM_VERSION);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        app.exit(e);
        return 2;
    }

    // The capture is opened first: a path that cannot be written costs no session.
    qtvcap::CaptureWriter writer;
    std::string error;
    if (!writer.Open(out, &error)) {
        // The writer's message may name the file twice ("F: F: reason"); once is enough.
        std::string twice = out + ": " + out + ": ";
        if (error.compare(0, twice.size(), twice) == 0) error = error.substr(out.size() + 2);
        std::cerr << "qtvmm-make-capture: " << error << "\n";
        return 2;
    }
    qtvhost::HostConfig config;
    config.engine.autoSetup = true;
    qtvhost::ReferenceHost host(config);
    if (!host.LoadDriver(library, &error)) {
        std::cerr << "qtvmm-make-capture: " << error << "\n";
        return 2;
    }
    if (host.OpenChannel() != STATUS_OK) {
        std::cerr << "qtvmm-make-capture: the channel does not open\n";
        return 1;
    }
    bool refused;
    {
        Session session(host, writer, corrupt);
        RunSession(session, corrupt);
        refused = session.Refused();
    }
    writer.Close();
    host.CloseChannel();
    host.UnloadDriver();
    std::vector<std::string> violations = host.Violations();
    for (const std::string &v : violations) std::cerr << "qtvmm-make-capture: host: " << v << "\n";
    return violations.empty() && !refused ? 0 : 1;
}
