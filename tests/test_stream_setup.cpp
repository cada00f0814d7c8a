// Stream creation and format change (commands 2 and 3) and StreamAck, through the loaded driver
// and the reference host.
#include <cstring>
#include <string>
#include <vector>

#include "context/mm_context.h"
#include "tests/fixture.h"

namespace {

using qtvhost::EngineCall;
using qtvhost::HostMediaEngine;
using qtvtest::Bytes;
using qtvwire::ClientMessage;
using qtvwire::Item;
using qtvwire::PutU32;

Bytes Raw(std::vector<uint32_t> words) {
    Bytes out;
    for (uint32_t w : words) PutU32(out, w);
    return out;
}

Bytes Concat(std::vector<Bytes> parts) {
    Bytes out;
    for (const Bytes &part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// A media type whose every field is distinct, with |formatLength| format bytes.
qtvwire::MediaType Type(uint32_t formatLength) {
    qtvwire::MediaType type;
    for (int g = 0; g < 3; ++g) {
        type.guids[g].data1 = 0x11223344u + g;
        type.guids[g].data2 = static_cast<uint16_t>(0x5566 + g);
        type.guids[g].data3 = static_cast<uint16_t>(0x7788 + g);
        for (int i = 0; i < 8; ++i) type.guids[g].data4[i] = static_cast<uint8_t>(0xA0 + 8 * g + i);
    }
    for (int f = 0; f < 4; ++f) type.fields[f] = 0xF0000000u + f;
    for (uint32_t i = 0; i < formatLength; ++i)
        type.format.push_back(static_cast<uint8_t>(i * 7 + 1));
    return type;
}

Bytes MediaBytes(uint32_t formatLength) { return qtvwire::EncodeMediaType(Type(formatLength)); }
Item MediaItem(uint32_t formatLength) { return Item{1, MediaBytes(formatLength)}; }
// The values item (tag 0, four u32) and the value item (tag 2, one u32) of a setup.
Item ValuesItem(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    return Item{0, Raw({a, b, c, d})};
}
Item ValueItem(uint32_t v) { return qtvwire::U32Item(2, v); }

// Where an ItemValue slot of a live record points.
enum Where { kNull, kValuesField, kMediaBlock, kValueField, kElsewhere };

struct SeenItem {
    uint32_t tag;
    uint32_t size;
    Where where;
    bool operator==(const SeenItem &o) const {
        return tag == o.tag && size == o.size && where == o.where;
    }
};

// What the engine found in the record handed to it with a create.
struct SeenCreate {
    uint32_t groupId = 0, streamId = 0, bufferSize = 0;
    std::vector<SeenItem> items;
    Bytes media;
    uint32_t values[4] = {0, 0, 0, 0};
    uint32_t value = 0;
};

std::ostream &operator<<(std::ostream &os, const SeenItem &item) {
    return os << "{tag " << item.tag << ", size " << item.size << ", where " << item.where << "}";
}

class StreamSetupTest : public qtvtest::DriverTest {
protected:
    std::vector<SeenCreate> seen_;

    // The engine inspects each create's live record and accepts it; it keeps the record (and
    // releases it with the stream at shutdown), sets nothing up and sends nothing.
    void InspectCreates() {
        engine().Config().autoSetup = false;
        engine().onStreamOperation = [this](uint32_t op, MmStream *stream,
                                            StreamSetupRecord *record) -> uint32_t {
            if (op != MMA_OPERATION_CREATE) return 0;
            SeenCreate seen;
            seen.groupId = stream->groupId;
            seen.streamId = stream->streamId;
            seen.bufferSize = stream->bufferSize;
            for (uint32_t i = 0; i < record->createHeader.itemCount; ++i) {
                const ItemValue &item = record->items[i];
                Where where = kElsewhere;
                if (!item.value)
                    where = kNull;
                else if (item.value == static_cast<void *>(record->tag0Value))
                    where = kValuesField;
                else if (item.value == static_cast<void *>(&record->tag2Value))
                    where = kValueField;
                else if (item.value == static_cast<void *>(record->mediaType))
                    where = kMediaBlock;
                seen.items.push_back({item.tag, item.size, where});
                if (where == kMediaBlock) {
                    seen.media.assign(record->mediaType, record->mediaType + item.size);
                }
            }
            std::memcpy(seen.values, record->tag0Value, sizeof(seen.values));
            seen.value = record->tag2Value;
            seen_.push_back(seen);
            return 0;
        };
    }

    std::vector<EngineCall> Creates() {
        std::vector<EngineCall> out;
        for (const EngineCall &call : engine().CallsOf(EngineCall::StreamOperation)) {
            if (call.operation == MMA_OPERATION_CREATE) out.push_back(call);
        }
        return out;
    }

    // Sends a well-formed CreateStream and returns the one acknowledgement it brings.
    ClientMessage CreateAndAck(uint32_t groupId, uint32_t streamId, uint32_t bufferSize = 4096) {
        EXPECT_EQ(Send(CMD_CREATE_STREAM,
                       qtvwire::StreamSetup(groupId, streamId, bufferSize, {MediaItem(4)})),
                  STATUS_OK);
        auto messages = DrainMessages();
        EXPECT_EQ(messages.size(), 1u);
        if (messages.size() != 1) return ClientMessage();
        EXPECT_EQ(messages[0].command, MSG_STREAM_ACK);
        EXPECT_EQ(messages[0].groupId, groupId);
        EXPECT_EQ(messages[0].streamId, streamId);
        return messages[0];
    }

    void ExpectOneAbort(uint32_t groupId, uint32_t streamId) {
        auto messages = DrainMessages();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].command, MSG_STREAM_ACK);
        EXPECT_EQ(messages[0].groupId, groupId);
        EXPECT_EQ(messages[0].streamId, streamId);
        EXPECT_EQ(messages[0].result, E_ABORT);
        EXPECT_EQ(messages[0].window, 0u);
    }

    // Releases a block of the host's memory as the host engine would.
    void HostRelease(void *block) {
        QtvServiceTable hostInterface = host().Record().hostInterface;
        auto getTable =
            reinterpret_cast<GetServiceTableProc>(hostInterface[HOST_INTERFACE_GET_SERVICE_TABLE]);
        QtvServiceTable memory = nullptr;
        ASSERT_EQ(getTable("QTVMEM", 0, &memory), 0u);
        reinterpret_cast<QtvMemReleaseProc>(memory[QTVMEM_RELEASE])(1, block);
    }
};

TEST_F(StreamSetupTest, CreateHandsTheDecodedSetupToTheEngine) {
    InspectCreates();
    struct Case {
        const char *name;
        std::vector<Item> items;
        uint16_t headerLength;
        std::vector<SeenItem> expected;
        uint32_t formatLength;  // of the media type, when there is one
    } cases[] = {
        {"empty format block", {MediaItem(0)}, 16, {{1, 64, kMediaBlock}}, 0},
        {"18-byte format block", {MediaItem(18)}, 16, {{1, 82, kMediaBlock}}, 18},
        {"tags 2, 0, 1",
         {ValueItem(0xABCD), ValuesItem(1, 2, 3, 4), MediaItem(5)},
         16,
         {{2, 4, kValueField}, {0, 16, kValuesField}, {1, 69, kMediaBlock}},
         5},
        {"unrecognised item stepped over",
         {Item{9, Bytes(6, 0xEE)}, MediaItem(0)},
         16,
         {{9, 6, kNull}, {1, 64, kMediaBlock}},
         0},
        {"empty unrecognised item last",
         {MediaItem(3), Item{12, {}, 8}},
         16,
         {{1, 67, kMediaBlock}, {12, 0, kNull}},
         3},
        {"no items", {}, 16, {}, 0},
        {"header length 24", {MediaItem(1)}, 24, {{1, 65, kMediaBlock}}, 1},
        // Tag 2 always takes 4 value bytes, whatever its size says.
        {"tag 2 of size 8",
         {Item{2, Raw({0xABCD}), 8}, MediaItem(0)},
         16,
         {{2, 0, kValueField}, {1, 64, kMediaBlock}},
         0},
    };
    uint32_t groupId = 40;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        seen_.clear();
        ++groupId;
        ASSERT_EQ(Send(CMD_CREATE_STREAM,
                       qtvwire::StreamSetup(groupId, 3, 12345, c.items, -1, c.headerLength)),
                  STATUS_OK);
        ASSERT_EQ(seen_.size(), 1u);
        const SeenCreate &seen = seen_[0];
        EXPECT_EQ(seen.groupId, groupId);
        EXPECT_EQ(seen.streamId, 3u);
        EXPECT_EQ(seen.bufferSize, 12345u);
        EXPECT_EQ(seen.items, c.expected);
        bool hasMedia = false;
        for (const SeenItem &item : c.expected) hasMedia |= item.where == kMediaBlock;
        if (hasMedia) {
            EXPECT_EQ(seen.media, MediaBytes(c.formatLength));
        }
        for (const Item &item : c.items) {
            if (item.tag == 0) {
                EXPECT_EQ(Raw({seen.values[0], seen.values[1], seen.values[2], seen.values[3]}),
                          item.value);
            }
            if (item.tag == 2) {
                EXPECT_EQ(seen.value, 0xABCDu);
            }
        }
        // The engine took the record and acknowledges itself: the handler sends nothing.
        EXPECT_TRUE(Drain().empty());
    }
}

