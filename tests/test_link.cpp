// test_link.cpp - the link under the reference host's transport: its timing model on a clock
// of the test's own, its textual form, and the driver's traffic over it both ways.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fixture.h"
#include "host/link.h"

namespace qtvtest {
namespace {

using qtvhost::LinkConfig;
using qtvhost::LinkDirection;

LinkConfig Link(double rate, double delayMs, double jitterMs = 0, uint32_t buffer = 0) {
    LinkConfig config;
    config.rate = rate;
    config.delayMs = delayMs;
    config.jitterMs = jitterMs;
    config.bufferBytes = buffer;
    return config;
}

// At 8 kbit/s a byte takes 1 ms: each packet waits for the ones before it, is serialised,
// then travels the delay.
TEST(LinkModel, SerialisesQueuesAndDelaysInOrder) {
    LinkDirection link;
    link.Configure(Link(8000, 40, 0, 1000), 0);
    struct Case {
        double at;
        uint32_t bytes;
        uint64_t buffered;  // in the send buffer just before it is sent
        double arrival;     // wire start + bytes ms + 40
        double queued;      // wait behind earlier packets
    } cases[] = {
        {0, 100, 0, 140, 0},     // on the wire 0..100
        {0, 50, 100, 190, 100},  // behind it: 100..150
        {120, 10, 50, 200, 30},  // behind the second still: 150..160
        {300, 20, 0, 360, 0},    // an idle link: 300..320
    };
    double queueMax = 0;
    for (const Case &c : cases) {
        EXPECT_EQ(link.Buffered(c.at), c.buffered) << c.at;
        link.Send(c.at, std::vector<uint8_t>(c.bytes, static_cast<uint8_t>(c.bytes)), c.bytes);
        queueMax = std::max(queueMax, c.queued);
    }
    for (const Case &c : cases) {
        EXPECT_DOUBLE_EQ(link.NextArrival(), c.arrival);
        EXPECT_FALSE(link.Due(c.arrival - 0.001)) << c.at;
        ASSERT_TRUE(link.Due(c.arrival)) << c.at;
        std::vector<uint8_t> packet = link.Take();
        EXPECT_EQ(packet, std::vector<uint8_t>(c.bytes, static_cast<uint8_t>(c.bytes)));
    }
    EXPECT_TRUE(link.Empty());
    EXPECT_EQ(link.NextArrival(), -1);
    const qtvhost::LinkStats &stats = link.Stats();
    EXPECT_EQ(stats.packets, 4u);
    EXPECT_EQ(stats.bytes, 180u);
    EXPECT_DOUBLE_EQ(stats.busyMs, 180);
    EXPECT_DOUBLE_EQ(stats.queueMsTotal, 130);
    EXPECT_DOUBLE_EQ(stats.queueMsMax, queueMax);
    EXPECT_DOUBLE_EQ(stats.transitMsMax, 190);
}

// A packet holds its room until its last bit is on the wire; an empty buffer takes any packet.
TEST(LinkModel, SendBufferRefusesWhatDoesNotFit) {
    LinkDirection link;
    link.Configure(Link(8000, 10, 0, 100), 0);
    EXPECT_TRUE(link.HasRoom(0, 500));  // empty: even a packet above the buffer
    link.Send(0, std::vector<uint8_t>(60), 60);
    EXPECT_TRUE(link.HasRoom(0, 40));
    EXPECT_FALSE(link.HasRoom(0, 41));
    EXPECT_FALSE(link.HasRoom(59.5, 41));
    EXPECT_TRUE(link.HasRoom(60, 100));  // serialised, though not arrived
    EXPECT_FALSE(link.Due(60));
    EXPECT_EQ(link.Stats().refused, 2u);
}

// Each packet's delay varies within +-jitter, and none overtakes the one before it.
TEST(LinkModel, JitterVariesTheDelayAndKeepsTheOrder) {
    LinkDirection link;
    link.Configure(Link(8e6, 40, 5), 7);
    const int count = 2000;
    // 1000 bytes take 1 ms; one every 2 ms leaves the link idle between them, so that only the
    // propagation varies, and every 7th comes close behind the one before.
    std::vector<double> wireEnd;
    double at = 0;
    for (int i = 0; i < count; ++i) {
        at += i % 7 == 0 ? 0.01 : 2;
        double begin = wireEnd.empty() ? at : std::max(at, wireEnd.back());
        wireEnd.push_back(begin + 1);
        link.Send(at, std::vector<uint8_t>(1, static_cast<uint8_t>(i)), 1000);
    }
    double previous = 0, low = 1e9, high = 0;
    for (int i = 0; i < count; ++i) {
        double arrival = link.NextArrival();
        ASSERT_TRUE(link.Due(arrival));
        ASSERT_EQ(link.Take()[0], static_cast<uint8_t>(i));
        double delay = arrival - wireEnd[i];
        EXPECT_GE(arrival, previous) << i;
        EXPECT_GE(delay, 35 - 1e-9) << i;
        // Above the upper bound only to wait for the packet before.
        if (arrival != previous) {
            EXPECT_LE(delay, 45 + 1e-9) << i;
        }
        low = std::min(low, delay);
        high = std::max(high, delay);
        previous = arrival;
    }
    EXPECT_LT(low, 36);
    EXPECT_GT(high, 44);
}

TEST(LinkModel, DefaultBufferIsTheRoundTripsBandwidthDelayProduct) {
    EXPECT_EQ(qtvhost::LinkDefaultBuffer(Link(8e6, 40)), 80000u);  // 1 MB/s for 80 ms
    EXPECT_EQ(qtvhost::LinkDefaultBuffer(Link(1e6, 10)), 65536u);  // at least 64 KiB
    EXPECT_EQ(qtvhost::LinkDefaultBuffer(Link(100e9, 60000)), 64u * 1048576);
}

TEST(LinkText, ReadsRateDelayAndJitter) {
    struct Good {
        const char *text;
        double rate, delayMs, jitterMs;
    } good[] = {
        {"8M", 8e6, 0, 0},
        {"8M/40ms/5ms", 8e6, 40, 5},
        {"1.5M/0.5s", 1.5e6, 500, 0},
        {"64k/250us", 64e3, 0.25, 0},
        {"2K/10/10", 2e3, 10, 10},
        {"100G/0", 100e9, 0, 0},
        {"12000000/1s/0.1s", 12e6, 1000, 100},
    };
    for (const Good &g : good) {
        LinkConfig config;
        std::string error;
        ASSERT_TRUE(qtvhost::ParseLink(g.text, &config, &error)) << g.text << ": " << error;
        EXPECT_DOUBLE_EQ(config.rate, g.rate) << g.text;
        EXPECT_DOUBLE_EQ(config.delayMs, g.delayMs) << g.text;
        EXPECT_DOUBLE_EQ(config.jitterMs, g.jitterMs) << g.text;
    }
    struct Bad {
        const char *text;
        const char *says;
    } bad[] = {
        {"", "the rate '' is not a number"},
        {"8X/40ms", "the rate '8X' is not a number"},
        {"8 M", "the rate '8 M' is not a number"},
        {"1e6", "the rate '1e6' is not a number"},
        {"inf", "the rate 'inf' is not a number"},
        {"0", "the rate 0 is not between 1k and 100G"},
        {"-8M", "the rate -8M is not between"},
        {"999", "the rate 999 is not between"},
        {"8M/", "the delay '' is not a time"},
        {"8M/forty", "the delay 'forty' is not a time"},
        {"8M/40min", "the delay '40min' is not a time"},
        {"8M/-1ms", "the delay -1ms is not between 0 and 60 s"},
        {"8M/61s", "the delay 61s is not between"},
        {"8M/40ms/x", "the jitter 'x' is not a time"},
        {"8M/5ms/6ms", "the jitter 6ms is above the delay 5ms"},
        {"8M/1ms/1ms/1ms", "expected RATE[/DELAY[/JITTER]]"},
    };
    for (const Bad &b : bad) {
        LinkConfig config = Link(1e6, 7, 3);
        std::string error;
        EXPECT_FALSE(qtvhost::ParseLink(b.text, &config, &error)) << b.text;
        EXPECT_EQ(error.find(std::string("'") + b.text + "': "), 0u) << error;
        EXPECT_NE(error.find(b.says), std::string::npos) << b.text << ": " << error;
        EXPECT_DOUBLE_EQ(config.rate, 1e6) << "a refused text changes nothing";
        EXPECT_DOUBLE_EQ(config.delayMs, 7);
    }
    EXPECT_EQ(qtvhost::LinkText(Link(8e6, 40, 5)), "8 Mbit/s, 40 ms +-5 ms");
    EXPECT_EQ(qtvhost::LinkText(Link(64e3, 0.25)), "64 kbit/s, 0.25 ms");
}

// The driver over a link of 80 kbit/s (10 bytes a ms) and 30 ms, on the test's clock.
class LinkTransportTest : public DriverTest {
protected:
    double now_ = 0;
    uint32_t buffer_ = 0;

