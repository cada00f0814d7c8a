// Property query and set (commands 0 and 1), through the loaded driver and the reference host.
#include <string>
#include <utility>
#include <vector>

#include "tests/fixture.h"

namespace {

using qtvhost::EngineCall;
using qtvtest::Bytes;
using qtvwire::Item;
using qtvwire::PutU16;
using qtvwire::PutU32;

using Pairs = std::vector<std::pair<uint32_t, uint32_t>>;

// The engine answers each property with a value that names it.
const uint32_t kValue0 = 0x10101010, kValue1 = 0x21212121, kValue2 = 0x32323232;

// Every tag other than 0 and 1 gives kValue2, so callers pass only 0 to 2. The mapping has to
// match the list in ConfigureHost, because expected replies are built from it.
uint32_t EngineValue(uint32_t tag) { return tag == 0 ? kValue0 : tag == 1 ? kValue1 : kValue2; }

// The PropertiesReply for (tag, value) entries: properties carry 12-byte items, other tags 8.
Bytes Reply(const Pairs &entries) {
    // The body starts with a 4-byte list header: its own length, a count and a zero byte. The
    // count is a single byte, so more than 255 entries would wrap.
    Bytes body;
    PutU16(body, 4);
    body.push_back(static_cast<uint8_t>(entries.size()));
    body.push_back(0);
    for (const auto &entry : entries) {
        // Twelve bytes are size, tag and value. An entry with a tag above 2 is just the 8-byte
        // size and tag, and its second number is ignored.
        bool property = entry.first <= 2;
        PutU32(body, property ? 12 : 8);
        PutU32(body, entry.first);
        if (property) PutU32(body, entry.second);
    }
    return qtvwire::Packet(MSG_PROPERTIES_REPLY, body);
}

Bytes Concat(std::vector<Bytes> parts) {
    Bytes out;
    for (const Bytes &part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Packs bare words without any framing, so it serves both as an expected 4-byte value and as a
// handwritten item header: Raw({20, 9}) is an item of size 20 and tag 9 with no value behind it.
Bytes Raw(std::vector<uint32_t> words) {
    Bytes out;
    for (uint32_t w : words) PutU32(out, w);
    return out;
}

class PropertiesTest : public qtvtest::DriverTest {
protected:
    void ConfigureHost(qtvhost::HostConfig &config) override {
        config.engine.properties = {{0, kValue0}, {1, kValue1}, {2, kValue2}};
    }

    // What reached the server after a command that answered |status|. A failure status is
    // recorded by the driver and answered by every poll, which then sends nothing.
    std::vector<Bytes> SentAfter(uint32_t status) {
        if (status == STATUS_OK) return Drain();
        // The poll has to repeat the same failure. Packets are then taken straight from the
        // transport, so anything sent before the failure still shows up.
        EXPECT_EQ(host().Poll(), status);
        return host().Transport().TakePackets();
    }

    std::vector<uint32_t> Tags(const EngineCall &call) {
        std::vector<uint32_t> tags;
        for (const auto &item : call.items) tags.push_back(item.tag);
        return tags;
    }

    // A stream created through the wire with a ring (the engine's autoSetup allocates it).
    void CreateWithRing(uint32_t groupId, uint32_t streamId) {
        qtvwire::MediaType type;
        Item media{1, qtvwire::EncodeMediaType(type)};
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_EQ(Send(CMD_CREATE_STREAM, qtvwire::StreamSetup(groupId, streamId, 4096, {media})),
                  STATUS_OK);
        // Draining the acknowledgement here keeps it out of the packets that the calling test
        // counts later.
        auto acks = DrainMessages();
        ASSERT_EQ(acks.size(), 1u);
        ASSERT_EQ(acks[0].result, S_OK);
    }
};

// An Item's third field overrides its wire size, which otherwise is 8 plus the value length: tag 9
// with 12 bytes gives 20. In PropertyList, -1 keeps the real item count and the last argument sets
// the header length, so a header length of 8 moves the first item 4 bytes further on.
TEST_F(PropertiesTest, QueryIsAnsweredWithTheEngineValuesInListOrder) {
    struct Case {
        const char *name;
        Bytes payload;
        std::vector<uint32_t> engineTags;  // entries handed to MmaGetProperties
    } cases[] = {
        {"empty list", qtvwire::PropertyList({}), {}},
        {"order 2, 0, 1",
         qtvwire::PropertyList(
             {qtvwire::U32Item(2, 7), qtvwire::U32Item(0, 8), qtvwire::U32Item(1, 9)}),
         {2, 0, 1}},
        {"tag 9 of 20 bytes stepped over",
         qtvwire::PropertyList(
             {qtvwire::U32Item(0, 1), Item{9, Bytes(12, 0xEE)}, qtvwire::U32Item(1, 2)}),
         {0, 1}},
        {"unrecognised empty item last",
         qtvwire::PropertyList({qtvwire::U32Item(0, 1), Item{9, {}, 8}}),
         {0}},
        {"header length 8", qtvwire::PropertyList({qtvwire::U32Item(1, 5)}, -1, 8), {1}},
        // A property item whose size says 8 still has its 4 value bytes taken.
        {"property of size 8",
         qtvwire::PropertyList({Item{0, Raw({3}), 8}, qtvwire::U32Item(2, 4)}),
         {0, 2}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case must start with no recorded calls, or the count of one below would include
        // earlier queries.
        engine().ClearCalls();
        ASSERT_EQ(Send(CMD_QUERY_PROPERTIES, c.payload), STATUS_OK);
        auto calls = engine().CallsOf(EngineCall::GetProperties);
        ASSERT_EQ(calls.size(), 1u);
        // Unrecognised items are left out of the count as well as the entries: tags 0, 9, 1 reach
        // the engine as two entries.
        EXPECT_EQ(calls[0].count, c.engineTags.size());
        EXPECT_EQ(Tags(calls[0]), c.engineTags);
        Pairs expected;
        // The expected values are the engine's, not those in the payload (7, 8 and 9 in the second
        // case), so a reply that merely echoed the request would not match.
        for (uint32_t tag : c.engineTags) expected.push_back({tag, EngineValue(tag)});
        auto packets = Drain();
        ASSERT_EQ(packets.size(), 1u);
        EXPECT_EQ(packets[0], Reply(expected));
    }
}

TEST_F(PropertiesTest, ReplySizesMatchTheDocumentedExamples) {
    ASSERT_EQ(Send(CMD_QUERY_PROPERTIES, qtvwire::PropertyList({})), STATUS_OK);
    ASSERT_EQ(Send(CMD_QUERY_PROPERTIES,
                   qtvwire::PropertyList(
                       {qtvwire::U32Item(2, 0), qtvwire::U32Item(0, 0), qtvwire::U32Item(1, 0)})),
              STATUS_OK);
    auto packets = Drain();
    ASSERT_EQ(packets.size(), 2u);
    // The first two bytes are the packet's total size, 8, which includes its 4-byte header; the
    // list header follows with length 4 and count 0.
    EXPECT_EQ(packets[0], (Bytes{0x08, 0x00, 0x80, 0x00, 0x04, 0x00, 0x00, 0x00}));
    // 4 bytes of packet header, 4 of list header and 3 items of 12 bytes: 4 + 4 + 36 = 44.
    EXPECT_EQ(packets[1].size(), 44u);
}

TEST_F(PropertiesTest, HoldersTheEngineLeavesAloneEchoTheServerValues) {
    // With no properties configured the engine writes nothing into the holders, so what comes back
    // shows that they were filled from the request beforehand.
    engine().Config().properties.clear();
    ASSERT_EQ(Send(CMD_QUERY_PROPERTIES, qtvwire::PropertyList({qtvwire::U32Item(1, 0xCAFEF00D),
                                                                qtvwire::U32Item(0, 0x01020304)})),
              STATUS_OK);
    auto packets = Drain();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0], Reply({{1, 0xCAFEF00D}, {0, 0x01020304}}));
}

TEST_F(PropertiesTest, SetAppliesTheListOnceAndSendsNothing) {
    ASSERT_EQ(Send(CMD_SET_PROPERTIES,
                   qtvwire::PropertyList({qtvwire::U32Item(2, 0xA1B2C3D4), Item{12, Bytes(3, 1)},
                                          qtvwire::U32Item(0, 6)})),
              STATUS_OK);
    auto calls = engine().CallsOf(EngineCall::SetProperties);
    ASSERT_EQ(calls.size(), 1u);
    // Three items were sent, but tag 12 is skipped. Its size is 8 + 3 = 11, so the decoder has to
    // advance by a step that is not a multiple of four to find tag 0.
    ASSERT_EQ(calls[0].count, 2u);
    ASSERT_EQ(calls[0].items.size(), 2u);
    EXPECT_EQ(calls[0].items[0].tag, 2u);
    // The engine gets the size of the value alone: 12 on the wire less the 8 bytes of size and
    // tag.
    EXPECT_EQ(calls[0].items[0].size, 4u);
    EXPECT_EQ(calls[0].items[0].value, Raw({0xA1B2C3D4}));
    EXPECT_EQ(calls[0].items[1].tag, 0u);
    EXPECT_EQ(calls[0].items[1].value, Raw({6}));
    EXPECT_TRUE(engine().CallsOf(EngineCall::GetProperties).empty());
    EXPECT_TRUE(Drain().empty());
}

// Every list here is incomplete or breaks the encoding: the command is dropped without an
// engine call or a reply (ASan builds also catch any read past the packet), and the next
// well-formed command of the same kind is served.
TEST_F(PropertiesTest, IncompleteOrMalformedListsAreDropped) {
    const Bytes twoOfThree =
        qtvwire::PropertyList({qtvwire::U32Item(0, 1), qtvwire::U32Item(1, 2)}, 3);
    // A valid list of 16 bytes: 4 of header and one 12-byte item. Cutting it after 4 + 5 bytes
    // ends inside the item's tag, and dropping the last 2 leaves half the value. Uncut, it is the
    // well-formed command sent after each bad one.
    const Bytes one = qtvwire::PropertyList({qtvwire::U32Item(0, 1)});
    struct Case {
        const char *name;
        Bytes payload;
    } cases[] = {
        {"empty payload", {}},
        {"list header cut", {0x04, 0x00}},
        {"header length 3", qtvwire::PropertyList({qtvwire::U32Item(0, 1)}, -1, 3)},
        {"header length 0", Concat({Bytes{0x00, 0x00, 0x01, 0x00}, qtvwire::Property(0, 1)})},
        {"header length past the payload", Bytes{0x0A, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {"two of three announced", twoOfThree},
        {"item header cut", Bytes(one.begin(), one.begin() + 4 + 5)},
        {"value cut", Bytes(one.begin(), one.end() - 2)},
        {"surplus item",
         qtvwire::PropertyList({qtvwire::U32Item(0, 1), qtvwire::U32Item(1, 2)}, 1)},
        {"surplus after a count of 0", qtvwire::PropertyList({qtvwire::U32Item(0, 1)}, 0)},
        {"item size 7", qtvwire::PropertyList({Item{5, {}, 7}})},
        {"item size 0", Concat({qtvwire::PropertyList({}, 1), Raw({0, 9})})},
        {"unrecognised value past the payload", qtvwire::PropertyList({Item{9, Bytes(4, 0), 100}})},
        {"unrecognised value of 4 GiB", qtvwire::PropertyList({Item{9, Bytes(4, 0), 0xFFFFFFFF}})},
        {"unrecognised item whose value ends the payload",
         Concat({qtvwire::PropertyList({}, 1), Raw({20, 9})})},
    };
    // The command value doubles as a flag below: 0 is the query, 1 the set.
    for (uint8_t command : {uint8_t(CMD_QUERY_PROPERTIES), uint8_t(CMD_SET_PROPERTIES)}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (command ? " (set)" : " (query)"));
            engine().ClearCalls();
            // A malformed list is no failure status. The command is ignored and the channel goes
            // on working.
            EXPECT_EQ(Send(command, c.payload), STATUS_OK);
            EXPECT_TRUE(engine().CallsOf(EngineCall::GetProperties).empty());
            EXPECT_TRUE(engine().CallsOf(EngineCall::SetProperties).empty());
            EXPECT_TRUE(Drain().empty());

            EXPECT_EQ(Send(command, one), STATUS_OK);
            auto kind = command ? EngineCall::SetProperties : EngineCall::GetProperties;
            // Calls are not cleared after the malformed command, so a count of one also confirms
            // that it added none.
            EXPECT_EQ(engine().CallsOf(kind).size(), 1u);
            EXPECT_EQ(Drain().size(), command ? 0u : 1u);
        }
    }
}

// The stream (0, 0) is stopped by every query before its list is decoded, once; no other
// stream is touched.
TEST_F(PropertiesTest, QueryStopsStreamZeroZeroOnce) {
    // Stream (0, 1) is registered first and shares group 0, so a stop aimed at the whole group or
    // at the first stream in the list would be noticed.
    CreateWithRing(0, 1);
    CreateWithRing(0, 0);
    engine().ClearCalls();

    // Two items are announced and one is sent. The list is dropped, yet the stop is still
    // recorded, which shows that it comes before decoding.
    Bytes truncated = qtvwire::PropertyList({qtvwire::U32Item(0, 1)}, 2);
    ASSERT_EQ(Send(CMD_QUERY_PROPERTIES, truncated), STATUS_OK);
    auto calls = engine().Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, EngineCall::StreamOperation);
    EXPECT_EQ(calls[0].operation, MMA_OPERATION_STOP);
    EXPECT_EQ(calls[0].groupId, 0u);
    EXPECT_EQ(calls[0].streamId, 0u);
    EXPECT_FALSE(calls[0].hadSetupRecord);
    EXPECT_TRUE(Drain().empty());

    engine().ClearCalls();
    ASSERT_EQ(Send(CMD_QUERY_PROPERTIES, qtvwire::PropertyList({qtvwire::U32Item(0, 1)})),
              STATUS_OK);
    calls = engine().Calls();
    // The stream was already stopped by the dropped query, so this one reaches the engine only to
    // ask for the properties.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, EngineCall::GetProperties);
    EXPECT_EQ(Drain().size(), 1u);
}

TEST_F(PropertiesTest, QueryStopsBeforeItAsksTheEngine) {
    CreateWithRing(0, 0);
    engine().ClearCalls();
    ASSERT_EQ(Send(CMD_QUERY_PROPERTIES, qtvwire::PropertyList({qtvwire::U32Item(2, 1)})),
              STATUS_OK);
    auto calls = engine().Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].kind, EngineCall::StreamOperation);
    EXPECT_EQ(calls[0].operation, MMA_OPERATION_STOP);
    EXPECT_EQ(calls[1].kind, EngineCall::GetProperties);
}

