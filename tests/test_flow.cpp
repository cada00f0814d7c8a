// Tests of the flow controller's creation and of the buffer-level kind: marks and settings,
// the level states and their exact FlowLevel / FlowProgress bytes, the shared near-full
// throttle, refused samples, state notices, start and the wire path from SampleData.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "buffering/flow_controller.h"
#include "buffering/sample_ring.h"
#include "channel/message_catalogue.h"
#include "context/engine_callbacks.h"
#include "context/mm_context.h"
#include "driver/driver_entry.h"
#include "driver/mm_memory.h"
#include "host/reference_host.h"
#include "host/wire_codec.h"
#include "tests/core_fixture.h"
#include "platform/platform.h"

namespace {

using Bytes = std::vector<u8>;

using qtvtest::FlowLevelBytes;
using qtvtest::FlowProgressBytes;

// One notification and the packets it must queue.
struct Step {
    const char *what;
    RingDirection direction;
    u32 length, level;
    u32 clock;  // 0: unchanged
    std::vector<Bytes> expect;
};

// Buffer-level controllers driven directly; the clocks follow gCoreClock.
class FlowTest : public qtvtest::CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        Sent();
    }

    void Run(FlowController *controller, u32 capacity, const std::vector<Step> &steps) {
        for (const Step &step : steps) {
            SCOPED_TRACE(step.what);
            if (step.clock) qtvtest::gCoreClock = step.clock;
            FlowOwed owed = {};
            FlowControllerNotify(controller, step.length, step.level, step.direction, capacity,
                                 &owed);
            FlowOwedSettle(&owed);
            EXPECT_EQ(Sent(), step.expect);
        }
    }

    // A buffer-level controller of |size| bytes not attached to anything (freed by the fixture).
    FlowController *Loose(u32 size, u32 groupId = 3, u32 streamId = 4) {
        FlowController *controller =
            FlowControllerCreateBufferLevel(context_, groupId, streamId, size);
        EXPECT_NE(controller, nullptr);
        controllers_.push_back(controller);
        return controller;
    }

    // A registered stream with a ring of |size| bytes (0: none) and a controller chosen by
    // engine property 2 = |kind| (absent when 0).
    MmStream *Stream(u32 groupId, u32 streamId, u32 size, u32 kind = 1) {
        EXPECT_EQ(StreamAdd(context_, groupId, streamId), S_OK);
        MmStream *stream = StreamFind(context_, groupId, streamId);
        EXPECT_NE(stream, nullptr);
        streams_.push_back(stream);
        stream->bufferSize = size;
        EXPECT_EQ(AllocateRing(stream), ALLOCATE_RING_DONE);
        if (kind == 0)
            host_->Engine().Config().properties.erase(2);
        else
            host_->Engine().Config().properties[2] = kind;
        EXPECT_EQ(FlowControllerCreate(stream, 10, 0), S_OK);
        return stream;
    }
};

// ---- Creation ----

