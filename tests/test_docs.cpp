// The integrators' documents against the code, so that neither can drift from the other:
// - every hex example of docs/protocol.md is byte for byte what the encoders produce (server
//   commands) or what the built driver sends on the channel (client messages), and every
//   message the code is shown producing here has its example in the document;
// - the result codes listed in docs/integrating.md carry the values of the public headers, and
//   its worked example from the frame size to the largest packet is what the driver does;
// - examples/settings.ini holds the three "Server" settings at the driver's defaults.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/fixture.h"

namespace {

using qtvwire::Bytes;

std::string SourcePath(const std::string &relative) {
    return std::string(QTVMM_SOURCE_DIR) + "/" + relative;
}

bool ReadText(const std::string &path, std::string *text) {
    FILE *file = std::fopen(path.c_str(), "rb");
    if (!file) return false;
    char buffer[4096];
    size_t n;
    text->clear();
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text->append(buffer, n);
    std::fclose(file);
    return true;
}

std::string Hex(const Bytes &bytes) {
    std::string out;
    char digits[4];
    for (size_t i = 0; i < bytes.size(); i++) {
        std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
        out += digits;
        out += (i + 1) % 16 == 0 || i + 1 == bytes.size() ? "\n" : " ";
    }
    return out;
}

// The examples of a document: a line "<!-- example: NAME -->" followed by a fenced block of
// hex bytes. A block that is not hex is reported as a one-byte marker the comparison fails on.
std::map<std::string, Bytes> Examples(const std::string &text, std::vector<std::string> *bad) {
    std::map<std::string, Bytes> out;
    const std::string marker = "<!-- example: ";
    size_t at = 0;
    while ((at = text.find(marker, at)) != std::string::npos) {
        size_t nameEnd = text.find(" -->", at);
        if (nameEnd == std::string::npos) break;
        std::string name = text.substr(at + marker.size(), nameEnd - at - marker.size());
        size_t open = text.find("```", nameEnd);
        size_t body = open == std::string::npos ? open : text.find('\n', open);
        size_t close = body == std::string::npos ? body : text.find("```", body);
        at = nameEnd;
        if (close == std::string::npos) {
            bad->push_back(name + ": no fenced block");
            continue;
        }
        std::istringstream words(text.substr(body, close - body));
        std::string word;
        Bytes bytes;
        while (words >> word) {
            if (word.size() != 2 || !std::isxdigit((unsigned char)word[0]) ||
                !std::isxdigit((unsigned char)word[1])) {
                bad->push_back(name + ": '" + word + "' is not a hex byte");
                break;
            }
            bytes.push_back((uint8_t)std::stoul(word, nullptr, 16));
        }
        if (out.count(name)) bad->push_back(name + ": shown twice");
        out[name] = bytes;
        at = close;
    }
    return out;
}

class ProtocolDocument : public qtvtest::DriverTest {
protected:
    std::map<std::string, Bytes> produced_;