// A query between two packets of a StreamControl throws the partial command away: the next
// StreamControl packet is decoded from its header.
TEST_F(PropertiesTest, QueryDiscardsAHalfReceivedStreamControl) {
    CreateWithRing(5, 1);
    // Two items announced, one sent, more packets to follow.
    ASSERT_EQ(Send(CMD_STREAM_CONTROL, qtvwire::StreamControl(5, 1, {qtvwire::U32Item(5, 300)}, 2),
                   CHANNEL_FLAG_MORE),
              STATUS_OK);
    // An empty list is enough to discard the partial command. Stream (5, 1) is not the one a query
    // stops, so it can still take the next control.
    ASSERT_EQ(Send(CMD_QUERY_PROPERTIES, qtvwire::PropertyList({})), STATUS_OK);
    engine().ClearCalls();
    ASSERT_EQ(Send(CMD_STREAM_CONTROL, qtvwire::StreamControl(5, 1, {qtvwire::U32Item(5, 77)})),
              STATUS_OK);
    auto notices = engine().CallsOf(EngineCall::NotifyStream);
    // Had the first packet been kept, this one would have been read as its continuation, and the
    // value 300 could have turned up here.
    ASSERT_EQ(notices.size(), 1u);
    ASSERT_EQ(notices[0].items.size(), 1u);
    EXPECT_EQ(notices[0].items[0].tag, 5u);
    EXPECT_EQ(notices[0].items[0].value, Raw({77}));
}

