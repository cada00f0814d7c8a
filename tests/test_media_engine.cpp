// The reference media engine (QTVMMA of the reference host): first against a scripted stand-in
// for the driver's callbacks, where every callback it makes is seen in order, then through the
// loaded driver.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

#include "channel/message_catalogue.h"
#include "host/reference_host.h"
#include "host/wire_codec.h"
#include "tests/fixture.h"

namespace {

using qtvhost::EngineCall;
using qtvhost::PlayedStream;
using qtvwire::Bytes;

// ---- A stand-in for the driver's side of the engine interface ----

// One sample ring: records served oldest first, then end of stream when |endOfStream|.
struct FakeRing {
    // Whole records, descriptor first and data after it; FakeRead serves the front one and pops it
    // when the read consumes.
    std::deque<Bytes> records;
    bool endOfStream = false;
    bool released = false;
    // Reads made after FakeReleaseStream marked the ring. The stop and shutdown tests expect 0
    // here, which shows that the player was joined before its stream went back.
    int readsAfterRelease = 0;
    // Reads that found no record. WaitEmptyRead waits for this to leave 0, so that a test knows
    // the player's thread is running.
    int emptyReads = 0;
    // Filled once a record is present, even if the range check then refuses the read; reads of an
    // empty or released ring leave no entry.
    std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> reads;  // (offset, length, consume)
};

// One callback as the engine made it. |callback| is the callback's place in the EngineCallbacks
// initialiser of SetUp, counted from 1: 2 group ended, 3 release stream, 4 release setup record, 5
// allocate ring, 6 stream ack, 7 send upstream, 8 create flow controller. Reads are counted in the
// ring and not logged here.
struct FakeCall {
    int callback;
    MmStream *stream;
    // Meaning depends on the callback: the group id for 2, the result for 6, stream factor and
    // level for 8; both stay 0 for the others.
    uint32_t a, b;
    // The setup record given back by callback 4, kept to compare addresses; null for the other
    // callbacks.
    void *pointer;
};

// Shared by the test's thread and the engine's player threads, so the log, the ring map, the
// rings' contents and the upstream bytes are reached under |mutex|.
struct FakeDriver {
    // Not recursive. Log, Calls, Clear and RingOf lock it themselves, so code that already holds
    // it must use |calls| and |rings| directly.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<FakeCall> calls;
    // Held through unique_ptr so that a ring keeps its address while the map grows: the engine
    // holds that address as its SampleRing handle.
    std::map<MmStream *, std::unique_ptr<FakeRing>> rings;
    // The answer of FakeAllocateRing; with anything but ALLOCATE_RING_DONE the stream gets no
    // ring.
    uint32_t allocateResult = ALLOCATE_RING_DONE;
    Bytes upstream;
    MmContext context{};
    EngineCallbacks callbacks{};
    // Keeps the streams of NewStream alive until the fixture goes, so that pointers held by the
    // engine stay valid and no address comes back as the key of an old ring.
    std::vector<std::unique_ptr<MmStream>> streams;

    void Log(int callback, MmStream *stream, uint32_t a = 0, uint32_t b = 0,
             void *pointer = nullptr) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back({callback, stream, a, b, pointer});
    }
    // Returns a copy, so that a test can walk the log while players may still add to it.
    std::vector<FakeCall> Calls() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
    std::vector<int> Sequence() {
        std::vector<int> out;
        for (const FakeCall &c : Calls()) out.push_back(c.callback);
        return out;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex);
        calls.clear();
    }
    // Makes the ring on first use and gives the same one afterwards. The lock ends with the call,
    // so a caller that touches the ring's fields while a player may run has to take |mutex| again.
    FakeRing *RingOf(MmStream *stream) {
        std::lock_guard<std::mutex> lock(mutex);
        std::unique_ptr<FakeRing> &ring = rings[stream];
        if (!ring) ring.reset(new FakeRing());
        return ring.get();
    }
};

// The callbacks are plain functions with no argument for a context, so they find the fake here. It
// has to be set before the engine can call back and stay set until the host is gone.
FakeDriver *g_fake = nullptr;

u32 QTVAPI FakeRead(SampleRing *handle, void *destination, u32 offset, u32 length, u32 consume) {
    FakeRing *ring = reinterpret_cast<FakeRing *>(handle);
    std::lock_guard<std::mutex> lock(g_fake->mutex);
    // Checked before anything else, so a late read is counted whatever the ring still holds, and
    // gets no data.
    if (ring->released) {
        ring->readsAfterRelease++;
        return MM_S_END_OF_STREAM;
    }
    if (ring->records.empty()) {
        ring->emptyReads++;
        // The count was raised under the same mutex that WaitEmptyRead waits with, so the wake-up
        // cannot slip between its check and its wait.
        g_fake->changed.notify_all();
        return ring->endOfStream ? MM_S_END_OF_STREAM : MM_E_NO_SAMPLE;
    }
    ring->reads.emplace_back(offset, length, consume);
    const Bytes &record = ring->records.front();
    // The sum is taken in 64 bits because 32 would wrap: offset 0xFFFFFFF0 plus length 0x20 would
    // come out as 0x10 and pass. A refused read leaves the record at the front, even with
    // |consume| set.
    if (uint64_t(offset) + length > record.size()) return E_INVALIDARG;
    // A null destination copies nothing; together with |consume| such a read just drops the
    // record.
    if (destination) std::memcpy(destination, record.data() + offset, length);
    if (consume) ring->records.pop_front();
    return S_OK;
}

