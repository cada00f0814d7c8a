// The stream registry and the engine callbacks around it (release, ring allocation, group
// end), driven through the wire and through the callback table as the media engine uses it.
#include <cstring>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "buffering/sample_ring.h"
#include "tests/fixture.h"

namespace {

using qtvhost::EngineCall;
using qtvtest::Bytes;
using Key = std::pair<uint32_t, uint32_t>;
using Keys = std::vector<Key>;

class RegistryTest : public qtvtest::DriverTest {
protected:
    // Creates a stream through the wire; the engine sets it up (ring of |bufferSize| bytes,
    // none for 0) unless autoSetup is off. Returns the engine's record of it.
    MmStream *Create(uint32_t groupId, uint32_t streamId, uint32_t bufferSize = 4096) {
        return CreateStream(groupId, streamId, bufferSize);
    }

    void Release(uint32_t groupId, uint32_t streamId) {
        MmStream *stream = FindStream(groupId, streamId);
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(engine().Release(stream), S_OK);
    }

    // The registry as the media engine sees it: the context's list in order.
    Keys Registered() {
        Keys keys;
        MmContext *context = host().Context();
        if (!context) return keys;
        for (MmStream *s = context->streams; s; s = s->next)
            keys.push_back({s->groupId, s->streamId});
        return keys;
    }

    // Keys of the engine's calls of |kind| (stop calls only, for stream operations).
    Keys CallKeys(EngineCall::Kind kind) {
        Keys keys;
        for (const EngineCall &call : engine().CallsOf(kind)) {
            if (kind == EngineCall::StreamOperation && call.operation != MMA_OPERATION_STOP)
                continue;
            keys.push_back({call.groupId, call.streamId});
        }
        return keys;
    }

    // Stop and shutdown calls in order: "stop g,s" / "shutdown".
    std::vector<std::string> StopsAndShutdown() {
        std::vector<std::string> out;
        for (const EngineCall &call : engine().Calls()) {
            if (call.kind == EngineCall::Shutdown) out.push_back("shutdown");
            if (call.kind == EngineCall::StreamOperation && call.operation == MMA_OPERATION_STOP) {
                out.push_back("stop " + std::to_string(call.groupId) + "," +
                              std::to_string(call.streamId));
            }
        }
        return out;
    }

    uint32_t ReadEmpty(MmStream *stream) {
        return qtvhost::HostMediaEngine::Callbacks(stream)->sampleRingRead(stream->ring, nullptr, 0,
                                                                           0, 0);
    }
};

TEST_F(RegistryTest, DuplicateKeyIsRefusedAndLeavesTheListAlone) {
    MmStream *first = Create(5, 1);
    ASSERT_NE(first, nullptr);
    SampleRing *ring = first->ring;

    ASSERT_EQ(Send(CMD_CREATE_STREAM, qtvwire::StreamSetup(5, 1, 8192, {})), STATUS_OK);
    auto acks = DrainMessages();
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].command, MSG_STREAM_ACK);
    EXPECT_EQ(acks[0].result, E_ABORT);
    EXPECT_EQ(acks[0].window, 0u);

    EXPECT_EQ(Registered(), (Keys{{5, 1}}));
    EXPECT_EQ(first->ring, ring);
    EXPECT_EQ(first->bufferSize, 4096u);
}

class GroupBlockTest : public RegistryTest {
protected:
    void ConfigureHost(qtvhost::HostConfig &config) override {
        config.engine.groupBlockSize = 24;  // the engine gives a group without one a block
    }
};

