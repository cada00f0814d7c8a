// Tests of the reference host itself: its service tables (memory accounting and fault
// injection, recursive mutexes, settings, event objects, the host event hook) and its transport
// (frame sequence checks, packet reassembly). A small driver linked into the test stands in for
// the real one so that the host is tested alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver/host_services.h"
#include "driver/media_engine.h"
#include "host/reference_host.h"

namespace {

using qtvhost::ReferenceHost;
using Bytes = std::vector<uint8_t>;

// ---- A stand-in driver: binds tables, owns one event queue like the real driver ----

struct StandIn {
    QtvServiceTable hostInterface = nullptr;
    // Null until StandInOpen binds them. The worker and StandInClose call through them without a
    // check, so they rely on a successful open.
    QtvServiceTable mem = nullptr, snc = nullptr, evt = nullptr;
    // StandInOpen passes its address to the host as the worker's argument, which is why the
    // context lives in a global rather than on the stack.
    MmContext context{};
    // Its value is never read; its address gives StandInOpen a non-null pointer to put into the
    // instance.
    int driverTag = 0;
    // Filled by the worker: tag and value of each record taken, and the thread it ran on.
    std::vector<std::pair<uint32_t, Bytes>> seen;
    // Runs parallel to seen: entry i is the thread that took record i.
    std::vector<std::thread::id> workerThreads;
    // Atomic because the test thread sets it while the worker may read it on the host's event
    // thread.
    std::atomic<bool> paused{false};  // the worker returns at once, leaving the queue as it is

    // Clears field by field, since the atomic member makes the struct impossible to assign as a
    // whole. Must run while no host is alive, as a worker could still be using these fields.
    void Reset() {
        hostInterface = mem = snc = evt = nullptr;
        context = MmContext();
        seen.clear();
        workerThreads.clear();
        paused = false;
    }
};
// Shared by the procedures and the tests: the load and unload procedures get no pointer of their
// own to carry state in.
StandIn g_standIn;

// Asks the host for a table by name and gives null when the lookup fails. Each call counts as a
// lookup in the host's statistics.
QtvServiceTable Bind(const char *name) {
    QtvServiceTable table = nullptr;
    // Table entries are untyped, so each has to be cast back to its real signature before the
    // call.
    auto get = reinterpret_cast<GetServiceTableProc>(
        g_standIn.hostInterface[HOST_INTERFACE_GET_SERVICE_TABLE]);
    // The result code decides, not the pointer: a refused lookup leaves the output as it was.
    return get(name, 0, &table) == 0 ? table : nullptr;
}

template <typename T>
T Entry(QtvServiceTable table, int index) {
    return reinterpret_cast<T>(table[index]);
}

// Drains the queue one record at a time until it is empty, so a single run also handles records
// left by earlier runs that returned early. It becomes the owner of each record it unlinks and
// frees it.
u32 QTVAPI StandInWorker(MmContext *context) {
    // Tested before the lock is taken, so a paused run touches neither the queue nor the mutex.
    if (g_standIn.paused) return 0;
    for (;;) {
        // Head and next pointer are read and changed under the same lock, because another thread
        // may be appending. Once the record is unlinked, the rest of the loop can use it without
        // the lock.
        Entry<QtvSncLockProc>(g_standIn.snc, QTVSNC_LOCK)(context->eventLock, 1);
        EventRecord *record = context->events;
        if (record) context->events = record->next;
        Entry<QtvSncUnlockProc>(g_standIn.snc, QTVSNC_UNLOCK)(context->eventLock);
        // Checked after the unlock so that the empty case does not return with the mutex still
        // held.
        if (!record) return 0;
        const uint8_t *value = static_cast<const uint8_t *>(record->value);
        // Copies the bytes, because the value is released a few lines below. An empty value has a
        // null pointer and size 0, which gives an empty vector.
        g_standIn.seen.emplace_back(record->tag, Bytes(value, value + record->size));
        g_standIn.workerThreads.push_back(std::this_thread::get_id());
        auto release = Entry<QtvMemReleaseProc>(g_standIn.mem, QTVMEM_RELEASE);
        // The value goes first, since its pointer is read from the record. Records without a value
        // skip this release, which the host would otherwise be asked to do on null.
        if (record->value) release(1, record->value);
        release(1, record);
    }
}

u32 QTVAPI StandInOpen(InstanceRecord *instance, OpenRecord *, u16 *size) {
    *size = 24;
    g_standIn.mem = Bind("QTVMEM");
    g_standIn.snc = Bind("QTVSNC");
    g_standIn.evt = Bind("QTVEVT");
    MmContext &c = g_standIn.context;
    c = MmContext();
    if (Entry<QtvSncCreateMutexProc>(g_standIn.snc, QTVSNC_CREATE_MUTEX)(1, &c.eventLock) != 0)
        return STATUS_FAILED;
    if (Entry<QtvEvtCreateEventProc>(g_standIn.evt, QTVEVT_CREATE_EVENT)(1, &StandInWorker, &c,
                                                                         &c.event) != 0) {
        Entry<QtvSncDestroyMutexProc>(g_standIn.snc, QTVSNC_DESTROY_MUTEX)(c.eventLock);
        return STATUS_FAILED;
    }
    instance->driver = reinterpret_cast<MmDriver *>(&g_standIn.driverTag);
    return STATUS_OK;
}

// Undoes StandInOpen in reverse: event first, then mutex, so the worker never has a live event
// with a dead lock.
u32 QTVAPI StandInClose(InstanceRecord *instance, void *, void *) {
    MmContext &c = g_standIn.context;
    // As the driver does: the event object is destroyed under the event lock.
    Entry<QtvSncLockProc>(g_standIn.snc, QTVSNC_LOCK)(c.eventLock, 1);
    // Takes the address of the handle, so the call can clear it; the event queue test expects null
    // there after the close.
    Entry<QtvEvtDestroyEventProc>(g_standIn.evt, QTVEVT_DESTROY_EVENT)(&c.event);
    Entry<QtvSncUnlockProc>(g_standIn.snc, QTVSNC_UNLOCK)(c.eventLock);
    // Has to follow the unlock: a mutex must not be destroyed while this thread still holds it.
    Entry<QtvSncDestroyMutexProc>(g_standIn.snc, QTVSNC_DESTROY_MUTEX)(c.eventLock);
    instance->driver = nullptr;
    return STATUS_OK;
}

// Withdraws the procedure table by emptying the same two fields that StandInLoad filled.
u32 QTVAPI StandInUnload(void *, LoadRecord *record) {
    record->procedureCount = 0;
    record->procedures = nullptr;
    return STATUS_OK;
}

// Fills the slots the tests do not care about, so that a call through one of them succeeds instead
// of jumping through null.
u32 QTVAPI StandInOther(InstanceRecord *, void *, void *) { return STATUS_OK; }

// Static storage, because the host keeps using the table after StandInLoad has returned. One test
// also borrows its address as a pointer that is no service table.
QtvTableEntry g_standInProcedures[DRIVER_PROCEDURE_COUNT];

// Entry point passed to UseDriver. It keeps the host's interface for later lookups and returns the
// procedure table through the record.
u32 QTVAPI StandInLoad(LoadRecord *record) {
    g_standIn.hostInterface = record->hostInterface;
    // The filler goes in first, then the three real procedures overwrite their slots; the other
    // order would wipe them out.
    for (QtvTableEntry &entry : g_standInProcedures) entry = (QtvTableEntry)&StandInOther;
    g_standInProcedures[DRIVER_PROC_UNLOAD] = (QtvTableEntry)&StandInUnload;
    g_standInProcedures[DRIVER_PROC_OPEN] = (QtvTableEntry)&StandInOpen;
    g_standInProcedures[DRIVER_PROC_CLOSE] = (QtvTableEntry)&StandInClose;
    record->procedureCount = DRIVER_PROCEDURE_COUNT;
    record->procedures = g_standInProcedures;
    return STATUS_OK;
}

class HostTest : public ::testing::Test {
protected:
    std::unique_ptr<ReferenceHost> host_;

