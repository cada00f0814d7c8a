// test_sim.cpp - the simulator's scenario reader and its packet cutter.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "channel/message_catalogue.h"
#include "driver/media_engine.h"
#include "tools/sim/report.h"
#include "tools/sim/scenario.h"
#include "tools/sim/server.h"

namespace qtvsim {
namespace {

// Tests the simulator's scenario parser, its command cutter and its check of output paths. The
// parser tests append text to this small stream table and compare either the start of the error or
// the parsed fields, including expectations the scenario does not spell out. The cutter tests
// build a command's payload as a list of groups with SampleCommand, pass it to CutCommand and join
// the packets again to compare them with the original. The path test sets up a scratch folder,
// asks OutputWritable about paths in and around it, then looks for side effects. A main of its own
// answers --version before handing over to GoogleTest.
const char kStream[] = R"(
[[stream]]
name = "a"
group = 1
id = 1
preset = "pcm-16k-mono"
buffer = 65536
duration = "2s"
)";

// A scenario that is wrongly accepted fails here with its text, but the expectation is not fatal,
// so the caller goes on to its remaining cases.
std::string ParseError(const std::string &text) {
    Scenario scenario;
    std::string error;
    EXPECT_FALSE(ParseScenario(text, "t.toml", &scenario, &error)) << text;
    return error;
}

// Each broken scenario is refused with the file, the line and the key of the mistake.
TEST(SimScenario, ErrorsNameFileLineAndKey) {
    struct Case {
        std::string text;
        std::string message;  // the start of the error
    } cases[] = {
        {"[session]\nname = \"x\n", "t.toml:2: "},
        {"[sesion]\nname = \"x\"\n",
         "t.toml:1: key 'sesion': unknown key (did you mean 'session'?)"},
        {"[session]\nname = \"x\"\n", "t.toml:1: key 'stream': a scenario needs a stream"},
        {"[transport]\nlink = \"8M/x\"\n",
         "t.toml:2: key 'transport.link': '8M/x': the delay 'x' is not a time"},
        {std::string(kStream) + "rate = \"fast\"\n",
         "t.toml:9: key 'rate': \"fast\" is not a number"},
        {std::string(kStream) + "rate = true\n", "t.toml:9: key 'rate': true is not a number"},
        {std::string(kStream) + "items_per_command = 1.5\n",
         "t.toml:9: key 'items_per_command': must be a whole number, not 1.5"},
        {std::string(kStream) + "items_per_command = \"two\"\n",
         "t.toml:9: key 'items_per_command': \"two\" is not a number"},
        {std::string(kStream) + "rate = 0\n", "t.toml:9: key 'rate': must be between"},
        {std::string(kStream) + "burst = \"2 parsecs\"\n",
         "t.toml:9: key 'burst': expected milliseconds"},
        {std::string(kStream) + "buffr = 1\n",
         "t.toml:9: key 'buffr': unknown key (did you mean 'buffer'?)"},
        {std::string(kStream) + "lead = 100\n",
         "t.toml:9: key 'lead': applies to flow = \"timing\" only"},
        {std::string(kStream) + "expect = { deliver = \"all\" }\n",
         "t.toml:9: key 'expect.deliver': unknown key (did you mean 'delivery'?)"},
        {std::string(kStream) + "expect = { ack = \"E_NOPE\" }\n",
         "t.toml:9: key 'expect.ack': expected a result name"},
        {std::string(kStream) + "sample_size = 70000\n",
         "t.toml:7: key 'buffer': a sample of 70000 bytes does not fit a buffer of 65536 bytes"},
        {std::string(kStream) + "sample_size = { min = 9, max = 3 }\n",
         "t.toml:9: key 'sample_size': min is above max"},
        {"[[stream]]\nname = \"a\"\ngroup = 1\nid = 1\npreset = \"mp3\"\nbuffer = 1000\nduration = "
         "5\n",
         "t.toml:5: key 'preset': unknown preset 'mp3' (known: pcm-48k-stereo"},
        {"[[stream]]\nname = \"a b\"\ngroup = 1\nid = 1\n",
         "t.toml:2: key 'name': a stream name is"},
        {"[[stream]]\nname = \"a\"\nid = 1\n", "t.toml:1: key 'group': missing"},
        {std::string(kStream) + "[[stream]]\nname = \"b\"\ngroup = 1\nid = 1\n",
         "t.toml:12: key 'id': stream 'a' has the key (1, 1) already"},
        {std::string(kStream) + "[[stop]]\nat = 5\nstream = \"z\"\n",
         "t.toml:11: key 'stream': no stream named 'z'"},
        {std::string(kStream) + "[[control]]\nat = 5\nstream = \"a\"\nitems = [{ tag = 5 }]\n",
         "t.toml:12: key 'items.value': missing for tag 5"},
        {std::string(kStream) +
             "[[control]]\nat = 5\nstream = \"a\"\nitems = [{ tag = 2, value = 1 }]\n",
         "t.toml:12: key 'items.value': tag 2 takes no 'value'"},
        {std::string(kStream) + "[[control]]\nat = 5\nstream = \"a\"\naction = \"pause\"\n",
         "t.toml:12: key 'action': expected \"start\", \"flush\", \"reset\" or \"end-check\""},
        {std::string(kStream) + "[[query]]\nat = 0\nproperties = [0]\nexpect = { 2 = 1 }\n",
         "t.toml:12: key 'expect.2': property 2 is not queried"},
        {std::string(kStream) + "[transport]\nframe_size = 40\n",
         "t.toml:10: key 'transport.frame_size': must be between 53 and 65535"},
        {std::string(kStream) + "[[upstream]]\nat = 0\nstream = \"a\"\n",
         "t.toml:9: key 'size': missing"},
    };
    for (const Case &c : cases) {
        std::string error = ParseError(c.text);
        EXPECT_EQ(error.compare(0, c.message.size(), c.message), 0)
            << "got: " << error << "\nwant: " << c.message << "...\nfor:\n"
            << c.text;
    }
}

TEST(SimScenario, ReadsUnitsPresetsAndDerivedExpectations) {
    // The three streams take different routes: "a" has a preset and is given up by an event, "b"
    // spells out its media type and is refused, and "c" is stopped by the server. The event stands
    // before the stop in the text although it happens later.
    const std::string text = std::string(kStream) + R"(
[[stream]]
name = "b"
group = 1
id = 2
media = { major = "{01020304-0506-0708-090a-0b0c0d0e0f10}", fields = [1, 2, 3, 4], format = "ab cd" }
sample_size = { min = 10, max = 20 }
rate = 25
buffer = "1.5KiB"
duration = "1.02s"
flow = "timing"
expect = { ack = "E_ABORT" }

[[stream]]
name = "c"
group = 2
id = 1
preset = "h264-480p"
buffer = "1MiB"
duration = "1min"

[[event]]
at = "1.5s"
stream = "a"
tag = 13

[[stop]]
at = 800
stream = "c"
)";
    Scenario s;
    std::string error;
    ASSERT_TRUE(ParseScenario(text, "dir/units.toml", &s, &error)) << error;
    // There is no [session] name here, so the name comes from the path, without its folder and
    // extension.
    EXPECT_EQ(s.name, "units");
    ASSERT_EQ(s.streams.size(), 3u);
    const StreamSpec &a = s.streams[0], &b = s.streams[1], &c = s.streams[2];
    EXPECT_EQ(a.sampleMin, 640u);  // 16 kHz, mono, 16 bits, 20 ms
    // Samples of 20 ms make 1000 / 20 = 50 a second. Two seconds then hold 100 samples, and the
    // last, index 99, begins at 99 * 20 = 1980 ms.
    EXPECT_EQ(a.rate, 50);
    EXPECT_EQ(a.SampleCount(), 100u);
    EXPECT_EQ(a.MediaTimeOf(99), 1980u);
    // KiB counts in 1024s, and a fraction is allowed: 1.5 * 1024 = 1536.
    EXPECT_EQ(b.bufferSize, 1536u);
    // The GUID's text groups are read as numbers, so 01020304 becomes 0x01020304. The last byte of
    // the text, 10, is hexadecimal and lands in data4[7].
    EXPECT_EQ(b.media.guids[0].data1, 0x01020304u);
    EXPECT_EQ(b.media.guids[0].data2, 0x0506u);
    EXPECT_EQ(b.media.guids[0].data4[7], 0x10);
    EXPECT_EQ(b.media.fields[3], 4u);
    // The format is a string of hexadecimal bytes in which a space may separate them.
    EXPECT_EQ(b.media.format, (qtvwire::Bytes{0xAB, 0xCD}));
    EXPECT_EQ(b.SampleCount(), 26u);  // 1.02 s at 25 a second: the last one begins at 1000 ms
    EXPECT_EQ(b.flow, FlowKind::Timing);
    EXPECT_EQ(c.durationMs, 60000u);
    // Given up by its host: a prefix, no end, StreamStatus E_ABORT.
    EXPECT_EQ(a.expect.delivery, Delivery::Partial);
    EXPECT_FALSE(a.expect.end);
    EXPECT_TRUE(a.expect.statusSet);
    // Stream "a" has no expect key; this status follows from the [[event]] with tag 13 alone.
    EXPECT_EQ(a.expect.status, E_ABORT);
    // Refused: nothing delivered, no end.
    EXPECT_EQ(b.expect.delivery, Delivery::None);
    EXPECT_FALSE(b.expect.end);
    // Stopped by the server.
    EXPECT_EQ(c.expect.delivery, Delivery::Partial);
    EXPECT_FALSE(c.expect.end);
    // Actions in time order.
    ASSERT_EQ(s.actions.size(), 2u);
    // The stop at 800 ms comes first although the text has it after the event at 1500 ms.
    EXPECT_EQ(s.actions[0].kind, Action::Stop);
    EXPECT_EQ(s.actions[1].at, 1500u);
}

