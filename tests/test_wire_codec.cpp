// The reference host's wire codec: exact bytes of the server commands it encodes, and its
// decoding of client messages, well-formed and malformed, with upstream reassembly.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "channel/message_catalogue.h"
#include "driver/media_engine.h"
#include "host/wire_codec.h"

namespace {

using qtvwire::Bytes;
using qtvwire::ClientMessage;
using qtvwire::Item;

// Bytes written out by hand, as they stand on the wire.
Bytes Hex(const std::string &text) {
    Bytes out;
    // Holds the first digit of a byte until its second arrives; -1 means that none is waiting.
    int high = -1;
    for (char c : text) {
        int v = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        // Anything but a hex digit is skipped, so spaces can group the fields freely. A lone digit
        // at the end is dropped without notice, so literals need an even number of digits.
        if (v < 0) continue;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

// Byte order here comes from the codec's own PutU32, so only the cases spelled out with Hex check
// it independently.
Bytes Words(std::initializer_list<uint32_t> words) {
    Bytes out;
    for (uint32_t w : words) qtvwire::PutU32(out, w);
    return out;
}

// Joins hand-written headers and runs of words into one expected message.
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// ---- Encoders ----

TEST(WireCodecEncode, ServerCommandsHaveTheirWireBytes) {
    // The bytes within each field differ, so a swapped order shows: data1 0x01020304 is expected
    // as 04 03 02 01, while the eight bytes of data4 go out as they stand.
    qtvwire::MediaType type;
    type.guids[0].data1 = 0x01020304;
    type.guids[0].data2 = 0x0506;
    type.guids[0].data3 = 0x0708;
    for (int i = 0; i < 8; ++i) type.guids[0].data4[i] = static_cast<uint8_t>(0xA0 + i);
    type.fields[3] = 0x11223344;
    type.format = {0xEE, 0xFF};
    Bytes media = qtvwire::EncodeMediaType(type);

    // The descriptor comes out as 5, 40, five zeros and the data length 2. The item's size is then
    // 8 + 32 + 2 = 42, the 2a in the sample data case.
    qtvwire::Sample sample = qtvwire::PlayableSample(5, 40, {0xAB, 0xCD});
    // Sizes count their own headers: a property is 8 + 4 = 12 bytes (0c). A size or count given
    // explicitly is written as given: the item of size 20 carries four value bytes and no padding.
    // The media type tail starts at 60, after three 16-byte GUIDs and three words. The tag 7 item
    // is 8 + 4 + 2 * 16 = 44 bytes (2c), its short record {5} filled up with zeros.
    struct Case {
        const char *name;
        Bytes got, want;
    } cases[] = {
        {"packet", qtvwire::Packet(4, {1, 2}, 1), Hex("0600 04 01 0102")},
        {"empty packet", qtvwire::Packet(0, {}), Hex("0400 00 00")},
        {"property", qtvwire::Property(2, 7), Hex("0c000000 02000000 07000000")},
        {"property list", qtvwire::PropertyList({qtvwire::U32Item(1, 9)}),
         Hex("0400 01 00  0c000000 01000000 09000000")},
        {"property list, long header, announced count", qtvwire::PropertyList({}, 3, 8),
         Hex("0800 03 00 00000000")},
        {"item of given size", qtvwire::EncodeItem(Item{9, {1, 2, 3, 4}, 20}),
         Hex("14000000 09000000 01020304")},
        {"media type", Bytes(media.begin(), media.begin() + 16),
         Hex("04030201 0605 0807 a0a1a2a3a4a5a6a7")},
        {"media type tail", Bytes(media.begin() + 60, media.end()), Hex("44332211 eeff")},
        {"stream setup", qtvwire::StreamSetup(1, 2, 100000, {qtvwire::U32Item(2, 6)}),
         Hex("01000000 02000000 a0860100 1000 01 00  0c000000 02000000 06000000")},
        {"stream setup, long header", qtvwire::StreamSetup(1, 2, 0, {}, 0, 20),
         Hex("01000000 02000000 00000000 1400 00 00 00000000")},
        {"stop", qtvwire::StopStream(7, 0), Hex("07000000 00000000")},
        {"items header, long", qtvwire::StreamItemsHeader(3, 4, 2, 16),
         Hex("03000000 04000000 1000 02 00 00000000")},
        {"sample data",
         qtvwire::SampleData(1, 1, {qtvwire::SampleItem(sample), qtvwire::EndOfStreamItem(9)}),
         Cat({Hex("01000000 01000000 0c00 02 00  2a000000 00000000"),
              Words({5, 40, 0, 0, 0, 0, 0, 2}), Hex("abcd  0c000000 01000000 09000000")})},
        {"control, tag 7",
         qtvwire::StreamControl(5, 1, {qtvwire::ControlTag7({{1, 2, 3, 4}, {5}})}),
         Cat({Hex("05000000 01000000 0c00 01 00  2c000000 07000000 02000000"),
              Words({1, 2, 3, 4, 5, 0, 0, 0})})},
    };
    for (const Case &c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(WireCodecEncode, SplitsKeepThePayloadAndFlagAllButTheLast) {
    Bytes payload;
    for (int i = 0; i < 10; ++i) payload.push_back(static_cast<uint8_t>(i));
    // A payload exactly at the limit stays one packet. Of the bad cuts only 3 counts: 0 and 10
    // would leave an empty piece, 12 lies past the end, and the second 3 and the 2 do not move
    // forward. That leaves pieces of 3 and 7 bytes.
    struct Case {
        const char *name;
        std::vector<Bytes> packets;
        std::vector<size_t> pieces;
    } cases[] = {
        {"by size", qtvwire::SplitMessage(6, payload, 4), {4, 4, 2}},
        {"fits", qtvwire::SplitMessage(6, payload, 10), {10}},
        {"at cuts", qtvwire::SplitAt(6, payload, {1, 9}), {1, 8, 1}},
        {"bad cuts ignored", qtvwire::SplitAt(6, payload, {0, 3, 3, 2, 10, 12}), {3, 7}},
    };
    for (const Case &c : cases) {
        // Fatal, because the loop below indexes pieces by packet number.
        ASSERT_EQ(c.packets.size(), c.pieces.size()) << c.name;
        Bytes joined;
        for (size_t i = 0; i < c.packets.size(); ++i) {
            const Bytes &p = c.packets[i];
            // The expected pieces count payload only; each packet adds a 4-byte header, which its
            // own length field includes.
            ASSERT_EQ(p.size(), c.pieces[i] + 4) << c.name << " packet " << i;
            EXPECT_EQ(qtvwire::GetU16(p.data()), p.size()) << c.name;
            EXPECT_EQ(p[2], 6) << c.name;
            EXPECT_EQ(p[3], i + 1 < c.packets.size() ? CHANNEL_FLAG_MORE : 0u)
                << c.name << " packet " << i;
            joined.insert(joined.end(), p.begin() + 4, p.end());
        }
        // Sizes alone would not notice reordered or repeated bytes; the joined pieces must equal
        // the payload.
        EXPECT_EQ(joined, payload) << c.name;
    }
}

// ---- Client messages ----

TEST(WireCodecDecode, FixedMessages) {
    ClientMessage m;
    std::string error;

    // A group's end as the server receives it.
    ASSERT_TRUE(
        qtvwire::DecodeClientPacket(Hex("1000 82 00 07000000 01000000 02000400"), &m, &error))
        << error;
    EXPECT_EQ(m.command, MSG_STREAM_STATUS);
    EXPECT_EQ(m.length, 16);
    EXPECT_EQ(m.groupId, 7u);
    EXPECT_EQ(m.streamId, 1u);
    // The result is little-endian like the other fields: 02 00 04 00 reads as 0x00040002.
    EXPECT_EQ(m.result, MM_S_END_OF_STREAM);

    ASSERT_TRUE(qtvwire::DecodeClientPacket(Hex("1400 81 00 05000000 01000000 04400080 f0490200"),
                                            &m, &error))
        << error;
    EXPECT_EQ(m.command, MSG_STREAM_ACK);
    EXPECT_EQ(m.result, E_ABORT);
    // f0 49 02 00 is 0x000249f0, that is 150000.
    EXPECT_EQ(m.window, 150000u);

    ASSERT_TRUE(
        qtvwire::DecodeClientPacket(Hex("1000 83 00 01000000 02000000 f4ffffff"), &m, &error))
        << error;
    // The amount is signed: f4 ff ff ff is 0xfffffff4, read as -12.
    EXPECT_EQ(m.amount, -12);

    ASSERT_TRUE(qtvwire::DecodeClientPacket(Hex("1400 84 00 01000000 02000000 90d00300 01000000"),
                                            &m, &error))
        << error;
    // The 64-bit value arrives as two words, low one first: 0x0003d090, then 1 for the high half.
    EXPECT_EQ(m.value, 0x10003d090ull);
}

TEST(WireCodecDecode, PropertiesReplyItems) {
    ClientMessage m;
    std::string error;
    // The packet's 40 bytes are the 4-byte packet header, the 4-byte list header and items of 12,
    // 8 and 12 bytes.
    ASSERT_TRUE(qtvwire::DecodeClientPacket(
        Hex("2800 80 00 0400 03 00  0c000000 02000000 05000000  08000000 09000000"
            "  0c000000 00000000 01000000"),
        &m, &error))
        << error;
    ASSERT_EQ(m.properties.size(), 3u);
    EXPECT_EQ(m.properties[0], std::make_pair(2u, 5u));
    EXPECT_EQ(m.properties[1], std::make_pair(9u, 0u));
    EXPECT_EQ(m.properties[2], std::make_pair(0u, 1u));
    EXPECT_TRUE(m.propertyHasValue[0]);
    // The 8-byte item has no value, and its pair shows 0 in that place. The flag is what tells it
    // from a property whose value really is 0.
    EXPECT_FALSE(m.propertyHasValue[1]);
    EXPECT_TRUE(m.propertyHasValue[2]);

    // The same message object is decoded into again, so the three properties of the first reply
    // must not survive an empty one.
    ASSERT_TRUE(qtvwire::DecodeClientPacket(Hex("0800 80 00 0400 00 00"), &m, &error)) << error;
    EXPECT_TRUE(m.properties.empty());
}

TEST(WireCodecDecode, MalformedPacketsAreRefused) {
    // Most cases are wrong in one respect. The first ack claims 20 bytes but has 16; the next has
    // a true length that is too short for an ack. The reply cases pin the item sizes: tag 1 is
    // refused with 8 bytes and tag 5 with 12, while the test above accepts 12 for tags 0 and 2 and
    // 8 for tag 9. Counts must match exactly, neither leaving bytes over nor running out of items.
    const char *cases[][2] = {
        {"short", "0300 81"},
        {"length field disagrees", "1400 81 00 05000000 01000000 00000000"},
        {"ack too short", "1000 81 00 05000000 01000000 00000000"},
        {"status too long", "1400 82 00 05000000 01000000 00000000 00000000"},
        {"level with flags", "1000 83 01 01000000 02000000 f4ffffff"},
        {"unknown command", "0800 85 00 00000000"},
        {"server command code", "0800 02 00 00000000"},
        {"reply: list header length 8", "0c00 80 00 0800 00 00 00000000"},
        {"reply: reserved byte", "0800 80 00 0400 00 01"},
        {"reply: property of size 8", "1000 80 00 0400 01 00 08000000 01000000"},
        {"reply: other tag of size 12", "1400 80 00 0400 01 00 0c000000 05000000 00000000"},
        {"reply: fewer items than counted", "1400 80 00 0400 02 00 0c000000 01000000 00000000"},
        {"reply: bytes after the items", "1400 80 00 0400 01 00 08000000 05000000 00000000"},
        {"reply: item cut", "0e00 80 00 0400 01 00 0c000000 0100"},
        {"sample data without data", "0400 05 00"},
        {"sample data continued short", "0800 05 01 00000000"},
    };
    for (const auto &c : cases) {
        // A fresh message and error text for each case, so text left by an earlier refusal cannot
        // satisfy the check below.
        ClientMessage m;
        std::string error;
        EXPECT_FALSE(qtvwire::DecodeClientPacket(Hex(c[1]), &m, &error)) << c[0];
        EXPECT_FALSE(error.empty()) << c[0];
    }
}

// The packets of one upstream SampleData message, laid out by hand.
std::vector<Bytes> Upstream(uint32_t groupId, uint32_t streamId, uint32_t n) {
    Bytes data(n);
    // The pattern repeats only every 256 bytes, so a lost, doubled or shifted byte shows up after
    // reassembly.
    for (uint32_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
    std::vector<Bytes> packets;
    // The 56 bytes before the data are the packet header (4), the two ids (8), the items header
    // (4), the item header (8) and the descriptor (32). A packet holds at most 4500 bytes, so the
    // first one carries up to 4444 bytes of data.
    uint32_t first = n + 56 < 4500 ? n + 56 : 4500;
    Bytes p;
    qtvwire::PutU16(p, static_cast<uint16_t>(first));
    p.push_back(5);
    // The flag is 1 while more packets follow and 0 on the last.
    p.push_back(first < n + 56 ? 1 : 0);
    // The item size n + 40 covers the item header, the descriptor and all the data, even data sent
    // in later packets. The descriptor's last word repeats n.
    Bytes rest = Cat({Words({groupId, streamId}), Hex("0c00 01 00"), Words({n + 40, 0}),
                      Words({11, 12, 13, 14, 15, 16, 17, n})});
    p.insert(p.end(), rest.begin(), rest.end());
    p.insert(p.end(), data.begin(), data.begin() + (first - 56));
    packets.push_back(p);
    uint32_t at = first - 56;
    // Continuations have only the 4-byte header, so each carries up to 4496 bytes. With n = 10000
    // the data is cut into 4444, 4496 and 1060 bytes, giving packets of 4500, 4500 and 1064.
    while (at < n) {
        uint32_t r = n - at;
        uint32_t length = r + 4 < 4500 ? r + 4 : 4500;
        Bytes q;
        qtvwire::PutU16(q, static_cast<uint16_t>(length));
        q.push_back(5);
        q.push_back(length < r + 4 ? 1 : 0);
        q.insert(q.end(), data.begin() + at, data.begin() + at + (length - 4));
        packets.push_back(q);
        at += length - 4;
    }
    return packets;
}

TEST(WireCodecUpstream, MessagesReassembleWhole) {
    // The sizes sit at the edges: no data at all, a packet filled exactly, one byte over (a second
    // packet of 5 bytes), and a message with a full packet in the middle.
    struct Case {
        uint32_t n;
        std::vector<size_t> sizes;
    } cases[] = {
        {0, {56}},
        {4444, {4500}},
        {4445, {4500, 5}},
        {10000, {4500, 4500, 1064}},
    };
    for (const Case &c : cases) {
        std::vector<Bytes> packets = Upstream(3, 4, c.n);
        ASSERT_EQ(packets.size(), c.sizes.size()) << c.n;
        qtvwire::UpstreamAssembler assembler;
        ClientMessage whole;
        for (size_t i = 0; i < packets.size(); ++i) {
            EXPECT_EQ(packets[i].size(), c.sizes[i]) << c.n;
            ClientMessage single;
            std::string error;
            ASSERT_TRUE(qtvwire::DecodeClientPacket(packets[i], &single, &error))
                << c.n << " packet " << i << ": " << error;
            // The decoder gets just the packet and a fresh message here, so it has to recognise a
            // continuation without the assembler's help.
            EXPECT_EQ(single.continuation, i > 0) << c.n << " packet " << i;
            bool done = assembler.Feed(packets[i], &whole, &error);
            EXPECT_TRUE(error.empty()) << c.n << ": " << error;
            // Feed answers true on the packet that completes the message. Before that it answers
            // false with an empty error, meaning that more is needed.
            EXPECT_EQ(done, i + 1 == packets.size()) << c.n << " packet " << i;
        }
        EXPECT_FALSE(assembler.InProgress());
        EXPECT_EQ(whole.groupId, 3u);
        EXPECT_EQ(whole.streamId, 4u);
        EXPECT_EQ(whole.descriptor[0], 11u);
        EXPECT_EQ(whole.descriptor[7], c.n);
        // Fatal, so that the byte loop below cannot index past a short result.
        ASSERT_EQ(whole.data.size(), c.n);
        for (uint32_t i = 0; i < c.n; ++i) {
            ASSERT_EQ(whole.data[i], static_cast<uint8_t>(i * 7 + 1)) << c.n << " byte " << i;
        }
    }
}

TEST(WireCodecUpstream, BrokenSequencesAreReported) {
    std::vector<Bytes> big = Upstream(1, 1, 10000);
    std::vector<Bytes> small = Upstream(1, 2, 10);
    Bytes badItemSize = small[0];
    // Byte 16 is the low byte of the item size, after the packet header, the ids and the items
    // header. Flipping its lowest bit turns 50 into 51, while the descriptor still announces 10
    // bytes of data.
    badItemSize[16] ^= 1;
    Bytes badFlags = big[1];
    // Clearing the flag on the middle packet claims the end of the message while 1060 bytes are
    // still to come.
    badFlags[3] = 0;
    struct Case {
        const char *name;
        std::vector<Bytes> packets;  // the last one is refused
    } cases[] = {
        {"message cut short by the next one", {big[0], big[1], small[0]}},
        {"continuation without its flag", {big[0], badFlags}},
        {"item size disagrees with word 7", {badItemSize}},
        {"continuation first", {big[2]}},
        {"not SampleData", {Hex("1000 82 00 07000000 01000000 02000400")}},
    };
    for (const Case &c : cases) {
        qtvwire::UpstreamAssembler assembler;
        ClientMessage out;
        std::string error;
        // The packets before the last must be taken without complaint, so the failure is pinned to
        // the last one.
        for (size_t i = 0; i + 1 < c.packets.size(); ++i) {
            ASSERT_FALSE(assembler.Feed(c.packets[i], &out, &error)) << c.name;
            ASSERT_TRUE(error.empty()) << c.name << ": " << error;
        }
        EXPECT_FALSE(assembler.Feed(c.packets.back(), &out, &error)) << c.name;
        EXPECT_FALSE(error.empty()) << c.name;
        // The assembler starts afresh with the next message.
        ASSERT_TRUE(assembler.Feed(small[0], &out, &error)) << c.name << ": " << error;
        // The small message has stream 2 and the big one stream 1, so this shows that the result
        // comes from the new message. In the first case it is the very packet just refused, now
        // accepted because the unfinished message is gone.
        EXPECT_EQ(out.streamId, 2u) << c.name;
    }
}

TEST(WireCodecNames, CodesHaveTheirNames) {
    EXPECT_EQ(qtvwire::ResultName(S_OK), "S_OK");
    EXPECT_EQ(qtvwire::ResultName(E_ABORT), "E_ABORT");
    EXPECT_EQ(qtvwire::ResultName(E_INVALIDARG), "E_INVALIDARG");
    EXPECT_EQ(qtvwire::ResultName(MM_S_END_OF_STREAM), "MM_S_END_OF_STREAM");
    EXPECT_EQ(qtvwire::ResultName(MM_E_NO_SAMPLE), "MM_E_NO_SAMPLE");
    // Unknown codes fall back to numbers: eight hex digits from ResultName, plain decimal from
    // StatusName.
    EXPECT_EQ(qtvwire::ResultName(0x1234), "0x00001234");
    EXPECT_EQ(qtvwire::StatusName(STATUS_NO_DATA), "STATUS_NO_DATA");
    EXPECT_EQ(qtvwire::StatusName(STATUS_INVALID_PARAMETER), "STATUS_INVALID_PARAMETER");
    EXPECT_EQ(qtvwire::StatusName(E_FAIL), "E_FAIL");
    EXPECT_EQ(qtvwire::StatusName(77), "77");
    EXPECT_STREQ(qtvwire::CommandName(5, true), "SampleData");
    EXPECT_STREQ(qtvwire::CommandName(6, true), "StreamControl");
    EXPECT_STREQ(qtvwire::CommandName(0x84, false), "FlowProgress");
    // The second argument selects the direction, true for server commands. A client code such as
    // 0x80 therefore has no name when looked up as a server command.
    EXPECT_STREQ(qtvwire::CommandName(0x80, true), "UnknownCommand");
}

}  // namespace