    void SetUp() override {
        // Comes before UseDriver, which sets hostInterface again through StandInLoad. Resetting
        // afterwards would lose it.
        g_standIn.Reset();
        host_.reset(new ReferenceHost());
        ASSERT_TRUE(host_->UseDriver(&StandInLoad));
    }
    // Destroys the host explicitly, which also lets a test call TearDown and SetUp in its middle
    // to get a new one.
    void TearDown() override { host_.reset(); }

    ReferenceHost &host() { return *host_; }
    // Uses EXPECT because the ASSERT macros need a function returning void.
    QtvServiceTable Table(const char *name) {
        QtvServiceTable table = Bind(name);
        EXPECT_NE(table, nullptr) << name;
        return table;
    }
};

// ---- Service-table lookups ----

TEST_F(HostTest, ServiceTablesAnswerEveryBoundNameAndFailOnDemand) {
    const char *names[] = {"QTVMEM", "QTVMODULE",     "QTVCLIB", "QTVMOUSE", "QTVTMR",
                           "QTVLOG", "QTVMEMINI",     "QTVKBD",  "QTVOS",    "QTVWND",
                           "QTVENG", "VP.LIB.SUBLST", "QTVFILE", "QTVPATH",  "QTVGRAPH",
                           "QTVSCA", "QTVMMA",        "QTVSNC",  "QTVSRCC",  "QTVEVT"};
    auto get = reinterpret_cast<GetServiceTableProc>(
        g_standIn.hostInterface[HOST_INTERFACE_GET_SERVICE_TABLE]);
    for (const char *name : names) {
        QtvServiceTable table = nullptr;
        EXPECT_EQ(get(name, 0, &table), 0u) << name;
        EXPECT_NE(table, nullptr) << name;
        host().FailServiceTable(name, 77);
        QtvServiceTable untouched = g_standInProcedures;
        QtvServiceTable out = untouched;
        EXPECT_EQ(get(name, 0, &out), 77u) << name;
        EXPECT_EQ(out, untouched) << name;
        host().FailServiceTable(name, 0);
        EXPECT_EQ(get(name, 0, &out), 0u) << name;
        EXPECT_EQ(host().ServiceTableLookups(name), 3u) << name;
    }
    QtvServiceTable table = nullptr;
    EXPECT_NE(get("QTVMM", 0, &table), 0u);
    EXPECT_NE(get("qtvmem", 0, &table), 0u);
    EXPECT_EQ(table, nullptr);
    EXPECT_TRUE(host().Violations().empty());
}

// ---- QTVMEM ----

TEST_F(HostTest, MemoryAccountsBlocksAndReportsBadReleases) {
    QtvServiceTable mem = Table("QTVMEM");
    auto allocate = Entry<QtvMemAllocateProc>(mem, QTVMEM_ALLOCATE);
    auto zeroed = Entry<QtvMemAllocateZeroedProc>(mem, QTVMEM_ALLOCATE_ZEROED);
    auto release = Entry<QtvMemReleaseProc>(mem, QTVMEM_RELEASE);

    void *a = nullptr, *b = nullptr;
    ASSERT_EQ(allocate(1, 100, &a), 0u);
    ASSERT_EQ(zeroed(1, 300, &b), 0u);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Compares the whole block with 300 zero bytes.
    EXPECT_EQ(Bytes(static_cast<uint8_t *>(b), static_cast<uint8_t *>(b) + 300), Bytes(300, 0));
    // The sizes add up to 100 + 300 = 400 live bytes in two blocks, and both ways of allocating
    // share one call count.
    qtvhost::MemoryStats stats = host().Memory().Stats();
    EXPECT_EQ(stats.liveBlocks, 2u);
    EXPECT_EQ(stats.liveBytes, 400u);
    EXPECT_EQ(stats.allocateCalls, 2u);
    EXPECT_NE(host().Memory().LeakReport().find("300 bytes"), std::string::npos);

    EXPECT_EQ(release(1, a), 0u);
    EXPECT_EQ(host().Memory().BadReleases(), 0u);
    // The stale pointer must be recognised and refused, not passed on to the heap.
    EXPECT_NE(release(1, a), 0u);  // twice
    int local = 0;
    EXPECT_NE(release(1, &local), 0u);  // never allocated
    EXPECT_EQ(host().Memory().BadReleases(), 2u);
    // Each bad release is also listed among the host's violations, so tests that only look there
    // still notice it.
    EXPECT_EQ(host().Violations().size(), 2u);

    // The next release fails although the pointer is good. The block stays live, so the caller can
    // release it again, which then succeeds.
    host().Memory().RefuseReleases(1);
    EXPECT_NE(release(1, b), 0u);
    EXPECT_EQ(host().Memory().LiveBlocks(), 1u);
    EXPECT_EQ(release(1, b), 0u);
    stats = host().Memory().Stats();
    EXPECT_EQ(stats.liveBlocks, 0u);
    EXPECT_EQ(stats.liveBytes, 0u);
    // The peak keeps the earlier high of 400 although nothing is live any more.
    EXPECT_EQ(stats.peakBytes, 400u);
    EXPECT_EQ(host().Memory().LeakReport(), "");
}

TEST_F(HostTest, MemoryFaultInjectionAndBudget) {
    struct Case {
        uint64_t k;
        bool andLater;
        uint64_t budget;
        const char *expected;  // one letter per allocation of 100 bytes: o ok, x failed
    } cases[] = {
        {0, false, 0, "oooooo"},   {1, false, 0, "xooooo"}, {3, false, 0, "ooxooo"},
        {3, true, 0, "ooxxxx"},    {1, true, 0, "xxxxxx"},  {0, false, 350, "oooxxx"},
        {2, false, 350, "oxooxx"},
    };
    auto allocate = Entry<QtvMemAllocateProc>(Table("QTVMEM"), QTVMEM_ALLOCATE);
    auto zeroed = Entry<QtvMemAllocateZeroedProc>(Table("QTVMEM"), QTVMEM_ALLOCATE_ZEROED);
    auto release = Entry<QtvMemReleaseProc>(Table("QTVMEM"), QTVMEM_RELEASE);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected);
        host().Memory().SetBudget(c.budget);
        host().Memory().FailAllocation(c.k, c.andLater);
        std::string got;
        std::vector<void *> blocks;
        for (int i = 0; i < 6; i++) {
            void *block = reinterpret_cast<void *>(1);
            u32 result = (i % 2 ? zeroed : allocate)(1, 100, &block);
            got += result == 0 ? 'o' : 'x';
            if (result == 0)
                blocks.push_back(block);
            else
                EXPECT_EQ(block, nullptr);
        }
        EXPECT_EQ(got, c.expected);
        for (void *block : blocks) EXPECT_EQ(release(1, block), 0u);
        host().Memory().FailAllocation(0);
    }
    EXPECT_EQ(host().Memory().LiveBlocks(), 0u);
}