u32 QTVAPI FakeReportGroupEnded(u32 groupId) {
    g_fake->Log(2, nullptr, groupId);
    return S_OK;
}

u32 QTVAPI FakeReleaseStream(MmStream *stream) {
    g_fake->Log(3, stream);
    // Fetched before the lock below, since RingOf takes the same mutex.
    FakeRing *ring = g_fake->RingOf(stream);
    std::lock_guard<std::mutex> lock(g_fake->mutex);
    // The ring is marked and not erased, so a read that comes too late still finds valid memory
    // and can be counted.
    ring->released = true;
    return S_OK;
}

void QTVAPI FakeReleaseSetupRecord(StreamSetupRecord *record) {
    g_fake->Log(4, nullptr, 0, 0, record);
}

u32 QTVAPI FakeAllocateRing(MmStream *stream) {
    g_fake->Log(5, stream);
    // The handle is the FakeRing itself under another type; FakeRead casts it back.
    if (g_fake->allocateResult == ALLOCATE_RING_DONE) {
        stream->ring = reinterpret_cast<SampleRing *>(g_fake->RingOf(stream));
    }
    return g_fake->allocateResult;
}

u32 QTVAPI FakeSendStreamAck(MmStream *stream, u32 result) {
    g_fake->Log(6, stream, result);
    return STATUS_OK;
}

u32 QTVAPI FakeSendUpstream(MmStream *stream, const void *sample) {
    const uint8_t *p = static_cast<const uint8_t *>(sample);
    // Word 7 of the descriptor, at byte 28, holds the data length. With 5 bytes of data the copy
    // below takes 32 + 5 = 37 bytes.
    uint32_t n = qtvwire::GetU32(p + 28);
    {
        std::lock_guard<std::mutex> lock(g_fake->mutex);
        g_fake->upstream.assign(p, p + 32 + n);
    }
    // Logged after the block above has given up the mutex, because Log takes it again.
    g_fake->Log(7, stream);
    return STATUS_OK;
}

u32 QTVAPI FakeFlowControllerCreate(MmStream *stream, u32 streamFactor, u32 levelInBytes) {
    g_fake->Log(8, stream, streamFactor, levelInBytes);
    return S_OK;
}

// A "driver" whose Load only hands its procedures over, so that the host's service tables
// can be reached the way the driver reaches them.
u32 QTVAPI FakeUnload(void *, LoadRecord *record) {
    record->procedureCount = 0;
    record->procedures = nullptr;
    return STATUS_OK;
}
// Index 1 is the unload procedure; the rest of the table is null, so these tests reach the engine
// through the host's service table and not through driver procedures.
QtvTableEntry g_fakeProcedures[DRIVER_PROCEDURE_COUNT] = {nullptr, (QtvTableEntry)&FakeUnload};
// Left here by FakeLoad during UseDriver, for SetUp to read.
QtvServiceTable g_hostInterface = nullptr;

u32 QTVAPI FakeLoad(LoadRecord *record) {
    record->procedureCount = DRIVER_PROCEDURE_COUNT;
    record->procedures = g_fakeProcedures;
    g_hostInterface = record->hostInterface;
    return STATUS_OK;
}

// A sample record as the ring holds it: descriptor (word 0 sequence, word 7 length) + data.
Bytes Record(uint32_t sequence, uint32_t n) {
    // With |n| 0 the record is the 32-byte descriptor alone.
    qtvwire::Sample sample = qtvwire::PlayableSample(sequence, sequence * 40, Bytes(n));
    // The pattern starts at a point set by the sequence number (62 for sequence 2), so records of
    // equal length differ and a mixed-up one changes the checksum.
    for (uint32_t i = 0; i < n; ++i) sample.data[i] = static_cast<uint8_t>(sequence * 31 + i);
    qtvwire::Item item = qtvwire::SampleItem(sample);
    return item.value;
}

// Runs the engine of a real ReferenceHost against FakeDriver. Calls into the engine go through the
// QTVMMA table in |mma_|, as a driver's would, while engine() reaches the host's side for
// settings, hooks and records.
class EngineTest : public ::testing::Test {
protected:
    qtvhost::HostConfig config_;
    std::unique_ptr<qtvhost::ReferenceHost> host_;
    FakeDriver fake_;
    QtvServiceTable mma_ = nullptr;

    virtual void Configure(qtvhost::EngineConfig &) {}