    // Delivers |packet|, records it as example |name|, and returns what the driver sent.
    std::vector<Bytes> Server(const std::string &name, const Bytes &packet) {
        produced_[name] = packet;
        EXPECT_EQ(host().Deliver(packet), STATUS_OK) << name;
        return Drain();
    }
    void Client(const std::string &name, const std::vector<Bytes> &sent, size_t index) {
        ASSERT_LT(index, sent.size())
            << name << ": the driver sent " << sent.size() << " packet(s)";
        produced_[name] = sent[index];
    }
    MmStream *Stream(uint32_t groupId, uint32_t streamId) {
        for (MmStream *stream : engine().Streams())
            if (stream->groupId == groupId && stream->streamId == streamId) return stream;
        return nullptr;
    }
};

// One session that shows every command and every message once; its packets are the
// document's examples.
TEST_F(ProtocolDocument, ExamplesAreWhatTheCodeSends) {
    using namespace qtvwire;

    // Properties: the reference media engine answers property 0 with 1 and property 2 with 1.
    std::vector<Bytes> sent =
        Server("query-properties",
               Packet(CMD_QUERY_PROPERTIES, PropertyList({U32Item(2, 0), U32Item(0, 0)})));
    Client("properties-reply", sent, 0);
    Server("set-properties", Packet(CMD_SET_PROPERTIES, PropertyList({U32Item(1, 5)})));

    // A stream with a media type and a tag 2 value; the media engine accepts it, sets it up
    // and acknowledges it.
    MediaType type;
    type.guids[0] = {0x73647561, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
    type.guids[1] = {0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
    type.fields[0] = 1;
    type.fields[2] = 4;
    type.format = {0x01, 0x00, 0x02, 0x00};
    const Bytes create =
        Packet(CMD_CREATE_STREAM, StreamSetup(7, 1, 100000,
                                              {Item{SETUP_TAG_MEDIA_TYPE, EncodeMediaType(type)},
                                               U32Item(SETUP_TAG_VALUE, 3)}));
    sent = Server("create-stream", create);
    Client("stream-ack", sent, 0);
    ASSERT_NE(Stream(7, 1), nullptr);
    // The same key again is refused on the client side.
    sent = Server("create-stream-again", create);
    produced_.erase("create-stream-again");
    Client("stream-ack-refused", sent, 0);

    Server("change-format",
           Packet(CMD_CHANGE_FORMAT, StreamSetup(7, 1, 0x10, {U32Item(SETUP_TAG_VALUE, 4)})));

    // Samples: one whole command, and one cut inside the sample's bytes.
    Sample sample;
    for (uint32_t w = 0; w < 8; w++) sample.descriptor[w] = w == 7 ? 4 : w;
    sample.data = {0xde, 0xad, 0xbe, 0xef};
    Server("sample-data", Packet(CMD_SAMPLE_DATA, SampleData(7, 1, {SampleItem(sample)})));
    std::vector<Bytes> cut = SplitAt(
        CMD_SAMPLE_DATA, SampleData(7, 1, {SampleItem(sample), EndOfStreamItem()}), {12 + 40 + 2});
    ASSERT_EQ(cut.size(), 2u);
    Server("sample-data-first", cut[0]);
    Server("sample-data-last", cut[1]);

    // Stream control: the start signal and a 32-bit value.
    Server("stream-control",
           Packet(CMD_STREAM_CONTROL, StreamControl(7, 1, {Item{0, {}}, U32Item(5, 300)})));

    // Flow control: a stream with a 1000-byte ring (a buffer-level controller) gets a
    // 600-byte record, which takes it above half.
    sent = Server("create-small", Packet(CMD_CREATE_STREAM, StreamSetup(7, 2, 1000, {})));
    produced_.erase("create-small");
    ASSERT_EQ(sent.size(), 1u);
    Sample big;
    big.descriptor[7] = 564;
    big.data = Bytes(564, 0x5a);
    sent = Server("sample-data-big", Packet(CMD_SAMPLE_DATA, SampleData(7, 2, {SampleItem(big)})));
    produced_.erase("sample-data-big");
    Client("flow-progress", sent, 0);
    Client("flow-level", sent, 1);

    // The media engine: the group's end, then an upstream sample.
    MmStream *stream = Stream(7, 1);
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(qtvhost::HostMediaEngine::Callbacks(stream)->reportGroupEnded(7), S_OK);
    sent = Drain();
    Client("stream-status", sent, 0);
    SampleDescriptor descriptor{};
    for (uint32_t w = 0; w < 7; w++) descriptor.words[w] = 0x10 + w;
    ASSERT_EQ(engine().SendUpstream(stream, descriptor, {0x01, 0x02, 0x03, 0x04}), STATUS_OK);
    sent = Drain();
    Client("upstream-sample-data", sent, 0);

    Server("stop-stream", Packet(CMD_STOP_STREAM, StopStream(7, 1)));

    std::string text;
    ASSERT_TRUE(ReadText(SourcePath("docs/protocol.md"), &text));
    std::vector<std::string> bad;
    std::map<std::string, Bytes> shown = Examples(text, &bad);
    EXPECT_TRUE(bad.empty()) << ::testing::PrintToString(bad);
    for (const auto &example : produced_) {
        auto it = shown.find(example.first);
        if (it == shown.end()) {
            ADD_FAILURE() << "docs/protocol.md shows no example '" << example.first
                          << "'; the code sends:\n<!-- example: " << example.first
                          << " -->\n```text\n"
                          << Hex(example.second) << "```";
        } else {
            EXPECT_EQ(it->second, example.second)
                << "example '" << example.first << "' differs; the code sends:\n```text\n"
                << Hex(example.second) << "```";
        }
    }
    for (const auto &example : shown)
        EXPECT_TRUE(produced_.count(example.first))
            << "docs/protocol.md shows '" << example.first << "', which no code here sends";
}

// The rows "| `NAME` | value |" of docs/integrating.md against the headers' values (the
// document names the codes as the public headers do).
TEST(IntegratingDocument, ResultCodesHaveTheHeadersValues) {
    const std::map<std::string, uint32_t> codes = {
        {"QTVMM_STATUS_OK", STATUS_OK},
        {"QTVMM_STATUS_NO_DATA", STATUS_NO_DATA},
        {"QTVMM_STATUS_RETRY", STATUS_RETRY},
        {"QTVMM_STATUS_FAILED", STATUS_FAILED},
        {"QTVMM_STATUS_NO_MEMORY", STATUS_NO_MEMORY},
        {"QTVMM_STATUS_BUFFER_TOO_SMALL", STATUS_BUFFER_TOO_SMALL},
        {"QTVMM_STATUS_NO_TRANSPORT", STATUS_NO_TRANSPORT},
        {"QTVMM_STATUS_IO_ERROR", STATUS_IO_ERROR},
        {"QTVMM_STATUS_INVALID_PARAMETER", STATUS_INVALID_PARAMETER},
        {"QTVMM_S_OK", S_OK},
        {"QTVMM_E_FAIL", E_FAIL},
        {"QTVMM_E_ABORT", E_ABORT},
        {"QTVMM_E_POINTER", E_POINTER},
        {"QTVMM_E_INVALIDARG", E_INVALIDARG},
        {"QTVMM_E_OUTOFMEMORY", E_OUTOFMEMORY},
        {"QTVMM_E_UNEXPECTED", E_UNEXPECTED},
        {"QTVMM_S_END_OF_STREAM", MM_S_END_OF_STREAM},
        {"QTVMM_E_NO_SAMPLE", MM_E_NO_SAMPLE},
    };
    std::string text;
    ASSERT_TRUE(ReadText(SourcePath("docs/integrating.md"), &text));
    std::map<std::string, uint32_t> listed;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // "| `NAME` | VALUE | ...": the name alone in the first cell, a number in the second.
        if (line.compare(0, 3, "| `") != 0) continue;
        size_t nameEnd = line.find('`', 3);
        if (nameEnd == std::string::npos || line.compare(nameEnd, 4, "` | ") != 0) continue;
        std::string name = line.substr(3, nameEnd - 3);
        size_t valueStart = nameEnd + 4;
        size_t valueEnd = line.find(" |", valueStart);
        if (!codes.count(name) || valueEnd == std::string::npos) continue;
        std::string value = line.substr(valueStart, valueEnd - valueStart);
        char *end = nullptr;
        unsigned long number = std::strtoul(value.c_str(), &end, 0);
        if (value.empty() || *end != '\0') continue;
        EXPECT_FALSE(listed.count(name)) << name << " is listed twice";
        listed[name] = (uint32_t)number;
    }
    for (const auto &code : codes) {
        auto it = listed.find(code.first);
        if (it == listed.end())
            ADD_FAILURE() << "docs/integrating.md lists no row for " << code.first;
        else
            EXPECT_EQ(it->second, code.second) << code.first;
    }
}

// The numbers of a row "| <label>... | <value cell> |" of |text|: every integer of its second
// cell, in order; empty when no row starts with |label|.
std::vector<uint32_t> RowNumbers(const std::string &text, const std::string &label) {
    std::vector<uint32_t> numbers;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.compare(0, 2 + label.size(), "| " + label) != 0) continue;
        size_t first = line.find(" | ");
        if (first == std::string::npos) break;
        std::string cell = line.substr(first + 3, line.find(" |", first + 3) - first - 3);
        for (size_t i = 0; i < cell.size();) {
            if (!std::isdigit((unsigned char)cell[i])) {
                i++;
                continue;
            }
            size_t end = i;
            while (end < cell.size() && std::isdigit((unsigned char)cell[end])) end++;
            numbers.push_back((uint32_t)std::stoul(cell.substr(i, end - i)));
            i = end;
        }
        break;
    }
    return numbers;
}