TEST(SimScenario, BuiltinIsTheExampleFile) {
    // Binary mode keeps line ends as they are, so the comparison below is byte for byte.
    std::ifstream in(QTVMM_SOURCE_DIR "/examples/builtin.toml", std::ios::binary);
    ASSERT_TRUE(in);
    std::ostringstream text;
    text << in.rdbuf();
    EXPECT_EQ(BuiltinScenarioText(), text.str());
    Scenario s;
    std::string error;
    EXPECT_TRUE(ParseScenario(BuiltinScenarioText(), "<builtin>", &s, &error)) << error;
}

// ---- Cutting commands ----

struct Layout {
    std::vector<qtvwire::Bytes> storage;
    // Each group points into the bytes that storage owns. The layout must outlive the use of its
    // groups, and a copy's groups would still point at the original's bytes.
    std::vector<Group> groups;
    std::vector<std::pair<size_t, size_t>> fixedSpans;  // [begin, end) in the payload
    size_t descriptors = 0;
};

// Builds a payload of a 12-byte fixed group, then for each size an 8-byte fixed group, a 32-byte
// descriptor and that many splittable bytes, and a last 12-byte fixed group. Sizes {1} give 12 + 8
// + 32 + 1 + 12 = 65 bytes.
Layout SampleCommand(const std::vector<uint32_t> &sizes) {
    Layout l;
    // One buffer for each call of add: the first and last groups, and three for each sample.
    l.storage.reserve(2 + 3 * sizes.size());
    size_t at = 0;
    auto add = [&](qtvwire::Bytes bytes, bool splittable, bool descriptor) {
        // Each byte holds its payload offset modulo 256, so bytes that are lost, repeated or
        // swapped by the cutter show up when the packets are joined.
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(at + i);
        l.storage.push_back(std::move(bytes));
        const qtvwire::Bytes &b = l.storage.back();
        l.groups.push_back(Group{b.data(), b.size(), splittable, descriptor});
        if (!splittable) l.fixedSpans.push_back({at, at + b.size()});
        if (descriptor) l.descriptors++;
        at += b.size();
    };
    add(qtvwire::Bytes(12), false, false);
    for (uint32_t n : sizes) {
        add(qtvwire::Bytes(8), false, false);
        add(qtvwire::Bytes(32), false, true);
        add(qtvwire::Bytes(n), true, false);
    }
    add(qtvwire::Bytes(12), false, false);
    return l;
}

