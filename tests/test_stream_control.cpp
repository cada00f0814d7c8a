// StreamControl (command 6): control lists decoded across packets and handed to the media
// engine, the start signal to the flow controller, flushes of the stream's ring.
#include <string>
#include <vector>

#include "buffering/sample_ring.h"
#include "tests/fixture.h"
#include "tests/wire_cuts.h"

namespace {

using qtvtest::RawItem;
using qtvwire::Bytes;
using qtvwire::Item;
using qtvwire::PutU32;

void Append(Bytes &out, const Bytes &more) { out.insert(out.end(), more.begin(), more.end()); }

// Encodes with the wire helper PutU32, so one call can serve both as an item's value in a payload
// and as the bytes expected at the engine.
Bytes Words(const std::vector<uint32_t> &words) {
    Bytes out;
    for (uint32_t w : words) PutU32(out, w);
    return out;
}

// Bytes that show up misplaced or lost data. Since 13 * 256 is a multiple of 256, seed + i * 13
// alone would repeat every 256 bytes; adding i >> 8 shifts each block by one. With seed 5, byte 0
// is 5 and byte 256 is 6, so a long value joined at the wrong block does not compare equal.
Bytes Pattern(uint32_t n, uint32_t seed) {
    Bytes out;
    for (uint32_t i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(seed + i * 13 + (i >> 8)));
    return out;
}

// size is the item size put on the wire and counts the 8-byte item header as well as the value.
// The well-formed cases leave it at 0; a case that sets it makes the size disagree with the bytes
// that follow, as 16 does with a 4-byte value.
Item MakeItem(uint32_t tag, const Bytes &value, uint32_t size = 0) {
    Item item;
    item.tag = tag;
    item.value = value;
    item.size = size;
    return item;
}

// What the media engine should receive for one entry.
struct Entry {
    uint32_t tag;
    // False means the engine gets a null value. ExpectEntries then skips the bytes but still
    // compares size, which is why Bare sets it to 0.
    bool hasValue;
    uint32_t size;
    Bytes value;
};
Entry Bare(uint32_t tag) { return {tag, false, 0, {}}; }
Entry Valued(uint32_t tag, const Bytes &value) {
    return {tag, true, static_cast<uint32_t>(value.size()), value};
}

// Text for failure messages: tag, whether there is a value, and size. The value bytes are left
// out, so a difference in content shows only in the comparison of the entry concerned.
std::string Describe(const std::vector<qtvhost::RecordedItem> &items) {
    std::string out;
    for (const qtvhost::RecordedItem &item : items) {
        out += "{" + std::to_string(item.tag) + (item.hasValue ? ", value, " : ", null, ") +
               std::to_string(item.size) + "} ";
    }
    return out;
}

// The ASSERT lines keep the loop from indexing past a shorter list, but they return from this
// helper only. The calling test carries on after a failure, so a caller that must stop has to look
// at HasFailure() itself.
void ExpectEntries(const qtvhost::EngineCall &call, const std::vector<Entry> &expected) {
    ASSERT_EQ(call.count, expected.size()) << Describe(call.items);
    ASSERT_EQ(call.items.size(), expected.size()) << Describe(call.items);
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("entry " + std::to_string(i));
        EXPECT_EQ(call.items[i].tag, expected[i].tag);
        EXPECT_EQ(call.items[i].hasValue, expected[i].hasValue);
        EXPECT_EQ(call.items[i].size, expected[i].size);
        if (expected[i].hasValue) {
            EXPECT_EQ(call.items[i].value, expected[i].value);
        }
    }
}