TEST_F(HostTest, MemoryServesConcurrentCallers) {
    QtvServiceTable mem = Table("QTVMEM");
    auto allocate = Entry<QtvMemAllocateProc>(mem, QTVMEM_ALLOCATE);
    auto release = Entry<QtvMemReleaseProc>(mem, QTVMEM_RELEASE);
    // The threads only count failures; the test thread checks the sum after the joins.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; i++) {
                void *block = nullptr;
                // The release is skipped when the allocation fails. Sizes range from 1 to 67
                // bytes, so blocks of different threads mostly differ in size.
                if (allocate(1, (u32)(1 + t + i % 64), &block) != 0 || release(1, block) != 0)
                    failures++;
            }
        });
    }
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    qtvhost::MemoryStats stats = host().Memory().Stats();
    // 4 threads with 500 rounds each give 2000 calls of either kind; a lost update in the
    // statistics would show up here.
    EXPECT_EQ(stats.allocateCalls, 2000u);
    EXPECT_EQ(stats.releaseCalls, 2000u);
    EXPECT_EQ(stats.liveBlocks, 0u);
    EXPECT_EQ(stats.liveBytes, 0u);
}

// ---- QTVSNC ----

int32_t UserCount(void *handle) {
    return __atomic_load_n(
        reinterpret_cast<int32_t *>(static_cast<char *>(handle) + QTVSNC_USER_COUNT_OFFSET),
        __ATOMIC_ACQUIRE);
}

