// Data arrival: which packets the driver takes, which it refuses, and how a refusal stays
// recorded for the poll.
#include <cstring>
#include <string>
#include <vector>

#include "tests/fixture.h"

namespace {

using qtvwire::Bytes;

// A packet of |length| bytes with |command|: a StopStream of a key nobody registered, padded,
// which its handler takes without effect. The header's length field says |lengthField|.
Bytes PacketOf(uint32_t length, uint8_t command = CMD_STOP_STREAM, int lengthField = -1) {
    Bytes packet(length, 0);
    if (length >= 2) {
        uint16_t field = lengthField < 0 ? (uint16_t)length : (uint16_t)lengthField;
        packet[0] = (uint8_t)field;
        packet[1] = (uint8_t)(field >> 8);
    }
    if (length >= 3) packet[2] = command;
    for (uint32_t i = 4; i < length && i < 12; i++) packet[i] = 0xF0;
    return packet;
}

class DataArrivalTest : public qtvtest::DriverTest {
protected:
    // A fresh instance: lastError 0, frame limit from the transport's hook answer.
    void Reopen() {
        ASSERT_EQ(Close(), STATUS_OK);
        ASSERT_EQ(host().OpenChannel(), STATUS_OK);
        opened_ = true;
    }
    // Resets the frame limit through MmInfo from the output handle's size.
    void SetFrameLimitThroughInfo(uint16_t handleSize) {
        host().Transport().Config().outputHandleSize = handleSize;
        uint8_t buffer[50];
        InfoRequest request{};
        request.buffer = buffer;
        request.length = sizeof buffer;
        uint16_t size = 0;
        ASSERT_EQ(host().Info(&request, &size), STATUS_OK);
    }
    MmDataArrivalProc Hook() { return host().Transport().Hook(); }
};

TEST_F(DataArrivalTest, RefusalTableAtTheDefaultFrameLimit) {
    // The host's transport answers frame size 2049: frameLimit 2048, packets up to 2044.
    struct Case {
        const char *what;
        Bytes packet;
        uint32_t expected;
    } cases[] = {
        {"header only", PacketOf(4), STATUS_OK},
        {"longest", PacketOf(2044), STATUS_OK},
        {"one too long", PacketOf(2045), STATUS_INVALID_PARAMETER},
        {"far too long", PacketOf(0xFFFF), STATUS_INVALID_PARAMETER},
        {"shorter than a header", PacketOf(3), STATUS_INVALID_PARAMETER},
        {"empty", Bytes(), STATUS_INVALID_PARAMETER},
        {"command 7", PacketOf(12, 7), STATUS_INVALID_PARAMETER},
        {"command 9", PacketOf(12, 9), STATUS_INVALID_PARAMETER},
        {"command 0x80", PacketOf(12, 0x80), STATUS_INVALID_PARAMETER},
        {"command 255", PacketOf(12, 0xFF), STATUS_INVALID_PARAMETER},
        {"length field says 2", PacketOf(12, CMD_STOP_STREAM, 2), STATUS_OK},
        {"length field says 0xFFFF", PacketOf(12, CMD_STOP_STREAM, 0xFFFF), STATUS_OK},
    };
    for (const Case &c : cases) {
        Reopen();
        EXPECT_EQ(host().Deliver(c.packet), c.expected) << c.what;
        // A refusal is what every later poll reports; a taken packet leaves nothing to send.
        uint32_t poll = c.expected == STATUS_OK ? STATUS_NO_DATA : c.expected;
        EXPECT_EQ(host().Poll(), poll) << c.what;
        EXPECT_EQ(host().Poll(), poll) << c.what;
    }
}

TEST_F(DataArrivalTest, CallsWithoutInstanceOrPacket) {
    MmDataArrivalProc hook = Hook();
    ASSERT_NE(hook, nullptr);
    Bytes packet = PacketOf(12);
    // Not open: refused and not recorded anywhere.
    EXPECT_EQ(hook(nullptr, nullptr, packet.data(), 12), STATUS_INVALID_PARAMETER);
    InstanceRecord closed{};
    EXPECT_EQ(hook(&closed, nullptr, packet.data(), 12), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(host().Poll(), STATUS_NO_DATA);
    // Open but no packet: refused and recorded.
    EXPECT_EQ(hook(&host().Instance(), nullptr, nullptr, 12), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(host().Poll(), STATUS_INVALID_PARAMETER);
}

// The bound is frameLimit - 4, compared as signed numbers: a limit of 0 to 7 takes no packet
// at all. The limit comes from the hook's frame size (low 16 bits - 1) at open and from the
// output handle after MmInfo.
TEST_F(DataArrivalTest, FrameLimitTable) {
    struct Case {
        const char *what;
        uint32_t frameSize;  // the hook's answer at open
        int handleSize;      // >= 0: then MmInfo with this output handle size
        uint32_t longest;    // longest packet taken; 0: none
    } cases[] = {
        {"hook 9", 9, -1, 4},
        {"hook 8", 8, -1, 0},
        {"hook 5", 5, -1, 0},
        {"hook 1: limit 0", 1, -1, 0},
        {"hook 0: limit 0xFFFF", 0, -1, 65531},
        {"hook high bits ignored", 0x10000 + 1001, -1, 996},
        {"info 1001", 2049, 1001, 996},
        {"info 9", 2049, 9, 4},
        {"info 8", 2049, 8, 0},
        {"info 1: limit 0", 2049, 1, 0},
        {"info 0: limit 0xFFFF", 2049, 0, 65531},
    };
    for (const Case &c : cases) {
        host().Transport().Config().frameSize = c.frameSize;
        Reopen();
        if (c.handleSize >= 0) SetFrameLimitThroughInfo((uint16_t)c.handleSize);
        if (c.longest >= 4) {
            EXPECT_EQ(host().Deliver(PacketOf(c.longest)), STATUS_OK) << c.what;
            EXPECT_EQ(host().Poll(), STATUS_NO_DATA) << c.what;
        }
        if (c.longest < 0xFFFF) {
            uint32_t refused = c.longest >= 4 ? c.longest + 1 : 4;
            EXPECT_EQ(host().Deliver(PacketOf(refused)), STATUS_INVALID_PARAMETER) << c.what;
            EXPECT_EQ(host().Poll(), STATUS_INVALID_PARAMETER) << c.what;
        }
    }
    host().Transport().Config().frameSize = 2049;
    host().Transport().Config().outputHandleSize = 2049;
}

// lastError: set by the first refusal or failure, overwritten by a later one, never cleared
// by success; packets keep being dispatched and their replies wait behind it.
TEST_F(DataArrivalTest, LastErrorIsStickyUntilReopen) {
    EXPECT_EQ(host().Deliver(PacketOf(12, 9)), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(host().Deliver(PacketOf(12)), STATUS_OK);
    Bytes query = qtvwire::PropertyList({qtvwire::U32Item(0, 0)});
    EXPECT_EQ(Send(CMD_QUERY_PROPERTIES, query), STATUS_OK);
    host().Transport().ClearCalls();
    for (int i = 0; i < 3; i++) EXPECT_EQ(host().Poll(), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(host().Transport().Calls().empty());

    // A handler's own failure replaces it.
    host().Memory().FailAllocation(1, true);
    uint32_t failed = Send(CMD_SET_PROPERTIES, qtvwire::PropertyList({qtvwire::U32Item(1, 5)}));
    host().Memory().FailAllocation(0);
    EXPECT_EQ(failed, STATUS_NO_MEMORY);
    EXPECT_EQ(host().Poll(), STATUS_NO_MEMORY);
    EXPECT_EQ(host().Deliver(PacketOf(12)), STATUS_OK);
    EXPECT_EQ(host().Poll(), STATUS_NO_MEMORY);
    EXPECT_TRUE(host().Transport().Calls().empty());

    // A new instance starts clean and sends what it is asked for.
    Reopen();
    EXPECT_EQ(Send(CMD_QUERY_PROPERTIES, query), STATUS_OK);
    std::vector<qtvwire::ClientMessage> sent = DrainMessages();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].command, MSG_PROPERTIES_REPLY);
}

// Every command code 0 to 6 reaches a handler of its own.
TEST_F(DataArrivalTest, EachCommandReachesItsHandler) {
    using Kind = qtvhost::EngineCall::Kind;
    EXPECT_EQ(Send(CMD_QUERY_PROPERTIES, qtvwire::PropertyList({qtvwire::U32Item(2, 0)})),
              STATUS_OK);
    EXPECT_EQ(engine().CallsOf(Kind::GetProperties).size(), 1u);
    std::vector<qtvwire::ClientMessage> sent = DrainMessages();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].command, MSG_PROPERTIES_REPLY);

    EXPECT_EQ(Send(CMD_SET_PROPERTIES, qtvwire::PropertyList({qtvwire::U32Item(1, 5)})), STATUS_OK);
    EXPECT_EQ(engine().CallsOf(Kind::SetProperties).size(), 1u);

    EXPECT_EQ(Send(CMD_CREATE_STREAM, qtvwire::StreamSetup(4, 2, 1000, {})), STATUS_OK);
    ASSERT_EQ(engine().CallsOf(Kind::StreamOperation).size(), 1u);
    EXPECT_EQ(engine().CallsOf(Kind::StreamOperation)[0].operation, MMA_OPERATION_CREATE);
    sent = DrainMessages();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].command, MSG_STREAM_ACK);

    EXPECT_EQ(Send(CMD_CHANGE_FORMAT, qtvwire::StreamSetup(4, 2, 0x1234, {})), STATUS_OK);
    std::vector<qtvhost::EngineCall> changes = engine().CallsOf(Kind::ChangeFormat);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].parameter, 0x1234u);

    engine().ClearCalls();
    EXPECT_EQ(Send(CMD_STREAM_CONTROL, qtvwire::StreamControl(4, 2, {qtvwire::Item{1, {}, 0}})),
              STATUS_OK);
    std::vector<qtvhost::EngineCall> notices = engine().CallsOf(Kind::NotifyStream);
    ASSERT_EQ(notices.size(), 1u);
    ASSERT_EQ(notices[0].items.size(), 1u);
    EXPECT_EQ(notices[0].items[0].tag, 1u);

    EXPECT_EQ(Send(CMD_STOP_STREAM, qtvwire::StopStream(4, 2)), STATUS_OK);
    std::vector<qtvhost::EngineCall> ops = engine().CallsOf(Kind::StreamOperation);
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].operation, MMA_OPERATION_STOP);
}

}  // namespace