    void SetUp() override {
        // Comes first because the host is built from |config_| below; later changes go through
        // engine().Config().
        Configure(config_.engine);
        g_fake = &fake_;
        // The order has to match the fields of EngineCallbacks, and the numbers passed to Log
        // follow it.
        fake_.callbacks = EngineCallbacks{&FakeRead,          &FakeReportGroupEnded,
                                          &FakeReleaseStream, &FakeReleaseSetupRecord,
                                          &FakeAllocateRing,  &FakeSendStreamAck,
                                          &FakeSendUpstream,  &FakeFlowControllerCreate};
        fake_.context.callbacks = &fake_.callbacks;
        host_.reset(new qtvhost::ReferenceHost(config_));
        ASSERT_TRUE(host_->UseDriver(&FakeLoad));
        // Entry 2 of the host interface is the procedure that looks up a service table by name; it
        // answers 0 and fills in |mma_|.
        auto get = reinterpret_cast<GetServiceTableProc>(g_hostInterface[2]);
        ASSERT_EQ(get("QTVMMA", 0, &mma_), 0u);
        ASSERT_NE(mma_, nullptr);
        EXPECT_EQ(mma_[2], nullptr);
        EXPECT_EQ(mma_[3], nullptr);
    }

    void TearDown() override {
        // Members are destroyed in reverse order, which would take |fake_| before |host_|; the
        // reset here turns that round. |g_fake| is cleared after it because callbacks may still
        // come while the host goes down.
        host_.reset();  // joins every player before the fake streams go
        g_fake = nullptr;
    }

    qtvhost::HostMediaEngine &engine() { return host_->Engine(); }

    MmStream *NewStream(uint32_t groupId, uint32_t streamId) {
        fake_.streams.emplace_back(new MmStream());
        MmStream *s = fake_.streams.back().get();
        s->groupId = groupId;
        s->streamId = streamId;
        s->context = &fake_.context;
        // 1 MiB, far above the records of these tests; the test of an impossible length lowers it.
        s->bufferSize = 1u << 20;
        return s;
    }

    uint32_t Get(ItemValue *entries, uint32_t count) {
        return reinterpret_cast<MmaGetPropertiesProc>(mma_[QTVMMA_GET_PROPERTIES])(entries, count);
    }
    uint32_t Operation(uint32_t op, MmStream *s, StreamSetupRecord *record) {
        return reinterpret_cast<MmaStreamOperationProc>(mma_[QTVMMA_STREAM_OPERATION])(op, s,
                                                                                       record);
    }
    uint32_t Create(MmStream *s, StreamSetupRecord *record) {
        return Operation(MMA_OPERATION_CREATE, s, record);
    }
    uint32_t Stop(MmStream *s) { return Operation(MMA_OPERATION_STOP, s, nullptr); }
    uint32_t Shutdown() { return reinterpret_cast<MmaShutdownProc>(mma_[QTVMMA_SHUTDOWN])(); }
    uint32_t Notify(MmStream *s, ItemValue *entries, uint32_t count) {
        return reinterpret_cast<MmaNotifyStreamProc>(mma_[QTVMMA_NOTIFY_STREAM])(s, entries, count);
    }
    // A notice with a tag 0 entry starts the stream's player; the entry carries no value.
    void Start(MmStream *s) {
        ItemValue start{NOTICE_TAG_START, nullptr, 0};
        Notify(s, &start, 1);
    }

    // A created stream with its fake ring.
    MmStream *Created(uint32_t groupId, uint32_t streamId) {
        MmStream *s = NewStream(groupId, streamId);
        // Lives on this frame, which is enough while autoSetup is on: the engine gives the record
        // back inside Create. A test that turns autoSetup off must keep its own record until
        // Shutdown.
        StreamSetupRecord record{};
        EXPECT_EQ(Create(s, &record), S_OK);
        return s;
    }

    // Waits (bounded) until |stream|'s player has found its ring empty.
    bool WaitEmptyRead(MmStream *s) {
        // Taken before the lock below, since RingOf locks the same mutex.
        FakeRing *ring = fake_.RingOf(s);
        std::unique_lock<std::mutex> lock(fake_.mutex);
        // The count is not reset anywhere, so an earlier empty read satisfies this at once. The
        // answer is false after 20 seconds without one.
        return fake_.changed.wait_for(lock, std::chrono::seconds(20),
                                      [&] { return ring->emptyReads > 0; });
    }

    std::vector<FakeCall> CallsOf(int callback) {
        std::vector<FakeCall> out;
        for (const FakeCall &c : fake_.Calls()) {
            if (c.callback == callback) out.push_back(c);
        }
        return out;
    }
};

// ---- Properties, setup and ownership ----

TEST_F(EngineTest, PropertiesAnswerConfiguredTagsOnly) {
    engine().Config().properties = {{0, 5}, {2, 1}};
    // Each holder starts with a value that its configured answer would change, so a holder left
    // alone can be told from one written.
    uint32_t holders[4] = {0xAAAAAAAA, 0xBBBBBBBB, 0, 0xCCCCCCCC};
    // The last entry asks for tag 0, which has a value, but gives no holder: the engine must not
    // write through the null pointer.
    ItemValue entries[5] = {{0, &holders[0], 4},
                            {1, &holders[1], 4},
                            {2, &holders[2], 4},
                            {9, &holders[3], 4},
                            {0, nullptr, 0}};
    EXPECT_EQ(Get(entries, 5), S_OK);
    EXPECT_EQ(holders[0], 5u);
    EXPECT_EQ(holders[1], 0xBBBBBBBBu);  // tag the engine has no value for
    EXPECT_EQ(holders[2], 1u);
    EXPECT_EQ(holders[3], 0xCCCCCCCCu);

    // The call is recorded with the list as the caller passed it.
    std::vector<EngineCall> calls = engine().CallsOf(EngineCall::GetProperties);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].count, 5u);
    ASSERT_EQ(calls[0].items.size(), 5u);
    // The bytes from before the answer: 0xAAAAAAAA and not the 5 that the holder has by now.
    EXPECT_EQ(calls[0].items[0].value, Bytes({0xAA, 0xAA, 0xAA, 0xAA}));
    EXPECT_EQ(calls[0].items[3].tag, 9u);
    EXPECT_FALSE(calls[0].items[4].hasValue);
    EXPECT_EQ(calls[0].items[4].size, 0u);
}