    void ConfigureHost(qtvhost::HostConfig &config) override {
        config.transport.link = Link(80000, 30, 0, buffer_);
        config.transport.link.clockMs = [this] { return now_; };
    }

    Bytes Query() {
        return qtvwire::Packet(CMD_QUERY_PROPERTIES,
                               qtvwire::PropertyList({qtvwire::U32Item(0, 0)}));
    }

    std::vector<qtvwire::ClientMessage> Arrived() {
        std::vector<qtvwire::ClientMessage> out;
        for (const Bytes &packet : host().Transport().TakePackets()) {
            qtvwire::ClientMessage message;
            std::string error;
            EXPECT_TRUE(qtvwire::DecodeClientPacket(packet, &message, &error)) << error;
            out.push_back(message);
        }
        return out;
    }
};

// The server's packet reaches the driver once it has arrived; the reply travels back.
TEST_F(LinkTransportTest, PacketsArriveWhenTheirTimeComes) {
    qtvhost::HostTransport &transport = host().Transport();
    Bytes query = Query();
    ASSERT_TRUE(transport.SendToClient(query));
    double down = (query.size() + 4) / 10.0 + 30;
    uint32_t status = 0;
    now_ = down - 0.01;
    EXPECT_FALSE(transport.ArrivalDue());
    EXPECT_FALSE(host().DeliverArrival(&status));
    EXPECT_EQ(engine().CallsOf(qtvhost::EngineCall::GetProperties).size(), 0u);
    now_ = down + 1e-6;
    ASSERT_TRUE(host().DeliverArrival(&status));
    EXPECT_EQ(status, STATUS_OK);
    EXPECT_EQ(engine().CallsOf(qtvhost::EngineCall::GetProperties).size(), 1u);

    EXPECT_EQ(host().PollAll(), STATUS_NO_DATA);  // written to the link
    EXPECT_TRUE(Arrived().empty());
    EXPECT_FALSE(transport.LinkIdle());
    double up = now_ + transport.LinkFigures().fromClient.bytes / 10.0 + 30;
    EXPECT_NEAR(transport.NextLinkArrival(), up, 1e-6);
    now_ = up - 0.01;
    EXPECT_TRUE(Arrived().empty());
    now_ = up + 1e-6;
    std::vector<qtvwire::ClientMessage> replies = Arrived();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].command, MSG_PROPERTIES_REPLY);
    EXPECT_TRUE(transport.LinkIdle());
}