// A StreamControl payload built group by group, with the positions where a sender may cut it:
// between groups and anywhere inside raw values and tag 7 arrays.
struct Message : qtvtest::CutPayload {
    // The header goes in as one group, so no cut falls inside it. count is written as given and
    // not compared with the items added later, so the caller keeps the two equal: the mixed list
    // below passes 6 and then adds six items.
    static Message Start(uint32_t groupId, uint32_t streamId, uint8_t count) {
        Message m;
        m.Group(qtvwire::StreamItemsHeader(groupId, streamId, count));
        return m;
    }
    // For values that must arrive in one packet. The item header and the value are separate
    // groups, so a cut may fall between them but not within either. An empty value adds no second
    // group.
    Message &Fixed(uint32_t tag, const Bytes &value) {
        Group(RawItem(8 + static_cast<uint32_t>(value.size()), tag));
        if (!value.empty()) Group(value);
        return *this;
    }
    // The item header stays whole, while the value may be cut at any byte. A value of 1000 bytes
    // therefore gives about a thousand places to cut.
    Message &Raw(uint32_t tag, const Bytes &value) {
        Group(RawItem(8 + static_cast<uint32_t>(value.size()), tag));
        Cuttable(value);
        return *this;
    }
    // The value is a 4-byte record count followed by records of 16 bytes. Two records make an item
    // size of 8 + 4 + 32 = 44, and no records make 12.
    Message &Array(const std::vector<std::vector<uint32_t>> &records) {
        Bytes value = qtvwire::ControlTag7(records).value;
        Group(RawItem(8 + static_cast<uint32_t>(value.size()), 7));
        // The count is a group of its own because it has to arrive whole. Only the records behind
        // it may be cut anywhere, even in the middle of a word.
        Group(Bytes(value.begin(), value.begin() + 4));
        Cuttable(Bytes(value.begin() + 4, value.end()));
        return *this;
    }
};

class StreamControlTest : public qtvtest::DriverTest {
protected:
    MmStream *Create(uint32_t groupId, uint32_t streamId, uint32_t bufferSize = 100000) {
        return CreateStream(groupId, streamId, bufferSize);
    }

    std::vector<qtvhost::EngineCall> Notified() {
        return engine().CallsOf(qtvhost::EngineCall::NotifyStream);
    }

    // Calls the ring reader the way the engine would. The stream must already have its ring, and
    // into must have room for length bytes. The result tells an open, empty ring (MM_E_NO_SAMPLE)
    // from one that has ended (MM_S_END_OF_STREAM).
    static uint32_t Read(MmStream *stream, void *into, uint32_t length, uint32_t consume) {
        return qtvhost::HostMediaEngine::Callbacks(stream)->sampleRingRead(stream->ring, into, 0,
                                                                           length, consume);
    }

    // A command that must decode normally: one tag 5 item reaches the engine.
    void ExpectDecodesNormally(uint32_t groupId = 5, uint32_t streamId = 1) {
        // Clearing before and after means the single call counted here belongs to this command,
        // and the test's next check starts from an empty record. A test must therefore look at its
        // own calls before using this helper, and the stream with the given key must exist.
        engine().ClearCalls();
        EXPECT_EQ(Send(CMD_STREAM_CONTROL,
                       qtvwire::StreamControl(groupId, streamId, {qtvwire::U32Item(5, 77)})),
                  STATUS_OK);
        std::vector<qtvhost::EngineCall> calls = Notified();
        ASSERT_EQ(calls.size(), 1u);
        ExpectEntries(calls[0], {Valued(5, Words({77}))});
        engine().ClearCalls();
    }
};

// ---- One command in one packet ----