TEST_F(EngineTest, AcceptedCreateSetsTheStreamUp) {
    // Create answers S_OK in both cases; a refused ring shows in the result of the stream ack,
    // E_ABORT.
    struct Case {
        uint32_t allocate, ack;
    } cases[] = {{ALLOCATE_RING_DONE, S_OK}, {ALLOCATE_RING_REFUSED, E_ABORT}};
    engine().Config().streamFactor = 7;
    engine().Config().levelInBytes = 0;
    for (const Case &c : cases) {
        fake_.Clear();
        engine().ClearCalls();
        fake_.allocateResult = c.allocate;
        Bytes block(82);
        for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i);
        StreamSetupRecord record{};
        record.createHeader.parameter = 4096;
        record.mediaType = block.data();
        record.items[0] = ItemValue{SETUP_TAG_MEDIA_TYPE, block.data(), 82};
        MmStream *s = NewStream(3, c.allocate);
        ASSERT_EQ(Create(s, &record), S_OK);

        std::vector<FakeCall> calls = fake_.Calls();
        // Ring, flow controller, ack, then the record. The record goes back last, and the sequence
        // is the same when the ring was refused.
        ASSERT_EQ(fake_.Sequence(), std::vector<int>({5, 8, 6, 4})) << c.allocate;
        EXPECT_EQ(calls[0].stream, s);
        EXPECT_EQ(calls[1].a, 7u);
        EXPECT_EQ(calls[1].b, 0u);
        EXPECT_EQ(calls[2].a, c.ack);
        EXPECT_EQ(calls[3].pointer, &record);

        std::vector<EngineCall> ops = engine().CallsOf(EngineCall::StreamOperation);
        ASSERT_EQ(ops.size(), 1u);
        EXPECT_EQ(ops[0].operation, MMA_OPERATION_CREATE);
        EXPECT_EQ(ops[0].groupId, 3u);
        EXPECT_TRUE(ops[0].hadSetupRecord);
        EXPECT_EQ(ops[0].setup.createHeader.parameter, 4096u);
        EXPECT_EQ(ops[0].mediaType, block);
        EXPECT_EQ(engine().Streams().back(), s);
        EXPECT_EQ(engine().Played().back().ackResult, c.ack);
    }
}

TEST_F(EngineTest, CreateResultDecidesWhoOwnsTheRecord) {
    struct Case {
        // A hook's answer takes the place of createResult, so the two hook cases set createResult
        // to the opposite outcome.
        const char *name;
        uint32_t createResult;
        bool hook;
        uint32_t hookResult;
        uint32_t want;
    } cases[] = {
        {"refused", E_FAIL, false, 0, E_FAIL},
        {"hook accepts", E_FAIL, true, S_OK, S_OK},
        {"hook refuses", S_OK, true, E_ABORT, E_ABORT},
    };
    for (const Case &c : cases) {
        fake_.Clear();
        engine().Config().createResult = c.createResult;
        MmStream *seenStream = nullptr;
        StreamSetupRecord *seenRecord = nullptr;
        // The lambda below captures this round's variables by reference, so each round starts
        // without the previous one.
        engine().onStreamOperation = nullptr;
        if (c.hook) {
            engine().onStreamOperation = [&](uint32_t, MmStream *s, StreamSetupRecord *r) {
                seenStream = s;
                seenRecord = r;
                return c.hookResult;
            };
        }
        MmStream *s = NewStream(1, 1);
        StreamSetupRecord record{};
        EXPECT_EQ(Create(s, &record), c.want) << c.name;
        if (c.hook) {
            EXPECT_EQ(seenStream, s) << c.name;
            EXPECT_EQ(seenRecord, &record) << c.name;
        }
        std::vector<MmStream *> held = engine().Streams();
        // On success the engine holds the stream and gives the record back through callback 4. On
        // refusal it makes no callback at all, and the record stays with the caller.
        bool accepted = c.want == S_OK;
        EXPECT_EQ(std::count(held.begin(), held.end(), s), accepted ? 1 : 0) << c.name;
        EXPECT_EQ(fake_.Sequence(), accepted ? std::vector<int>({5, 8, 6, 4}) : std::vector<int>())
            << c.name;
    }
}

