// Flood: the server keeps sending property queries and control commands while the transport
// refuses every frame, so replies pile up in the outbound queue, with a host byte budget that
// the driver's memory must stay within.
#include <string>
#include <vector>

#include "tests/fixture.h"

namespace {

using qtvwire::Bytes;
using qtvwire::ClientMessage;
using qtvwire::Item;

const uint32_t kGroup = 9, kStream = 1;

class FloodTest : public qtvtest::DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        // The engine leaves the values alone, so each reply carries its query's number.
        engine().Config().properties.clear();
        qtvwire::MediaType type;
        Item media;
        media.tag = SETUP_TAG_MEDIA_TYPE;
        media.value = qtvwire::EncodeMediaType(type);
        ASSERT_EQ(Send(CMD_CREATE_STREAM, qtvwire::StreamSetup(kGroup, kStream, 4096, {media})),
                  STATUS_OK);
        Drain();
        host().Transport().RefuseReserveAlways(true);
    }

    // Query |n|: properties 0, 1 and 2 holding n, n + 1 and n + 2.
    uint32_t Query(uint32_t n) {
        return Send(CMD_QUERY_PROPERTIES,
                    qtvwire::PropertyList({qtvwire::U32Item(0, n), qtvwire::U32Item(1, n + 1),
                                           qtvwire::U32Item(2, n + 2)}));
    }

    // A control command with a value and a raw string (no reply, but memory while decoded).
    uint32_t Control(uint32_t n) {
        Item raw;
        raw.tag = 9;
        raw.value.assign(200, (uint8_t)n);
        return Send(CMD_STREAM_CONTROL,
                    qtvwire::StreamControl(kGroup, kStream, {qtvwire::U32Item(5, n), raw}));
    }

    // Everything sent once the transport accepts again, decoded.
    std::vector<ClientMessage> Released() {
        host().Transport().RefuseReserveAlways(false);
        return DrainMessages();
    }

    // True when the allocations made by |step| all succeeded.
    template <typename Step>
    bool NoneFailed(Step step) {
        uint64_t before = host().Memory().Stats().failedAllocations;
        step();
        return host().Memory().Stats().failedAllocations == before;
    }
};

// Within the budget every reply is queued while the transport refuses, and once it accepts
// they all leave, in order and whole.
TEST_F(FloodTest, QueuedRepliesLeaveInOrderOnceTheTransportAccepts) {
    host().Memory().SetBudget(host().Memory().Stats().liveBytes + (1u << 20));
    const uint32_t kQueries = 3000;
    for (uint32_t n = 0; n < kQueries; n++) {
        ASSERT_EQ(Query(n), STATUS_OK) << "query " << n;
        if (n % 10 == 0) {
            ASSERT_EQ(Control(n), STATUS_OK) << "control " << n;
        }
        if (n % 100 == 0) {
            EXPECT_EQ(host().Poll(), STATUS_RETRY);
        }
    }
    EXPECT_EQ(host().Memory().Stats().failedAllocations, 0u);
    EXPECT_EQ(engine().CallsOf(qtvhost::EngineCall::NotifyStream).size(), kQueries / 10);

    std::vector<ClientMessage> sent = Released();
    ASSERT_EQ(sent.size(), kQueries);
    for (uint32_t n = 0; n < kQueries; n++) {
        ASSERT_EQ(sent[n].command, MSG_PROPERTIES_REPLY);
        ASSERT_EQ(sent[n].properties.size(), 3u);
        EXPECT_EQ(sent[n].properties[0], std::make_pair(0u, n));
        EXPECT_EQ(sent[n].properties[1], std::make_pair(1u, n + 1));
        EXPECT_EQ(sent[n].properties[2], std::make_pair(2u, n + 2));
    }
}