TEST_F(StreamControlTest, ListsReachTheEngine) {
    struct Case {
        const char *name;
        Bytes payload;
        std::vector<Entry> entries;
    };
    std::vector<std::vector<uint32_t>> two = {{1, 2, 3, 4}, {5, 6, 7, 8}};
    // Each payload is paired with the entries the engine should see. In the size 20 case for tag
    // 6, 20 - 8 = 12 value bytes are claimed, so the entry shows three words although four were
    // sent. The fourth must still be consumed, or the tag 14 item would be read from the wrong
    // place. Tag 14 works the same way: 24 - 8 = 16 bytes, four words out of five.
    std::vector<Case> cases = {
        {"tag 5 value 300",
         qtvwire::StreamControl(5, 1, {qtvwire::U32Item(5, 300)}),
         {Valued(5, Words({300}))}},
        {"tag 8 without bytes, then tag 5",
         qtvwire::StreamControl(5, 1, {MakeItem(8, {}), qtvwire::U32Item(5, 9)}),
         {Bare(8), Valued(5, Words({9}))}},
        {"u32 tags 4, 11 and 12",
         qtvwire::StreamControl(
             5, 1,
             {qtvwire::U32Item(4, 7), qtvwire::U32Item(11, 8), qtvwire::U32Item(12, 0xFFFFFFFFu)}),
         {Valued(4, Words({7})), Valued(11, Words({8})), Valued(12, Words({0xFFFFFFFFu}))}},
        {"tag 6 record and tag 14 record",
         qtvwire::StreamControl(
             5, 1, {MakeItem(6, Words({1, 2, 3, 4})), MakeItem(14, Words({5, 6, 7, 8, 9}))}),
         {Valued(6, Words({1, 2, 3, 4})), Valued(14, Words({5, 6, 7, 8, 9}))}},
        {"signals 1 and 3 carry no value",
         qtvwire::StreamControl(5, 1, {MakeItem(1, {}), MakeItem(3, {})}),
         {Bare(1), Bare(3)}},
        {"tag 7 with two records",
         qtvwire::StreamControl(5, 1, {qtvwire::ControlTag7(two)}),
         {Valued(7, Words({2, 1, 2, 3, 4, 5, 6, 7, 8}))}},
        {"tag 7 with no records as the last item",
         qtvwire::StreamControl(5, 1, {MakeItem(1, {}), qtvwire::ControlTag7({})}),
         {Bare(1), Valued(7, Words({0}))}},
        {"raw tags 9, 10, 13, 15 and 200",
         qtvwire::StreamControl(5, 1,
                                {MakeItem(9, Pattern(5, 1)), MakeItem(10, Pattern(1, 2)),
                                 MakeItem(13, {}), MakeItem(15, Pattern(3, 3)),
                                 MakeItem(200, Pattern(2, 4))}),
         {Valued(9, Pattern(5, 1)), Valued(10, Pattern(1, 2)), Bare(13), Valued(15, Pattern(3, 3)),
          Valued(200, Pattern(2, 4))}},
        {"count 0", qtvwire::StreamControl(5, 1, {}), {}},
        // The value is read whole whatever the item size says; the entry's size never claims
        // more than the holder has.
        {"tag 5 whose size claims 8 value bytes",
         qtvwire::StreamControl(5, 1, {MakeItem(5, Words({300}), 16)}),
         {Valued(5, Words({300}))}},
        {"tag 6 of size 20 and tag 14 of size 24",
         qtvwire::StreamControl(
             5, 1,
             {MakeItem(6, Words({1, 2, 3, 4}), 20), MakeItem(14, Words({1, 2, 3, 4, 5}), 24)}),
         {Valued(6, Words({1, 2, 3})), Valued(14, Words({1, 2, 3, 4}))}},
    };
    {
        // The items have to be looked for at the header length the packet states, here 16, and not
        // at the 12 used by the other cases.
        Bytes longHeader = qtvwire::StreamItemsHeader(5, 1, 1, 16);
        Append(longHeader, qtvwire::EncodeItem(qtvwire::U32Item(5, 42)));
        cases.push_back({"header length 16", longHeader, {Valued(5, Words({42}))}});
    }
    ASSERT_NE(Create(5, 1), nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        engine().ClearCalls();
        EXPECT_EQ(Send(CMD_STREAM_CONTROL, c.payload), STATUS_OK);
        std::vector<qtvhost::EngineCall> calls = Notified();
        // One call is expected for every case, including count 0, where the engine is still told
        // but with an empty list.
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].groupId, 5u);
        EXPECT_EQ(calls[0].streamId, 1u);
        ExpectEntries(calls[0], c.entries);
        EXPECT_TRUE(Drain().empty()) << "StreamControl is never answered";
    }
}