TEST_F(EngineTest, HeldRecordsAndStreamsGoBackAtShutdown) {
    // Both rounds use the same engine, so this also covers creating streams again after a
    // shutdown.
    for (bool releaseOnShutdown : {true, false}) {
        fake_.Clear();
        engine().Config().autoSetup = false;
        engine().Config().releaseOnShutdown = releaseOnShutdown;
        MmStream *a = NewStream(1, 1), *b = NewStream(1, 2);
        StreamSetupRecord ra{}, rb{};
        ASSERT_EQ(Create(a, &ra), S_OK);
        ASSERT_EQ(Create(b, &rb), S_OK);
        EXPECT_TRUE(fake_.Calls().empty()) << "without autoSetup the engine keeps the records";

        EXPECT_EQ(Shutdown(), S_OK);
        std::vector<FakeCall> calls = fake_.Calls();
        if (releaseOnShutdown) {
            // In order of creation, and for each stream its record before the stream itself.
            ASSERT_EQ(fake_.Sequence(), std::vector<int>({4, 3, 4, 3}));
            EXPECT_EQ(calls[0].pointer, &ra);
            EXPECT_EQ(calls[1].stream, a);
            EXPECT_EQ(calls[2].pointer, &rb);
            EXPECT_EQ(calls[3].stream, b);
        } else {
            // The streams stay with the driver; the records are the engine's to give back.
            ASSERT_EQ(fake_.Sequence(), std::vector<int>({4, 4}));
            EXPECT_EQ(calls[0].pointer, &ra);
            EXPECT_EQ(calls[1].pointer, &rb);
        }
        EXPECT_TRUE(engine().Streams().empty());
        // The engine's own record of calls is not cleared between the rounds, so the second one
        // sees both shutdowns.
        EXPECT_EQ(engine().CallsOf(EngineCall::Shutdown).size(), releaseOnShutdown ? 1u : 2u);
    }
}

TEST_F(EngineTest, StopReleasesInsideTheCallWhenConfigured) {
    for (bool releaseOnStop : {true, false}) {
        engine().Config().releaseOnStop = releaseOnStop;
        MmStream *s = Created(4, 1);
        fake_.Clear();
        EXPECT_EQ(Stop(s), S_OK);
        EXPECT_EQ(Stop(s), S_OK);  // a second stop releases nothing more
        EXPECT_EQ(fake_.Sequence(), releaseOnStop ? std::vector<int>({3}) : std::vector<int>());
        std::vector<MmStream *> held = engine().Streams();
        EXPECT_EQ(std::count(held.begin(), held.end(), s), releaseOnStop ? 0 : 1);
        // Played() keeps the entry of a released stream, and back() is the stream made in this
        // round.
        EXPECT_EQ(engine().Played().back().stopped, true);
        EXPECT_EQ(engine().Played().back().released, releaseOnStop);
    }
    // The front stream comes from the first round, the one with releaseOnStop set.
    EXPECT_EQ(engine().Release(fake_.streams.front().get()), E_INVALIDARG);  // released already
}

TEST_F(EngineTest, NoticesAndFormatChangesAreRecordedWithCopies) {
    MmStream *s = Created(5, 1);
    std::vector<std::tuple<MmStream *, uint32_t, uint32_t>> hooked;
    engine().onNotifyStream = [&](MmStream *stream, ItemValue *entries, uint32_t count) {
        hooked.emplace_back(stream, count, count ? entries[0].tag : 0);
    };
    uint32_t value = 300;
    ItemValue notice[2] = {{5, &value, 4}, {8, nullptr, 0}};
    EXPECT_EQ(Notify(s, notice, 2), S_OK);
    value = 0;  // the record holds a copy
    ASSERT_EQ(hooked.size(), 1u);
    EXPECT_EQ(hooked[0], std::make_tuple(s, 2u, 5u));

    uint32_t tag2 = 6;
    Bytes media(70, 0x5A);
    // The last item has a size of 16 but no value: the size must be recorded as given, without
    // reading through the null pointer.
    ItemValue items[3] = {{2, &tag2, 4}, {1, media.data(), 70}, {9, nullptr, 16}};
    auto change = reinterpret_cast<MmaChangeFormatProc>(mma_[QTVMMA_CHANGE_FORMAT]);
    EXPECT_EQ(change(s, items, 3, 77, 0), S_OK);

    std::vector<EngineCall> notices = engine().CallsOf(EngineCall::NotifyStream);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].stream, s);
    EXPECT_EQ(notices[0].groupId, 5u);
    ASSERT_EQ(notices[0].items.size(), 2u);
    // 300 is 0x012C, lowest byte first.
    EXPECT_EQ(notices[0].items[0].value, Bytes({0x2C, 0x01, 0, 0}));
    EXPECT_FALSE(notices[0].items[1].hasValue);

    std::vector<EngineCall> changes = engine().CallsOf(EngineCall::ChangeFormat);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].parameter, 77u);
    EXPECT_EQ(changes[0].count, 3u);
    ASSERT_EQ(changes[0].items.size(), 3u);
    EXPECT_EQ(changes[0].items[1].value, media);
    EXPECT_EQ(changes[0].items[2].size, 16u);
    EXPECT_FALSE(changes[0].items[2].hasValue);
}

TEST_F(EngineTest, UpstreamSampleIsDescriptorThenData) {
    MmStream *s = Created(6, 2);
    SampleDescriptor d;
    // Word 7 gets 107 here, which is not the data length: SendUpstream has to put the real length,
    // 5, in its place.
    for (uint32_t i = 0; i < 8; ++i) d.words[i] = 100 + i;
    Bytes data = {1, 2, 3, 4, 5};
    EXPECT_EQ(engine().SendUpstream(s, d, data), STATUS_OK);
    Bytes want;
    for (uint32_t i = 0; i < 7; ++i) qtvwire::PutU32(want, 100 + i);
    qtvwire::PutU32(want, 5);  // word 7: the data length
    want.insert(want.end(), data.begin(), data.end());
    EXPECT_EQ(fake_.upstream, want);
}