// Every cut keeps the packet bound, the flags, the bytes and every fixed group whole.
TEST(SimCut, PacketsKeepBoundsFlagsBytesAndFixedGroups) {
    // The cases include a command without samples and samples without data. With 2040 - 60 = 1980
    // bytes the first sample ends at 52 + 1980 = 2032, and the next 8-byte group ends at 2040,
    // exactly the payload of a 2044-byte packet.
    const std::vector<std::vector<uint32_t>> commands = {
        {}, {0}, {1}, {5000}, {0, 0, 3}, {2040 - 60, 17, 4096}, {20, 20, 20, 20, 20}};
    for (const std::vector<uint32_t> &sizes : commands) {
        Layout l = SampleCommand(sizes);
        qtvwire::Bytes whole;
        for (const Group &g : l.groups) whole.insert(whole.end(), g.data, g.data + g.size);
        // The smallest bound leaves 44 bytes after the 4-byte header, enough for the largest fixed
        // group of 32. The largest could hold any of these commands in one packet.
        for (uint32_t maxPacket : {48u, 49u, 53u, 100u, 2044u, 65530u}) {
            std::vector<CutPacket> packets = CutCommand(CMD_SAMPLE_DATA, l.groups, maxPacket);
            ASSERT_FALSE(packets.empty());
            qtvwire::Bytes joined;
            std::vector<size_t> cuts;
            size_t descriptors = 0;
            for (size_t i = 0; i < packets.size(); ++i) {
                const qtvwire::Bytes &p = packets[i].bytes;
                SCOPED_TRACE("max " + std::to_string(maxPacket) + ", packet " + std::to_string(i));
                // The header is read just below, so a shorter packet has to end the test here.
                ASSERT_GE(p.size(), CHANNEL_HEADER_SIZE);
                EXPECT_LE(p.size(), maxPacket);
                // The length field counts the header too.
                EXPECT_EQ(qtvwire::GetU16(p.data()), p.size());
                EXPECT_EQ(p[2], CMD_SAMPLE_DATA);
                EXPECT_EQ(p[3], i + 1 < packets.size() ? CHANNEL_FLAG_MORE : 0u);
                if (packets.size() > 1) {
                    EXPECT_GT(p.size(), CHANNEL_HEADER_SIZE);
                }
                joined.insert(joined.end(), p.begin() + CHANNEL_HEADER_SIZE, p.end());
                // Cuts are payload offsets without packet headers, the same scale as fixedSpans.
                // The end of the last packet is no cut.
                if (i + 1 < packets.size()) cuts.push_back(joined.size());
                descriptors += packets[i].descriptors;
            }
            EXPECT_EQ(joined, whole);
            EXPECT_EQ(descriptors, l.descriptors);
            // A cut on the edge of a fixed group is allowed: for [0, 12) a cut at 12 passes and
            // one at 5 fails.
            for (size_t cut : cuts)
                for (const auto &span : l.fixedSpans)
                    EXPECT_FALSE(cut > span.first && cut < span.second)
                        << "cut at " << cut << " splits [" << span.first << ", " << span.second
                        << ") with max " << maxPacket;
        }
    }
}