// Yields until |done| holds; false if it never does within a generous bound.
template <typename F>
bool Eventually(F done) {
    for (long i = 0; i < 50000000L; i++) {
        if (done()) return true;
        std::this_thread::yield();
    }
    return done();
}

// Follows the user count through nesting, waiting and misuse. Every lock call adds one, whether it
// is a first, nested or still waiting one.
TEST_F(HostTest, MutexIsRecursiveAndCountsUsersAndWaiters) {
    QtvServiceTable snc = Table("QTVSNC");
    auto create = Entry<QtvSncCreateMutexProc>(snc, QTVSNC_CREATE_MUTEX);
    auto destroy = Entry<QtvSncDestroyMutexProc>(snc, QTVSNC_DESTROY_MUTEX);
    auto lock = Entry<QtvSncLockProc>(snc, QTVSNC_LOCK);
    auto unlock = Entry<QtvSncUnlockProc>(snc, QTVSNC_UNLOCK);

    void *handle = nullptr;
    ASSERT_EQ(create(1, &handle), 0u);
    EXPECT_EQ(host().LiveMutexes(), 1u);
    EXPECT_EQ(UserCount(handle), 0);
    lock(handle, 1);
    lock(handle, 1);  // recursive: no deadlock
    EXPECT_EQ(UserCount(handle), 2);

    std::atomic<bool> acquired{false};
    std::atomic<int32_t> countInside{0};
    std::thread other([&] {
        lock(handle, 1);
        acquired = true;
        // Read while the lock is held, so the thread's own use guarantees at least 1.
        countInside = UserCount(handle);
        unlock(handle);
    });
    // The waiter is counted before it holds the lock.
    EXPECT_TRUE(Eventually([&] { return UserCount(handle) == 3; }));
    // The count of 3 is made up of two nested locks here and one waiter, which must not have got
    // in.
    EXPECT_FALSE(acquired.load());
    unlock(handle);
    EXPECT_FALSE(acquired.load());  // still held once
    // The second unlock matches the second lock and is the one that lets the waiter in.
    unlock(handle);
    // Joined before the final count is read, as the other thread's unlock must have finished for
    // it to be 0.
    other.join();
    EXPECT_TRUE(acquired.load());
    EXPECT_GE(countInside.load(), 1);
    EXPECT_EQ(UserCount(handle), 0);

    unlock(handle);  // not held: refused and reported
    EXPECT_EQ(host().Violations().size(), 1u);
    // The refused unlock must not push the count to -1.
    EXPECT_EQ(UserCount(handle), 0);
    destroy(handle);
    EXPECT_EQ(host().LiveMutexes(), 0u);
    destroy(handle);  // twice: reported
    EXPECT_EQ(host().Violations().size(), 2u);
}

// Threads that lock (sometimes nested) around a plain counter exclude one another whether the
// mutex is free, briefly held or held long enough for waiters to sleep; the count is back to
// zero once the last user has let go, so the mutex can be destroyed at once.
TEST_F(HostTest, MutexExcludesUnderContention) {
    QtvServiceTable snc = Table("QTVSNC");
    auto create = Entry<QtvSncCreateMutexProc>(snc, QTVSNC_CREATE_MUTEX);
    auto destroy = Entry<QtvSncDestroyMutexProc>(snc, QTVSNC_DESTROY_MUTEX);
    auto lock = Entry<QtvSncLockProc>(snc, QTVSNC_LOCK);
    auto unlock = Entry<QtvSncUnlockProc>(snc, QTVSNC_UNLOCK);
    const int kThreads = 4;
    const int kRounds = 20000;
    for (int round = 0; round < 3; ++round) {
        void *handle = nullptr;
        ASSERT_EQ(create(1, &handle), 0u);
        // Deliberately not atomic: if two threads were ever inside together, one increment could
        // be lost and the total would fall short.
        uint64_t counter = 0;  // guarded by the mutex only
        std::atomic<int> wrongCount{0};
        std::vector<std::thread> pool;
        for (int t = 0; t < kThreads; ++t) {
            pool.emplace_back([&, t] {
                for (int i = 0; i < kRounds; ++i) {
                    lock(handle, 1);
                    // Nests in every third round, shifted by the thread number so that threads mix
                    // nested and plain locks.
                    bool nested = (i + t) % 3 == 0;
                    if (nested) lock(handle, 1);
                    // Only a lower bound can be checked: this thread's own locks count 1 or 2, and
                    // waiters add to that at any moment.
                    if (UserCount(handle) < (nested ? 2 : 1)) wrongCount++;
                    uint64_t seen = counter;
                    // Round 1 holds the mutex long enough for the others to give up spinning.
                    if (round == 1 && i % 2000 == 0)
                        std::this_thread::sleep_for(std::chrono::microseconds(200));
                    // Writes back the value read before the possible sleep, so another thread
                    // getting in during the sleep would have its increments overwritten.
                    counter = seen + 1;
                    if (nested) unlock(handle);
                    unlock(handle);
                }
            });
        }
        for (std::thread &thread : pool) thread.join();
        // 4 threads times 20000 rounds make 80000 increments.
        EXPECT_EQ(counter, (uint64_t)kThreads * kRounds);
        EXPECT_EQ(wrongCount.load(), 0);
        EXPECT_EQ(UserCount(handle), 0);
        destroy(handle);
    }
    EXPECT_TRUE(host().Violations().empty());
    EXPECT_EQ(host().LiveMutexes(), 0u);
}

