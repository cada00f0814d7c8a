// The export, the procedure table and MmOpen: what a host engine sees when it loads the driver,
// opens the channel and meets every failure the open can meet.
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "tests/fixture.h"

namespace {

using qtvwire::Bytes;

// Takes a raw entry from the procedure table the driver handed to the host. The host's own
// wrappers supply the instance themselves, so calling the entry directly is how these tests pass
// null for it. The cast is unchecked: Proc has to be the type that belongs to the slot at index.
template <typename Proc>
Proc DriverProc(qtvhost::ReferenceHost &host, int index) {
    return reinterpret_cast<Proc>(host.Procedures()[index]);
}

// A host with the driver loaded and the channel closed.
class EntryTest : public qtvtest::DriverTest {
protected:
    // Set in the constructor because GoogleTest runs SetUp after construction, so the flag is
    // already in place when the fixture decides whether to open.
    EntryTest() { openOnSetUp_ = false; }

    // Opens; on success the fixture closes at teardown.
    uint32_t Open(uint16_t *recordSize = nullptr) {
        uint32_t status = host().OpenChannel(recordSize);
        // Overwritten by every call, so it tells only how the latest open went. Close an open
        // channel before calling this again.
        opened_ = status == STATUS_OK;
        return status;
    }

    // After a failed open: nothing of the driver is left and the host saw no breach.
    void ExpectNothingLeft(const std::string &what) {
        EXPECT_EQ(host().Instance().driver, nullptr) << what;
        EXPECT_EQ(host().Memory().LiveBlocks(), 0u) << what << host().Memory().LeakReport();
        EXPECT_EQ(host().LiveMutexes(), 0u) << what;
        EXPECT_FALSE(host().HookRegistered()) << what;
        // The index into Violations() is evaluated only when the expectation fails, since
        // GoogleTest skips the streamed operands on success. An empty list is therefore never
        // indexed.
        EXPECT_TRUE(host().Violations().empty()) << what << ": " << host().Violations()[0];
    }
};

// Calls load and unload directly on a separate record, while the host keeps the one it loaded the
// driver with. Comparing the whole record with a prepared copy catches a write to any field
// outside the three that are expected to change.
TEST_F(EntryTest, LoadWritesOnlyCountTableAndDataBlock) {
    LoadProc load = DriverProc<LoadProc>(host(), DRIVER_PROC_LOAD);
    LoadRecord record;
    std::memset(&record, 0xA5, sizeof record);
    // Goes in before the copy is taken, so a driver that altered the host interface pointer would
    // fail the comparisons below as well.
    record.hostInterface = host().Record().hostInterface;
    LoadRecord expected = record;

    ASSERT_EQ(load(&record), STATUS_OK);
    EXPECT_EQ(record.procedureCount, DRIVER_PROCEDURE_COUNT);
    // A second load hands out the same table address the host already holds, so the table is not
    // built anew for each load.
    EXPECT_EQ(record.procedures, host().Procedures());
    ASSERT_NE(record.dataBlock, nullptr);
    const uint8_t zeros[16] = {0};
    EXPECT_EQ(std::memcmp(record.dataBlock, zeros, sizeof zeros), 0);
    // These three were checked on their own above. Copying them over leaves the comparison to
    // prove that the rest of the record still holds the fill pattern and the host interface.
    expected.procedureCount = record.procedureCount;
    expected.procedures = record.procedures;
    expected.dataBlock = record.dataBlock;
    EXPECT_EQ(std::memcmp(&record, &expected, sizeof record), 0);

    MmUnloadProc unload = DriverProc<MmUnloadProc>(host(), DRIVER_PROC_UNLOAD);
    EXPECT_EQ(unload(nullptr, &record), STATUS_OK);
    // Unload clears exactly the three fields that load wrote; the host interface and the pattern
    // bytes must outlive it.
    expected.procedureCount = 0;
    expected.procedures = nullptr;
    expected.dataBlock = nullptr;
    EXPECT_EQ(std::memcmp(&record, &expected, sizeof record), 0);

    EXPECT_EQ(load(nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(unload(nullptr, nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(EntryTest, OpenBindsEveryTableAndMapsChannelToMask) {
    const char *const names[] = {"QTVMEM", "QTVMODULE",     "QTVCLIB", "QTVMOUSE", "QTVTMR",
                                 "QTVLOG", "QTVMEMINI",     "QTVKBD",  "QTVOS",    "QTVWND",
                                 "QTVENG", "VP.LIB.SUBLST", "QTVFILE", "QTVPATH",  "QTVGRAPH",
                                 "QTVSCA", "QTVSNC",        "QTVSRCC", "QTVEVT"};
    struct Case {
        uint16_t channel;
        uint32_t mask;
    } cases[] = {{0, 0x1}, {3, 0x8}, {31, 0x80000000u}, {33, 0x2}, {0xFFFE, 0x40000000u}};
    uint64_t opens = 0;
    for (const Case &c : cases) {
        host().Transport().Config().channelNumber = c.channel;
        host().Open().channelMask = 0;
        uint16_t recordSize = 0;
        ASSERT_EQ(Open(&recordSize), STATUS_OK) << c.channel;
        opens++;
        EXPECT_EQ(recordSize, 24) << c.channel;
        EXPECT_EQ(host().Open().channelMask, c.mask) << c.channel;
        EXPECT_EQ(host().Instance().channelMask, c.mask) << c.channel;
        EXPECT_EQ(host().Instance().transport, &host().Link());
        EXPECT_EQ(host().Instance().reportedCode, 0u);
        EXPECT_NE(host().Instance().driver, nullptr);
        EXPECT_TRUE(host().HookRegistered());
        EXPECT_EQ(host().Transport().HookInstance(), &host().Instance());
        ASSERT_EQ(Close(), STATUS_OK);
    }
    for (const char *name : names) EXPECT_EQ(host().ServiceTableLookups(name), opens) << name;
    EXPECT_EQ(host().ServiceTableLookups("QTVMMA"), 2 * opens);
    EXPECT_TRUE(host().Violations().empty()) << host().Violations()[0];
}

// Each call nulls one argument and keeps the other two usable, so each refusal can come only from
// the null one. The filled records and the size word show that nothing was written first.
TEST_F(EntryTest, OpenRefusesNullArgumentsWithoutTouchingRecords) {
    MmOpenProc open = DriverProc<MmOpenProc>(host(), DRIVER_PROC_OPEN);
    InstanceRecord instance;
    std::memset(&instance, 0x5C, sizeof instance);
    OpenRecord record;
    std::memset(&record, 0x3D, sizeof record);
    record.transport = &host().Link();
    const InstanceRecord instanceBefore = instance;
    const OpenRecord recordBefore = record;
    uint16_t size = 0x7777;

    EXPECT_EQ(open(nullptr, &record, &size), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(open(&instance, nullptr, &size), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(open(&instance, &record, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(std::memcmp(&instance, &instanceBefore, sizeof instance), 0);
    EXPECT_EQ(std::memcmp(&record, &recordBefore, sizeof record), 0);
    EXPECT_EQ(size, 0x7777);
    // An empty call list proves that the arguments are judged before the transport is asked
    // anything.
    EXPECT_TRUE(host().Transport().Calls().empty());
    ExpectNothingLeft("null arguments");
}

// Shows how far an open gets before it needs the transport: the record size, the host's mask, the
// transport pointer and a zero code are already in place when it fails.
TEST_F(EntryTest, OpenWithoutTransportKeepsTheHostsMask) {
    host().Link().procedures = nullptr;
    // Nonzero presets, so the checks below can tell a field the open wrote from one it never
    // reached.
    host().Instance().channelMask = 0xDEADBEEF;
    host().Instance().reportedCode = 0xDEADBEEF;
    host().Open().channelMask = 0x5A5A5A5A;
    uint16_t recordSize = 0;
    EXPECT_EQ(Open(&recordSize), STATUS_NO_TRANSPORT);
    EXPECT_EQ(recordSize, 24);  // written before the transport is asked
    EXPECT_EQ(host().Instance().channelMask, 0x5A5A5A5Au);
    EXPECT_EQ(host().Instance().transport, &host().Link());
    EXPECT_EQ(host().Instance().reportedCode, 0u);
    ExpectNothingLeft("no transport");
}

// Covers the two transport steps of an open, the channel lookup and the hook call. Whatever code
// either one answers must reach the host as it is, even when it equals one of the driver's own
// codes.
TEST_F(EntryTest, TransportRefusalsComeBackUnchanged) {
    struct Case {
        const char *what;
        uint16_t channel;
        uint32_t lookupResult, hookResult;
        uint32_t expected;
        bool hookCalled;
        uint32_t mask;  // the OpenRecord's mask word afterwards (the host preset 0x11)
    } cases[] = {
        {"no such channel", 0xFFFF, 0, 0, STATUS_FAILED, false, 0x11},
        {"lookup refused", 3, 0xC0DE, 0, 0xC0DE, false, 0x11},
        {"lookup answers a driver code", 3, STATUS_NO_MEMORY, 0, STATUS_NO_MEMORY, false, 0x11},
        {"hook refused", 3, 0, 0xBEEF0001u, 0xBEEF0001u, true, 0x8},
    };
    // The transport configuration persists between rounds, so every case sets all three values and
    // an earlier refusal cannot leak into the next.
    for (const Case &c : cases) {
        qtvhost::TransportConfig &config = host().Transport().Config();
        config.channelNumber = c.channel;
        config.lookupResult = c.lookupResult;
        config.hookResult = c.hookResult;
        host().Transport().ClearCalls();
        host().Open().channelMask = 0x11;
        EXPECT_EQ(Open(), c.expected) << c.what;
        bool hookCalled = false;
        for (const qtvhost::TransportCall &call : host().Transport().Calls())
            hookCalled |= call.kind == qtvhost::TransportCall::Set;
        EXPECT_EQ(hookCalled, c.hookCalled) << c.what;
        // The mask is written between the two steps. A failed lookup leaves the preset 0x11, but a
        // refused hook comes after channel 3 has already become 1 << 3 = 0x8, and the failed open
        // does not restore the old value.
        EXPECT_EQ(host().Open().channelMask, c.mask) << c.what;
        EXPECT_EQ(host().Instance().channelMask, c.mask) << c.what;
        EXPECT_EQ(host().Transport().Hook(), nullptr) << c.what;
        ExpectNothingLeft(c.what);
    }
}

// Fails one table at a time and lifts the failure before the next round, so each name is shown to
// be enough on its own to stop the open.
TEST_F(EntryTest, ChannelTableThatCannotBeBoundFailsTheOpen) {
    for (const char *name : {"QTVSNC", "QTVMMA", "QTVSRCC", "QTVEVT"}) {
        host().FailServiceTable(name, 7);
        EXPECT_EQ(Open(), E_FAIL) << name;
        host().FailServiceTable(name, 0);
        ExpectNothingLeft(name);
    }
    // The tables bound only for the host's sake never fail the open.
    host().FailServiceTable("QTVMODULE", 7);
    host().FailServiceTable("QTVSCA", 7);
    // Both tables fail together here and the open still succeeds. The channel is left open for the
    // fixture to close.
    EXPECT_EQ(Open(), STATUS_OK);
}

// Fails each allocation and each host object of a good open in turn: every run answers a
// clean code, leaves nothing behind, and the channel still opens afterwards.
TEST_F(EntryTest, EveryResourceFailureOfTheOpenIsClean) {
    // A good open is measured first, and its counts set how many failure rounds follow. An
    // allocation added to the open is thus covered without changing this test. The counter is
    // cumulative, hence the difference.
    uint64_t before = host().Memory().Stats().allocateCalls;
    ASSERT_EQ(Open(), STATUS_OK);
    uint64_t allocations = host().Memory().Stats().allocateCalls - before;
    // Read while the channel is open, so it counts the mutexes an open instance holds, not ones
    // created and released on the way.
    uint64_t mutexes = host().LiveMutexes();
    ASSERT_EQ(Close(), STATUS_OK);
    // With a count of zero the loop below would run no round and the test would prove nothing.
    ASSERT_GT(allocations, 0u);

    std::set<uint32_t> seen;
    for (uint64_t k = 1; k <= allocations; k++) {
        // The count starts at 1 from the moment of arming, so k picks the k-th allocation of this
        // open.
        host().Memory().FailAllocation(k);
        uint32_t status = Open();
        // Disarmed at once, whatever the outcome, so that a failure still pending cannot hit a
        // later open.
        host().Memory().FailAllocation(0);
        std::string what = "allocation " + std::to_string(k);
        if (k == 1) {
            EXPECT_EQ(status, STATUS_NO_MEMORY) << what;  // the MmDriver
        }
        EXPECT_TRUE(status == STATUS_NO_MEMORY || status == E_FAIL) << what << ": " << status;
        seen.insert(status);
        // A failed EXPECT does not end the test. Closing after an unexpected success keeps the
        // following rounds starting from a closed channel.
        if (status == STATUS_OK) Close();
        ExpectNothingLeft(what);
    }
    // At least one of the failed allocations has to surface as E_FAIL instead of STATUS_NO_MEMORY,
    // so the two codes are not interchangeable to a caller.
    EXPECT_EQ(seen.count(E_FAIL), 1u) << "the host event state record";

    for (uint64_t k = 1; k <= mutexes; k++) {
        host().FailMutexCreate((uint32_t)k);
        uint32_t status = Open();
        host().FailMutexCreate(0);
        std::string what = "mutex " + std::to_string(k);
        EXPECT_TRUE(status == STATUS_NO_MEMORY || status == E_FAIL) << what << ": " << status;
        if (status == STATUS_OK) Close();
        ExpectNothingLeft(what);
    }

    host().FailEventCreate(1);
    EXPECT_EQ(Open(), E_FAIL);
    host().FailEventCreate(0);
    ExpectNothingLeft("event object");

    // After all the failed rounds on this one host, an undisturbed open must still succeed.
    ASSERT_EQ(Open(), STATUS_OK);
}

// This failure comes after the transport has accepted the channel hook, unlike the refusals in
// TransportRefusalsComeBackUnchanged, where no hook remains. The host can therefore still call in,
// and must be turned away each time.
TEST_F(EntryTest, FailedHookRegistrationWithdrawsTheInstance) {
    host().FailHookRegister(1);
    EXPECT_EQ(Open(), E_FAIL);
    host().FailHookRegister(0);
    ExpectNothingLeft("hook registration");
    // The channel hook stays in place, and refuses everything.
    ASSERT_NE(host().Transport().Hook(), nullptr);
    // The packet itself is a well-formed command, so the refusal is due to the withdrawn instance
    // and not to the data.
    EXPECT_EQ(host().Deliver(qtvwire::Packet(CMD_STOP_STREAM, Bytes(8, 0))),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(host().Poll(), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(host().CloseChannel(), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(host().Context(), nullptr);
}

// ---- Info, query, set and close on an open channel ----

class OpenChannelTest : public qtvtest::DriverTest {};

TEST_F(OpenChannelTest, InfoFillsTheRecordOrAsksForFiftyBytes) {
    struct Case {
        uint16_t length;
        uint32_t expected;
    } cases[] = {{0, STATUS_BUFFER_TOO_SMALL},
                 {49, STATUS_BUFFER_TOO_SMALL},
                 {50, STATUS_OK},
                 {64, STATUS_OK},
                 {0xFFFF, STATUS_OK}};
    host().Transport().Config().outputHandleSize = 1000;
    for (const Case &c : cases) {
        uint8_t buffer[64];
        std::memset(buffer, 0xEE, sizeof buffer);
        InfoRequest request{};
        request.buffer = buffer;
        request.length = c.length;
        uint16_t recordSize = 0;
        EXPECT_EQ(host().Info(&request, &recordSize), c.expected) << c.length;
        EXPECT_EQ(recordSize, 8) << c.length;
        EXPECT_EQ(request.length, 50) << c.length;
        uint8_t expected[64];
        std::memset(expected, 0xEE, sizeof expected);
        if (c.expected == STATUS_OK) {
            const uint8_t fields[][2] = {
                {0, 50}, {1, 0},  {3, 3},  {4, 1},  {5, 2},           {36, 0x8},     {37, 0},
                {38, 0}, {39, 0}, {40, 0}, {41, 0}, {48, 999 & 0xFF}, {49, 999 >> 8}};
            for (const auto &f : fields) expected[f[0]] = f[1];
        }
        EXPECT_EQ(Bytes(buffer, buffer + 64), Bytes(expected, expected + 64)) << c.length;
    }
}

// The null checks come before any write, which the untouched size and length show. The closed
// instance is tried last because it needs the channel closed.
TEST_F(OpenChannelTest, InfoRefusesNullArgumentsAndClosedInstances) {
    MmInfoProc info = DriverProc<MmInfoProc>(host(), DRIVER_PROC_INFO);
    uint8_t buffer[50];
    std::memset(buffer, 0xEE, sizeof buffer);
    InfoRequest request{};
    request.buffer = buffer;
    request.length = 50;
    uint16_t size = 0x7777;
    EXPECT_EQ(info(nullptr, &request, &size), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(info(&host().Instance(), nullptr, &size), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(info(&host().Instance(), &request, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(size, 0x7777);
    EXPECT_EQ(request.length, 50);
    // Long enough to pass the length check, so the refusal that follows is due to the null buffer.
    request.length = 60;
    request.buffer = nullptr;
    EXPECT_EQ(info(&host().Instance(), &request, &size), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(Close(), STATUS_OK);
    request.buffer = buffer;
    // Set again because the check below needs a known value: a driver that wrote its usual 50
    // before noticing the closed instance would be caught.
    request.length = 60;
    EXPECT_EQ(info(&host().Instance(), &request, &size), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(request.length, 60);
    EXPECT_EQ(Bytes(buffer, buffer + 50), Bytes(50, 0xEE));
}

// Each row fixes the result and also which outputs are written. Class 0 reports through the
// returned length and leaves the record size alone; class 7 does the reverse and needs no buffer.
TEST_F(OpenChannelTest, QueryInformationTable) {
    struct Case {
        const char *what;
        uint32_t infoClass;
        uint32_t bufferLength;
        bool nullBuffer;
        uint32_t expected;
        uint32_t returnedLength;  // 0xAAAAAAAA: left alone
        uint16_t recordSize;      // 0x7777: left alone
        bool filled;
    } cases[] = {
        {"class 0", 0, 292, false, STATUS_OK, 292, 0x7777, true},
        {"class 0 large buffer", 0, 4096, false, STATUS_OK, 292, 0x7777, true},
        {"class 0 short buffer", 0, 291, false, STATUS_BUFFER_TOO_SMALL, 0xAAAAAAAAu, 0x7777,
         false},
        {"class 0 short, no buffer", 0, 4, true, STATUS_BUFFER_TOO_SMALL, 0xAAAAAAAAu, 0x7777,
         false},
        {"class 0 empty buffer", 0, 0, false, STATUS_BUFFER_TOO_SMALL, 0xAAAAAAAAu, 0x7777, false},
        {"class 0 no buffer", 0, 292, true, STATUS_INVALID_PARAMETER, 292, 0x7777, false},
        {"class 7", 7, 292, false, STATUS_OK, 0xAAAAAAAAu, 16, false},
        {"class 7 no buffer", 7, 0, true, STATUS_OK, 0xAAAAAAAAu, 16, false},
    };
    // Four different bytes, so the order in the buffer is visible: class 0 stores this code low
    // byte first, as 04 03 02 01, followed by a zero byte.
    host().Instance().reportedCode = 0x01020304;
    for (const Case &c : cases) {
        uint8_t buffer[300];
        std::memset(buffer, 0xEE, sizeof buffer);
        InformationRequest request;
        request.infoClass = c.infoClass;
        request.buffer = c.nullBuffer ? nullptr : buffer;
        request.bufferLength = c.bufferLength;
        request.returnedLength = 0xAAAAAAAAu;
        uint16_t recordSize = 0x7777;
        EXPECT_EQ(host().QueryInformation(&request, &recordSize), c.expected) << c.what;
        EXPECT_EQ(request.returnedLength, c.returnedLength) << c.what;
        EXPECT_EQ(recordSize, c.recordSize) << c.what;
        // Covers the whole 300-byte buffer. Even a successful class 0 query changes only the first
        // five bytes, although it returns a length of 292, so bytes 5 to 291 keep what the caller
        // had there.
        Bytes expected(300, 0xEE);
        if (c.filled) {
            expected[0] = 4, expected[1] = 3, expected[2] = 2, expected[3] = 1;
            expected[4] = 0;
        }
        EXPECT_EQ(Bytes(buffer, buffer + 300), expected) << c.what;
    }

    MmQueryInformationProc query =
        DriverProc<MmQueryInformationProc>(host(), DRIVER_PROC_QUERY_INFORMATION);
    uint16_t size = 0x7777;
    // Class 7 succeeds without a buffer, so the null buffer here is not what causes the refusals
    // below.
    InformationRequest request{7, nullptr, 0, 0xAAAAAAAAu};
    EXPECT_EQ(query(&host().Instance(), nullptr, &size), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(query(nullptr, &request, &size), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(query(&host().Instance(), &request, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(size, 0x7777);
    EXPECT_EQ(request.returnedLength, 0xAAAAAAAAu);

    // Class 0: the buffer length is judged first, so a short one is too small even without an
    // instance, and nothing is written; a long enough one without an instance is refused with
    // the returned length set.
    InformationRequest shortRequest{0, nullptr, 291, 0xAAAAAAAAu};
    EXPECT_EQ(query(nullptr, &shortRequest, &size), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(shortRequest.returnedLength, 0xAAAAAAAAu);
    uint8_t buffer[292];
    InformationRequest longRequest{0, buffer, 292, 0xAAAAAAAAu};
    // 292 bytes pass the length check, so this call gets as far as the instance check, after the
    // returned length has been stored.
    EXPECT_EQ(query(nullptr, &longRequest, &size), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(longRequest.returnedLength, 292u);
    EXPECT_EQ(size, 0x7777);
}

// Sets no code beforehand, so it pins the starting state: a new instance reports zero in the first
// four bytes, and the fifth is zero as well.
TEST_F(OpenChannelTest, QueryClassZeroAfterAFreshOpen) {
    uint8_t buffer[292];
    std::memset(buffer, 0xEE, sizeof buffer);
    InformationRequest request{0, buffer, 292, 0};
    uint16_t recordSize = 0x7777;
    EXPECT_EQ(host().QueryInformation(&request, &recordSize), STATUS_OK);
    Bytes expected(292, 0xEE);
    std::memset(expected.data(), 0, 5);
    EXPECT_EQ(Bytes(buffer, buffer + 292), expected);
    EXPECT_EQ(request.returnedLength, 292u);
}

// Any class is accepted, including one that the query test never uses. The success code alone says
// nothing about an effect, so the request, the record size and the buffer are all compared.
TEST_F(OpenChannelTest, SetInformationChangesNothing) {
    for (uint32_t infoClass : {0u, 7u, 0xFFFFFFFFu}) {
        uint8_t buffer[16];
        std::memset(buffer, 0xEE, sizeof buffer);
        InformationRequest request{infoClass, buffer, sizeof buffer, 0xAAAAAAAAu};
        uint16_t recordSize = 0x7777;
        EXPECT_EQ(host().SetInformation(&request, &recordSize), STATUS_OK) << infoClass;
        EXPECT_EQ(request.returnedLength, 0xAAAAAAAAu);
        EXPECT_EQ(recordSize, 0x7777);
        EXPECT_EQ(Bytes(buffer, buffer + 16), Bytes(16, 0xEE));
    }
    MmSetInformationProc set =
        DriverProc<MmSetInformationProc>(host(), DRIVER_PROC_SET_INFORMATION);
    InformationRequest request{0, nullptr, 0, 0};
    uint16_t size = 0;
    EXPECT_EQ(set(nullptr, &request, &size), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(set(&host().Instance(), nullptr, &size), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(set(&host().Instance(), &request, nullptr), STATUS_INVALID_PARAMETER);
}

// The instance record belongs to the host and outlasts the driver's instance. Its cleared driver
// pointer marks it as closed, and later calls through it must be refused until the next open.
TEST_F(OpenChannelTest, CloseTwiceAndEverythingAfterIsRefused) {
    ASSERT_EQ(Close(), STATUS_OK);
    EXPECT_FALSE(host().HookRegistered());
    EXPECT_EQ(host().Instance().driver, nullptr);
    EXPECT_EQ(host().Memory().LiveBlocks(), 0u) << host().Memory().LeakReport();
    EXPECT_EQ(host().LiveMutexes(), 0u);
    EXPECT_EQ(Close(), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(host().Deliver(qtvwire::Packet(CMD_STOP_STREAM, Bytes(8, 0))),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(host().Poll(), STATUS_INVALID_PARAMETER);
    MmCloseProc close = DriverProc<MmCloseProc>(host(), DRIVER_PROC_CLOSE);
    EXPECT_EQ(close(nullptr, nullptr, nullptr), STATUS_INVALID_PARAMETER);
    // Open again on the same host: a new instance that works.
    ASSERT_EQ(host().OpenChannel(), STATUS_OK);
    // Set by hand because this open went straight to the host; the flag makes teardown close the
    // second instance.
    opened_ = true;
    // No data is the answer of a working instance with nothing queued, in contrast to the invalid
    // parameter a closed one gives above.
    EXPECT_EQ(host().Poll(), STATUS_NO_DATA);
}

// Close releases the command state kept between packets and the packets still queued.
TEST_F(OpenChannelTest, CloseReleasesPartialCommandsAndQueuedPackets) {
    // A SampleData and a StreamControl message left unfinished, and unsent replies.
    ASSERT_EQ(Send(CMD_CREATE_STREAM, qtvwire::StreamSetup(9, 9, 1000, {})), STATUS_OK);
    Bytes header = qtvwire::StreamItemsHeader(9, 9, 1);
    // The results of these two sends are not checked, as the test is about what Close frees. The
    // flag announces further packets that never come, so both messages are still incomplete when
    // the channel closes.
    Send(CMD_SAMPLE_DATA, header, CHANNEL_FLAG_MORE);
    Send(CMD_STREAM_CONTROL, header, CHANNEL_FLAG_MORE);
    // Nothing drains the messages after this, so the answer is still waiting in the driver when
    // Close runs.
    EXPECT_EQ(Send(CMD_QUERY_PROPERTIES, qtvwire::PropertyList({qtvwire::U32Item(0, 0)})),
              STATUS_OK);
    ASSERT_EQ(Close(), STATUS_OK);
    // Zero blocks also covers the stream created above, which was never closed by a command of its
    // own.
    EXPECT_EQ(host().Memory().LiveBlocks(), 0u) << host().Memory().LeakReport();
}

}  // namespace