// Past the budget the host refuses, the budget holds, and each command answers as documented:
// a query whose reply (or decoder) cannot be had answers STATUS_NO_MEMORY, one whose value
// holders cannot be had is dropped with STATUS_OK, and a control command that cannot be decoded
// answers STATUS_NO_MEMORY. Exactly the queries whose allocations all succeeded have a reply
// queued. The first failure is recorded, so from then on the poll reports it and writes nothing
// (the queue is released at close).
TEST_F(FloodTest, PastTheBudgetEveryFailureIsAnsweredAsDocumented) {
    uint64_t budget = host().Memory().Stats().liveBytes + (64u << 10);
    host().Memory().SetBudget(budget);
    std::vector<uint32_t> queued;
    uint32_t noMemory = 0;
    for (uint32_t n = 0; n < 3000; n++) {
        uint32_t status = STATUS_OK;
        bool whole = NoneFailed([&] { status = Query(n); });
        if (whole) {
            EXPECT_EQ(status, STATUS_OK) << "query " << n;
            queued.push_back(n);
        } else {
            EXPECT_TRUE(status == STATUS_OK || status == STATUS_NO_MEMORY)
                << "query " << n << ": " << qtvwire::StatusName(status);
            if (status == STATUS_NO_MEMORY) noMemory++;
        }
        if (n % 10 == 0) {
            whole = NoneFailed([&] { status = Control(n); });
            EXPECT_EQ(status, whole ? STATUS_OK : STATUS_NO_MEMORY) << "control " << n;
        }
        ASSERT_LE(host().Memory().Stats().liveBytes, budget);
    }
    EXPECT_LE(host().Memory().Stats().peakBytes, budget);
    EXPECT_GT(noMemory, 0u);
    EXPECT_LT(queued.size(), 3000u);

    // The recorded failure stops the poll: nothing leaves, the transport is not called.
    host().Transport().RefuseReserveAlways(false);
    host().Transport().ClearCalls();
    EXPECT_EQ(host().Poll(), STATUS_NO_MEMORY);
    EXPECT_TRUE(host().Transport().Calls().empty());
    EXPECT_EQ(host().Transport().PendingPackets(), 0u);
}

// The same flood with a transport that takes one frame now and then: the frames that leave
// before the first failure carry the oldest queued replies, in order.
TEST_F(FloodTest, RepliesQueuedBeforeTheFirstFailureArriveInOrder) {
    uint64_t budget = host().Memory().Stats().liveBytes + (16u << 10);
    host().Memory().SetBudget(budget);
    std::vector<uint32_t> queued;
    for (uint32_t n = 0; n < 2000; n++) {
        uint32_t status = STATUS_OK;
        bool whole = NoneFailed([&] { status = Query(n); });
        if (!whole) {
            EXPECT_TRUE(status == STATUS_OK || status == STATUS_NO_MEMORY);
            if (status == STATUS_NO_MEMORY) break;  // recorded: the poll stops from here on
            continue;
        }
        ASSERT_EQ(status, STATUS_OK);
        queued.push_back(n);
        if (n % 3 == 0) {  // the transport takes one frame
            host().Transport().RefuseReserveAlways(false);
            EXPECT_EQ(host().Poll(), STATUS_NO_DATA);
            host().Transport().RefuseReserveAlways(true);
        }
    }
    ASSERT_FALSE(queued.empty());
    std::vector<Bytes> packets = host().Transport().TakePackets();
    std::vector<uint32_t> arrived;
    for (const Bytes &packet : packets) {
        ClientMessage m;
        std::string error;
        ASSERT_TRUE(qtvwire::DecodeClientPacket(packet, &m, &error)) << error;
        ASSERT_EQ(m.properties.size(), 3u);
        arrived.push_back(m.properties[0].second);
    }
    // The frames that left carry the oldest queued replies, in order.
    ASSERT_LE(arrived.size(), queued.size());
    EXPECT_EQ(arrived, std::vector<uint32_t>(queued.begin(), queued.begin() + arrived.size()));
    EXPECT_GT(arrived.size(), 0u);
}

}  // namespace