TEST_F(HostTest, MutexCreateFailsOnDemand) {
    QtvServiceTable snc = Table("QTVSNC");
    auto create = Entry<QtvSncCreateMutexProc>(snc, QTVSNC_CREATE_MUTEX);
    auto destroy = Entry<QtvSncDestroyMutexProc>(snc, QTVSNC_DESTROY_MUTEX);
    // Counted from 1 and good for one failure: the second create fails, while the first and third
    // succeed.
    host().FailMutexCreate(2);
    void *handles[3] = {nullptr, nullptr, nullptr};
    EXPECT_EQ(create(1, &handles[0]), 0u);
    EXPECT_NE(create(1, &handles[1]), 0u);
    EXPECT_EQ(handles[1], nullptr);
    EXPECT_EQ(create(1, &handles[2]), 0u);
    // The failed create is not counted as live.
    EXPECT_EQ(host().LiveMutexes(), 2u);
    destroy(handles[0]);
    destroy(handles[2]);
    EXPECT_EQ(host().LiveMutexes(), 0u);
}

// ---- QTVEVT through the stand-in driver's event queue ----

TEST_F(HostTest, EventsAreAppendedAtTheTailAndRunByTheWorker) {
    ASSERT_EQ(host().OpenChannel(), STATUS_OK);
    ASSERT_EQ(host().Context(), &g_standIn.context);
    // Taken after the open, so that the differences below come from queued records alone.
    uint64_t baseline = host().Memory().LiveBlocks();

    // While the worker leaves the queue alone, records line up behind the head.
    g_standIn.paused = true;
    // The third argument becomes the record's tag and the fourth its value. The last one, true,
    // runs the worker on the calling thread at once; here it returns early because of the pause.
    ASSERT_TRUE(host().QueueEvent(7, 1, 5, {1, 2, 3}, true));
    ASSERT_TRUE(host().QueueEvent(7, 2, 13, {}, true));
    EXPECT_EQ(host().Memory().LiveBlocks(), baseline + 3);  // two records, one value
    g_standIn.paused = false;
    // This run finds the two waiting records ahead of its own and takes all three on the test
    // thread.
    ASSERT_TRUE(host().QueueEvent(7, 3, 9, {4}, true));
    // Signalled: the worker runs on the host's event thread.
    ASSERT_TRUE(host().QueueEvent(8, 1, 0, {6, 6}, false));
    // Needed before seen is read, because the event thread may still be appending to it.
    host().WaitEventWorkerIdle();

    // Queueing order across both ways of running the worker, with an empty value for tag 13.
    std::vector<std::pair<uint32_t, Bytes>> expected = {
        {5, {1, 2, 3}}, {13, {}}, {9, {4}}, {0, {6, 6}}};
    EXPECT_EQ(g_standIn.seen, expected);
    // Fatal on a mismatch, since the lines below index up to 3.
    ASSERT_EQ(g_standIn.workerThreads.size(), 4u);
    EXPECT_EQ(g_standIn.workerThreads[0], std::this_thread::get_id());  // run now
    EXPECT_NE(g_standIn.workerThreads[3], std::this_thread::get_id());
    EXPECT_EQ(host().Memory().LiveBlocks(), baseline);  // the worker freed every record

    EXPECT_EQ(host().CloseChannel(), STATUS_OK);
    EXPECT_EQ(g_standIn.context.event, nullptr);
    EXPECT_EQ(host().LiveMutexes(), 0u);
    // After the close the host no longer knows a context, so queueing is refused with false and is
    // not a violation.
    EXPECT_EQ(host().Context(), nullptr);
    EXPECT_FALSE(host().QueueEvent(7, 1, 5, {}, true));
    EXPECT_TRUE(host().Violations().empty());
}

TEST_F(HostTest, EventCreateFailsOnDemand) {
    // Makes the event creation fail after the mutex has been created. The open must then clean up
    // the mutex, and since the failure happens once, the second open succeeds.
    host().FailEventCreate(1);
    EXPECT_EQ(host().OpenChannel(), STATUS_FAILED);
    EXPECT_EQ(host().LiveMutexes(), 0u);
    EXPECT_EQ(host().OpenChannel(), STATUS_OK);
}

// ---- QTVSRCC ----

std::vector<std::pair<uint32_t, InstanceRecord *>> g_hookCalls;
// Notes each call in a global, because the hook is a plain function pointer without a context of
// its own.
void QTVAPI RecordHook(u32 flags, InstanceRecord *instance) {
    g_hookCalls.emplace_back(flags, instance);
}