// ---- Playing ----

TEST_F(EngineTest, PlayingConsumesEveryStreamAndReportsEachGroupOnce) {
    engine().SetPlaying(true);
    MmStream *a = Created(7, 1), *b = Created(7, 2), *c = Created(8, 1);
    struct Script {
        MmStream *stream;
        std::vector<std::pair<uint32_t, uint32_t>> samples;  // (sequence, data length)
    } scripts[] = {
        {a, {{0, 0}, {1, 5}, {2, 100}}},
        {b, {{0, 3}, {2, 3}}},  // sample 1 never came
        {c, {{0, 4000}}},
    };
    for (const Script &script : scripts) {
        FakeRing *ring = fake_.RingOf(script.stream);
        std::lock_guard<std::mutex> lock(fake_.mutex);
        for (auto sample : script.samples) {
            ring->records.push_back(Record(sample.first, sample.second));
        }
        // Set before the start, so each player runs through its records to the end without having
        // to wait for more.
        ring->endOfStream = true;
    }
    uint32_t value = 1;
    ItemValue notStart{5, &value, 4};
    Notify(a, &notStart, 1);  // only a tag 0 entry starts a stream
    // Drops the setup callbacks, leaving those made while playing.
    fake_.Clear();
    for (const Script &script : scripts) Start(script.stream);
    Start(a);  // started once only
    ASSERT_TRUE(engine().WaitAllEnded(20000));

    std::vector<PlayedStream> played = engine().Played();
    ASSERT_EQ(played.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        const PlayedStream &p = played[i];
        // The FNV-1a starting value. Each record's hash is the seed of the next, so the result
        // depends on the order of the records as well as on their bytes, descriptors included.
        uint64_t checksum = 14695981039346656037ull, bytes = 0;
        for (auto sample : scripts[i].samples) {
            Bytes r = Record(sample.first, sample.second);
            checksum = qtvhost::Fnv1a64(r.data(), r.size(), checksum);
            bytes += r.size();
        }
        EXPECT_TRUE(p.started) << i;
        EXPECT_TRUE(p.ended) << i;
        EXPECT_FALSE(p.released) << i;
        EXPECT_EQ(p.samples, scripts[i].samples.size()) << i;
        EXPECT_EQ(p.bytes, bytes) << i;
        EXPECT_EQ(p.checksum, checksum) << i;
        EXPECT_EQ(p.outOfOrder, i == 1 ? 1u : 0u) << i;
        EXPECT_EQ(p.readErrors, 0u) << i;
        EXPECT_EQ(p.groupEndsReported, 1u) << i;
    }
    // Each sample is peeked for its descriptor, then read whole and consumed.
    std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> wantReads = {
        {0, 32, 0}, {0, 32, 1}, {0, 32, 0}, {0, 37, 1}, {0, 32, 0}, {0, 132, 1}};
    EXPECT_EQ(fake_.RingOf(a)->reads, wantReads);

    std::vector<uint32_t> groups;
    for (const FakeCall &call : CallsOf(2)) groups.push_back(call.a);
    // Each group's end is reported as its own players finish, so the order between groups 7 and 8
    // is open.
    std::sort(groups.begin(), groups.end());
    EXPECT_EQ(groups, std::vector<uint32_t>({7, 8}));
    EXPECT_TRUE(CallsOf(3).empty());

    EXPECT_EQ(Shutdown(), S_OK);
    EXPECT_EQ(CallsOf(3).size(), 3u);
}

TEST_F(EngineTest, AStreamOfTheGroupNotYetEndedHoldsTheReportBack) {
    engine().SetPlaying(true);
    MmStream *a = Created(9, 1), *b = Created(9, 2);
    fake_.RingOf(a)->endOfStream = true;
    fake_.RingOf(b)->endOfStream = true;
    Start(a);
    // True although b has a player still to be started: a stream that was not started does not
    // hold this wait up, while it does hold up the group's report.
    ASSERT_TRUE(engine().WaitAllEnded(20000));
    EXPECT_TRUE(CallsOf(2).empty());  // (9, 2) has not read its end yet
    Start(b);
    ASSERT_TRUE(engine().WaitAllEnded(20000));
    ASSERT_EQ(CallsOf(2).size(), 1u);
    EXPECT_EQ(CallsOf(2)[0].a, 9u);
}