TEST_F(GroupBlockTest, StreamsOfAGroupShareTheBlockAndTheLastOneFreesIt) {
    // The block each stream carried when the engine was asked to create it.
    std::vector<std::pair<Key, void *>> atCreate;
    engine().onStreamOperation = [&](uint32_t op, MmStream *stream, StreamSetupRecord *) {
        if (op == MMA_OPERATION_CREATE) {
            atCreate.push_back({{stream->groupId, stream->streamId}, stream->groupBlock});
        }
        return 0u;
    };
    MmStream *a = Create(5, 1);
    MmStream *b = Create(5, 2);
    MmStream *c = Create(6, 1);
    ASSERT_TRUE(a && b && c);
    void *block = a->groupBlock;
    ASSERT_NE(block, nullptr);
    ASSERT_EQ(atCreate.size(), 3u);
    EXPECT_EQ(atCreate[0].second, nullptr);  // first of group 5
    EXPECT_EQ(atCreate[1].second, block);    // inherited at registration
    EXPECT_EQ(atCreate[2].second, nullptr);  // group 6 has none yet
    EXPECT_EQ(b->groupBlock, block);
    EXPECT_NE(c->groupBlock, block);

    uint64_t mutexes = host().LiveMutexes();
    uint64_t blocks = host().Memory().LiveBlocks();
    Release(5, 1);
    EXPECT_EQ(host().LiveMutexes(), mutexes - 1);  // its ring's lock went with the ring
    EXPECT_LT(host().Memory().LiveBlocks(), blocks);
    EXPECT_EQ(Registered(), (Keys{{5, 2}, {6, 1}}));
    // Still owned by (5, 2): writable (a sanitizer build catches an early free).
    std::memset(block, 0x5A, 24);

    Release(5, 2);  // frees the block; a second free would abort
    EXPECT_EQ(Registered(), (Keys{{6, 1}}));
    EXPECT_EQ(host().Violations(), std::vector<std::string>());
}

TEST_F(RegistryTest, ReleasingHeadMiddleOrTailKeepsTheOthersInOrder) {
    const Keys all = {{1, 1}, {1, 2}, {2, 1}, {3, 1}};
    for (size_t victim = 0; victim < all.size(); ++victim) {
        SCOPED_TRACE("release index " + std::to_string(victim));
        for (const Key &key : all) ASSERT_NE(Create(key.first, key.second), nullptr);
        Release(all[victim].first, all[victim].second);
        Keys expected = all;
        expected.erase(expected.begin() + victim);
        EXPECT_EQ(Registered(), expected);

        // A stream added afterwards lands at the tail, also when the tail went.
        ASSERT_NE(Create(9, 9), nullptr);
        expected.push_back({9, 9});
        EXPECT_EQ(Registered(), expected);

        // Releasing what is not (or no longer) registered changes nothing.
        EXPECT_EQ(qtvhost::HostMediaEngine::Callbacks(FindStream(9, 9))->releaseStream(nullptr),
                  S_OK);
        EXPECT_EQ(Registered(), expected);
        for (const Key &key : expected) Release(key.first, key.second);
        EXPECT_EQ(Registered(), Keys());
    }
}

TEST_F(RegistryTest, MarkClosingStopsAStreamWithARingOnce) {
    MmStream *ringed = Create(5, 1);
    MmStream *ringless = Create(5, 2, 0);
    ASSERT_TRUE(ringed && ringless);
    ASSERT_NE(ringed->ring, nullptr);
    ASSERT_EQ(ringless->ring, nullptr);

    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(Send(CMD_STOP_STREAM, qtvwire::StopStream(5, 1)), STATUS_OK);
        EXPECT_EQ(Send(CMD_STOP_STREAM, qtvwire::StopStream(5, 2)), STATUS_OK);
        EXPECT_EQ(Send(CMD_STOP_STREAM, qtvwire::StopStream(5, 3)), STATUS_OK);
    }
    EXPECT_EQ(CallKeys(EngineCall::StreamOperation), (Keys{{5, 1}}));
    EXPECT_EQ(ringed->ring->closing, 1u);
    EXPECT_EQ(ReadEmpty(ringed), MM_S_END_OF_STREAM);
    EXPECT_EQ(Registered(), (Keys{{5, 1}, {5, 2}}));  // stopping releases nothing
}