// The worked example of docs/integrating.md, from the transport's frame size to the frame
// limit, the largest packet received and the pieces a poll writes, run through the driver with
// the frame size the document starts from.
class FrameExample : public qtvtest::DriverTest {
protected:
    std::string text_;
    std::vector<uint32_t> frameSize_, frameLimit_, largestPacket_, largestPiece_, upstream_;

    void ConfigureHost(qtvhost::HostConfig &config) override {
        ASSERT_TRUE(ReadText(SourcePath("docs/integrating.md"), &text_));
        frameSize_ = RowNumbers(text_, "`QtvChannelHook.frameSize`");
        frameLimit_ = RowNumbers(text_, "frame limit:");
        largestPacket_ = RowNumbers(text_, "largest packet `MmDataArrival` accepts");
        largestPiece_ = RowNumbers(text_, "largest piece one `MmPoll` writes");
        upstream_ = RowNumbers(text_, "an upstream `SampleData` packet of 4500 bytes");
        if (frameSize_.size() == 1) {
            config.transport.frameSize = frameSize_[0];
            config.transport.outputHandleSize = (uint16_t)frameSize_[0];
        }
    }
};

TEST_F(FrameExample, IsWhatTheDriverDoes) {
    // Rows: frame size; limit; largest packet, then a refused length; largest piece ... its
    // reservation; the upstream packet's three pieces, then their three reservations.
    ASSERT_EQ(frameSize_.size(), 1u) << "no frame-size row in docs/integrating.md";
    ASSERT_EQ(frameLimit_.size(), 1u);
    ASSERT_GE(largestPacket_.size(), 2u);
    ASSERT_GE(largestPiece_.size(), 3u);
    ASSERT_EQ(upstream_.size(), 6u);
    const uint32_t limit = frameLimit_[0];

    // The frame limit, as MmInfo reports it.
    uint8_t info[DRIVER_INFO_RECORD_SIZE] = {};
    InfoRequest request = {info, sizeof info, {0, 0}};
    uint16_t recordSize = 0;
    ASSERT_EQ(host().Info(&request, &recordSize), STATUS_OK);
    EXPECT_EQ(info[48] | (info[49] << 8), limit);

    // The largest piece and its reservation; a 4500-byte upstream packet in the pieces shown.
    EXPECT_EQ(largestPiece_[0], limit - 4);
    EXPECT_EQ(largestPiece_.back(), limit);
    MmStream *stream = CreateStream(1, 1, 4096);
    ASSERT_NE(stream, nullptr);
    SampleDescriptor descriptor{};
    ASSERT_EQ(engine().SendUpstream(stream, descriptor, Bytes(4500 - 56, 0x11)), STATUS_OK);
    host().Transport().ClearCalls();
    std::vector<Bytes> sent = Drain();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].size(), 4500u);
    std::vector<uint32_t> pieces, reservations;
    for (const qtvhost::TransportCall &call : host().Transport().Calls()) {
        if (call.kind == qtvhost::TransportCall::Append) pieces.push_back(call.length);
        if (call.kind == qtvhost::TransportCall::Reserve) reservations.push_back(call.length);
    }
    EXPECT_EQ(pieces, std::vector<uint32_t>(upstream_.begin(), upstream_.begin() + 3));
    EXPECT_EQ(reservations, std::vector<uint32_t>(upstream_.begin() + 3, upstream_.end()));

    // The largest packet received: one of that length is taken, one byte more is refused
    // (and recorded, so it comes last).
    auto packetOf = [](uint32_t length) {
        return qtvwire::Packet(CMD_SET_PROPERTIES,
                               qtvwire::PropertyList({qtvwire::Item{9, Bytes(length - 16, 0)}}));
    };
    EXPECT_EQ(packetOf(largestPacket_[0]).size(), largestPacket_[0]);
    EXPECT_EQ(host().Deliver(packetOf(largestPacket_[0])), STATUS_OK);
    EXPECT_EQ(largestPacket_[1], largestPacket_[0] + 1);
    EXPECT_EQ(host().Deliver(packetOf(largestPacket_[1])), STATUS_INVALID_PARAMETER);
}