// A full packet is filled to the bound: sample bytes continue right after a fixed group.
TEST(SimCut, SampleBytesFillEachPacket) {
    Layout l = SampleCommand({10000});
    std::vector<CutPacket> packets = CutCommand(CMD_SAMPLE_DATA, l.groups, 2044);
    ASSERT_EQ(packets.size(), 5u);  // 12 + 8 + 32 + 10000 + 12 = 10064 payload bytes
    for (size_t i = 0; i + 1 < packets.size(); ++i) EXPECT_EQ(packets[i].bytes.size(), 2044u);
    // The descriptor ends at payload byte 52, well inside the first packet's 2040.
    EXPECT_EQ(packets[0].descriptors, 1u);
    // Four full packets carry 8160 payload bytes; the remaining 1904 and the 4-byte header make
    // 1908.
    EXPECT_EQ(packets.back().bytes.size(), 10064u - 4 * 2040u + 4u);
}

// A source of |count| tiny samples for one stream.
class CountedSource : public SampleSource {
public:
    explicit CountedSource(uint32_t count) : count_(count) {}
    qtvwire::Bytes MediaTypeOf(int) override { return qtvwire::Bytes(64); }
    bool Has(int, uint32_t index) override { return index < count_; }
    uint32_t SizeOf(int, uint32_t) override { return 4; }
    uint32_t MediaTimeOf(int, uint32_t index) override { return index * 10; }
    void Make(int, uint32_t, qtvwire::Sample *sample) override { sample->data.assign(4, 7); }

private:
    uint32_t count_;
};