// The group exists and only the stream id differs, so this shows that both parts of the key must
// match. An unknown key is not an error: the result is STATUS_OK, unlike a malformed command. Tag
// 2 is in the list to show that no flush reaches the neighbouring stream either.
TEST_F(StreamControlTest, UnknownKeyIsDropped) {
    ASSERT_NE(Create(5, 1), nullptr);
    engine().ClearCalls();
    EXPECT_EQ(Send(CMD_STREAM_CONTROL,
                   qtvwire::StreamControl(5, 2, {qtvwire::U32Item(5, 1), MakeItem(2, {})})),
              STATUS_OK);
    EXPECT_TRUE(engine().Calls().empty());
    EXPECT_TRUE(Drain().empty());
    ExpectDecodesNormally();
}

// Tags 2 and 3 empty the ring (end-of-stream mark included) after the list was handed on.
TEST_F(StreamControlTest, FlushEmptiesTheRingAfterNotify) {
    struct Case {
        const char *name;
        std::vector<Item> items;
        std::vector<Entry> entries;
    };
    const std::vector<Case> cases = {
        {"tags 2 and 6",
         {MakeItem(2, {}), MakeItem(6, Words({1, 2, 3, 4}))},
         {Bare(2), Valued(6, Words({1, 2, 3, 4}))}},
        {"tag 3", {MakeItem(3, {})}, {Bare(3)}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MmStream *stream = Create(5, 1);
        ASSERT_NE(stream, nullptr);
        qtvwire::Sample sample;
        sample.data = Pattern(20, 9);
        ASSERT_EQ(Send(CMD_SAMPLE_DATA,
                       qtvwire::SampleData(
                           5, 1, {qtvwire::SampleItem(sample), qtvwire::EndOfStreamItem()})),
                  STATUS_OK);
        // Starts at a value the ring count will not have, so a callback that does not run is
        // noticed too.
        uint32_t countAtNotify = 0xFFFFFFFFu;
        // Runs while the driver is handing over the list, which is the only moment that shows the
        // order of the two steps. The expected count is 1, the sample sent above; the
        // end-of-stream mark is not counted. The hook refers to a local variable, so it is removed
        // before the loop body ends.
        engine().onNotifyStream = [&](MmStream *s, ItemValue *, uint32_t) {
            countAtNotify = s->ring->count;
        };
        engine().ClearCalls();
        EXPECT_EQ(Send(CMD_STREAM_CONTROL, qtvwire::StreamControl(5, 1, c.items)), STATUS_OK);
        engine().onNotifyStream = nullptr;
        std::vector<qtvhost::EngineCall> calls = Notified();
        ASSERT_EQ(calls.size(), 1u);
        ExpectEntries(calls[0], c.entries);
        EXPECT_EQ(countAtNotify, 1u) << "the ring was emptied before the engine was told";
        uint8_t into[64];
        // An ended stream would answer MM_S_END_OF_STREAM here, so MM_E_NO_SAMPLE shows that the
        // sample and the end mark are both gone.
        EXPECT_EQ(Read(stream, into, 32, 1), MM_E_NO_SAMPLE);
        EXPECT_EQ(stream->ring->endOfStream, 0u);
        // The ring takes samples again.
        ASSERT_EQ(Send(CMD_SAMPLE_DATA, qtvwire::SampleData(5, 1, {qtvwire::SampleItem(sample)})),
                  STATUS_OK);
        // 52 is the 32 bytes asked for above plus the 20 data bytes of the sample.
        EXPECT_EQ(Read(stream, into, 52, 1), S_OK);
        // The next case creates key 5, 1 again, and a create for a key that is still registered
        // counts as a duplicate. The stream therefore has to be released on stop before the loop
        // goes round.
        engine().Config().releaseOnStop = true;
        Send(CMD_STOP_STREAM, qtvwire::StopStream(5, 1));
        Drain();
    }
}

// The start signal goes to the flow controller instead of the engine: a buffer-level controller
// starts the engine with the one-entry start list; a stream without a controller yet gets
// nothing.
TEST_F(StreamControlTest, StartSignalGoesToFlowController) {
    for (bool withController : {true, false}) {
        SCOPED_TRACE(withController ? "buffer-level controller" : "no controller yet");
        // Each pass uses its own group, so the second create does not collide with the stream left
        // from the first.
        uint32_t groupId = withController ? 5 : 6;
        engine().Config().autoSetup = withController;
        Send(CMD_CREATE_STREAM, qtvwire::StreamSetup(groupId, 1, 100000, {}));
        Drain();
        engine().ClearCalls();
        EXPECT_EQ(
            Send(CMD_STREAM_CONTROL,
                 qtvwire::StreamControl(groupId, 1, {MakeItem(0, {}), qtvwire::U32Item(5, 1)})),
            STATUS_OK);
        std::vector<qtvhost::EngineCall> calls = Notified();
        if (withController) {
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].groupId, groupId);
            // The command also carried a tag 5 item, yet the one call holds only the bare tag 0
            // entry: with a start signal in the list, the list itself is not handed to the engine.
            ExpectEntries(calls[0], {Bare(0)});
        } else {
            EXPECT_TRUE(calls.empty());
        }
        EXPECT_TRUE(Drain().empty());
    }
}

