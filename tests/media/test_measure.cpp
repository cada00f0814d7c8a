// The viewer's figures from presentation events: A/V sync pairs, first presentations and the
// presentation log.
#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tools/play/measure.h"

namespace {

using qtvmedia::PresentationEvent;
const int64_t kMs = 10000;  // 100 ns ticks

PresentationEvent Audio(int64_t mediaMs, int64_t wallMs, int64_t heldMs, bool device = true,
                        int64_t durationMs = 20) {
    PresentationEvent e;
    e.kind = PresentationEvent::Audio;
    e.streamId = 1;
    e.media = mediaMs * kMs;
    e.wall = wallMs * kMs;
    e.held = heldMs * kMs;
    e.duration = durationMs * kMs;
    e.device = device;
    return e;
}

PresentationEvent Picture(int64_t mediaMs, int64_t wallMs) {
    PresentationEvent e;
    e.kind = PresentationEvent::Picture;
    e.streamId = 0;
    e.media = mediaMs * kMs;
    e.wall = wallMs * kMs;
    e.duration = 40 * kMs;
    return e;
}

PresentationEvent Paused(int64_t wallMs, int64_t lengthMs) {
    PresentationEvent e;
    e.kind = PresentationEvent::Paused;
    e.wall = wallMs * kMs;
    e.held = lengthMs * kMs;
    return e;
}

struct SyncCase {
    const char *name;
    std::vector<PresentationEvent> events;
    uint64_t pairs;
    double median, p99, max;
    bool device;
};

TEST(AvSync, PairsPicturesWithTheSoundOfTheirMediaTime) {
    const std::vector<SyncCase> cases = {
        {"nothing to pair", {Picture(0, 0)}, 0, 0, 0, 0, false},
        // Buffers of 20 ms handed over at once; the device held 0, 20, 40 ms ahead of them.
        {"in sync, the device's hold counted",
         {Audio(0, 100, 0), Audio(20, 100, 20), Audio(40, 100, 40), Picture(0, 100),
          Picture(30, 130), Picture(50, 150)},
         3,
         0,
         0,
         0,
         true},
        // Inside a buffer: its start's play time plus the way into it (the median of two is the
        // upper one).
        {"a picture 5 ms late, one 8 ms early",
         {Audio(0, 100, 0), Audio(20, 100, 20), Picture(10, 115), Picture(25, 117)},
         2,
         5,
         8,
         8,
         true},
        // Sound not on the device is left out once the device plays.
        {"the device's sound only",
         {Audio(0, 500, 0, false), Audio(0, 100, 0), Picture(0, 103)},
         1,
         3,
         3,
         3,
         true},
        {"headless: the clock's sound",
         {Audio(0, 100, 0, false), Picture(0, 90)},
         1,
         -10,
         10,
         10,
         false},
        // A jump back plays media time 0 twice: each picture goes with the playing nearest it.
        {"after a jump back",
         {Audio(0, 100, 0), Picture(0, 102), Audio(0, 1000, 0), Picture(0, 1004)},
         2,
         4,
         4,
         4,
         true},
        // The device paused 1 s after the buffer of 20-40 ms was handed over (it held 20 ms
        // ahead of it): the buffer played 1 s later, with the picture shown after the resume.
        {"a pause between the handover and the playing",
         {Audio(0, 100, 0), Audio(20, 100, 20), Picture(0, 100), Paused(110, 1000),
          Picture(25, 1125)},
         2,
         0,
         0,
         0,
         true},
        // Past the end of the sound: no pair.
        {"beyond the sound",
         {Audio(0, 100, 0), Picture(10, 110), Picture(5000, 5000)},
         1,
         0,
         0,
         0,
         true},
    };
    for (const SyncCase &c : cases) {
        SCOPED_TRACE(c.name);
        qtvplay::SyncFigures f = qtvplay::AvSync(c.events);
        EXPECT_EQ(f.pairs, c.pairs);
        EXPECT_NEAR(f.medianMs, c.median, 1e-6);
        EXPECT_NEAR(f.p99Ms, c.p99, 1e-6);
        EXPECT_NEAR(f.maxMs, c.max, 1e-6);
        EXPECT_EQ(f.device, c.device);
    }
}

TEST(AvSync, P99IsOfTheOffsetsSize) {
    // 99 pictures 1 ms late and one 30 ms early: 99 % are within 1 ms, the worst is 30 ms off.
    std::vector<PresentationEvent> events;
    for (int i = 0; i < 100; ++i) {
        events.push_back(Audio(i * 20, 1000 + i * 20, 0));
        events.push_back(Picture(i * 20, 1000 + i * 20 + (i == 50 ? -30 : 1)));
    }
    qtvplay::SyncFigures f = qtvplay::AvSync(events);
    EXPECT_EQ(f.pairs, 100u);
    EXPECT_NEAR(f.medianMs, 1, 1e-6);
    EXPECT_NEAR(f.p99Ms, 1, 1e-6);
    EXPECT_NEAR(f.maxMs, 30, 1e-6);
}

TEST(PresentationLog, FirstPresentationsAndTheLog) {
    std::vector<PresentationEvent> events = {Audio(0, 120, 0), Picture(0, 150), Audio(20, 110, 20),
                                             Picture(40, 190)};
    PresentationEvent stall;
    stall.kind = PresentationEvent::Stall;
    stall.streamId = 7;
    stall.wall = 10 * kMs;
    stall.held = 300 * kMs;
    events.push_back(stall);
    std::vector<qtvplay::FirstPresented> first = qtvplay::FirstPresentations(events);
    ASSERT_EQ(first.size(), 2u);  // the stall's stream presented nothing
    EXPECT_EQ(first[0].streamId, 0u);
    EXPECT_EQ(first[0].wall, 150 * kMs);
    EXPECT_EQ(first[1].streamId, 1u);
    EXPECT_EQ(first[1].wall, 110 * kMs);

    std::string path = ::testing::TempDir() + "qtvmm_presentation_log.csv";
    std::string error;
    auto name = [](uint32_t id) { return id == 0 ? std::string("video-0") : "audio-0"; };
    ASSERT_TRUE(qtvplay::WritePresentationLog(path, events, 100 * kMs, name, &error)) << error;
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "stream,media_s,wall_s,device_held_s\n"
                          "audio-0,0.0000000,0.0200000,0.0000000\n"
                          "video-0,0.0000000,0.0500000,0.0000000\n"
                          "audio-0,0.0200000,0.0100000,0.0200000\n"
                          "video-0,0.0400000,0.0900000,0.0000000\n");
    std::remove(path.c_str());
    EXPECT_FALSE(
        qtvplay::WritePresentationLog("/nonexistent/dir/log.csv", events, 0, name, &error));
    EXPECT_NE(error.find("cannot be written"), std::string::npos);
}

}  // namespace
