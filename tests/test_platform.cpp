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

// ---- Ring handles ----

const u32 kRingRecordSize = 64;
alignas(16) unsigned char ringRecords[4][kRingRecordSize];

TEST(PlatformRingHandle, CheckAnswersByAddress) {
    const void *live = ringRecords[0];
    const void *misaligned = ringRecords[1] + 1;
    ASSERT_TRUE(PlatformRingHandleRegister(live));
    PlatformRingHandleRegister(misaligned);  // a misaligned address is never a ring

    struct Case {
        const char *what;
        const void *ring;
        bool bad;
    };
    const Case cases[] = {
        {"null", nullptr, true},
        {"misaligned", misaligned, true},
        {"misaligned by half a pointer", ringRecords[1] + alignof(void *) / 2, true},
        {"registered", live, false},
        {"aligned, never registered", ringRecords[3], true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(PlatformIsBadRingHandle(c.ring, kRingRecordSize), c.bad) << c.what;

    PlatformRingHandleUnregister(misaligned);
    PlatformRingHandleUnregister(live);
}

// The same on every platform: the table, not the readability of the memory, decides.
TEST(PlatformRingHandle, DestroyedRingIsBad) {
    const void *ring = ringRecords[2];
    EXPECT_TRUE(PlatformIsBadRingHandle(ring, kRingRecordSize)) << "never registered";
    ASSERT_TRUE(PlatformRingHandleRegister(ring));
    EXPECT_FALSE(PlatformIsBadRingHandle(ring, kRingRecordSize));
    PlatformRingHandleUnregister(ring);
    EXPECT_TRUE(PlatformIsBadRingHandle(ring, kRingRecordSize)) << "unregistered";
    // Registering again after destruction (an address reused) makes it good again.
    ASSERT_TRUE(PlatformRingHandleRegister(ring));
    EXPECT_FALSE(PlatformIsBadRingHandle(ring, kRingRecordSize));
    PlatformRingHandleUnregister(ring);
    EXPECT_TRUE(PlatformIsBadRingHandle(ring, kRingRecordSize));
}

// Fills the fixed table until it refuses, then empties it in a scattered order: every address
// still registered must stay found whatever was removed around it, and a refused ring makes
// the check accept what it cannot tell apart until that ring is gone.
TEST(PlatformRingHandle, FullTableAndRemovalInAnyOrder) {
    const int kMax = 1 << 15;
    static void *fake[kMax];  // addresses only; never read through the ring check
    std::vector<int> registered;
    int refused = -1;
    for (int i = 0; i < kMax && refused < 0; i++) {
        if (PlatformRingHandleRegister(&fake[i]))
            registered.push_back(i);
        else
            refused = i;
    }
    ASSERT_GE(refused, 0) << "the table never filled up";
    ASSERT_FALSE(registered.empty());
    const void *stranger = &fake[kMax - 1];
    ASSERT_GT(kMax - 1, refused);

    EXPECT_FALSE(PlatformIsBadRingHandle(stranger, 8)) << "untracked ring live: cannot tell";
    EXPECT_FALSE(PlatformIsBadRingHandle(&fake[refused], 8));
    PlatformRingHandleUnregister(&fake[refused]);
    EXPECT_TRUE(PlatformIsBadRingHandle(stranger, 8)) << "no untracked ring left";
    EXPECT_TRUE(PlatformIsBadRingHandle(&fake[refused], 8));

    // Remove with a stride coprime to the count, checking the survivors as we go.
    const size_t n = registered.size();
    size_t stride = 7919;
    while (n % stride == 0) stride++;
    std::vector<bool> gone(n, false);
    for (size_t k = 0; k < n; k++) {
        size_t victim = (k * stride) % n;
        PlatformRingHandleUnregister(&fake[registered[victim]]);
        gone[victim] = true;
        ASSERT_TRUE(PlatformIsBadRingHandle(&fake[registered[victim]], 8)) << "removed " << k;
        if (k % 97 == 0 || k + 1 == n) {
            for (size_t j = 0; j < n; j++)
                ASSERT_EQ(PlatformIsBadRingHandle(&fake[registered[j]], 8), (bool)gone[j])
                    << "after " << k + 1 << " removals, entry " << j;
        }
    }
}

// Threads registering, checking and unregistering their own rings never see one another's
// work disturb their answers.
TEST(PlatformRingHandle, ConcurrentRegistrations) {
    const int kThreads = 4;
    const int kRings = 64;
    const int kRounds = 200;
    static void *rings[kThreads][kRings];
    std::atomic<int> wrong{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < kThreads; t++) {
        pool.emplace_back([&, t] {
            for (int r = 0; r < kRounds; r++) {
                for (int i = 0; i < kRings; i++)
                    if (!PlatformRingHandleRegister(&rings[t][i])) wrong.fetch_add(1);
                for (int i = 0; i < kRings; i++)
                    if (PlatformIsBadRingHandle(&rings[t][i], 8)) wrong.fetch_add(1);
                for (int i = 0; i < kRings; i++) PlatformRingHandleUnregister(&rings[t][i]);
                for (int i = 0; i < kRings; i++)
                    if (!PlatformIsBadRingHandle(&rings[t][i], 8)) wrong.fetch_add(1);
            }
        });
    }
    for (std::thread &thread : pool) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}
// A call let in by Enter keeps the ring from being unregistered until it leaves; once the
// ring is unregistered, Enter refuses it.
TEST(PlatformRingHandle, UnregisterWaitsForTheCallsInside) {
    const void *ring = ringRecords[2];
    ASSERT_TRUE(PlatformRingHandleRegister(ring));
    u32 token = PlatformRingHandleEnter(ring);
    ASSERT_NE(token, RING_HANDLE_BAD);
    EXPECT_EQ(PlatformRingHandleEnter(ringRecords[3]), RING_HANDLE_BAD) << "never registered";
    EXPECT_EQ(PlatformRingHandleEnter(nullptr), RING_HANDLE_BAD);

    std::atomic<bool> unregistered{false};
    std::thread releaser([&] {
        PlatformRingHandleUnregister(ring);
        unregistered = true;
    });
    // The releaser cannot finish while the call is inside.
    for (int i = 0; i < 50 && !unregistered; i++) PlatformSleep(1);
    EXPECT_FALSE(unregistered.load());
    PlatformRingHandleLeave(token);
    releaser.join();
    EXPECT_TRUE(unregistered.load());
    EXPECT_EQ(PlatformRingHandleEnter(ring), RING_HANDLE_BAD);
    EXPECT_TRUE(PlatformIsBadRingHandle(ring, kRingRecordSize));
}

}  // namespace