// Marks from the two percentage settings: low 16 bits, clamped to 5..15 and 85..95, computed
// in 64 bits, with the fallbacks for a zero mark.
TEST_F(FlowTest, MarksFollowTheSettings) {
    struct Case {
        u32 size;
        long long minimum, maximum;  // -1: setting absent
        u32 lowMark, highMark;
    };
    const Case cases[] = {
        {1000, -1, -1, 100, 900},
        {5, -1, -1, 0, 4},
        {1000, 3, 80, 50, 850},
        {1000, 20, 99, 150, 950},
        {1000, 5, 85, 50, 850},
        {1000, 15, 95, 150, 950},
        {1000, 0x1000C, 0x10058, 120, 880},  // only the low 16 bits count
        {1000, 0xFFFFFFFF, 0, 150, 850},
        {0xFFFFFFFFu, -1, -1, 429496729u, 3865470565u},
        {9, 10, 5, 0, 7},  // both marks computed as 0 -> fallbacks size/10 and size - size/10
        {0, -1, -1, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "size " << c.size << " min " << c.minimum << " max " << c.maximum);
        host_->Settings().Clear();
        if (c.minimum >= 0)
            host_->Settings().Set(SETTINGS_SECTION, SETTING_MIN_BUFFER_THRESHOLD, (u32)c.minimum);
        if (c.maximum >= 0)
            host_->Settings().Set(SETTINGS_SECTION, SETTING_MAX_BUFFER_THRESHOLD, (u32)c.maximum);
        FlowController *controller = Loose(c.size);
        EXPECT_EQ(controller->kind, FLOW_KIND_BUFFER_LEVEL);
        EXPECT_EQ(controller->size, c.size);
        EXPECT_EQ(controller->lowMark, c.lowMark);
        EXPECT_EQ(controller->highMark, c.highMark);
        EXPECT_EQ(controller->state, FLOW_STATE_LOW);
        EXPECT_EQ(controller->consumedBytes, 0u);
        EXPECT_EQ(controller->progressReported, 0u);
    }
}

// Property 2 chooses the kind (unanswered: buffer-level); the controller is stored in the
// stream and attached to its ring; a stream without a ring still gets one.
TEST_F(FlowTest, CreateChoosesKindAndAttaches) {
    struct Case {
        long long kind;          // -1: property 2 unanswered
        long long engineFactor;  // -1: property 0 unanswered
        u32 bufferSize;
        u32 expectKind, expectSize;
    };
    const Case cases[] = {
        {1, 2, 1000, FLOW_KIND_BUFFER_LEVEL, 1000}, {-1, 2, 1000, FLOW_KIND_BUFFER_LEVEL, 1000},
        {2, 2, 1000, FLOW_KIND_TIMING, 2 * 2 * 6},  {7, 3, 1000, FLOW_KIND_TIMING, 2 * 3 * 6},
        {0, -1, 1000, FLOW_KIND_TIMING, 2 * 1 * 6}, {1, 2, 0, FLOW_KIND_BUFFER_LEVEL, 0},
        {2, 2, 0, FLOW_KIND_TIMING, 2 * 2 * 6},
    };
    u32 streamId = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << c.kind << " size " << c.bufferSize);
        auto &properties = host_->Engine().Config().properties;
        properties.erase(2);
        properties.erase(0);
        if (c.kind >= 0) properties[2] = (u32)c.kind;
        if (c.engineFactor >= 0) properties[0] = (u32)c.engineFactor;
        ASSERT_EQ(StreamAdd(context_, 5, streamId), S_OK);
        MmStream *stream = StreamFind(context_, 5, streamId++);
        streams_.push_back(stream);
        stream->bufferSize = c.bufferSize;
        ASSERT_EQ(AllocateRing(stream), ALLOCATE_RING_DONE);
        ASSERT_EQ(FlowControllerCreate(stream, 6, 1), S_OK);
        FlowController *controller = stream->flowController;
        ASSERT_NE(controller, nullptr);
        EXPECT_EQ(controller->kind, c.expectKind);
        EXPECT_EQ(controller->size, c.expectSize);
        EXPECT_EQ(controller->stream, stream);
        EXPECT_EQ(controller->context, context_);
        EXPECT_EQ(controller->groupId, 5u);
        if (stream->ring)
            EXPECT_EQ(stream->ring->controller, controller);
        else
            EXPECT_EQ(c.bufferSize, 0u);
    }
}