qtvwire::Bytes ClientPacket(uint8_t command, std::vector<uint32_t> words) {
    qtvwire::Bytes packet;
    qtvwire::PutU16(packet, static_cast<uint16_t>(4 + 4 * words.size()));
    packet.push_back(command);
    packet.push_back(0);
    for (uint32_t w : words) qtvwire::PutU32(packet, w);
    return packet;
}

// The client reports the end while the server is still delivering the command that carries it
// (the server reads the replies at the end of every command): the report is not lost, the
// stream is done and stopped. With no sample the end goes alone, else with the last samples.
TEST(SimServer, EndReportedDuringItsOwnSendIsKept) {
    for (uint32_t samples : {0u, 3u}) {
        SCOPED_TRACE(std::to_string(samples) + " samples");
        Scenario scenario;
        std::string error;
        ASSERT_TRUE(ParseScenario(kStream, "t.toml", &scenario, &error)) << error;
        CountedSource source(samples);
        std::vector<qtvwire::Bytes> replies;
        const qtvwire::Bytes end = qtvwire::EncodeItem(qtvwire::EndOfStreamItem(0));
        Server *self = nullptr;
        Server server(
            scenario,
            [&](const qtvwire::Bytes &packet, int, uint32_t) {
                if (packet[2] == CMD_CREATE_STREAM)
                    replies.push_back(ClientPacket(MSG_STREAM_ACK, {1, 1, 0, 0}));
                if (packet[2] == CMD_SAMPLE_DATA && !(packet[3] & CHANNEL_FLAG_MORE) &&
                    packet.size() >= end.size() &&
                    std::equal(end.begin(), end.end(), packet.end() - end.size()))
                    replies.push_back(ClientPacket(MSG_STREAM_STATUS, {1, 1, MM_S_END_OF_STREAM}));
                return uint32_t(STATUS_OK);
            },
            [&] {
                for (const qtvwire::Bytes &r : replies) self->Receive(r, 0);
                replies.clear();
            });
        self = &server;
        server.SetSource(&source);
        // Far enough for every sample, the end and the stop.
        for (int step = 0; step < 20 && !server.AllDone(); ++step) server.Tick(step * 100.0);
        EXPECT_TRUE(server.Faults().empty()) << server.Faults().front();
        EXPECT_TRUE(server.AllDone()) << server.Outstanding();
        EXPECT_EQ(server.Streams()[0].endsReported, 1u);
        EXPECT_EQ(server.Streams()[0].sentSamples, samples);
    }
}

