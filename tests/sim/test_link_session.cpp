// test_link_session.cpp - whole sessions over a link with a rate and a delay: everything still
// arrives exactly, and the figures show what the physics of the link demands.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "tools/sim/report.h"
#include "tools/sim/scenario.h"
#include "tools/sim/session.h"

namespace qtvsim {
namespace {

// 2 s of 16 kHz mono PCM: 256 kbit/s of media, about 68 KB on the wire.
std::string StreamScenario(const std::string &flow, const std::string &transportLink) {
    std::string text = "[session]\nname = \"over-a-link\"\n";
    if (!transportLink.empty()) text += "[transport]\nlink = \"" + transportLink + "\"\n";
    text += "[[stream]]\nname = \"pcm\"\ngroup = 1\nid = 1\npreset = \"pcm-16k-mono\"\n"
            "buffer = \"64KiB\"\nduration = \"2s\"\nflow = \"" +
            flow + "\"\n";
    return text;
}

std::string FailedChecks(const SessionResult &result) {
    std::string out;
    for (const Check &c : result.checks)
        if (!c.ok) out += c.name + ": " + c.detail + "\n";
    for (const StreamResult &r : result.streams)
        for (const Check &c : r.checks)
            if (!c.ok) out += r.name + ": " + c.name + ": " + c.detail + "\n";
    return out;
}

// Slow links (half the media's rate) and a fast one, given on the command line or in the
// scenario, with both kinds of flow control: every sample arrives intact, the session lasts at
// least as long as the bytes take on the wire, startup at least a one-way trip, and a link
// slower than the media makes playback stall.
TEST(SimLink, SessionOverALinkDeliversEverythingAtTheLinksPace) {
    struct Case {
        const char *flow;
        const char *option;    // --link
        const char *scenario;  // transport.link
        bool slowerThanMedia;
    } cases[] = {
        {"buffer-level", "128k/20ms/5ms", "", true},
        {"timing", "", "128k/30ms", true},
        {"buffer-level", "2M/40ms/10ms", "64k/1ms", false},  // the option wins
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.flow) + " " + c.option + c.scenario);
        Scenario scenario;
        std::string error;
        ASSERT_TRUE(
            ParseScenario(StreamScenario(c.flow, c.scenario), "link.toml", &scenario, &error))
            << error;
        Options options;
        options.speed = 20;
        options.timeoutSeconds = 20;
        qtvhost::LinkConfig want = scenario.link;
        if (*c.option) {
            ASSERT_TRUE(qtvhost::ParseLink(c.option, &options.link, &error)) << error;
            want = options.link;
        }
        SessionResult result;
        ASSERT_TRUE(RunSession(scenario, options, &result, &error)) << error;
        EXPECT_TRUE(result.passed) << FailedChecks(result);
        ASSERT_TRUE(result.link.active);
        EXPECT_EQ(result.link.config.rate, want.rate);
        EXPECT_EQ(result.link.config.delayMs, want.delayMs);
        ASSERT_EQ(result.streams.size(), 1u);
        const StreamResult &pcm = result.streams[0];
        EXPECT_EQ(pcm.consumedSamples, 100u);

        const qtvhost::LinkStats &down = result.link.toClient;
        double wireMs = double(down.bytes) * 8 * 1000 / want.rate;
        EXPECT_GT(down.bytes, pcm.sentBytes);
        EXPECT_NEAR(down.busyMs, wireMs, 1e-6 * wireMs);
        EXPECT_GE(result.sessionMs, wireMs);
        EXPECT_GE(down.transitMsMax, want.delayMs - want.jitterMs);
        EXPECT_GT(result.link.fromClient.packets, 0u);  // the acknowledgement at least
        EXPECT_GE(pcm.startupMs, want.delayMs - want.jitterMs);
        if (c.slowerThanMedia) {
            EXPECT_GE(pcm.underruns, 1u) << "no stall on a link too slow";
        }
    }
}

// The JSON summary carries the link's figures and each stream's startup and stalls.
TEST(SimLink, JsonHoldsTheLinksFigures) {
    Scenario scenario;
    std::string error;
    ASSERT_TRUE(
        ParseScenario(StreamScenario("buffer-level", "1M/10ms"), "link.toml", &scenario, &error))
        << error;
    Options options;
    options.speed = 20;
    SessionResult result;
    ASSERT_TRUE(RunSession(scenario, options, &result, &error)) << error;
    std::string path = ::testing::TempDir() + "qtvmm-link-" + std::to_string(getpid()) + ".json";
    ASSERT_TRUE(WriteJson(result, path, &error)) << error;
    std::ifstream file(path);
    nlohmann::json j = nlohmann::json::parse(file);
    std::remove(path.c_str());
    ASSERT_TRUE(j["link"].is_object());
    EXPECT_EQ(j["link"]["rate_bps"], 1e6);
    EXPECT_EQ(j["link"]["delay_ms"], 10.0);
    EXPECT_EQ(j["link"]["clock"], "session");
    EXPECT_EQ(j["link"]["to_client"]["bytes"], result.link.toClient.bytes);
    EXPECT_EQ(j["link"]["from_client"]["frames"], result.link.fromClient.packets);
    EXPECT_TRUE(j["link"]["to_client"]["queueing_ms"]["max"].is_number());
    EXPECT_TRUE(j["streams"][0]["startup_ms"].is_number());
    EXPECT_EQ(j["streams"][0]["stalls"], result.streams[0].underruns);

    // Without a link: none in the summary.
    Scenario plain;
    ASSERT_TRUE(ParseScenario(StreamScenario("buffer-level", ""), "plain.toml", &plain, &error));
    SessionResult direct;
    ASSERT_TRUE(RunSession(plain, options, &direct, &error)) << error;
    EXPECT_TRUE(direct.passed) << FailedChecks(direct);
    EXPECT_FALSE(direct.link.active);
    ASSERT_TRUE(WriteJson(direct, path, &error)) << error;
    std::ifstream again(path);
    EXPECT_TRUE(nlohmann::json::parse(again)["link"].is_null());
    std::remove(path.c_str());
}

}  // namespace
}  // namespace qtvsim