// A stream keeps its first controller: a second request answers S_OK and changes nothing (the
// first may be running further up the stack). A failed creation answers E_OUTOFMEMORY and
// leaves the stream without one.
TEST_F(FlowTest, SecondRequestKeepsTheFirstAndFailuresAreClean) {
    MmStream *stream = Stream(5, 1, 1000);
    FlowController *first = stream->flowController;
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(FlowControllerCreate(stream, 10, 0), S_OK);
    EXPECT_EQ(stream->flowController, first);
    EXPECT_EQ(stream->ring->controller, first);

    ASSERT_EQ(StreamAdd(context_, 5, 2), S_OK);
    MmStream *bare = StreamFind(context_, 5, 2);
    streams_.push_back(bare);
    bare->bufferSize = 1000;
    ASSERT_EQ(AllocateRing(bare), ALLOCATE_RING_DONE);
    host_->Memory().FailAllocation(1);
    EXPECT_EQ(FlowControllerCreate(bare, 10, 0), E_OUTOFMEMORY);
    host_->Memory().FailAllocation(0);
    EXPECT_EQ(bare->flowController, nullptr);
    EXPECT_EQ(bare->ring->controller, nullptr);
    EXPECT_EQ(FlowControllerCreate(nullptr, 10, 0), E_INVALIDARG);
}

// ---- Buffer-level states and messages ----

// Size 1000 with the default settings: lowMark 100, highMark 900, half 500, nine tenths 900.
TEST_F(FlowTest, LevelStatesAndMessages) {
    FlowController *c = Loose(1000, 3, 4);
    const u32 g = 3, s = 4;
    Run(c, 1000,
        {
            {"filling from empty: 100 is not low", RING_WRITE, 96, 100, 0, {}},
            {"500 is not above half", RING_WRITE, 396, 500, 0, {}},
            {"501 is above half: first progress (nothing consumed) and the distance",
             RING_WRITE,
             0,
             501,
             0,
             {FlowProgressBytes(g, s, 0), FlowLevelBytes(g, s, -1)}},
            {"high, still in the half band", RING_WRITE, 100, 900, 0, {}},
            {"901 nearly full: only the level, progress was sent",
             RING_WRITE,
             1,
             901,
             5000,
             {FlowLevelBytes(g, s, -401)}},
            {"nearly full again within 1000 ms", RING_WRITE, 10, 950, 6000, {}},
            {"nearly full again after 1001 ms",
             RING_WRITE,
             10,
             950,
             6001,
             {FlowLevelBytes(g, s, -450)}},
            {"a refused sample counts as consumed", RING_WRITE, 2000, 1001, 0, {}},
            {"reads down to 100 are not low", RING_READ, 850, 100, 0, {}},
            {"99 is low: progress and the refill to highMark",
             RING_READ,
             1,
             99,
             0,
             {FlowProgressBytes(g, s, 2851), FlowLevelBytes(g, s, 801)}},
            {"low stays quiet", RING_READ, 50, 49, 0, {}},
            {"high again: no second progress on the way up",
             RING_WRITE,
             600,
             649,
             0,
             {FlowLevelBytes(g, s, -149)}},
            {"low again: progress every time",
             RING_READ,
             649,
             0,
             0,
             {FlowProgressBytes(g, s, 3550), FlowLevelBytes(g, s, 900)}},
        });
    EXPECT_EQ(gLastFullReportTick, 6001u);

    FlowControllerReset(c);
    EXPECT_EQ(c->state, FLOW_STATE_LOW);
    EXPECT_EQ(c->consumedBytes, 0u);
    Run(c, 1000,
        {
            {"after a reset the first progress goes out again",
             RING_WRITE,
             950,
             950,
             9000,
             {FlowProgressBytes(g, s, 0), FlowLevelBytes(g, s, -450)}},
        });
}