// A source of samples of the given sizes for one stream; descriptor word 0 is the index.
class SizedSource : public SampleSource {
public:
    explicit SizedSource(std::vector<uint32_t> sizes) : sizes_(std::move(sizes)) {}
    qtvwire::Bytes MediaTypeOf(int) override { return qtvwire::Bytes(64); }
    bool Has(int, uint32_t index) override { return index < sizes_.size(); }
    uint32_t SizeOf(int, uint32_t index) override { return sizes_[index]; }
    uint32_t MediaTimeOf(int, uint32_t index) override { return index * 40; }
    void Make(int, uint32_t index, qtvwire::Sample *sample) override {
        std::fill(std::begin(sample->descriptor), std::end(sample->descriptor), 0u);
        sample->descriptor[0] = index;
        sample->data.assign(sizes_[index], static_cast<uint8_t>(index));
    }

private:
    std::vector<uint32_t> sizes_;
};

// A client's ring and buffer-level flow controller as the wire shows them: a record that does
// not fit is refused with the rest of its command and answered with nothing; the level passing
// half sends a negative FlowLevel, falling below a tenth (after that) FlowProgress and a
// positive one. Its engine reads one record between two server steps.
struct TinyRingClient {
    uint32_t capacity = 0;
    std::deque<uint32_t> records;  // record bytes, oldest first
    uint32_t level = 0;
    bool high = false;
    uint64_t consumed = 0;
    std::vector<uint32_t> stored;  // descriptor word 0 of every record taken
    bool ended = false;
    qtvwire::Bytes command;  // payload of the command being received
    bool skipping = false;
    std::vector<qtvwire::Bytes> replies;

    void Deliver(const qtvwire::Bytes &packet) {
        bool more = packet[3] & CHANNEL_FLAG_MORE;
        if (packet[2] == CMD_CREATE_STREAM)
            replies.push_back(ClientPacket(MSG_STREAM_ACK, {1, 1, 0, capacity / 4 * 3}));
        if (packet[2] != CMD_SAMPLE_DATA) return;
        command.insert(command.end(), packet.begin() + 4, packet.end());
        if (more) return;
        size_t at = 12;
        for (uint32_t item = 0; item < command[10]; ++item) {
            uint32_t size = qtvwire::GetU32(command.data() + at);
            uint32_t tag = qtvwire::GetU32(command.data() + at + 4);
            if (tag == 1) {
                ended = true;
                replies.push_back(ClientPacket(MSG_STREAM_STATUS, {1, 1, MM_S_END_OF_STREAM}));
            } else {
                uint32_t record = size - 4;
                if (level + record > capacity) {  // refused: consumed, no level check
                    consumed += record - 36;
                    break;
                }
                records.push_back(record);
                level += record;
                stored.push_back(qtvwire::GetU32(command.data() + at + 8));
                if (!high && level > capacity / 2) {
                    high = true;
                    replies.push_back(ClientPacket(MSG_FLOW_LEVEL, {1, 1, capacity / 2 - level}));
                }
            }
            at += size;
        }
        command.clear();
    }
    void ReadOne() {
        if (records.empty()) return;
        level -= records.front();
        consumed += records.front() - 36;
        records.pop_front();
        if (high && level < capacity / 10) {
            high = false;
            replies.push_back(ClientPacket(MSG_FLOW_PROGRESS, {1, 1, uint32_t(consumed), 0}));
            replies.push_back(ClientPacket(MSG_FLOW_LEVEL, {1, 1, capacity * 9 / 10 - level}));
        }
    }
};

