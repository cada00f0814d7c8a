// StopStream (command 4), through the loaded driver and the reference host.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/fixture.h"

namespace {

using qtvhost::EngineCall;
using qtvhost::HostMediaEngine;
using qtvtest::Bytes;
using Key = std::pair<uint32_t, uint32_t>;

class StopStreamTest : public qtvtest::DriverTest {
protected:
    std::map<Key, MmStream *> streams_;

    // Creates streams through the wire; the engine's autoSetup gives each a ring.
    void SetUp() override {
        DriverTest::SetUp();
        for (Key key : {Key{7, 0}, Key{7, 1}, Key{8, 0}}) {
            qtvwire::MediaType type;
            ASSERT_EQ(
                Send(CMD_CREATE_STREAM,
                     qtvwire::StreamSetup(key.first, key.second, 2048,
                                          {qtvwire::Item{1, qtvwire::EncodeMediaType(type)}})),
                STATUS_OK);
            auto created = engine().Streams();
            ASSERT_FALSE(created.empty());
            streams_[key] = created.back();
            ASSERT_NE(streams_[key]->ring, nullptr);
        }
        Drain();
        engine().ClearCalls();
    }

    std::vector<Key> Stops() {
        std::vector<Key> out;
        for (const EngineCall &call : engine().CallsOf(EngineCall::StreamOperation)) {
            EXPECT_EQ(call.operation, MMA_OPERATION_STOP);
            EXPECT_FALSE(call.hadSetupRecord);
            out.push_back({call.groupId, call.streamId});
        }
        return out;
    }

    // What the engine's reader gets from an empty ring: MM_E_NO_SAMPLE while it is open,
    // MM_S_END_OF_STREAM once it is closing.
    uint32_t Read(const Key &key) {
        MmStream *stream = streams_[key];
        uint8_t buffer[64];
        return HostMediaEngine::Callbacks(stream)->sampleRingRead(stream->ring, buffer, 0,
                                                                  sizeof(buffer), 0);
    }
};

TEST_F(StopStreamTest, StopsExactlyTheNamedStreamOnce) {
    EXPECT_EQ(Read({7, 0}), MM_E_NO_SAMPLE);
    ASSERT_EQ(Send(CMD_STOP_STREAM, qtvwire::StopStream(7, 0)), STATUS_OK);
    EXPECT_EQ(Stops(), (std::vector<Key>{{7, 0}}));
    EXPECT_EQ(Read({7, 0}), MM_S_END_OF_STREAM);
    EXPECT_EQ(Read({7, 1}), MM_E_NO_SAMPLE);
    EXPECT_EQ(Read({8, 0}), MM_E_NO_SAMPLE);

    engine().ClearCalls();
    ASSERT_EQ(Send(CMD_STOP_STREAM, qtvwire::StopStream(7, 0)), STATUS_OK);
    EXPECT_TRUE(Stops().empty());
    EXPECT_TRUE(Drain().empty());
}

// Bytes after the key and the packet's flags are ignored; a payload shorter than the key and
// an unknown key do nothing.
TEST_F(StopStreamTest, PayloadCases) {
    struct Case {
        const char *name;
        Bytes payload;
        uint8_t flags;
        std::vector<Key> stopped;
    } cases[] = {
        {"empty payload", {}, 0, {}},
        {"seven bytes", Bytes{8, 0, 0, 0, 0, 0, 0}, 0, {}},
        {"unknown key", qtvwire::StopStream(7, 2), 0, {}},
        {"group only matches", qtvwire::StopStream(9, 0), 0, {}},
        {"bytes after the key",
         [] {
             Bytes p = qtvwire::StopStream(8, 0);
             p.insert(p.end(), {1, 2, 3, 4});
             return p;
         }(),
         0,
         {{8, 0}}},
        {"flags set", qtvwire::StopStream(7, 1), CHANNEL_FLAG_MORE, {{7, 1}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        engine().ClearCalls();
        EXPECT_EQ(Send(CMD_STOP_STREAM, c.payload, c.flags), STATUS_OK);
        EXPECT_EQ(Stops(), c.stopped);
        EXPECT_TRUE(engine().CallsOf(EngineCall::GetProperties).empty());
    }
    EXPECT_EQ(Read({7, 0}), MM_E_NO_SAMPLE);
    EXPECT_TRUE(Drain().empty());
}

// A stream whose engine has not asked for its ring yet is not stopped, and stays registered:
// a second create of its key is still a duplicate.
TEST_F(StopStreamTest, StreamWithoutARingIsLeftAlone) {
    engine().Config().autoSetup = false;  // accepted, but no ring asked for
    qtvwire::MediaType type;
    const Bytes create =
        qtvwire::StreamSetup(11, 1, 2048, {qtvwire::Item{1, qtvwire::EncodeMediaType(type)}});
    ASSERT_EQ(Send(CMD_CREATE_STREAM, create), STATUS_OK);
    engine().ClearCalls();

    ASSERT_EQ(Send(CMD_STOP_STREAM, qtvwire::StopStream(11, 1)), STATUS_OK);
    EXPECT_TRUE(Stops().empty());

    ASSERT_EQ(Send(CMD_CREATE_STREAM, create), STATUS_OK);
    auto messages = DrainMessages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].result, E_ABORT);
}

}  // namespace