// A ring of 5 bytes: lowMark 0, so the low state is never entered again once left; a low
// refill that does not fit in i32 asks for half the ring instead.
TEST_F(FlowTest, TinyRingAndOddAmounts) {
    FlowController *tiny = Loose(5, 1, 1);
    EXPECT_EQ(tiny->lowMark, 0u);
    EXPECT_EQ(tiny->highMark, 4u);
    Run(tiny, 5,
        {
            {"3 is above half (2)",
             RING_WRITE,
             3,
             3,
             0,
             {FlowProgressBytes(1, 1, 0), FlowLevelBytes(1, 1, -1)}},
            {"empty is not below 0", RING_READ, 3, 0, 0, {}},
            {"5 nearly full (above 4)", RING_WRITE, 5, 5, 0, {FlowLevelBytes(1, 1, -3)}},
        });

    FlowController *wide = Loose(1000, 2, 2);
    wide->highMark = 0x90000000u;  // highMark - level above INT32_MAX
    wide->state = FLOW_STATE_HIGH;
    Run(wide, 1000,
        {
            {"negative refill amount becomes half",
             RING_READ,
             10,
             5,
             0,
             {FlowProgressBytes(2, 2, 10), FlowLevelBytes(2, 2, 500)}},
        });
}

// Two controllers share the near-full throttle: the second, already high, stays silent until
// 1000 ms after the first one's report.
TEST_F(FlowTest, NearlyFullThrottleIsShared) {
    FlowController *a = Loose(1000, 1, 1);
    FlowController *b = Loose(1000, 1, 2);
    Run(b, 1000,
        {{"b high in the half band",
          RING_WRITE,
          600,
          600,
          4000,
          {FlowProgressBytes(1, 2, 0), FlowLevelBytes(1, 2, -100)}}});
    Run(a, 1000,
        {{"a nearly full from low",
          RING_WRITE,
          950,
          950,
          5000,
          {FlowProgressBytes(1, 1, 0), FlowLevelBytes(1, 1, -450)}}});
    Run(b, 1000,
        {
            {"b nearly full 800 ms later", RING_WRITE, 1, 960, 5800, {}},
            {"b exactly 1000 ms later", RING_WRITE, 1, 960, 6000, {}},
            {"b 1001 ms later", RING_WRITE, 1, 960, 6001, {FlowLevelBytes(1, 2, -460)}},
        });
    // The tick difference wraps like the clock.
    Run(a, 1000,
        {
            {"a across the wrap, 1000 ms",
             RING_WRITE,
             1,
             990,
             0xFFFFFF00u + 0,
             {FlowLevelBytes(1, 1, -490)}},
            {"a 0x110 ms after, wrapped", RING_WRITE, 1, 990, 0x00000010u, {}},
            {"a 1001 ms after, wrapped",
             RING_WRITE,
             1,
             990,
             0xFFFFFF00u + 1001u,
             {FlowLevelBytes(1, 1, -490)}},
        });
}

// Every level check first passes on owed state notices; a refused sample makes no check.
TEST_F(FlowTest, LevelCheckSendsPendingStateNotices) {
    MmStream *stream = Stream(6, 1, 1000);
    MmStream *other = Stream(6, 2, 1000);
    host_->Engine().ClearCalls();
    other->statePending = 1;
    FlowOwed owed = {};
    FlowControllerNotify(stream->flowController, 100, 1001, RING_WRITE, 1000, &owed);
    FlowOwedSettle(&owed);
    EXPECT_TRUE(host_->Engine().CallsOf(qtvhost::EngineCall::NotifyStream).empty());
    EXPECT_EQ(other->statePending, 1u);

    // The check owes the notices; they go out only when the debt is settled.
    FlowControllerNotify(stream->flowController, 100, 300, RING_WRITE, 1000, &owed);
    EXPECT_TRUE(host_->Engine().CallsOf(qtvhost::EngineCall::NotifyStream).empty());
    EXPECT_EQ(other->statePending, 1u);
    FlowOwedSettle(&owed);
    auto calls = host_->Engine().CallsOf(qtvhost::EngineCall::NotifyStream);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].stream, other);
    ASSERT_EQ(calls[0].items.size(), 1u);
    EXPECT_EQ(calls[0].items[0].tag, 8u);
    EXPECT_EQ(calls[0].items[0].value, (Bytes{1, 0, 0, 0}));
    EXPECT_EQ(other->statePending, 0u);
    EXPECT_TRUE(Sent().empty());
}