TEST_F(StreamSetupTest, TheEnginesAckCarriesThreeQuartersOfTheBufferSize) {
    ASSERT_EQ(Send(CMD_CREATE_STREAM, qtvwire::StreamSetup(7, 9, 1000000, {MediaItem(2)})),
              STATUS_OK);
    auto packets = Drain();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0], Concat({Bytes{20, 0, 0x81, 0}, Raw({7, 9, S_OK, 750000})}));
}

// The loaded driver's own callback on a stream it created (the engine keeps the stream and
// sends nothing itself).
TEST_F(StreamSetupTest, SendStreamAckWindowAndResult) {
    MmContext *context = host().Context();
    ASSERT_NE(context, nullptr);
    SendStreamAckProc sendAck = context->callbacks->sendStreamAck;
    InspectCreates();
    ASSERT_EQ(
        Send(CMD_CREATE_STREAM, qtvwire::StreamSetup(0x01020304, 0x05060708, 0, {MediaItem(0)})),
        STATUS_OK);
    EXPECT_TRUE(Drain().empty());
    MmStream *stream = FindStream(0x01020304, 0x05060708);
    ASSERT_NE(stream, nullptr);
    struct Case {
        uint32_t bufferSize, result, window;
    } cases[] = {
        {100000, S_OK, 75000},
        {3, S_OK, 2},
        {0, E_FAIL, 0},
        {0xFFFFFFFFu, S_OK, 3221225471u},
        {1000000, E_OUTOFMEMORY, 750000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bufferSize);
        stream->bufferSize = c.bufferSize;
        EXPECT_EQ(sendAck(stream, c.result), STATUS_OK);
        auto packets = Drain();
        ASSERT_EQ(packets.size(), 1u);
        EXPECT_EQ(packets[0], Concat({Bytes{20, 0, 0x81, 0},
                                      Raw({0x01020304, 0x05060708, c.result, c.window})}));
    }

    // A record that is not registered is refused without being read.
    MmStream stranger;
    std::memset(&stranger, 0, sizeof(stranger));
    stranger.context = context;
    EXPECT_EQ(sendAck(&stranger, S_OK), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(sendAck(nullptr, S_OK), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(Drain().empty());
}

TEST_F(StreamSetupTest, DuplicateKeyIsRefusedAndTheStreamUntouched) {
    ASSERT_EQ(CreateAndAck(1, 1).result, S_OK);
    auto streams = engine().Streams();
    ASSERT_EQ(streams.size(), 1u);
    engine().ClearCalls();

    ASSERT_EQ(Send(CMD_CREATE_STREAM, qtvwire::StreamSetup(1, 1, 999, {MediaItem(0)})), STATUS_OK);
    ExpectOneAbort(1, 1);
    EXPECT_TRUE(engine().Calls().empty());
    EXPECT_EQ(engine().Streams(), streams);
    EXPECT_EQ(streams[0]->bufferSize, 4096u);
}

TEST_F(StreamSetupTest, EngineRefusalIsAbortedAndTheRecordReleased) {
    engine().Config().createResult = E_FAIL;
    ASSERT_EQ(Send(CMD_CREATE_STREAM, qtvwire::StreamSetup(2, 5, 4096, {MediaItem(30)})),
              STATUS_OK);
    ExpectOneAbort(2, 5);
    EXPECT_EQ(Creates().size(), 1u);
    // The key stays registered: a retry is a duplicate and never reaches the engine.
    engine().Config().createResult = 0;
    engine().ClearCalls();
    ASSERT_EQ(Send(CMD_CREATE_STREAM, qtvwire::StreamSetup(2, 5, 4096, {MediaItem(0)})), STATUS_OK);
    ExpectOneAbort(2, 5);
    EXPECT_TRUE(Creates().empty());
    // The leak check of the fixture shows that the refused record went back.
}

// An engine that releases the stream from inside the create and then refuses it: the handler
// must not touch the released stream (the ASan build checks), answers E_ABORT, and the key is
// free again.
TEST_F(StreamSetupTest, EngineMayReleaseTheStreamInsideARefusedCreate) {
    engine().onStreamOperation = [](uint32_t op, MmStream *stream,
                                    StreamSetupRecord *) -> uint32_t {
        if (op != MMA_OPERATION_CREATE) return 0;
        EXPECT_EQ(HostMediaEngine::Callbacks(stream)->releaseStream(stream), S_OK);
        return E_FAIL;
    };
    ASSERT_EQ(Send(CMD_CREATE_STREAM, qtvwire::StreamSetup(61, 1, 800, {MediaItem(8)})), STATUS_OK);
    ExpectOneAbort(61, 1);
    engine().onStreamOperation = nullptr;
    EXPECT_EQ(CreateAndAck(61, 1).result, S_OK);
}

// The engine's autoSetup acknowledges and releases the record from inside the create; the
// handler adds nothing.
TEST_F(StreamSetupTest, EngineAcksFromInsideTheCreate) {
    ASSERT_EQ(Send(CMD_CREATE_STREAM, qtvwire::StreamSetup(62, 1, 800, {MediaItem(8)})), STATUS_OK);
    auto messages = DrainMessages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].result, S_OK);
    EXPECT_EQ(messages[0].window, 600u);
}