TEST_F(RegistryTest, GroupEndsOnceEveryRingHasDrainedAndRinglessStreamsDoNotHoldItBack) {
    MmStream *a = Create(7, 1);
    MmStream *b = Create(7, 2);
    MmStream *ringless = Create(7, 3, 0);
    MmStream *other = Create(8, 1);
    ASSERT_TRUE(a && b && ringless && other);
    for (uint32_t id : {1u, 2u}) {
        ASSERT_EQ(Send(CMD_SAMPLE_DATA, qtvwire::SampleData(7, id, {qtvwire::EndOfStreamItem()})),
                  STATUS_OK);
    }
    ASSERT_EQ(Send(CMD_SAMPLE_DATA, qtvwire::SampleData(8, 1, {qtvwire::EndOfStreamItem()})),
              STATUS_OK);

    EXPECT_EQ(ReadEmpty(a), MM_E_NO_SAMPLE);  // (7, 2) has not drained yet
    EXPECT_EQ(a->ring->groupEnded, 0u);
    EXPECT_EQ(b->ring->groupEnded, 0u);

    EXPECT_EQ(ReadEmpty(b), MM_S_END_OF_STREAM);
    EXPECT_EQ(a->ring->groupEnded, 1u);
    EXPECT_EQ(b->ring->groupEnded, 1u);
    EXPECT_EQ(ReadEmpty(a), MM_S_END_OF_STREAM);
    EXPECT_EQ(other->ring->groupEnded, 0u);  // another group
}

TEST_F(RegistryTest, StreamControlCheckSeesOnlyRegisteredStreams) {
    MmStream *a = Create(7, 1);
    MmStream *b = Create(7, 2);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(Send(CMD_SAMPLE_DATA, qtvwire::SampleData(7, 1, {qtvwire::EndOfStreamItem()})),
              STATUS_OK);
    EXPECT_EQ(ReadEmpty(a), MM_E_NO_SAMPLE);

    // The check of a tag 4 item runs without a ring's lock; (7, 2) still holds the group.
    Bytes control = qtvwire::StreamControl(7, 1, {qtvwire::U32Item(4, 0)});
    ASSERT_EQ(Send(CMD_STREAM_CONTROL, control), STATUS_OK);
    EXPECT_EQ(a->ring->groupEnded, 0u);

    Release(7, 2);
    ASSERT_EQ(Send(CMD_STREAM_CONTROL, control), STATUS_OK);
    EXPECT_EQ(a->ring->groupEnded, 1u);
    EXPECT_EQ(ReadEmpty(a), MM_S_END_OF_STREAM);
}

// Teardown: every open stream with a ring is stopped once, then the engine shuts down once;
// whatever the engine leaves registered is freed by the driver (the fixture checks for leaks).
struct TeardownCase {
    const char *name;
    bool releaseOnStop;
    bool releaseOnShutdown;
};
void PrintTo(const TeardownCase &c, std::ostream *os) { *os << c.name; }

class TeardownTest : public RegistryTest, public ::testing::WithParamInterface<TeardownCase> {
protected:
    void ConfigureHost(qtvhost::HostConfig &config) override {
        config.engine.releaseOnStop = GetParam().releaseOnStop;
        config.engine.releaseOnShutdown = GetParam().releaseOnShutdown;
        config.engine.groupBlockSize = 16;
    }
};

