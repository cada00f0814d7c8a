// Tests of the timing kind of flow controller: span and marks, the held-back start, depth
// reports and their throttle, the rate check and its FlowProgress values, end of stream and
// reset, and the wrapping millisecond clock.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "buffering/flow_controller.h"
#include "buffering/sample_ring.h"
#include "context/engine_callbacks.h"
#include "context/mm_context.h"
#include "driver/driver_entry.h"
#include "driver/mm_memory.h"
#include "host/reference_host.h"
#include "platform/platform.h"
#include "tests/core_fixture.h"

namespace {

using Bytes = std::vector<u8>;

const u32 G = 4, S = 2;

// Controllers come from engine property 0 = 2 and streamFactor 10 unless a test says
// otherwise: span 40, target 20, lowMark 10, highMark 30. The clocks follow gCoreClock.
class TimingTest : public qtvtest::CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        host_->Engine().Config().properties[0] = 2;
        host_->Engine().Config().properties[2] = 2;
        Sent();
    }

    // A timing controller not attached to any stream (freed by the fixture).
    FlowController *Loose(u32 levelInBytes, u32 streamFactor = 10) {
        FlowController *controller =
            FlowControllerCreateTiming(context_, G, S, streamFactor, levelInBytes);
        EXPECT_NE(controller, nullptr);
        controllers_.push_back(controller);
        return controller;
    }

    // A registered stream (G, |streamId|) with a ring and a timing controller.
    MmStream *Stream(u32 levelInBytes, u32 streamId = S) {
        EXPECT_EQ(StreamAdd(context_, G, streamId), S_OK);
        MmStream *stream = StreamFind(context_, G, streamId);
        EXPECT_NE(stream, nullptr);
        streams_.push_back(stream);
        stream->bufferSize = 4096;
        EXPECT_EQ(AllocateRing(stream), ALLOCATE_RING_DONE);
        EXPECT_EQ(FlowControllerCreate(stream, 10, levelInBytes), S_OK);
        EXPECT_EQ(stream->flowController->kind, FLOW_KIND_TIMING);
        return stream;
    }

    size_t Starts(MmStream *stream) {
        size_t starts = 0;
        for (const qtvhost::EngineCall &call :
             host_->Engine().CallsOf(qtvhost::EngineCall::NotifyStream)) {
            if (call.stream == stream && call.items.size() == 1 && call.items[0].tag == 0 &&
                !call.items[0].hasValue && call.items[0].size == 0)
                starts++;
        }
        return starts;
    }
};

// One notification as a ring makes it: what the controller owes is settled after it.
void Write(FlowController *controller, u32 level) {
    FlowOwed owed = {};
    FlowControllerNotify(controller, 1, level, RING_WRITE, 0xFFFFFFFFu, &owed);
    FlowOwedSettle(&owed);
}
void Read(FlowController *controller, u32 level) {
    FlowOwed owed = {};
    FlowControllerNotify(controller, 1, level, RING_READ, 0xFFFFFFFFu, &owed);
    FlowOwedSettle(&owed);
}

// ---- Creation ----