TEST_F(EngineTest, StoppingAPlayerJoinsItBeforeTheRelease) {
    engine().SetPlaying(true);
    MmStream *a = Created(10, 1), *b = Created(10, 2);
    // The rings are empty and have no end set, so both players keep getting MM_E_NO_SAMPLE and run
    // until they are stopped.
    Start(a);
    Start(b);
    ASSERT_TRUE(WaitEmptyRead(a));
    ASSERT_TRUE(WaitEmptyRead(b));
    fake_.Clear();
    EXPECT_EQ(Stop(a), S_OK);
    EXPECT_EQ(fake_.Sequence(), std::vector<int>({3}));  // released inside the stop
    {
        std::lock_guard<std::mutex> lock(fake_.mutex);
        // Uses the map directly, since RingOf would lock the mutex already held here.
        EXPECT_EQ(fake_.rings[a]->readsAfterRelease, 0);
    }
    std::vector<PlayedStream> played = engine().Played();
    EXPECT_TRUE(played[0].stopped);
    EXPECT_TRUE(played[0].released);
    EXPECT_FALSE(played[0].ended);
    EXPECT_FALSE(engine().WaitAllEnded(0));  // (10, 2) still plays

    // Shutdown stops the other player before releasing its stream.
    EXPECT_EQ(Shutdown(), S_OK);
    EXPECT_EQ(fake_.Sequence(), std::vector<int>({3, 3}));
    // The stopped players did not reach their end, but none is running any more, so there is
    // nothing left to wait for.
    EXPECT_TRUE(engine().WaitAllEnded(0));
    std::lock_guard<std::mutex> lock(fake_.mutex);
    EXPECT_EQ(fake_.rings[b]->readsAfterRelease, 0);
    // Stopping both streams must not pass for the group's end, so callback 2 stays out of the log.
    EXPECT_TRUE(std::none_of(fake_.calls.begin(), fake_.calls.end(),
                             [](const FakeCall &c) { return c.callback == 2; }));
}

TEST_F(EngineTest, ImpossibleLengthWordDropsTheSample) {
    engine().SetPlaying(true);
    MmStream *s = Created(11, 1);
    // The spoiled length, 65535, would fit in the default buffer of 1 MiB; it has to exceed this
    // one.
    s->bufferSize = 4096;
    Bytes bad = Record(0, 8);
    // Bytes 28 and 29 are the low half of word 7, which turns the length 8 into 0x0000FFFF, or
    // 65535.
    bad[28] = 0xFF;  // word 7 far beyond any record of the ring
    bad[29] = 0xFF;
    {
        FakeRing *ring = fake_.RingOf(s);
        std::lock_guard<std::mutex> lock(fake_.mutex);
        ring->records.push_back(bad);
        // A good record behind the bad one shows that the player drops the bad one and goes on.
        ring->records.push_back(Record(1, 8));
        ring->endOfStream = true;
    }
    Start(s);
    ASSERT_TRUE(engine().WaitAllEnded(20000));
    PlayedStream p = engine().Played()[0];
    EXPECT_EQ(p.readErrors, 1u);
    EXPECT_EQ(p.samples, 1u);
    EXPECT_TRUE(p.ended);
}

// ---- Through the driver ----

class EngineDriverTest : public qtvtest::DriverTest {
protected:
    void ConfigureHost(qtvhost::HostConfig &config) override { config.engine.groupBlockSize = 16; }

    // Gives the same bytes on every call, so a test can build the value again to compare it with
    // what the engine recorded.
    Bytes MediaTypeValue() {
        qtvwire::MediaType type;
        type.guids[0].data1 = 0x12345678;
        type.fields[2] = 44100;
        type.format = Bytes(18, 0x33);
        return qtvwire::EncodeMediaType(type);
    }

    // Sends the create command, then looks the stream up in the engine by its key. Returns null,
    // with the failure noted, if the engine holds none, so callers check the pointer before using
    // it.
    MmStream *CreateStream(uint32_t groupId, uint32_t streamId, uint32_t bufferSize) {
        qtvwire::Item media{SETUP_TAG_MEDIA_TYPE, MediaTypeValue()};
        EXPECT_EQ(
            Send(CMD_CREATE_STREAM, qtvwire::StreamSetup(groupId, streamId, bufferSize, {media})),
            STATUS_OK);
        for (MmStream *s : engine().Streams()) {
            if (s->groupId == groupId && s->streamId == streamId) return s;
        }
        ADD_FAILURE() << "the engine has no stream " << groupId << "/" << streamId;
        return nullptr;
    }
};

TEST_F(EngineDriverTest, CreateIsTakenOverAndAcknowledged) {
    MmStream *a = CreateStream(2, 1, 100000);
    MmStream *b = CreateStream(2, 2, 8);
    ASSERT_TRUE(a && b);
    std::vector<EngineCall> ops = engine().CallsOf(EngineCall::StreamOperation);
    ASSERT_EQ(ops.size(), 2u);
    EXPECT_EQ(ops[0].setup.createHeader.groupId, 2u);
    EXPECT_EQ(ops[0].setup.createHeader.parameter, 100000u);
    EXPECT_EQ(ops[0].mediaType, MediaTypeValue());
    // The group's block, given to its first stream, is shared by the next one.
    EXPECT_NE(a->groupBlock, nullptr);
    EXPECT_EQ(b->groupBlock, a->groupBlock);

    std::vector<qtvwire::ClientMessage> messages = DrainMessages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].command, MSG_STREAM_ACK);
    EXPECT_EQ(messages[0].result, S_OK);
    // The window is three quarters of the buffer: 100000 gives 75000, and 8 gives 6.
    EXPECT_EQ(messages[0].window, 75000u);
    EXPECT_EQ(messages[1].window, 6u);
}