// Samples over half of a 7 KiB ring behind smaller ones, in an unpaced run (the server's steps
// far apart, so that its estimate of playback runs ahead of the engine): a sample the ring
// refuses is sent again once there is room, and the end of stream is not lost with it. Every
// sample is stored once, in order, and the stream ends and stops.
TEST(SimServer, LargeSampleRefusedByPartFilledRingIsSentAgain) {
    const std::vector<std::vector<uint32_t>> cases = {
        {1000, 2400, 5700},         // the last sample, with the end, into a part-filled ring
        {1000, 2400, 5700, 300},    // one in the middle
        {5700, 4800, 6300, 6300}};  // large ones only
    for (const std::vector<uint32_t> &sizes : cases) {
        SCOPED_TRACE(::testing::PrintToString(sizes));
        Scenario scenario;
        std::string error;
        std::string text = kStream;
        text.replace(text.find("65536"), 5, "7168");
        ASSERT_TRUE(ParseScenario(text, "t.toml", &scenario, &error)) << error;
        SizedSource source(sizes);
        TinyRingClient client;
        client.capacity = 7168;
        Server *self = nullptr;
        Server server(
            scenario,
            [&](const qtvwire::Bytes &packet, int, uint32_t) {
                client.Deliver(packet);
                return uint32_t(STATUS_OK);
            },
            [&] {
                std::vector<qtvwire::Bytes> replies;
                replies.swap(client.replies);
                for (const qtvwire::Bytes &r : replies) self->Receive(r, 0);
            });
        self = &server;
        server.SetSource(&source);
        for (int step = 0; step < 40 && !server.AllDone(); ++step) {
            server.Tick(step * 1e6);
            client.ReadOne();
            std::vector<qtvwire::Bytes> replies;
            replies.swap(client.replies);
            for (const qtvwire::Bytes &r : replies) server.Receive(r, step * 1e6);
        }
        std::vector<uint32_t> all;
        for (uint32_t k = 0; k < sizes.size(); ++k) all.push_back(k);
        EXPECT_EQ(client.stored, all);
        EXPECT_TRUE(client.ended);
        EXPECT_TRUE(server.AllDone()) << server.Outstanding();
        EXPECT_EQ(server.Streams()[0].sentSamples, sizes.size());
    }
}

// Output paths are judged without touching them: what can be written, and why not otherwise.
TEST(SimOutputs, WritableJudgedWithoutWriting) {
    // A folder of this run's own: another user's earlier run may have left one of its own.
    std::string pattern = ::testing::TempDir() + "qtvmm-sim-outputs-XXXXXX";
    ASSERT_NE(::mkdtemp(&pattern[0]), nullptr);
    const std::string dir = pattern;
    ASSERT_EQ(::mkdir((dir + "/folder").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir + "/locked").c_str(), 0555), 0);
    std::ofstream(dir + "/exists") << "kept";
    const bool root = ::geteuid() == 0;  // root writes where the permissions say no
    struct Case {
        std::string path;
        bool writable;
        std::string why;
    } cases[] = {
        {dir + "/new.json", true, ""},
        {dir + "/exists", true, ""},
        {"/dev/null", true, ""},
        {dir + "/missing/new.json", false, "its folder does not exist"},
        {dir + "/folder", false, "it is a folder"},
        {dir + "/folder/", false, "it is a folder"},
        {dir + "/nothing/", false, "it names a folder"},
        {dir + "/exists/new.json", false, "a part of its folder is not a folder"},
        {dir + "/locked/new.json", root, root ? "" : "its folder is not writable"},
        {"", false, "an empty path"},
    };
    for (const Case &c : cases) {
        std::string why;
        EXPECT_EQ(OutputWritable(c.path, &why), c.writable) << c.path << ": " << why;
        EXPECT_EQ(why, c.why) << c.path;
    }
    // Nothing was created or changed by looking.
    std::ifstream kept(dir + "/exists");
    std::string text;
    kept >> text;
    EXPECT_EQ(text, "kept");
    EXPECT_NE(::access((dir + "/new.json").c_str(), F_OK), 0);
    ::chmod((dir + "/locked").c_str(), 0755);
    std::remove((dir + "/exists").c_str());
    ::rmdir((dir + "/locked").c_str());
    ::rmdir((dir + "/folder").c_str());
    ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace qtvsim

#ifndef QTVMM_VERSION
#define QTVMM_VERSION "0.1.0"
#endif

// Every program built under tools/ answers --version, this one included.
int main(int argc, char **argv) {
    // Answered only when it is the sole argument, and before GoogleTest sees the command line, so
    // no test runs.
    if (argc == 2 && std::string(argv[1]) == "--version") {
        std::printf("qtvmm_sim_tests %s\n", QTVMM_VERSION);
        return 0;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