TEST_F(TimingTest, SpanAndMarksFromBothFactors) {
    struct Case {
        long long engineFactor;  // -1: property 0 unanswered
        u32 streamFactor;
        u32 size, lowMark, highMark;
    };
    const Case cases[] = {
        {2, 10, 40, 10, 30},
        {-1, 10, 20, 5, 15},  // unanswered: engineFactor 1
        {3, 1, 6, 1, 4},
        {0, 10, 0, 0, 0},
        {0x10000, 0x10000, 0xFFFFFFFFu, 0x3FFFFFFFu, 0xBFFFFFFFu},  // span held at the top
        {0x8000, 0x10000, 0xFFFFFFFFu, 0x3FFFFFFFu, 0xBFFFFFFFu},
        {0x7FFF, 0x10000, 0xFFFE0000u, 0x3FFF8000u, 0xBFFE8000u},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "factors " << c.engineFactor << " x " << c.streamFactor);
        if (c.engineFactor >= 0)
            host_->Engine().Config().properties[0] = (u32)c.engineFactor;
        else
            host_->Engine().Config().properties.erase(0);
        FlowController *controller = Loose(1, c.streamFactor);
        EXPECT_EQ(controller->kind, FLOW_KIND_TIMING);
        EXPECT_EQ(controller->engineFactor, c.engineFactor >= 0 ? (u32)c.engineFactor : 1u);
        EXPECT_EQ(controller->streamFactor, c.streamFactor);
        EXPECT_EQ(controller->levelInBytes, 1u);
        EXPECT_EQ(controller->size, c.size);
        EXPECT_EQ(controller->lowMark, c.lowMark);
        EXPECT_EQ(controller->highMark, c.highMark);
    }
}

// ---- Start ----

// The engine is started by the write that finds the target buffered: the 20th sample, or in
// bytes the first write with a level of 20 or more; once.
TEST_F(TimingTest, StartsOnceTheTargetIsBuffered) {
    struct Case {
        const char *what;
        u32 levelInBytes;
        u32 bytesPerSample;  // the level after write i is i * bytesPerSample
        u32 startsAt;
    };
    const Case cases[] = {
        {"samples", 0, 100, 20},
        {"bytes: 7 * 3 = 21", 1, 3, 7},
        {"bytes: exactly 20", 1, 4, 5},
        {"bytes never reach the target: the 20th sample", 1, 0, 20},
        {"levelInBytes 2 counts samples", 2, 100, 20},
    };
    u32 streamId = S;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MmStream *stream = Stream(c.levelInBytes, streamId++);
        host_->Engine().ClearCalls();
        for (u32 i = 1; i <= 25; i++) {
            qtvtest::gCoreClock += 10;
            Write(stream->flowController, i * c.bytesPerSample);
            EXPECT_EQ(Starts(stream), i >= c.startsAt ? 1u : 0u) << "write " << i;
        }
    }
}

// The start sets the read clock: the reads after it are timed from the start, which shows in
// the mean interval a FlowProgress reports. Span 4 (target 2, lowMark 1): the second write
// starts the engine, the sixth read has read more than a span and consumption keeps up.
TEST_F(TimingTest, ReadsAreTimedFromTheStart) {
    FlowController *controller = Loose(0, 1);
    qtvtest::gCoreClock = 100000;
    for (u32 i = 0; i < 2; i++) {
        qtvtest::gCoreClock += 10;
        Write(controller, 0);
    }
    std::vector<Bytes> sent;
    for (u32 i = 0; i < 6; i++) {
        qtvtest::gCoreClock += 100;
        Read(controller, 0);
        for (const Bytes &packet : Sent()) sent.push_back(packet);
    }
    // The first read at once; the third, which finds nothing held (throttled from then on);
    // the rate check of the sixth read: 500 ms over the five reads since the start, 100 ms
    // each (counted from 0 instead, the first read alone would be 100120 ms).
    EXPECT_EQ(sent, (std::vector<Bytes>{qtvtest::FlowLevelBytes(G, S, 0),
                                        qtvtest::FlowLevelBytes(G, S, -2),
                                        qtvtest::FlowProgressBytes(G, S, 1000000)}));
}

// The engine call itself, through a stream's ring.
TEST_F(TimingTest, StartGoesToTheStream) {
    MmStream *stream = Stream(0);
    host_->Engine().ClearCalls();
    Bytes sample(8, 1);
    for (u32 i = 1; i <= 20; i++) {
        ASSERT_EQ(SampleRingWrite(stream->ring, 8, 8, sample.data(), 0), S_OK);
        EXPECT_EQ(Starts(stream), i == 20 ? 1u : 0u) << "write " << i;
    }
    EXPECT_TRUE(Sent().empty());
}

// ---- Depth reports ----