// The table "Which a host must offer" of docs/integrating.md, row by row: a host that refuses
// one of a row's tables gets the open the row says (the listed code, or an open that works),
// and the driver gives back every block either way. Each case loads the library afresh, so
// that no table of an earlier open is left bound.
TEST(IntegratingDocument, ServiceTablesAHostMayRefuse) {
    const std::map<std::string, uint32_t> codes = {{"QTVMM_E_FAIL", E_FAIL},
                                                   {"QTVMM_STATUS_NO_MEMORY", STATUS_NO_MEMORY}};
    std::string text;
    ASSERT_TRUE(ReadText(SourcePath("docs/integrating.md"), &text));
    size_t start = text.find("| Tables | The host |");
    ASSERT_NE(start, std::string::npos) << "no table of the service tables a host must offer";
    std::istringstream lines(text.substr(start));
    std::string line;
    std::getline(lines, line);  // the heading row
    std::getline(lines, line);  // |---|
    size_t rows = 0;
    while (std::getline(lines, line) && line.compare(0, 2, "| ") == 0) {
        std::vector<std::string> cells;
        for (size_t at = 2, end; (end = line.find(" |", at)) != std::string::npos; at = end + 3)
            cells.push_back(line.substr(at, end - at));
        ASSERT_EQ(cells.size(), 3u) << line;
        const bool must = cells[1] == "must offer";
        ASSERT_TRUE(must || cells[1] == "may refuse") << line;
        uint32_t expected = STATUS_OK;
        if (must) {
            size_t code = cells[2].find("`QTVMM_");
            ASSERT_NE(code, std::string::npos) << line;
            std::string name = cells[2].substr(code + 1, cells[2].find('`', code + 1) - code - 1);
            ASSERT_TRUE(codes.count(name)) << name;
            expected = codes.at(name);
        }
        rows++;
        for (size_t at = 0; (at = cells[0].find('`', at)) != std::string::npos;) {
            size_t end = cells[0].find('`', at + 1);
            const std::string table = cells[0].substr(at + 1, end - at - 1);
            at = end + 1;
            qtvhost::ReferenceHost host;
            host.FailServiceTable(table, 1);
            std::string error;
            ASSERT_TRUE(host.LoadDriver(std::string(), &error)) << error;
            uint32_t opened = host.OpenChannel();
            EXPECT_EQ(opened, expected) << "refused " << table;
            if (opened == STATUS_OK) {
                EXPECT_EQ(host.CloseChannel(), STATUS_OK) << table;
            }
            host.UnloadDriver();
            EXPECT_EQ(host.Memory().LiveBlocks(), 0u) << "refused " << table;
        }
    }
    EXPECT_EQ(rows, 4u);
}

TEST(SettingsExample, HoldsTheDriversDefaults) {
    qtvhost::HostSettings settings;  // the host's process-wide settings: left empty afterwards
    settings.Clear();
    std::string error;
    ASSERT_TRUE(settings.LoadFile(SourcePath("examples/settings.ini"), &error)) << error;
    const struct {
        const char *key;
        uint32_t value;
    } cases[] = {
        {SETTING_MAXIMUM_BUFFER_SIZE, DEFAULT_MAXIMUM_BUFFER_KIB},
        {SETTING_MIN_BUFFER_THRESHOLD, DEFAULT_MIN_BUFFER_THRESHOLD},
        {SETTING_MAX_BUFFER_THRESHOLD, DEFAULT_MAX_BUFFER_THRESHOLD},
    };
    // A sentinel default shows a key that is missing or in another section.
    for (const auto &c : cases)
        EXPECT_EQ(settings.Read(SETTINGS_SECTION, c.key, 0xFFFFFFFFu), c.value) << c.key;
    settings.Clear();
}

}  // namespace