// Every CreateStream here fails on the client side: one StreamAck with E_ABORT and window 0
// for the key as far as it was decoded, no create reaches the engine, and the key is
// registered exactly when the header was accepted. The next well-formed command works.
TEST_F(StreamSetupTest, FailedCreationsAreAcknowledgedWithAbort) {
    struct Case {
        const char *name;
        Bytes (*payload)(uint32_t groupId);
        bool headerDecoded;  // the ack carries the key (else zeros)
        bool keyTaken;       // the key was registered
    } cases[] = {
        {"empty payload", [](uint32_t) { return Bytes(); }, false, false},
        {"setup header cut",
         [](uint32_t g) {
             Bytes p = qtvwire::StreamSetup(g, 1, 64, {});
             p.resize(10);
             return p;
         },
         false, false},
        {"header length 15",
         [](uint32_t g) { return qtvwire::StreamSetup(g, 1, 64, {MediaItem(0)}, -1, 15); }, true,
         false},
        {"header length past the payload",
         [](uint32_t g) {
             Bytes p = qtvwire::StreamSetup(g, 1, 64, {}, -1, 40);
             p.resize(30);
             return p;
         },
         true, false},
        {"item count 4",
         [](uint32_t g) {
             return qtvwire::StreamSetup(g, 1, 64,
                                         {ValueItem(1), ValueItem(2), ValueItem(3), ValueItem(4)});
         },
         true, true},
        {"fourth item",
         [](uint32_t g) {
             return qtvwire::StreamSetup(
                 g, 1, 64, {ValueItem(1), ValueItem(2), ValueItem(3), ValueItem(4)}, 3);
         },
         true, true},
        {"surplus item",
         [](uint32_t g) {
             return qtvwire::StreamSetup(g, 1, 64, {MediaItem(0), ValueItem(2)}, 1);
         },
         true, true},
        {"announced item missing",
         [](uint32_t g) { return qtvwire::StreamSetup(g, 1, 64, {MediaItem(0)}, 2); }, true, true},
        // Followed by enough bytes for a 64-byte media-type header, which must not be written
        // into the shorter block.
        {"media item of 71 bytes",
         [](uint32_t g) {
             return qtvwire::StreamSetup(g, 1, 64, {Item{1, Bytes(63, 0)}, Item{9, Bytes(64, 0)}});
         },
         true, true},
        {"media item of 8 bytes",
         [](uint32_t g) {
             return qtvwire::StreamSetup(g, 1, 64, {Item{1, {}, 8}, Item{9, Bytes(64, 0)}});
         },
         true, true},
        {"item size 7",
         [](uint32_t g) {
             return qtvwire::StreamSetup(g, 1, 64, {Item{9, {}, 7}});
         },
         true, true},
        {"item header cut",
         [](uint32_t g) {
             return Concat({qtvwire::StreamSetup(g, 1, 64, {}, 1), Raw({24})});
         },
         true, true},
        {"tag 0 value cut",
         [](uint32_t g) {
             return Concat({qtvwire::StreamSetup(g, 1, 64, {}, 1), Raw({24, 0, 1, 2})});
         },
         true, true},
        {"tag 2 value cut",
         [](uint32_t g) {
             return Concat({qtvwire::StreamSetup(g, 1, 64, {}, 1), Raw({12, 2}), Bytes{1, 2}});
         },
         true, true},
        {"media type longer than the payload",
         [](uint32_t g) {
             return qtvwire::StreamSetup(g, 1, 64, {Item{1, MediaBytes(10), 200}});
         },
         true, true},
        {"media type of 4 GiB",
         [](uint32_t g) {
             return qtvwire::StreamSetup(g, 1, 64, {Item{1, MediaBytes(0), 0xFFFFFFFFu}});
         },
         true, true},
        {"second media type",
         [](uint32_t g) {
             return qtvwire::StreamSetup(g, 1, 64, {MediaItem(1), MediaItem(2)});
         },
         true, true},
        {"last unrecognised item past the payload",
         [](uint32_t g) {
             return qtvwire::StreamSetup(g, 1, 64, {MediaItem(0), Item{9, Bytes(4, 0), 100}});
         },
         true, true},
    };
    uint32_t groupId = 100;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ++groupId;
        engine().ClearCalls();
        ASSERT_EQ(Send(CMD_CREATE_STREAM, c.payload(groupId)), STATUS_OK);
        if (c.headerDecoded)
            ExpectOneAbort(groupId, 1);
        else
            ExpectOneAbort(0, 0);
        EXPECT_TRUE(Creates().empty());

        EXPECT_EQ(CreateAndAck(groupId, 1).result, c.keyTaken ? E_ABORT : S_OK);
        EXPECT_EQ(CreateAndAck(groupId, 2).result, S_OK);
    }
    // Lengths from the wire were checked before they sized a block: nothing large was asked
    // for, so nothing was refused.
    EXPECT_EQ(host().Memory().Stats().failedAllocations, 0u);
    EXPECT_LT(host().Memory().Stats().peakBytes, 16u << 20);
}

