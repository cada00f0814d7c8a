// Regressions for faults found by review: controllers replaced under a running controller,
// control values sized by the wire, a flush between the pieces of one sample, reads that name
// more than the record, and property items whose size field is short.
#include <gtest/gtest.h>

#include <cstring>

#include "buffering/sample_ring.h"
#include "tests/fixture.h"
#include "tests/wire_cuts.h"

namespace {

using qtvtest::Bytes;
using qtvtest::RawItem;

void Append(Bytes &out, const Bytes &more) { out.insert(out.end(), more.begin(), more.end()); }

class EdgeRegressionTest : public qtvtest::DriverTest {
protected:
    MmStream *Create(uint32_t groupId, uint32_t streamId, uint32_t bufferSize = 100000) {
        return CreateStream(groupId, streamId, bufferSize);
    }
    uint32_t SendSample(uint32_t groupId, uint32_t streamId, uint32_t sequence, size_t bytes) {
        qtvwire::Sample sample = qtvwire::PlayableSample(sequence, 0, Bytes(bytes, 7));
        return Send(CMD_SAMPLE_DATA,
                    qtvwire::SampleData(groupId, streamId, {qtvwire::SampleItem(sample)}));
    }
};

// The engine asks for another controller from inside a notice that the stream's controller
// sends while it runs (the start of a timing stream, a state notice of a buffer-level one):
// the running controller must stay alive, and the stream keeps it.
struct ControllerCase {
    const char *name;
    uint32_t kind;       // property 2
    uint32_t noticeTag;  // the notice inside which the engine asks again
};

class ControllerAskedAgainTest : public EdgeRegressionTest,
                                 public ::testing::WithParamInterface<ControllerCase> {
protected:
    void ConfigureHost(qtvhost::HostConfig &config) override {
        config.engine.properties = {{0, 1}, {1, 0}, {2, GetParam().kind}};
        config.engine.streamFactor = 1;
        config.engine.levelInBytes = 0;
    }
};

TEST_P(ControllerAskedAgainTest, RunningControllerStaysAndIsKept) {
    MmStream *stream = Create(5, 1);
    ASSERT_NE(stream, nullptr);
    FlowController *first = stream->flowController;
    ASSERT_NE(first, nullptr);
    stream->statePending = 1;
    uint32_t asked = 0;
    engine().onNotifyStream = [&](MmStream *s, ItemValue *entries, uint32_t count) {
        if (count == 1 && entries[0].tag == GetParam().noticeTag) {
            asked++;
            EXPECT_EQ(qtvhost::HostMediaEngine::Callbacks(s)->flowControllerCreate(s, 1, 0), S_OK);
        }
    };
    EXPECT_EQ(SendSample(5, 1, 0, 10), STATUS_OK);
    EXPECT_EQ(SendSample(5, 1, 1, 10), STATUS_OK);
    engine().onNotifyStream = nullptr;
    EXPECT_GE(asked, 1u);
    EXPECT_EQ(stream->flowController, first);
    EXPECT_EQ(stream->ring->controller, first);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ControllerAskedAgainTest,
                         ::testing::Values(ControllerCase{"TimingStart", 2, 0},
                                           ControllerCase{"BufferLevelState", 1, 8}),
                         [](const ::testing::TestParamInfo<ControllerCase> &info) {
                             return info.param.name;
                         });

// A fixed-size control value whose item claims a huge size: the holder is the value's size,
// and the engine is told no more than that.
TEST_F(EdgeRegressionTest, ControlValueHolderIsNotSizedByTheWire) {
    ASSERT_NE(Create(5, 1), nullptr);
    Bytes payload = qtvwire::StreamItemsHeader(5, 1, 1);
    Append(payload, RawItem(0x40000008u, 5, Bytes{1, 0, 0, 0}));
    uint64_t peakBefore = host().Memory().Stats().peakBytes;
    EXPECT_EQ(Send(CMD_STREAM_CONTROL, payload), STATUS_OK);
    EXPECT_LT(host().Memory().Stats().peakBytes - peakBefore, 4096u);
    auto calls = engine().CallsOf(qtvhost::EngineCall::NotifyStream);
    ASSERT_FALSE(calls.empty());
    ASSERT_EQ(calls.back().items.size(), 1u);
    EXPECT_EQ(calls.back().items[0].size, 4u);
    EXPECT_EQ(calls.back().items[0].value, (Bytes{1, 0, 0, 0}));
}

// A fixed-size control value is read whole whatever its item size says: the command goes on
// (no sticky error for the poll), and the entry's size is the item size less 8.
TEST_F(EdgeRegressionTest, ControlValueWithShortItemSizeIsRead) {
    ASSERT_NE(Create(5, 1), nullptr);
    Bytes payload = qtvwire::StreamItemsHeader(5, 1, 2);
    Append(payload, RawItem(8, 5, Bytes{44, 1, 0, 0}));
    Append(payload, RawItem(12, 11, Bytes{9, 0, 0, 0}));
    EXPECT_EQ(Send(CMD_STREAM_CONTROL, payload), STATUS_OK);
    EXPECT_EQ(host().Poll(), STATUS_NO_DATA);
    auto calls = engine().CallsOf(qtvhost::EngineCall::NotifyStream);
    ASSERT_FALSE(calls.empty());
    ASSERT_EQ(calls.back().items.size(), 2u);
    EXPECT_EQ(calls.back().items[0].tag, 5u);
    EXPECT_EQ(calls.back().items[0].size, 0u);
    EXPECT_EQ(calls.back().items[1].tag, 11u);
    EXPECT_EQ(calls.back().items[1].value, (Bytes{9, 0, 0, 0}));
}

// A flush between two packets of one sample drops the rest of that sample: no record made of
// the flushed bytes is ever handed to the engine, and the next sample arrives intact.
TEST_F(EdgeRegressionTest, FlushBetweenThePiecesOfOneSample) {
    MmStream *stream = Create(5, 1);
    ASSERT_NE(stream, nullptr);
    EngineCallbacks *callbacks = qtvhost::HostMediaEngine::Callbacks(stream);
    ASSERT_EQ(SendSample(5, 1, 0, 50), STATUS_OK);
    qtvwire::Sample cut = qtvwire::PlayableSample(1, 0, Bytes(50, 0xBB));
    Bytes payload = qtvwire::SampleData(5, 1, {qtvwire::SampleItem(cut)});
    std::vector<Bytes> packets = qtvwire::SplitAt(CMD_SAMPLE_DATA, payload, {12 + 8 + 32 + 10});
    ASSERT_EQ(host().Deliver(packets[0]), STATUS_OK);
    ASSERT_EQ(Send(CMD_STREAM_CONTROL, qtvwire::StreamControl(5, 1, {qtvwire::Item{2, {}, 0}})),
              STATUS_OK);
    ASSERT_EQ(host().Deliver(packets[1]), STATUS_OK);
    EXPECT_EQ(stream->ring->count, 0u);

    ASSERT_EQ(SendSample(5, 1, 2, 20), STATUS_OK);
    ASSERT_EQ(stream->ring->count, 1u);
    uint8_t record[52];
    ASSERT_EQ(callbacks->sampleRingRead(stream->ring, record, 0, sizeof record, 1), S_OK);
    uint32_t sequence;
    std::memcpy(&sequence, record, 4);
    EXPECT_EQ(sequence, 2u);
    EXPECT_EQ(record[32], 7u);
    Drain();
}

// A consume without a destination drops the oldest record whatever length it names; with a
// destination, a range past the record is still refused.
TEST_F(EdgeRegressionTest, ConsumeWithoutDestinationDropsTheRecord) {
    MmStream *stream = Create(5, 1);
    ASSERT_NE(stream, nullptr);
    EngineCallbacks *callbacks = qtvhost::HostMediaEngine::Callbacks(stream);
    ASSERT_EQ(SendSample(5, 1, 0, 10), STATUS_OK);
    ASSERT_EQ(SendSample(5, 1, 1, 10), STATUS_OK);
    uint8_t buffer[64];
    EXPECT_EQ(callbacks->sampleRingRead(stream->ring, buffer, 0, 43, 1), E_INVALIDARG);
    EXPECT_EQ(stream->ring->count, 2u);
    EXPECT_EQ(callbacks->sampleRingRead(stream->ring, nullptr, 0, 4096, 1), S_OK);
    EXPECT_EQ(stream->ring->count, 1u);
    EXPECT_EQ(stream->ring->used, 46u);
    Drain();
}

// A property item whose size field is short still carries its 4-byte value: the query is
// answered.
TEST_F(EdgeRegressionTest, PropertyWithShortItemSizeIsAnswered) {
    engine().Config().properties = {{0, 77}};
    Bytes payload = {4, 0, 1, 0};
    Append(payload, RawItem(4, 0, Bytes{9, 0, 0, 0}));
    EXPECT_EQ(Send(CMD_QUERY_PROPERTIES, payload), STATUS_OK);
    auto messages = DrainMessages();
    ASSERT_EQ(messages.size(), 1u);
    ASSERT_EQ(messages[0].properties.size(), 1u);
    EXPECT_EQ(messages[0].properties[0].second, 77u);
}

// A stream of a group stopped and released before it drained no longer holds the group's end
// back: the stream that has drained after its end of stream then reads the end.
TEST_F(EdgeRegressionTest, ReleasingTheLastUndrainedStreamEndsTheGroup) {
    MmStream *drained = Create(1, 1);
    MmStream *stopped = Create(1, 2);
    ASSERT_NE(drained, nullptr);
    ASSERT_NE(stopped, nullptr);
    EngineCallbacks *callbacks = qtvhost::HostMediaEngine::Callbacks(drained);
    qtvwire::Sample sample = qtvwire::PlayableSample(0, 0, Bytes(10, 7));
    ASSERT_EQ(
        Send(CMD_SAMPLE_DATA,
             qtvwire::SampleData(1, 1, {qtvwire::SampleItem(sample), qtvwire::EndOfStreamItem()})),
        STATUS_OK);
    ASSERT_EQ(SendSample(1, 2, 0, 10), STATUS_OK);
    ASSERT_EQ(callbacks->sampleRingRead(drained->ring, nullptr, 0, 42, 1), S_OK);
    EXPECT_EQ(callbacks->sampleRingRead(drained->ring, nullptr, 0, 0, 0), MM_E_NO_SAMPLE);

    ASSERT_EQ(Send(CMD_STOP_STREAM, qtvwire::StopStream(1, 2)), STATUS_OK);
    EXPECT_EQ(callbacks->sampleRingRead(drained->ring, nullptr, 0, 0, 0), MM_E_NO_SAMPLE);
    ASSERT_EQ(engine().Release(stopped), S_OK);
    EXPECT_EQ(callbacks->sampleRingRead(drained->ring, nullptr, 0, 0, 0), MM_S_END_OF_STREAM);
    Drain();
}

}  // namespace