TEST_F(HostTest, HostEventHookRegistration) {
    // The list outlives the fixture, so calls from an earlier run of the test in the same process
    // have to go.
    g_hookCalls.clear();
    QtvServiceTable srcc = Table("QTVSRCC");
    auto reg = Entry<QtvSrccRegisterHookProc>(srcc, QTVSRCC_REGISTER_HOOK);
    auto unreg = Entry<QtvSrccUnregisterHookProc>(srcc, QTVSRCC_UNREGISTER_HOOK);
    InstanceRecord instance{};
    u32 registration = 0;

    host().FireHostEvent(8);  // nothing registered: nothing called
    host().FailHookRegister(1);
    EXPECT_NE(reg(&RecordHook, &instance, &registration), 0u);
    // A refused registration must leave no hook behind.
    EXPECT_FALSE(host().HookRegistered());
    ASSERT_EQ(reg(&RecordHook, &instance, &registration), 0u);
    EXPECT_TRUE(host().HookRegistered());
    host().FireHostEvent(12);
    EXPECT_EQ(unreg(registration), 0u);
    EXPECT_FALSE(host().HookRegistered());
    host().FireHostEvent(2);

    // Flags 8 were fired before the registration and 2 after its removal, so only 12 reaches the
    // hook.
    std::vector<std::pair<uint32_t, InstanceRecord *>> expected = {{12, &instance}};
    EXPECT_EQ(g_hookCalls, expected);
    EXPECT_NE(unreg(registration), 0u);  // twice: reported
    EXPECT_EQ(host().Violations().size(), 1u);
}

// ---- QTVMEMINI ----

TEST_F(HostTest, SettingsParseIniFiles) {
    struct Case {
        const char *file;
        bool loads;
        const char *section, *key;
        uint32_t expected;  // default 99
    } cases[] = {
        {"[Server]\nTesselMMAMaximumBufferSize=100\n", true, "Server", "TesselMMAMaximumBufferSize",
         100},
        {"  [ Server ]  \n  key   =   42   \n", true, "Server", "key", 42},
        {"[server]\nKEY=0x1F\n", true, "Server", "key", 31},
        {"[Server]\nkey=0XfFfFfFfF\n", true, "Server", "key", 0xFFFFFFFFu},
        {"[Server]\nkey=-1\n", true, "Server", "key", 0xFFFFFFFFu},
        {"[Server]\r\nkey=7\r\n", true, "Server", "key", 7},
        {"; comment\n# another\n[Server]\n;key=1\nkey=2 ; trailing\n", true, "Server", "key", 2},
        {"[Server]\nkey=1\nkey=3\n", true, "Server", "key", 3},
        {"[Other]\nkey=5\n[Server]\nx=1\n", true, "Server", "key", 99},
        {"[Other]\nkey=5\n", true, "Other", "key", 5},
        {"[Server]\nkey=\n", false, "Server", "key", 99},
        {"[Server]\nkey=12abc\n", false, "Server", "key", 99},
        {"[Server]\nkey=4294967296\n", false, "Server", "key", 99},
        {"[Server]\njust text\n", false, "Server", "key", 99},
        {"key=1\n[Server]\n", false, "Server", "key", 99},
        {"[Server\nkey=1\n", false, "Server", "key", 99},
    };
    // A name of this process's own: another user's run may have left a file it cannot write.
    std::string path =
        ::testing::TempDir() + "qtvmm_host_settings_" + std::to_string(getpid()) + ".ini";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        {
            std::ofstream out(path.c_str(), std::ios::binary | std::ios::trunc);
            out << c.file;
        }
        host().Settings().Clear();
        std::string error;
        EXPECT_EQ(host().Settings().LoadFile(path, &error), c.loads) << error;
        if (!c.loads) {
            EXPECT_NE(error, "");
        }
        EXPECT_EQ(host().Settings().Read(c.section, c.key, 99), c.expected);
    }
    std::remove(path.c_str());
    std::string error;
    EXPECT_FALSE(host().Settings().LoadFile(path, &error));
    EXPECT_NE(error, "");
}

TEST_F(HostTest, SettingsTableReadsOverridesAndDefaults) {
    auto read = Entry<QtvMemIniReadIntegerProc>(Table("QTVMEMINI"), QTVMEMINI_READ_INTEGER);
    EXPECT_EQ(read("Server", "TesselMMAMaximumBufferSize", 30240), 30240u);
    // A stored 0 is a real value and must not be taken for a missing one.
    host().Settings().Set("Server", "TesselMMAMaximumBufferSize", 0);
    EXPECT_EQ(read("Server", "TesselMMAMaximumBufferSize", 30240), 0u);
    EXPECT_EQ(read("Other", "TesselMMAMaximumBufferSize", 5), 5u);
    EXPECT_EQ(host().Settings().Read("Server", "TesselMMAMaximumBufferSize", 1), 0u);
    // The two reads of the Server key and the one of Other went through the table; the direct Read
    // call is not counted.
    EXPECT_EQ(host().Settings().ReadCalls(), 3u);  // the table's reads only
    host().Settings().Clear();
    EXPECT_EQ(read("Server", "TesselMMAMaximumBufferSize", 30240), 30240u);
}

// ---- Transport ----

u32 QTVAPI NoArrival(InstanceRecord *, void *, u8 *, u16) { return STATUS_OK; }

class HostTransportTest : public HostTest {
protected:
    // Filled from both sides: HookChannel sets the channel, instance and arrival procedure, and
    // the transport answers with the output handle, the output procedures and the frame size.
    ChannelHook hook_{};
    InstanceRecord instance_{};