// ---- Commands over several packets ----

// Every cut a sender may make (between groups, inside raw values and arrays), one at a time and
// all at once: nothing reaches the engine before the last packet, and then the whole list.
TEST_F(StreamControlTest, SplitAtEveryLegalPoint) {
    struct Case {
        const char *name;
        Message message;
        std::vector<Entry> entries;
    };
    std::vector<std::vector<uint32_t>> three = {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}};
    std::vector<Case> cases = {
        {"tag 7 with three records",
         Message::Start(5, 1, 1).Array(three),
         {Valued(7, Words({3, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}))}},
        {"tag 9 of 1000 raw bytes",
         Message::Start(5, 1, 1).Raw(9, Pattern(1000, 5)),
         {Valued(9, Pattern(1000, 5))}},
        {"mixed list",
         Message::Start(5, 1, 6)
             .Fixed(5, Words({300}))
             .Raw(8, {})
             .Array({{1, 2, 3, 4}})
             .Raw(13, Pattern(7, 1))
             .Fixed(14, Words({1, 2, 3, 4, 5}))
             .Array({}),
         {Valued(5, Words({300})), Bare(8), Valued(7, Words({1, 1, 2, 3, 4})),
          Valued(13, Pattern(7, 1)), Valued(14, Words({1, 2, 3, 4, 5})), Valued(7, Words({0}))}},
    };
    ASSERT_NE(Create(5, 1), nullptr);
    for (const Case &c : cases) {
        std::vector<std::vector<uint32_t>> plans;
        // One plan per single cut, then one with all cuts together. A plan of n cuts gives n + 1
        // packets, and each plan holds at least one cut, which plan.front() below relies on.
        for (uint32_t cut : c.message.Cuts()) plans.push_back({cut});
        plans.push_back(c.message.Cuts());
        for (const std::vector<uint32_t> &plan : plans) {
            SCOPED_TRACE(std::string(c.name) + ", cut at " + std::to_string(plan.front()) + ", " +
                         std::to_string(plan.size()) + " cut(s)");
            engine().ClearCalls();
            std::vector<Bytes> packets =
                qtvwire::SplitAt(CMD_STREAM_CONTROL, c.message.payload, plan);
            for (size_t i = 0; i < packets.size(); ++i) {
                ASSERT_EQ(host().Deliver(packets[i]), STATUS_OK);
                if (i + 1 < packets.size()) {
                    // Checks calls of every kind, not just notifications, after each packet except
                    // the last.
                    ASSERT_TRUE(engine().Calls().empty());
                }
            }
            std::vector<qtvhost::EngineCall> calls = Notified();
            ASSERT_EQ(calls.size(), 1u);
            ExpectEntries(calls[0], c.entries);
            // A failed ASSERT inside ExpectEntries leaves only that helper. Without this return,
            // one fault would be reported again for each of the many remaining plans.
            if (HasFailure()) return;
        }
    }
}