// A CreateStream cut at every point into two packets never completes: the first packet is
// acknowledged with E_ABORT, the second is dropped, and the command after it is decoded anew.
TEST_F(StreamSetupTest, CreateSplitOverPacketsIsAbortedAndSkipped) {
    auto payloadFor = [](uint32_t groupId) {
        return qtvwire::StreamSetup(groupId, 1, 4096,
                                    {ValueItem(5), MediaItem(18), ValuesItem(1, 2, 3, 4)});
    };
    const uint32_t size = static_cast<uint32_t>(payloadFor(0).size());
    for (uint32_t cut = 1; cut < size; ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        uint32_t groupId = 1000 + cut;
        auto packets = qtvwire::SplitAt(CMD_CREATE_STREAM, payloadFor(groupId), {cut});
        for (uint32_t status : host().DeliverAll(packets)) EXPECT_EQ(status, STATUS_OK);
        if (cut >= STREAM_SETUP_HEADER_SIZE)
            ExpectOneAbort(groupId, 1);
        else
            ExpectOneAbort(0, 0);
    }
    EXPECT_TRUE(Creates().empty());

    // Three packets: the two after the failed one are dropped.
    const Bytes payload = qtvwire::StreamSetup(9, 9, 4096, {MediaItem(40)});
    for (uint32_t status :
         host().DeliverAll(qtvwire::SplitAt(CMD_CREATE_STREAM, payload, {20, 60}))) {
        EXPECT_EQ(status, STATUS_OK);
    }
    ExpectOneAbort(9, 9);
    EXPECT_EQ(CreateAndAck(9, 10).result, S_OK);

    // No record for the first of three packets: nothing is sent, the two after it are dropped
    // (decoded, the second would be acknowledged as a command of its own).
    const Bytes next = qtvwire::StreamSetup(11, 11, 4096, {MediaItem(40)});
    host().Memory().FailAllocation(1);
    for (uint32_t status : host().DeliverAll(qtvwire::SplitAt(CMD_CREATE_STREAM, next, {20, 60}))) {
        EXPECT_EQ(status, STATUS_OK);
    }
    host().Memory().FailAllocation(0);
    EXPECT_TRUE(Drain().empty());
    EXPECT_EQ(CreateAndAck(11, 12).result, S_OK);
}