TEST_P(TeardownTest, StopsEachOpenStreamOnceThenShutsDown) {
    ASSERT_NE(Create(1, 1), nullptr);
    ASSERT_NE(Create(1, 2, 0), nullptr);  // no ring: never stopped
    ASSERT_NE(Create(1, 3), nullptr);
    ASSERT_NE(Create(2, 1), nullptr);
    ASSERT_EQ(Send(CMD_STOP_STREAM, qtvwire::StopStream(1, 3)), STATUS_OK);  // closing already
    engine().ClearCalls();

    EXPECT_EQ(Close(), STATUS_OK);
    EXPECT_EQ(StopsAndShutdown(), (std::vector<std::string>{"stop 1,1", "stop 2,1", "shutdown"}));
    EXPECT_EQ(host().Violations(), std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(EngineBehaviour, TeardownTest,
                         ::testing::Values(TeardownCase{"EngineReleasesAtShutdown", false, true},
                                           TeardownCase{"EngineReleasesInsideStop", true, true},
                                           TeardownCase{"EngineLeavesStreamsBehind", false, false}),
                         [](const ::testing::TestParamInfo<TeardownCase> &info) {
                             return info.param.name;
                         });

// The engine releases streams from inside the stop call of the teardown walk: the walk goes on
// with the streams still registered and never touches a released one.
struct StopReleaseCase {
    const char *name;
    Keys releasedInsideFirstStop;
    std::vector<std::string> expected;
};
void PrintTo(const StopReleaseCase &c, std::ostream *os) { *os << c.name; }

class ReleaseInsideStopTest : public RegistryTest,
                              public ::testing::WithParamInterface<StopReleaseCase> {};

TEST_P(ReleaseInsideStopTest, TeardownWalkSkipsReleasedStreams) {
    for (uint32_t id : {1u, 2u, 3u}) ASSERT_NE(Create(1, id), nullptr);
    bool first = true;
    engine().onStreamOperation = [&](uint32_t op, MmStream *, StreamSetupRecord *) {
        if (op == MMA_OPERATION_STOP && first) {
            first = false;
            for (const Key &key : GetParam().releasedInsideFirstStop)
                Release(key.first, key.second);
        }
        return 0u;
    };
    engine().ClearCalls();
    EXPECT_EQ(Close(), STATUS_OK);
    EXPECT_EQ(StopsAndShutdown(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReleaseInsideStopTest,
    ::testing::Values(
        StopReleaseCase{"Itself", {{1, 1}}, {"stop 1,1", "stop 1,2", "stop 1,3", "shutdown"}},
        StopReleaseCase{"TheNext", {{1, 2}}, {"stop 1,1", "stop 1,3", "shutdown"}},
        StopReleaseCase{"ItselfAndTheNext", {{1, 1}, {1, 2}}, {"stop 1,1", "stop 1,3", "shutdown"}},
        StopReleaseCase{"Everything", {{1, 3}, {1, 1}, {1, 2}}, {"stop 1,1", "shutdown"}}),
    [](const ::testing::TestParamInfo<StopReleaseCase> &info) { return info.param.name; });

TEST_F(RegistryTest, StopCommandWhoseStopReleasesTheStream) {
    engine().Config().releaseOnStop = true;
    ASSERT_NE(Create(5, 1), nullptr);
    ASSERT_NE(Create(5, 2), nullptr);
    uint64_t mutexes = host().LiveMutexes();
    EXPECT_EQ(Send(CMD_STOP_STREAM, qtvwire::StopStream(5, 1)), STATUS_OK);
    EXPECT_EQ(Registered(), (Keys{{5, 2}}));
    EXPECT_EQ(host().LiveMutexes(), mutexes - 1);
    EXPECT_EQ(Send(CMD_STOP_STREAM, qtvwire::StopStream(5, 1)), STATUS_OK);  // gone: nothing
    EXPECT_EQ(CallKeys(EngineCall::StreamOperation), (Keys{{5, 1}}));
}

// Ring allocation (callback 5) against TesselMMAMaximumBufferSize, read afresh on every call.
class AllocateRingTest : public RegistryTest {
protected:
    void ConfigureHost(qtvhost::HostConfig &config) override {
        config.engine.autoSetup = false;  // the test asks for the rings itself
    }
};

TEST_F(AllocateRingTest, LimitIsTheSettingInKibAsA32BitProduct) {
    struct Case {
        int64_t setting;  // -1: not set (default 30240 KiB)
        uint32_t bufferSize;
        uint32_t result;
    };
    const Case cases[] = {
        {-1, 0, ALLOCATE_RING_DONE},  // no ring wanted
        {-1, 30965760, ALLOCATE_RING_DONE},
        {-1, 30965761, ALLOCATE_RING_REFUSED},
        {1, 1024, ALLOCATE_RING_DONE},
        {1, 1025, ALLOCATE_RING_REFUSED},
        {0, 1, ALLOCATE_RING_REFUSED},
        {4194304, 1, ALLOCATE_RING_REFUSED},  // 4 GiB wraps to a limit of 0
        {4194305, 1024, ALLOCATE_RING_DONE},  // ... and this one to 1024
        {4194305, 1025, ALLOCATE_RING_REFUSED},
    };
    uint32_t id = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE("setting " + std::to_string(c.setting) + " size " +
                     std::to_string(c.bufferSize));
        host().Settings().Clear();
        if (c.setting >= 0) {
            host().Settings().Set(SETTINGS_SECTION, SETTING_MAXIMUM_BUFFER_SIZE,
                                  static_cast<uint32_t>(c.setting));
        }
        MmStream *stream = Create(3, ++id, c.bufferSize);
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(qtvhost::HostMediaEngine::Callbacks(stream)->allocateRing(stream), c.result);
        bool ringWanted = c.result == ALLOCATE_RING_DONE && c.bufferSize != 0;
        ASSERT_EQ(stream->ring != nullptr, ringWanted);
        if (ringWanted) {
            EXPECT_EQ(stream->ring->capacity, c.bufferSize);
            EXPECT_EQ(stream->ring->groupId, 3u);
            EXPECT_EQ(stream->ring->streamId, id);
        }
        Release(3, id);  // frees the big rings before the next case
    }
}

TEST_F(AllocateRingTest, SecondRequestKeepsTheFirstRing) {
    MmStream *stream = Create(4, 1, 1000);
    ASSERT_NE(stream, nullptr);
    EngineCallbacks *callbacks = qtvhost::HostMediaEngine::Callbacks(stream);
    ASSERT_EQ(callbacks->allocateRing(stream), ALLOCATE_RING_DONE);
    SampleRing *ring = stream->ring;
    ASSERT_NE(ring, nullptr);
    uint64_t blocks = host().Memory().LiveBlocks();
    EXPECT_EQ(callbacks->allocateRing(stream), ALLOCATE_RING_REFUSED);
    EXPECT_EQ(stream->ring, ring);
    EXPECT_EQ(host().Memory().LiveBlocks(), blocks);
}

TEST_F(AllocateRingTest, RingThatCannotBeHadIsRefused) {
    MmStream *stream = Create(4, 1, 1000);
    ASSERT_NE(stream, nullptr);
    host().Memory().FailAllocation(1, true);
    uint32_t result = qtvhost::HostMediaEngine::Callbacks(stream)->allocateRing(stream);
    host().Memory().FailAllocation(0);
    EXPECT_EQ(result, ALLOCATE_RING_REFUSED);
    EXPECT_EQ(stream->ring, nullptr);
}

TEST_F(RegistryTest, GroupEndIsReportedForEachStreamOfTheGroupInOrder) {
    MmStream *s71 = Create(7, 1);
    ASSERT_NE(Create(8, 1), nullptr);
    ASSERT_NE(Create(7, 2), nullptr);
    ASSERT_NE(s71, nullptr);
    EngineCallbacks *callbacks = qtvhost::HostMediaEngine::Callbacks(s71);

    EXPECT_EQ(callbacks->reportGroupEnded(7), S_OK);
    std::vector<Bytes> packets = Drain();
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0], (Bytes{0x10, 0x00, 0x82, 0x00, 0x07, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
                                 0x00, 0x02, 0x00, 0x04, 0x00}));
    EXPECT_EQ(packets[1], (Bytes{0x10, 0x00, 0x82, 0x00, 0x07, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00,
                                 0x00, 0x02, 0x00, 0x04, 0x00}));

    EXPECT_EQ(callbacks->reportGroupEnded(9), S_OK);
    EXPECT_TRUE(Drain().empty());

    // A packet that cannot be had skips its stream only.
    host().Memory().FailAllocation(1);
    EXPECT_EQ(callbacks->reportGroupEnded(7), S_OK);
    auto messages = DrainMessages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].streamId, 2u);
}

TEST_F(RegistryTest, CallbacksWithoutAnOpenChannel) {
    MmStream *stream = Create(7, 1);
    ASSERT_NE(stream, nullptr);
    EngineCallbacks callbacks = *qtvhost::HostMediaEngine::Callbacks(stream);
    ASSERT_EQ(Close(), STATUS_OK);
    EXPECT_EQ(callbacks.reportGroupEnded(7), E_INVALIDARG);
    EXPECT_EQ(callbacks.releaseStream(nullptr), E_INVALIDARG);
    callbacks.releaseSetupRecord(nullptr);  // nothing to free
}

}  // namespace