    u32 Query(uint32_t infoClass, void *buffer, uint16_t length, u32 size = 12) {
        TransportInfoRecord record{};
        record.infoClass = infoClass;
        record.buffer = buffer;
        record.bufferLength = length;
        return host().Link().procedures[TRANSPORT_QUERY_INFORMATION](host().Link().transportHandle,
                                                                     &record, &size);
    }
    u32 HookChannel() {
        hook_ = ChannelHook();
        hook_.channelNumber = host().Transport().Config().channelNumber;
        hook_.instance = &instance_;
        hook_.dataArrival = &NoArrival;
        TransportInfoRecord record{};
        record.infoClass = TRANSPORT_CLASS_CHANNEL_HOOK;
        record.buffer = &hook_;
        record.bufferLength = 40;
        u32 size = 12;
        return host().Link().procedures[TRANSPORT_SET_INFORMATION](host().Link().transportHandle,
                                                                   &record, &size);
    }
    // One frame written as the driver writes it.
    u32 WriteFrame(const Bytes &piece) {
        void *h = hook_.outputHandle;
        u32 r = hook_.reserveOutput(h, (u32)piece.size() + 4);
        if (r == 0) r = hook_.beginChannelFrame(h, hook_.channelNumber, (u32)piece.size());
        if (r == 0) r = hook_.appendOutput(h, piece.data(), (u32)piece.size());
        if (r == 0) r = hook_.commitOutput(h);
        return r;
    }
};

TEST_F(HostTransportTest, QueriesAndHookFollowTheConfiguration) {
    // Set before the hook is registered, because HookChannel copies the channel number.
    host().Transport().Config().channelNumber = 33;
    host().Transport().Config().stateSupported = 1;
    host().Transport().Config().eventWord0 = 0xABCD;
    ChannelLookup lookup{};
    lookup.name = "QTVMM  ";
    EXPECT_EQ(Query(TRANSPORT_CLASS_CHANNEL_LOOKUP, &lookup, 8), 0u);
    EXPECT_EQ(lookup.channelNumber, 33u);
    TransportEventState state{};
    // A marker value that the query must leave alone.
    state.stateOn = 5;
    EXPECT_EQ(Query(TRANSPORT_CLASS_EVENT_STATE, &state, 20), 0u);
    EXPECT_EQ(state.word0, 0xABCDu);
    EXPECT_EQ(state.stateSupported, 1u);
    EXPECT_EQ(state.stateOn, 5u);  // words 2 to 4 are the driver's

    ASSERT_EQ(HookChannel(), 0u);
    EXPECT_EQ(host().Transport().Hook(), hook_.dataArrival);
    EXPECT_EQ(host().Transport().HookInstance(), &instance_);
    EXPECT_EQ(hook_.frameSize, 2049u);
    uint16_t handleSize = 0;
    // The size is also stored at a fixed offset behind the output handle. Copying it avoids any
    // assumption about alignment.
    std::memcpy(&handleSize,
                static_cast<uint8_t *>(hook_.outputHandle) + OUTPUT_HANDLE_FRAME_SIZE_OFFSET, 2);
    EXPECT_EQ(handleSize, 2049u);
    EXPECT_EQ(host().Transport().Violations(), std::vector<std::string>());

    // Breaches of the lookup's contract are answered and kept.
    lookup.name = "QTVMM";
    // Each of the three lookups differs in one point: the name lacks its two spaces, the buffer
    // length is 12 instead of 8, or the size is 8 instead of 12. All of them still return 0.
    EXPECT_EQ(Query(TRANSPORT_CLASS_CHANNEL_LOOKUP, &lookup, 8), 0u);
    lookup.name = "QTVMM  ";
    EXPECT_EQ(Query(TRANSPORT_CLASS_CHANNEL_LOOKUP, &lookup, 12), 0u);
    EXPECT_EQ(Query(TRANSPORT_CLASS_CHANNEL_LOOKUP, &lookup, 8, 8), 0u);
    EXPECT_EQ(host().Transport().Violations().size(), 3u);

    host().Transport().Config().lookupResult = 1234;
    // Cleared so that the last check shows a failed lookup does not write the channel number.
    lookup.channelNumber = 0;
    EXPECT_EQ(Query(TRANSPORT_CLASS_CHANNEL_LOOKUP, &lookup, 8), 1234u);
    EXPECT_EQ(lookup.channelNumber, 0u);
}

TEST_F(HostTransportTest, ReassemblesPacketsFromFramesCutAnywhere) {
    ASSERT_EQ(HookChannel(), 0u);
    // Three channel packets back to back: 4, 9 and 300 bytes.
    std::vector<Bytes> packets = {{4, 0, 0x81, 0}, {9, 0, 0x82, 0, 1, 2, 3, 4, 5}, Bytes(300)};
    // The first two bytes hold the packet length, low byte first: 0x2C + 0x01 * 256 = 300.
    packets[2][0] = 0x2C;
    packets[2][1] = 0x01;
    packets[2][2] = 5;
    for (size_t i = 4; i < 300; i++) packets[2][i] = (uint8_t)i;
    Bytes stream;
    for (const Bytes &p : packets) stream.insert(stream.end(), p.begin(), p.end());

    std::vector<Bytes> observed;
    host().Transport().SetPacketObserver([&](const Bytes &p) { observed.push_back(p); });
    // Tries every cut in the 313-byte stream. Cut 1 gives frames of 1, 156 and 156 bytes and
    // splits the first length field; cut 312 gives 312, 0 and 1, so an empty frame is covered too.
    for (size_t cut = 1; cut < stream.size(); cut++) {
        SCOPED_TRACE(cut);
        observed.clear();
        size_t second = cut + (stream.size() - cut) / 2;
        ASSERT_EQ(WriteFrame(Bytes(stream.begin(), stream.begin() + cut)), 0u);
        ASSERT_EQ(WriteFrame(Bytes(stream.begin() + cut, stream.begin() + second)), 0u);
        ASSERT_EQ(WriteFrame(Bytes(stream.begin() + second, stream.end())), 0u);
        // Taking the packets also empties the store, so the next cut starts from nothing.
        EXPECT_EQ(host().Transport().TakePackets(), packets);
        EXPECT_EQ(host().Transport().PendingPackets(), 0u);
        // The observer must see the same packets in the same order, independently of the stored
        // list.
        EXPECT_EQ(observed, packets);
    }
    EXPECT_EQ(host().Transport().Violations(), std::vector<std::string>());
}