TEST_F(EngineDriverTest, PlaysSamplesFromTheWireToTheGroupsEnd) {
    engine().SetPlaying(true);
    // From a bare descriptor to records larger than the 1500-byte packets below, which have to be
    // put together again from several. One stream's records come to under 9000 bytes, well within
    // its buffer of 65536.
    const uint32_t sizes[] = {0, 1, 700, 3000, 5000};
    MmStream *streams[2] = {CreateStream(1, 1, 65536), CreateStream(1, 2, 65536)};
    ASSERT_TRUE(streams[0] && streams[1]);
    // Takes the two stream acks out of the way before the samples are sent.
    DrainMessages();
    uint64_t checksum[2] = {14695981039346656037ull, 14695981039346656037ull};
    for (uint32_t id = 1; id <= 2; ++id) {
        // An empty item with tag 0 starts the player, here before any sample is sent, so it reads
        // while the records come in.
        ASSERT_EQ(Send(CMD_STREAM_CONTROL, qtvwire::StreamControl(1, id, {qtvwire::Item{0, {}}})),
                  STATUS_OK);
        std::vector<qtvwire::Item> items;
        for (uint32_t seq = 0; seq < 5; ++seq) {
            Bytes data(sizes[seq]);
            for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i + seq + id);
            qtvwire::Item item = qtvwire::SampleItem(qtvwire::PlayableSample(seq, seq * 20, data));
            // The item's value is the record as the ring holds it, descriptor and data, so this
            // must equal the engine's checksum of what it read.
            checksum[id - 1] =
                qtvhost::Fnv1a64(item.value.data(), item.value.size(), checksum[id - 1]);
            items.push_back(item);
        }
        items.push_back(qtvwire::EndOfStreamItem());
        for (const Bytes &packet :
             qtvwire::SplitMessage(CMD_SAMPLE_DATA, qtvwire::SampleData(1, id, items), 1500)) {
            ASSERT_EQ(host().Deliver(packet), STATUS_OK);
        }
    }
    ASSERT_TRUE(engine().WaitAllEnded(30000));
    std::vector<PlayedStream> played = engine().Played();
    ASSERT_EQ(played.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(played[i].samples, 5u) << i;
        EXPECT_EQ(played[i].checksum, checksum[i]) << i;
        EXPECT_EQ(played[i].outOfOrder, 0u) << i;
        EXPECT_TRUE(played[i].ended) << i;
        EXPECT_EQ(played[i].groupEndsReported, 1u) << i;
    }
    std::vector<std::pair<uint32_t, uint32_t>> ends;
    for (const qtvwire::ClientMessage &m : DrainMessages()) {
        if (m.command == MSG_STREAM_STATUS) {
            // The end of the group reaches the server as one end-of-stream status for each of its
            // streams.
            EXPECT_EQ(m.result, MM_S_END_OF_STREAM);
            ends.emplace_back(m.groupId, m.streamId);
        }
    }
    EXPECT_EQ(ends, (std::vector<std::pair<uint32_t, uint32_t>>{{1, 1}, {1, 2}}));
}

TEST_F(EngineDriverTest, StopOfAPlayingStreamReleasesItInsideTheStop) {
    engine().SetPlaying(true);
    MmStream *s = CreateStream(3, 1, 4096);
    ASSERT_TRUE(s);
    ASSERT_EQ(Send(CMD_STREAM_CONTROL, qtvwire::StreamControl(3, 1, {qtvwire::Item{0, {}}})),
              STATUS_OK);
    // No sample was sent, so the stop meets a player with an empty ring, and the stream must be
    // released by the time Send returns.
    ASSERT_EQ(Send(CMD_STOP_STREAM, qtvwire::StopStream(3, 1)), STATUS_OK);
    EXPECT_TRUE(engine().Streams().empty());
    PlayedStream p = engine().Played()[0];
    EXPECT_TRUE(p.started);
    EXPECT_TRUE(p.stopped);
    EXPECT_TRUE(p.released);
    // A new stream under the same key is a new registration.
    EXPECT_NE(CreateStream(3, 1, 4096), nullptr);
}

TEST_F(EngineDriverTest, UpstreamSampleLeavesAsOneMessage) {
    MmStream *s = CreateStream(4, 2, 4096);
    ASSERT_TRUE(s);
    DrainMessages();
    // Word 7 starts as 0 and must arrive as 6000, while word 0 passes through unchanged.
    SampleDescriptor d{};
    d.words[0] = 9;
    Bytes data(6000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13);
    EXPECT_EQ(engine().SendUpstream(s, d, data), STATUS_OK);
    qtvwire::UpstreamAssembler assembler;
    qtvwire::ClientMessage m;
    bool complete = false;
    for (const Bytes &packet : Drain()) {
        std::string error;
        ASSERT_FALSE(complete) << "packets after the message";
        // Feed answers true for the packet that completes the message; the check above fails if
        // another one follows it.
        complete = assembler.Feed(packet, &m, &error);
        ASSERT_TRUE(error.empty()) << error;
    }
    ASSERT_TRUE(complete);
    EXPECT_EQ(m.groupId, 4u);
    EXPECT_EQ(m.streamId, 2u);
    EXPECT_EQ(m.descriptor[0], 9u);
    EXPECT_EQ(m.descriptor[7], 6000u);
    EXPECT_EQ(m.data, data);
}

}  // namespace
