// Tests of the platform layer: the once-only upstream lock, the clock hook, the ring handle
// check.
#ifdef _WIN32
#include <windows.h>
// winnt.h names two system status values as the driver names its own codes.
#undef STATUS_NO_MEMORY
#undef STATUS_INVALID_PARAMETER
#endif

#include "platform/platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

// ---- Upstream lock ----

struct LockRace {
    u32 entries;   // critical sections completed, counted under the lock
    u32 overlaps;  // times a thread found another one inside
};

// |threads| threads wait behind one start flag, then each enters the upstream lock |rounds|
// times, nested once (the lock is recursive, like a critical section).
LockRace RaceUpstreamLock(int threads, int rounds) {
    std::atomic<int> waiting{0};
    std::atomic<bool> go{false};
    std::atomic<int> inside{0};
    std::atomic<u32> overlaps{0};
    u32 entries = 0;  // plain on purpose: only the lock protects it

    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++) {
        pool.emplace_back([&] {
            waiting.fetch_add(1);
            while (!go.load()) std::this_thread::yield();
            for (int r = 0; r < rounds; r++) {
                PlatformUpstreamLockEnter();
                if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
                PlatformUpstreamLockEnter();
                entries++;
                PlatformUpstreamLockLeave();
                inside.fetch_sub(1);
                PlatformUpstreamLockLeave();
            }
        });
    }
    while (waiting.load() != threads) std::this_thread::yield();
    go.store(true);
    for (std::thread &thread : pool) thread.join();
    return LockRace{entries, overlaps.load()};
}

// The first use of the lock must happen in a process where nothing has touched it yet, so the
// race runs in a child process that starts afresh ("threadsafe" death tests re-execute the
// binary). The DeathTest suffix makes it run before the other tests start threads. The
// window for a broken set-up is short, so the race is run in several fresh processes.
TEST(PlatformUpstreamLockDeathTest, ThreadsArrivingTogetherShareOneLock) {
    const int threads = 16;
    const int rounds = 2000;
    const int processes = 4;
#if GTEST_HAS_DEATH_TEST
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int p = 0; p < processes; p++) {
        EXPECT_EXIT(
            {
                LockRace race = RaceUpstreamLock(threads, rounds);
                bool exclusive = race.overlaps == 0 && race.entries == (u32)(threads * rounds);
                if (!exclusive)
                    std::fprintf(stderr, "entries %u overlaps %u\n", race.entries, race.overlaps);
                std::fflush(stderr);
                std::exit(exclusive ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << "process " << p;
    }
#else
    (void)processes;
    LockRace race = RaceUpstreamLock(threads, rounds);
    EXPECT_EQ(race.overlaps, 0u);
    EXPECT_EQ(race.entries, (u32)(threads * rounds));
#endif
}

TEST(PlatformUpstreamLock, StaysExclusiveOnceSetUp) {
    LockRace race = RaceUpstreamLock(8, 2000);
    EXPECT_EQ(race.overlaps, 0u);
    EXPECT_EQ(race.entries, 8u * 2000u);
}

// ---- Clocks ----

std::atomic<u32> hookValue;
std::atomic<u32> hookCalls;

u32 TestClock() {
    hookCalls.fetch_add(1);
    return hookValue.load();
}

class PlatformClock : public ::testing::Test {
protected:
    void TearDown() override { PlatformSetClockHook(nullptr); }
};

// Both clocks hand back the hook's value unchanged, on both sides of the sign bit and through
// the 32-bit wrap.
TEST_F(PlatformClock, HookDrivesBothClocksThroughTheWrap) {
    const u32 steps[] = {0x7FFFFFFFu, 0x80000000u, 0xFFFFFF00u, 0xFFFFFFFFu, 0x00000000u, 0x10u};
    PlatformSetClockHook(TestClock);
    for (u32 now : steps) {
        hookValue.store(now);
        EXPECT_EQ(PlatformTickCount(), now);
        EXPECT_EQ(PlatformTimeGetTime(), now);
    }
}

TEST_F(PlatformClock, ClearingTheHookRestoresTheSystemClocks) {
    PlatformSetClockHook(TestClock);
    hookCalls.store(0);
    PlatformTickCount();
    PlatformTimeGetTime();
    EXPECT_EQ(hookCalls.load(), 2u);

    PlatformSetClockHook(nullptr);
    u32 tick = PlatformTickCount();
    u32 time = PlatformTimeGetTime();
    u32 laterTick = PlatformTickCount();
    u32 laterTime = PlatformTimeGetTime();
    EXPECT_EQ(hookCalls.load(), 2u);
    // The system clocks do not run backwards (in wrapping arithmetic).
    EXPECT_LT((u32)(laterTick - tick), 0x80000000u);
    EXPECT_LT((u32)(laterTime - time), 0x80000000u);
}

}  // namespace