TEST_F(HostTransportTest, OutputSequenceIsChecked) {
    ASSERT_EQ(HookChannel(), 0u);
    // Each step: procedure (R reserve, B begin, A append, C commit), length, expected result
    // (0 or nonzero), and whether it breaks the sequence.
    struct Step {
        char call;
        uint32_t length;
        bool ok;
        bool violation;
    };
    struct Case {
        const char *name;
        std::vector<Step> steps;
        size_t frames;  // frames collected by the end
    } cases[] = {
        {"whole frame",
         {{'R', 8, true, false},
          {'B', 4, true, false},
          {'A', 4, true, false},
          {'C', 0, true, false}},
         1},
        {"begin first", {{'B', 4, false, true}}, 0},
        {"piece not reserve-4",
         {{'R', 9, true, false},
          {'B', 4, true, true},
          {'A', 4, true, false},
          {'C', 0, true, false}},
         1},
        {"append length differs",
         {{'R', 8, true, false},
          {'B', 4, true, false},
          {'A', 3, true, true},
          {'C', 0, true, false}},
         1},
        {"commit without append",
         {{'R', 8, true, false}, {'B', 4, true, false}, {'C', 0, false, true}},
         0},
        {"reserve while open", {{'R', 8, true, false}, {'R', 8, true, true}}, 0},
        {"frame above the limit", {{'R', 2049, true, true}}, 0},
    };
    const uint8_t data[8] = {8, 0, 0x80, 0, 1, 2, 3, 4};
    void *h = hook_.outputHandle;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HostTest::TearDown();
        HostTest::SetUp();
        ASSERT_EQ(HookChannel(), 0u);
        h = hook_.outputHandle;
        for (const Step &s : c.steps) {
            size_t before = host().Transport().Violations().size();
            u32 r = 0;
            switch (s.call) {
            case 'R': r = hook_.reserveOutput(h, s.length); break;
            case 'B': r = hook_.beginChannelFrame(h, hook_.channelNumber, s.length); break;
            case 'A': r = hook_.appendOutput(h, data, s.length); break;
            case 'C': r = hook_.commitOutput(h); break;
            }
            EXPECT_EQ(r == 0, s.ok) << s.call;
            EXPECT_EQ(host().Transport().Violations().size() > before, s.violation) << s.call;
        }
        EXPECT_EQ(host().Transport().Frames().size(), c.frames);
    }
}

TEST_F(HostTransportTest, RefusalsAndFailuresDropTheFrame) {
    ASSERT_EQ(HookChannel(), 0u);
    const Bytes packet = {6, 0, 0x80, 0, 9, 9};
    // Refuses the next two reservations, which are used up by the two writes below.
    host().Transport().RefuseReserve(2);
    EXPECT_NE(WriteFrame(packet), 0u);
    EXPECT_NE(WriteFrame(packet), 0u);
    // WriteFrame stops at the failing call and never commits. The next reservation must not be
    // seen as one made while a frame is open, so a failure has to drop the frame.
    host().Transport().FailNextBegin();
    EXPECT_NE(WriteFrame(packet), 0u);
    host().Transport().FailNextAppend();
    EXPECT_NE(WriteFrame(packet), 0u);
    host().Transport().FailNextCommit();
    EXPECT_NE(WriteFrame(packet), 0u);
    EXPECT_TRUE(host().Transport().Frames().empty());
    // Unlike the counted refusal, this one lasts until it is switched off.
    host().Transport().RefuseReserveAlways(true);
    EXPECT_NE(WriteFrame(packet), 0u);
    host().Transport().RefuseReserveAlways(false);
    EXPECT_EQ(WriteFrame(packet), 0u);  // each failure was one-shot

    EXPECT_EQ(host().Transport().TakePackets(), std::vector<Bytes>{packet});
    // Failures injected by the test are not breaches by the caller, so none may be listed.
    EXPECT_EQ(host().Transport().Violations(), std::vector<std::string>());
    // Every call was recorded with its arguments: the last frame's four.
    std::vector<qtvhost::TransportCall> calls = host().Transport().Calls();
    // Guards the pointer below, which would lie before the start of the list with fewer than four
    // calls.
    ASSERT_GE(calls.size(), 4u);
    const qtvhost::TransportCall *last = &calls[calls.size() - 4];
    EXPECT_EQ(last[0].kind, qtvhost::TransportCall::Reserve);
    EXPECT_EQ(last[0].length, 10u);
    EXPECT_EQ(last[1].kind, qtvhost::TransportCall::Begin);
    EXPECT_EQ(last[1].length, 6u);
    // The test sets no channel number, so 3 is the one from the default configuration.
    EXPECT_EQ(last[1].channel, 3u);
    EXPECT_EQ(last[2].kind, qtvhost::TransportCall::Append);
    EXPECT_EQ(last[3].kind, qtvhost::TransportCall::Commit);
}

}  // namespace