// Each allocation of a query in turn is refused: the query either answers or drops cleanly
// (STATUS_OK without a reply, or STATUS_NO_MEMORY), and nothing is left behind.
TEST_F(PropertiesTest, QuerySurvivesEveryFailedAllocation) {
    const Bytes payload = qtvwire::PropertyList(
        {qtvwire::U32Item(0, 1), Item{9, Bytes(4, 0)}, qtvwire::U32Item(2, 3)});
    // The loop has no upper bound of its own. If the query makes n allocations, rounds 1 to n each
    // lose one, and round n + 1 loses none, checks the normal answer and breaks.
    for (uint64_t k = 1;; ++k) {
        SCOPED_TRACE("failing allocation " + std::to_string(k));
        // Each round needs a new driver and host. The framework has already run SetUp once and
        // runs TearDown at the end, so this order keeps the calls paired.
        TearDown();
        SetUp();
        // Armed only after SetUp, so that k counts the allocations of the query and not those of
        // starting the driver.
        host().Memory().FailAllocation(k);
        uint32_t status = Send(CMD_QUERY_PROPERTIES, payload);
        // Read before SentAfter polls, so only a refusal during Send counts as a failed round.
        bool failed = host().Memory().Stats().failedAllocations > 0;
        auto packets = SentAfter(status);
        if (!failed) {
            EXPECT_EQ(status, STATUS_OK);
            EXPECT_EQ(packets.size(), 1u);
            break;
        }
        EXPECT_TRUE(status == STATUS_OK || status == STATUS_NO_MEMORY) << status;
        EXPECT_TRUE(packets.empty());
        // Ends the test if refusals are still being reported at round 64, where the loop would
        // otherwise go on.
        ASSERT_LT(k, 64u);
    }
}

// Works like the query loop above, but a set sends no reply, so the outcome is judged by the
// number of engine calls.
TEST_F(PropertiesTest, SetSurvivesEveryFailedAllocation) {
    const Bytes payload = qtvwire::PropertyList({qtvwire::U32Item(1, 1), qtvwire::U32Item(2, 3)});
    for (uint64_t k = 1;; ++k) {
        SCOPED_TRACE("failing allocation " + std::to_string(k));
        TearDown();
        SetUp();
        host().Memory().FailAllocation(k);
        uint32_t status = Send(CMD_SET_PROPERTIES, payload);
        bool failed = host().Memory().Stats().failedAllocations > 0;
        size_t sets = engine().CallsOf(EngineCall::SetProperties).size();
        if (!failed) {
            EXPECT_EQ(status, STATUS_OK);
            EXPECT_EQ(sets, 1u);
            break;
        }
        EXPECT_TRUE(status == STATUS_OK || status == STATUS_NO_MEMORY) << status;
        // Whichever allocation is refused, the engine must not be called at all: a list is applied
        // whole or not at all.
        EXPECT_EQ(sets, 0u);
        ASSERT_LT(k, 64u);
    }
}

}  // namespace