// Tag 4 runs the group's end check as soon as its value is read, before the command is
// complete: a stream whose group partner has gone reaches end of stream at once.
TEST_F(StreamControlTest, Tag4ChecksGroupEndBeforeTheRestArrives) {
    MmStream *first = Create(7, 1);
    MmStream *second = Create(7, 2);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    for (uint32_t streamId : {1u, 2u}) {
        ASSERT_EQ(
            Send(CMD_SAMPLE_DATA, qtvwire::SampleData(7, streamId, {qtvwire::EndOfStreamItem()})),
            STATUS_OK);
    }
    uint8_t into[32];
    EXPECT_EQ(Read(first, into, 32, 1), MM_E_NO_SAMPLE);  // its partner has not drained
    // The partner counts as drained from now on, but no read of it has run the check.
    __atomic_store_n(&second->ring->endReported, 1u, __ATOMIC_RELEASE);
    // The changed flag alone does not end the first stream. The end seen after the first packet
    // must therefore come from tag 4.
    EXPECT_EQ(Read(first, into, 32, 1), MM_E_NO_SAMPLE);

    Message m = Message::Start(7, 1, 2).Fixed(4, Words({1})).Raw(9, Pattern(10, 1));
    // Byte 24 is just behind the value of tag 4: 12 bytes of header, 8 of item header and 4 of
    // value. The first packet thus completes tag 4 and leaves the tag 9 item to come.
    std::vector<Bytes> packets = qtvwire::SplitAt(CMD_STREAM_CONTROL, m.payload, {24});
    engine().ClearCalls();
    EXPECT_EQ(host().Deliver(packets[0]), STATUS_OK);
    EXPECT_EQ(Read(first, into, 32, 1), MM_S_END_OF_STREAM);
    EXPECT_TRUE(Notified().empty());
    EXPECT_EQ(host().Deliver(packets[1]), STATUS_OK);
    ASSERT_EQ(Notified().size(), 1u);
    ExpectEntries(Notified()[0], {Valued(4, Words({1})), Valued(9, Pattern(10, 1))});
}