// Without a transport state the handler obtains one, as the channel open does, and goes on.
TEST_F(StreamSetupTest, MissingTransportStateIsQueriedAgain) {
    MmContext *context = host().Context();
    ASSERT_NE(context, nullptr);
    TransportEventState *old = context->transportState;
    ASSERT_NE(old, nullptr);
    context->transportState = nullptr;
    host().Transport().ClearCalls();

    EXPECT_EQ(CreateAndAck(3, 3).result, S_OK);
    bool queried = false;
    for (const auto &call : host().Transport().Calls()) {
        queried |= call.kind == qtvhost::TransportCall::Query && call.infoClass == 66;
    }
    EXPECT_TRUE(queried);
    EXPECT_NE(context->transportState, nullptr);
    HostRelease(old);
}

TEST_F(StreamSetupTest, ChangeFormatReachesOnlyARegisteredStream) {
    ASSERT_EQ(Send(CMD_CHANGE_FORMAT, qtvwire::StreamSetup(3, 4, 0x55, {MediaItem(2)})), STATUS_OK);
    EXPECT_TRUE(engine().Calls().empty());
    EXPECT_TRUE(Drain().empty());

    ASSERT_EQ(CreateAndAck(3, 4).result, S_OK);
    auto streams = engine().Streams();
    ASSERT_EQ(streams.size(), 1u);
    engine().ClearCalls();
    ASSERT_EQ(Send(CMD_CHANGE_FORMAT,
                   qtvwire::StreamSetup(3, 4, 0x55, {MediaItem(2), ValueItem(9), Item{9, {}, 8}})),
              STATUS_OK);
    auto calls = engine().Calls();
    ASSERT_EQ(calls.size(), 1u);
    const EngineCall &call = calls[0];
    EXPECT_EQ(call.kind, EngineCall::ChangeFormat);
    EXPECT_EQ(call.stream, streams[0]);
    EXPECT_EQ(call.count, 3u);
    EXPECT_EQ(call.parameter, 0x55u);
    ASSERT_EQ(call.items.size(), 3u);
    EXPECT_EQ(call.items[0].tag, 1u);
    EXPECT_EQ(call.items[0].size, 66u);
    EXPECT_EQ(call.items[0].value, MediaBytes(2));
    EXPECT_EQ(call.items[1].tag, 2u);
    EXPECT_EQ(call.items[1].value, Raw({9}));
    EXPECT_EQ(call.items[2].tag, 9u);
    EXPECT_FALSE(call.items[2].hasValue);
    EXPECT_EQ(call.items[2].size, 0u);
    EXPECT_TRUE(Drain().empty());
}