TEST_F(TimingTest, DepthReportsOutsideTheBand) {
    struct Case {
        const char *what;
        u32 levelInBytes;
        RingDirection direction;
        u32 written, read;  // counters before the notification
        u32 level;
        u32 sinceLastReport;  // ms since lastLevelReport
        std::vector<Bytes> expect;
    };
    const Case cases[] = {
        {"31 held after a write",
         0,
         RING_WRITE,
         30,
         0,
         0,
         5000,
         {qtvtest::FlowLevelBytes(G, S, 11)}},
        {"exactly 30 held", 0, RING_WRITE, 29, 0, 0, 5000, {}},
        {"31 held, 1999 ms after a report", 0, RING_WRITE, 30, 0, 0, 1999, {}},
        {"31 held, 2000 ms after a report",
         0,
         RING_WRITE,
         30,
         0,
         0,
         2000,
         {qtvtest::FlowLevelBytes(G, S, 11)}},
        {"9 held at a read", 0, RING_READ, 30, 21, 0, 5000, {qtvtest::FlowLevelBytes(G, S, -11)}},
        {"exactly 10 held", 0, RING_READ, 30, 20, 0, 5000, {}},
        {"9 held, throttled", 0, RING_READ, 30, 21, 0, 100, {}},
        {"more read than written holds 0",
         0,
         RING_READ,
         3,
         5,
         0,
         5000,
         {qtvtest::FlowLevelBytes(G, S, -20)}},
        {"bytes: level 31 after a write",
         1,
         RING_WRITE,
         1,
         0,
         31,
         5000,
         {qtvtest::FlowLevelBytes(G, S, 11)}},
        {"bytes: level 30", 1, RING_WRITE, 1, 0, 30, 5000, {}},
        {"bytes: level 9 at a read",
         1,
         RING_READ,
         100,
         1,
         9,
         5000,
         {qtvtest::FlowLevelBytes(G, S, -11)}},
        {"bytes: level 10", 1, RING_READ, 100, 1, 10, 5000, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FlowController *controller = Loose(c.levelInBytes);
        controller->state = 1;
        controller->samplesWritten = c.written;
        controller->samplesRead = c.read;
        controller->lastLevelReport = qtvtest::gCoreClock - c.sinceLastReport;
        if (c.direction == RING_WRITE)
            Write(controller, c.level);
        else
            Read(controller, c.level);
        EXPECT_EQ(Sent(), c.expect);
        u32 expectLast =
            c.expect.empty() ? qtvtest::gCoreClock - c.sinceLastReport : qtvtest::gCoreClock.load();
        EXPECT_EQ(controller->lastLevelReport, expectLast);
    }
}

// The first consumed sample is announced with amount 0 at once, even right after a throttled
// report, and does not restart the throttle; a write while the throttle holds sends nothing.
TEST_F(TimingTest, FirstReadIsAnnouncedAtOnce) {
    FlowController *controller = Loose(0);
    controller->state = 1;
    controller->samplesWritten = 30;
    Write(controller, 0);
    EXPECT_EQ(Sent(), (std::vector<Bytes>{qtvtest::FlowLevelBytes(G, S, 11)}));
    u32 reported = controller->lastLevelReport;
    qtvtest::gCoreClock += 10;
    Write(controller, 0);
    EXPECT_TRUE(Sent().empty());

    qtvtest::gCoreClock += 10;
    Read(controller, 0);
    EXPECT_EQ(Sent(), (std::vector<Bytes>{qtvtest::FlowLevelBytes(G, S, 0)}));
    EXPECT_EQ(controller->lastLevelReport, reported);
    EXPECT_EQ(controller->samplesRead, 1u);
}

// ---- Rate check ----

TEST_F(TimingTest, RateCheck) {
    struct Case {
        const char *what;
        u32 written, writeTime, read, readTime;
        u32 sinceLastReport;
        long long expect;  // FlowProgress value, -1: nothing
    };
    const Case cases[] = {
        {"in 105 out 100", 105, 1000, 100, 1000, 5000, -1},
        {"in 106 out 100", 106, 1000, 100, 1000, 5000, 100000},
        {"in 100 out 100, more than a span read", 100, 1000, 100, 1000, 5000, 100000},
        {"in 100 out 100, a span read", 40, 400, 40, 400, 5000, -1},
        {"in 99 out 100, 41 read", 99, 1000, 41, 410, 5000, 100000},
        {"1000 ms over 40 reads", 50, 1000, 40, 1000, 5000, 250000},
        {"1000 ms over 30 reads (33 ms)", 50, 1000, 30, 1000, 5000, 330000},
        {"no read time yet", 50, 1000, 30, 0, 5000, -1},
        {"no write time yet", 50, 0, 30, 1000, 5000, -1},
        {"500 ms after a report", 106, 1000, 100, 1000, 500, -1},
        {"501 ms after a report", 106, 1000, 100, 1000, 501, 100000},
        {"products above 32 bits", 4294968, 1000, 40, 400, 5000, 100000},
        {"mean interval rounds down", 200, 1000, 7, 100, 5000, 140000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FlowController *controller = Loose(0);
        controller->samplesWritten = c.written;
        controller->writeTime = c.writeTime;
        controller->samplesRead = c.read;
        controller->readTime = c.readTime;
        controller->lastRateReport = qtvtest::gCoreClock - c.sinceLastReport;
        TimingCheckRates(controller);
        std::vector<Bytes> expect;
        if (c.expect >= 0) expect.push_back(qtvtest::FlowProgressBytes(G, S, (u64)c.expect));
        EXPECT_EQ(Sent(), expect);
        EXPECT_EQ(controller->lastRateReport, c.expect >= 0
                                                  ? qtvtest::gCoreClock.load()
                                                  : qtvtest::gCoreClock - c.sinceLastReport);
    }
}

// The rate check runs for depth reports on writes, and on reads only when depth counts
// samples; its progress goes out before the level.
TEST_F(TimingTest, RateCheckRunsBeforeDepthReports) {
    struct Case {
        u32 levelInBytes;
        RingDirection direction;
        u32 written, writeTime, read, readTime, level;
        std::vector<Bytes> expect;
    };
    // Writes: 41 held (or level 31), in 1000/s, out 10/s, mean read interval 100 ms.
    // Reads: 9 held (or level 9), in 1000/s, out 100/s, mean read interval 10 ms.
    const Case cases[] = {
        {0,
         RING_WRITE,
         40,
         41,
         10,
         1000,
         0,
         {qtvtest::FlowProgressBytes(G, S, 1000000), qtvtest::FlowLevelBytes(G, S, 11)}},
        {1,
         RING_WRITE,
         40,
         41,
         10,
         1000,
         31,
         {qtvtest::FlowProgressBytes(G, S, 1000000), qtvtest::FlowLevelBytes(G, S, 11)}},
        {0,
         RING_READ,
         1000,
         1000,
         991,
         9910,
         0,
         {qtvtest::FlowProgressBytes(G, S, 100000), qtvtest::FlowLevelBytes(G, S, -11)}},
        {1, RING_READ, 1000, 1000, 991, 9910, 9, {qtvtest::FlowLevelBytes(G, S, -11)}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "levelInBytes " << c.levelInBytes << " direction " << c.direction);
        FlowController *controller = Loose(c.levelInBytes);
        controller->state = 1;
        controller->samplesWritten = c.written;
        controller->writeTime = c.writeTime;
        controller->samplesRead = c.read;
        controller->readTime = c.readTime;
        if (c.direction == RING_WRITE)
            Write(controller, c.level);
        else
            Read(controller, c.level);
        EXPECT_EQ(Sent(), c.expect);
    }
}

// ---- Clock wrap ----

// Throttles compare the time since the last report, so they hold for one interval across the
// wrap; without a wrap they are exactly "now < last + 2000" and "now <= last + 500". Sums of
// intervals use wrapping differences.
TEST_F(TimingTest, ClockWrap) {
    struct Case {
        const char *what;
        u32 last, now;
        bool sent;
    };
    const Case levelCases[] = {
        {"first report, clock at 1999", 0, 1999, false},
        {"first report, clock at 2000", 0, 2000, true},
        {"1999 ms later", 5000, 6999, false},
        {"2000 ms later", 5000, 7000, true},
        {"512 ms later across the wrap", 0xFFFFFF00u, 0x100, false},
        {"2000 ms later across the wrap", 0xFFFFFF00u, 0xFFFFFF00u + 2000u, true},
        {"1000 ms later near the top", 0xFFFFF000u, 0xFFFFF000u + 1000u, false},
        {"16 ms later, the interval ending past the wrap", 0xFFFFFF00u, 0xFFFFFF10u, false},
        {"4352 ms later, the clock wrapped", 0xFFFFF000u, 0x100, true},
    };
    for (const Case &c : levelCases) {
        SCOPED_TRACE(c.what);
        FlowController *controller = Loose(0);
        controller->lastLevelReport = c.last;
        qtvtest::gCoreClock = c.now;
        SendFlowLevelThrottled(controller, -5);
        EXPECT_EQ(Sent(), c.sent ? std::vector<Bytes>{qtvtest::FlowLevelBytes(G, S, -5)}
                                 : std::vector<Bytes>{});
        EXPECT_EQ(controller->lastLevelReport, c.sent ? c.now : c.last);
    }
    const Case rateCases[] = {
        {"500 ms later across the wrap", 0xFFFFFF00u, 0xFFFFFF00u + 500u, false},
        {"501 ms later across the wrap", 0xFFFFFF00u, 0xFFFFFF00u + 501u, true},
        {"16 ms later, the interval ending past the wrap", 0xFFFFFF00u, 0xFFFFFF10u, false},
        {"4352 ms later, the clock wrapped", 0xFFFFF000u, 0x100, true},
        {"first report, clock at 500", 0, 500, false},
        {"first report, clock at 501", 0, 501, true},
    };
    for (const Case &c : rateCases) {
        SCOPED_TRACE(c.what);
        FlowController *controller = Loose(0);
        controller->samplesWritten = 106;
        controller->writeTime = 1000;
        controller->samplesRead = 100;
        controller->readTime = 1000;
        controller->lastRateReport = c.last;
        qtvtest::gCoreClock = c.now;
        TimingCheckRates(controller);
        EXPECT_EQ(Sent(), c.sent ? std::vector<Bytes>{qtvtest::FlowProgressBytes(G, S, 100000)}
                                 : std::vector<Bytes>{});
    }

    // An amount of 0 goes out but does not restart the throttle.
    FlowController *controller = Loose(0);
    qtvtest::gCoreClock = 50000;
    SendFlowLevelThrottled(controller, 0);
    EXPECT_EQ(Sent(), (std::vector<Bytes>{qtvtest::FlowLevelBytes(G, S, 0)}));
    EXPECT_EQ(controller->lastLevelReport, 0u);

    // Interval sums across the wrap: a write 32 ms and a read 48 ms after the last ones. The
    // rate check then finds 1001 samples in over 32 ms against 2 out over 48 ms and reports
    // the mean read interval, 24 ms.
    controller = Loose(0);
    controller->lastWriteTime = 0xFFFFFFF0u;
    controller->lastReadTime = 0xFFFFFFE0u;
    controller->samplesWritten = 1000;
    controller->samplesRead = 1;
    controller->lastLevelReport = 0x10;  // no depth report
    controller->lastRateReport = 0x10 - 1000u;
    controller->state = 1;
    qtvtest::gCoreClock = 0x10;
    Write(controller, 0);
    Read(controller, 0);
    EXPECT_TRUE(Sent().empty());
    TimingCheckRates(controller);
    EXPECT_EQ(Sent(), (std::vector<Bytes>{qtvtest::FlowProgressBytes(G, S, 240000)}));
}

// ---- End of stream, start signal, reset ----

// End of stream while waiting starts the engine once; afterwards notifications change nothing
// until a reset, after which the target is awaited anew.
TEST_F(TimingTest, EndOfStreamWhileWaitingThenReset) {
    MmStream *stream = Stream(0);
    FlowController *controller = stream->flowController;
    SampleRing *ring = stream->ring;
    Bytes sample(8, 1);
    host_->Engine().ClearCalls();
    for (u32 i = 0; i < 5; i++) ASSERT_EQ(SampleRingWrite(ring, 8, 8, sample.data(), 0), S_OK);
    ASSERT_EQ(SampleRingEndOfStream(ring), S_OK);
    EXPECT_EQ(Starts(stream), 1u);
    EXPECT_EQ(controller->ended, 1u);

    FlowController before = *controller;
    for (u32 i = 0; i < 30; i++) ASSERT_EQ(SampleRingWrite(ring, 8, 8, sample.data(), 0), S_OK);
    for (u32 i = 0; i < 10; i++) ASSERT_EQ(SampleRingRead(ring, nullptr, 0, 8, 1), S_OK);
    EXPECT_EQ(Starts(stream), 1u);
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(controller->samplesWritten, before.samplesWritten);
    EXPECT_EQ(controller->samplesRead, before.samplesRead);

    controller->consumedBytes = 77;
    ASSERT_EQ(SampleRingReset(ring), S_OK);
    EXPECT_EQ(controller->ended, 0u);
    EXPECT_EQ(controller->samplesWritten, 0u);
    EXPECT_EQ(controller->samplesRead, 0u);
    EXPECT_EQ(controller->readTime, 0u);
    EXPECT_EQ(controller->lastWriteTime, 0u);
    EXPECT_EQ(controller->lastRateReport, 0u);
    EXPECT_EQ(controller->lastLevelReport, 0u);
    EXPECT_EQ(controller->size, 40u);
    EXPECT_EQ(controller->lowMark, 10u);
    EXPECT_EQ(controller->highMark, 30u);
    EXPECT_EQ(controller->engineFactor, 2u);
    EXPECT_EQ(controller->streamFactor, 10u);
    EXPECT_EQ(controller->consumedBytes, 77u);

    for (u32 i = 1; i <= 20; i++) {
        ASSERT_EQ(SampleRingWrite(ring, 8, 8, sample.data(), 0), S_OK);
        EXPECT_EQ(Starts(stream), i == 20 ? 2u : 1u) << "write " << i;
    }
    // End of stream once started does not start again.
    ASSERT_EQ(SampleRingEndOfStream(ring), S_OK);
    EXPECT_EQ(Starts(stream), 2u);
}

// The server's start signal only restarts the write clock: the engine is not started, and
// the next write is timed from the signal. One sample in over 10 ms outpaces one out over
// 1000 ms, so the rate check reports (without the restart the write would count 123466 ms,
// an arrival rate of 0, and nothing would be sent).
TEST_F(TimingTest, StartSignalRestartsTheWriteClock) {
    MmStream *stream = Stream(1);
    FlowController *controller = stream->flowController;
    host_->Engine().ClearCalls();
    qtvtest::gCoreClock = 123456;
    FlowControllerStart(controller);
    EXPECT_TRUE(host_->Engine().CallsOf(qtvhost::EngineCall::NotifyStream).empty());
    qtvtest::gCoreClock = 123466;
    Write(controller, 0);
    EXPECT_EQ(Starts(stream), 0u);
    controller->samplesRead = 1;
    controller->readTime = 1000;
    TimingCheckRates(controller);
    EXPECT_EQ(Sent(), (std::vector<Bytes>{qtvtest::FlowProgressBytes(G, S, 10000000)}));
}

}  // namespace