// A command that fails in its first packet (malformed, or no record to decode it into):
// STATUS_NO_MEMORY for it and for every packet of it that is dropped; the next command decodes
// normally.
TEST_F(StreamControlTest, FailedCommandSkipsToItsEnd) {
    ASSERT_NE(Create(5, 1), nullptr);
    Bytes malformed = qtvwire::StreamItemsHeader(5, 1, 2);
    // Size 28 has room for the count and one record (8 + 4 + 16), while the count says two.
    Append(malformed, RawItem(28, 7, Words({2})));  // two records need size 44
    Append(malformed, Pattern(32, 1));
    // The dropped packets hold what would be whole commands of their own.
    Bytes second = qtvwire::StreamControl(5, 1, {qtvwire::U32Item(5, 1)});
    Bytes third = qtvwire::StreamControl(5, 1, {qtvwire::U32Item(5, 2)});
    struct Case {
        const char *what;
        Bytes first;
        bool noRecord;  // the record's allocation fails
    };
    const Case cases[] = {{"a tag 7 item too small for its records", malformed, false},
                          {"no record", second, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The first two packets carry CHANNEL_FLAG_MORE and the third does not, so all three form
        // one command. If dropping stopped early, the second or third would decode as a valid
        // command and reach the engine.
        std::vector<Bytes> packets = {
            qtvwire::Packet(CMD_STREAM_CONTROL, c.first, CHANNEL_FLAG_MORE),
            qtvwire::Packet(CMD_STREAM_CONTROL, second, CHANNEL_FLAG_MORE),
            qtvwire::Packet(CMD_STREAM_CONTROL, third, 0)};
        engine().ClearCalls();
        // Makes the next allocation fail; passing 0 after the deliveries turns this off, so the
        // command that follows can allocate again.
        if (c.noRecord) host().Memory().FailAllocation(1);
        for (const Bytes &packet : packets) EXPECT_EQ(host().Deliver(packet), STATUS_NO_MEMORY);
        host().Memory().FailAllocation(0);
        EXPECT_TRUE(engine().Calls().empty());
        ExpectDecodesNormally();
    }
}

TEST_F(StreamControlTest, PropertyQueryDiscardsPartialCommand) {
    ASSERT_NE(Create(5, 1), nullptr);
    Message m = Message::Start(5, 1, 2).Fixed(5, Words({1})).Raw(9, Pattern(100, 1));
    engine().ClearCalls();
    // The value of tag 9 starts at 12 + 12 + 8 = 32, so a cut at 50 leaves it with 18 of its 100
    // bytes. Were that state kept, the 24-byte command sent afterwards would be swallowed as more
    // of the value and the engine would hear nothing.
    EXPECT_EQ(host().Deliver(qtvwire::SplitAt(CMD_STREAM_CONTROL, m.payload, {50})[0]), STATUS_OK);
    EXPECT_EQ(Send(CMD_QUERY_PROPERTIES, qtvwire::PropertyList({})), STATUS_OK);
    Drain();
    // The next packet starts a new command at its header.
    ExpectDecodesNormally();
}

// A command still arriving when the channel closes: its entries, holders and work buffer go
// with it (the fixture's teardown finds no host block left).
TEST_F(StreamControlTest, PartialCommandFreedAtClose) {
    ASSERT_NE(Create(5, 1), nullptr);
    Message m = Message::Start(5, 1, 3)
                    .Fixed(5, Words({1}))
                    .Raw(9, Pattern(50, 1))
                    .Array({{1, 2, 3, 4}, {5, 6, 7, 8}});
    // The payload has 126 bytes and is cut at 118, halfway through the second record. At that
    // point the tag 5 and tag 9 values are complete and the array is partly filled, so close has
    // finished and unfinished entries to free.
    std::vector<Bytes> packets = qtvwire::SplitAt(CMD_STREAM_CONTROL, m.payload,
                                                  {static_cast<uint32_t>(m.payload.size() - 8)});
    EXPECT_EQ(host().Deliver(packets[0]), STATUS_OK);
    EXPECT_TRUE(Notified().empty());
}

// Malformed commands fail without reading past the packet or writing past the entries, a
// holder or the work buffer.
TEST_F(StreamControlTest, MalformedCommandsFail) {
    auto header = [](uint8_t count, uint16_t headerLength = 12) {
        return qtvwire::StreamItemsHeader(5, 1, count, headerLength);
    };
    // Puts the parts behind a header that announces count items, without checking that they agree,
    // since several cases depend on a mismatch.
    auto with = [&](uint8_t count, const std::vector<Bytes> &parts) {
        Bytes out = header(count);
        for (const Bytes &part : parts) Append(out, part);
        return out;
    };
    Bytes shortHeader = header(0);
    // Byte 8, after the two 4-byte ids, holds the low part of the header length. 11 is one short
    // of the 12-byte header, and 40 below points past the end of the payload.
    shortHeader[8] = 11;
    Bytes longHeader = header(0);
    longHeader[8] = 40;
    struct Case {
        const char *name;
        Bytes payload;
    };
    // For tag 7, size and count must agree exactly: a count of 2 needs 44, so both 28 and 60 fail.
    // A count of 0x10000000 times 16 is 2^32, which wraps to 0 in 32 bits and would make size 12
    // look right; 0x0FFFFFFF is the largest count whose size does not wrap.
    const std::vector<Case> cases = {
        {"header cut short", Bytes(8, 0)},
        {"header length 11", shortHeader},
        {"header length past the packet", longHeader},
        {"item header cut short", with(1, {Bytes{12, 0, 0, 0}})},
        {"item size 7", with(1, {RawItem(7, 9, Bytes(8, 1))})},
        {"item size 0", with(1, {RawItem(0, 5, Words({1}))})},
        {"tag 5 of size 8 and a surplus item",
         with(1, {RawItem(8, 5), RawItem(12, 5, Words({1}))})},
        {"tag 6 value cut short", with(1, {RawItem(24, 6, Words({1, 2}))})},
        {"tag 7 count cut short", with(1, {RawItem(28, 7, Bytes{1, 0})})},
        {"tag 7 of size 8", with(1, {RawItem(8, 7), Words({0})})},
        {"tag 7 smaller than its records", with(1, {RawItem(28, 7, Words({2})), Bytes(32, 1)})},
        {"tag 7 larger than its records", with(1, {RawItem(60, 7, Words({2})), Bytes(48, 1)})},
        {"tag 7 count 0x0FFFFFFF", with(1, {RawItem(12, 7, Words({0x0FFFFFFFu}))})},
        {"tag 7 count 0x10000000 with size 12", with(1, {RawItem(12, 7, Words({0x10000000u}))})},
        {"more items than announced", with(1, {qtvwire::EncodeItem(qtvwire::U32Item(5, 1)),
                                               qtvwire::EncodeItem(qtvwire::U32Item(5, 2))})},
        {"items after count 0", with(0, {RawItem(8, 1)})},
        {"signals beyond the count", with(2, {RawItem(8, 1), RawItem(8, 2), RawItem(8, 3)})},
    };
    MmStream *stream = Create(5, 1);
    ASSERT_NE(stream, nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        engine().ClearCalls();
        EXPECT_EQ(Send(CMD_STREAM_CONTROL, c.payload), STATUS_NO_MEMORY);
        EXPECT_TRUE(engine().Calls().empty());
        // Run after every case, so that leftovers of a failed command show up at the case that
        // caused them.
        ExpectDecodesNormally();
    }
}

// Every allocation of a command failing in turn: the command fails cleanly with
// STATUS_NO_MEMORY, nothing is left allocated, and the next command works.
TEST_F(StreamControlTest, AllocationFailures) {
    ASSERT_NE(Create(5, 1), nullptr);
    Bytes payload = qtvwire::StreamControl(
        5, 1,
        {qtvwire::U32Item(5, 1), MakeItem(6, Words({1, 2, 3, 4})),
         qtvwire::ControlTag7({{1, 2, 3, 4}, {5, 6, 7, 8}}), MakeItem(9, Pattern(10, 1)),
         MakeItem(14, Words({1, 2, 3, 4, 5})), qtvwire::U32Item(4, 2)});
    // Taken after the stream exists, so its own blocks are part of the baseline and any rise comes
    // from the command.
    uint64_t live = host().Memory().LiveBlocks();
    uint64_t before = host().Memory().Stats().allocateCalls;
    ASSERT_EQ(Send(CMD_STREAM_CONTROL, payload), STATUS_OK);
    // A successful run counts the allocations, and the loop then fails each one by its number. If
    // decoding comes to allocate more, the loop covers that without a change here.
    uint64_t allocations = host().Memory().Stats().allocateCalls - before;
    // With a count of 0 the loop would not run and the test would pass without having tried a
    // failure.
    ASSERT_GT(allocations, 0u);
    EXPECT_EQ(host().Memory().LiveBlocks(), live);
    for (uint64_t k = 1; k <= allocations; ++k) {
        SCOPED_TRACE("allocation " + std::to_string(k) + " fails");
        engine().ClearCalls();
        host().Memory().FailAllocation(k);
        EXPECT_EQ(Send(CMD_STREAM_CONTROL, payload), STATUS_NO_MEMORY);
        host().Memory().FailAllocation(0);
        EXPECT_TRUE(Notified().empty());
        // Compared before the next command is sent, so a block left behind is tied to the
        // allocation number in the trace.
        EXPECT_EQ(host().Memory().LiveBlocks(), live);
        ExpectDecodesNormally();
    }
}

}  // namespace