// A malformed ChangeFormat fails with STATUS_NO_MEMORY and reaches no engine; an incomplete
// one is dropped with STATUS_OK. A well-formed one after it still works.
TEST_F(StreamSetupTest, MalformedChangeFormatIsRefused) {
    ASSERT_EQ(CreateAndAck(3, 4).result, S_OK);
    struct Case {
        const char *name;
        Bytes payload;
        uint32_t status;
    } cases[] = {
        {"fourth item",
         qtvwire::StreamSetup(3, 4, 0, {ValueItem(1), ValueItem(2), ValueItem(3), ValueItem(4)}, 3),
         STATUS_NO_MEMORY},
        {"header length 15", qtvwire::StreamSetup(3, 4, 0, {MediaItem(0)}, -1, 15),
         STATUS_NO_MEMORY},
        {"media item of 71 bytes",
         qtvwire::StreamSetup(3, 4, 0, {Item{1, Bytes(63, 0)}, Item{9, Bytes(64, 0)}}),
         STATUS_NO_MEMORY},
        // Never complete in one packet: dropped like any incomplete command.
        {"media type longer than the payload",
         qtvwire::StreamSetup(3, 4, 0, {Item{1, MediaBytes(10), 200}}), STATUS_OK},
        {"item size 7", qtvwire::StreamSetup(3, 4, 0, {Item{9, {}, 7}}), STATUS_NO_MEMORY},
        {"tag 0 value cut", Concat({qtvwire::StreamSetup(3, 4, 0, {}, 1), Raw({24, 0, 1})}),
         STATUS_NO_MEMORY},
        {"media type of 4 GiB",
         qtvwire::StreamSetup(3, 4, 0, {Item{1, MediaBytes(0), 0xFFFFFFFFu}}), STATUS_OK},
        {"item count 4 with three items",
         qtvwire::StreamSetup(3, 4, 0, {ValueItem(1), ValueItem(2), ValueItem(3)}, 4), STATUS_OK},
        {"last unrecognised item past the payload",
         qtvwire::StreamSetup(3, 4, 0, {Item{9, Bytes(4, 0), 100}}), STATUS_OK},
        {"announced item missing", qtvwire::StreamSetup(3, 4, 0, {ValueItem(1)}, 2), STATUS_OK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        engine().ClearCalls();
        EXPECT_EQ(Send(CMD_CHANGE_FORMAT, c.payload), c.status);
        EXPECT_TRUE(engine().Calls().empty());
        EXPECT_EQ(Send(CMD_CHANGE_FORMAT, qtvwire::StreamSetup(3, 4, 1, {ValueItem(1)})),
                  STATUS_OK);
        EXPECT_EQ(engine().CallsOf(EngineCall::ChangeFormat).size(), 1u);
    }
}

}  // namespace