// End of stream runs one more check with the ring's level; the server's start signal starts
// the engine at once for this kind.
TEST_F(FlowTest, EndOfStreamAndStart) {
    MmStream *stream = Stream(6, 1, 1000);
    Bytes sample(700, 1);
    ASSERT_EQ(SampleRingWrite(stream->ring, 700, 700, sample.data(), 0), S_OK);
    EXPECT_EQ(Sent(), (std::vector<Bytes>{FlowProgressBytes(6, 1, 0), FlowLevelBytes(6, 1, -204)}));
    ASSERT_EQ(SampleRingRead(stream->ring, nullptr, 0, 700, 2), S_OK);  // silently
    ASSERT_EQ(SampleRingEndOfStream(stream->ring), S_OK);
    EXPECT_EQ(Sent(), (std::vector<Bytes>{FlowProgressBytes(6, 1, 0), FlowLevelBytes(6, 1, 900)}));

    host_->Engine().ClearCalls();
    FlowControllerStart(stream->flowController);
    auto calls = host_->Engine().CallsOf(qtvhost::EngineCall::NotifyStream);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].stream, stream);
    ASSERT_EQ(calls[0].items.size(), 1u);
    EXPECT_EQ(calls[0].items[0].tag, 0u);
    EXPECT_FALSE(calls[0].items[0].hasValue);
    EXPECT_EQ(calls[0].items[0].size, 0u);
    FlowControllerStart(nullptr);
}

// The message builders: E_POINTER without a controller, E_OUTOFMEMORY (nothing queued) without
// memory, and the full range of both values.
TEST_F(FlowTest, MessageBuilders) {
    FlowController *c = Loose(100, 0xA1B2C3D4u, 0x01020304u);
    EXPECT_EQ(SendFlowLevel(nullptr, 1), E_POINTER);
    EXPECT_EQ(SendFlowProgress(nullptr, 1), E_POINTER);
    host_->Memory().FailAllocation(1);
    EXPECT_EQ(SendFlowLevel(c, 1), E_OUTOFMEMORY);
    host_->Memory().FailAllocation(2);
    EXPECT_EQ(SendFlowProgress(c, 1), E_OUTOFMEMORY);
    host_->Memory().FailAllocation(0);
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(SendFlowLevel(c, -0x7FFFFFFF - 1), S_OK);
    EXPECT_EQ(SendFlowProgress(c, 0x1122334455667788ull), S_OK);
    EXPECT_EQ(Sent(), (std::vector<Bytes>{
                          FlowLevelBytes(0xA1B2C3D4u, 0x01020304u, -0x7FFFFFFF - 1),
                          FlowProgressBytes(0xA1B2C3D4u, 0x01020304u, 0x1122334455667788ull)}));
}

// From the wire: a stream created by CreateStream gets its buffer-level controller from the
// engine, and a sample that takes the ring above half produces the two messages.
TEST_F(FlowTest, SampleDataFromTheWireReportsTheLevel) {
    using namespace qtvwire;
    ASSERT_EQ(host_->Deliver(Packet(CMD_CREATE_STREAM, StreamSetup(2, 9, 1000, {}))), STATUS_OK);
    Sent();  // the acknowledgement
    Sample sample;
    sample.data = Bytes(600 - 4 - 32, 0x5A);  // record of 4 + 32 + 564 = 600 bytes
    ASSERT_EQ(host_->Deliver(Packet(CMD_SAMPLE_DATA, SampleData(2, 9, {SampleItem(sample)}))),
              STATUS_OK);
    EXPECT_EQ(Sent(), (std::vector<Bytes>{FlowProgressBytes(2, 9, 0), FlowLevelBytes(2, 9, -100)}));
}

}  // namespace