class SmallLinkBufferTest : public LinkTransportTest {
protected:
    SmallLinkBufferTest() { buffer_ = 16; }
};

// A full send buffer: the driver's poll answers STATUS_RETRY and sends the frame later; the
// server's send is refused and nothing is queued.
TEST_F(SmallLinkBufferTest, FullBufferMakesThePollRetry) {
    qtvhost::HostTransport &transport = host().Transport();
    for (int i = 0; i < 2; ++i) ASSERT_EQ(host().Deliver(Query()), STATUS_OK);
    EXPECT_EQ(host().Poll(), STATUS_NO_DATA);  // the first reply: an empty buffer takes it
    EXPECT_EQ(host().Poll(), STATUS_RETRY);
    EXPECT_EQ(host().Poll(), STATUS_RETRY);
    EXPECT_EQ(transport.LinkFigures().fromClient.refused, 2u);
    uint64_t first = transport.LinkFigures().fromClient.bytes;
    now_ = first / 10.0 + 1e-6;  // its last bit is on the wire
    EXPECT_EQ(host().PollAll(), STATUS_NO_DATA);
    now_ = 1000;
    std::vector<qtvwire::ClientMessage> replies = Arrived();
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[1].command, MSG_PROPERTIES_REPLY);

    Bytes query = Query();
    ASSERT_TRUE(transport.SendToClient(query));
    EXPECT_FALSE(transport.SendToClient(query));
    now_ += (query.size() + 4) / 10.0 + 1e-6;
    EXPECT_TRUE(transport.SendToClient(query));
}

}  // namespace
}  // namespace qtvtest
