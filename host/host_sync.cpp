// host_sync.cpp - the host's QTVSNC (recursive mutexes), QTVEVT (event objects whose worker
// runs on a host thread) and QTVSRCC (host event hook) tables.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "host/host_internal.h"

namespace qtvhost {
namespace {

// ---- QTVSNC ----

const uint32_t kLockMagic = 0x4B434F4Cu;  // "LOCK"
const uint32_t kDeadMagic = 0x44414544u;  // "DEAD"

// The part of the lock object the driver may read: the signed user count at byte offset 4.
struct LockHead {
    uint32_t magic;
    int32_t users;  // lock calls begun and not yet unlocked, waiters included; atomic updates
};
static_assert(offsetof(LockHead, users) == QTVSNC_USER_COUNT_OFFSET, "user count offset");

// The user count is the lock itself (a counting lock): a lock call raises it, and the call
// that raises it from zero holds the mutex at once; any other call by a thread that does not
// hold it waits for a hand-over. An unlock lowers it, and the last unlock of the holder that
// leaves it above zero hands the mutex to one waiter. The holder's own nested calls raise and
// lower it too (they count as users) without waiting. So the count is raised before waiting,
// lowered only once the caller has let go, and an uncontended lock and unlock costs two atomic
// updates. A waiter spins a little first (as an adaptive mutex does), so that a short critical
// section on another thread costs no sleep in the kernel; only then does it block.
struct HostLock {
    LockHead head;  // first: the handle is the object's address
    std::atomic<std::thread::id> owner{std::thread::id()};  // written by the holder only
    uint32_t depth = 0;                                     // touched by the holder only
    // Hand-overs: granted by the releasing holder, each taken by one waiter.
    std::atomic<uint32_t> grants{0};
    std::mutex sleepLock;  // guards sleepers; with |wake|, the blocking part of a wait
    std::condition_variable wake;
    uint32_t sleepers = 0;
};

// Spins of a waiter before it blocks.
const int kLockSpins = 2000;

inline void SpinPause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}

bool TakeGrant(HostLock *lock) {
    uint32_t grants = lock->grants.load(std::memory_order_relaxed);
    while (grants != 0) {
        if (lock->grants.compare_exchange_weak(grants, grants - 1, std::memory_order_acquire,
                                               std::memory_order_relaxed))
            return true;
    }
    return false;
}

// Waits until the holder hands the mutex over.
void AwaitGrant(HostLock *lock) {
    for (int spin = 0; spin < kLockSpins; ++spin) {
        if (TakeGrant(lock)) return;
        SpinPause();
    }
    std::unique_lock<std::mutex> guard(lock->sleepLock);
    lock->sleepers++;
    while (!TakeGrant(lock)) lock->wake.wait(guard);
    lock->sleepers--;
}

// Hands the mutex over to one waiter. The grant is made under sleepLock, and the lock object
// is only deleted after taking sleepLock (DeleteLock): a waiter may take the grant, run and
// let go before this call returns, and the object must outlive it.
void Grant(HostLock *lock) {
    std::lock_guard<std::mutex> guard(lock->sleepLock);
    lock->grants.fetch_add(1, std::memory_order_release);
    if (lock->sleepers != 0) lock->wake.notify_one();
}

// Deletes a lock nobody uses, once a hand-over still finishing has let go of it.
void DeleteLock(HostLock *lock) {
    { std::lock_guard<std::mutex> guard(lock->sleepLock); }
    delete lock;
}

// Counters of fail-on-demand knobs: the k-th call from the knob's setting fails.
struct FailKnob {
    uint64_t calls = 0;
    uint64_t failAt = 0;
    bool Hit() {
        calls++;
        if (failAt != 0 && calls == failAt) {
            failAt = 0;
            return true;
        }
        return false;
    }
    void Set(uint32_t k) { failAt = k == 0 ? 0 : calls + k; }
};

// ---- QTVEVT ----

struct EventObject {
    EventWorkerProc worker = nullptr;
    MmContext *context = nullptr;
    std::mutex m;
    std::condition_variable cv;
    bool signalled = false;
    bool stop = false;
    bool running = false;
    std::thread::id runner;
    std::thread thread;
    bool started = false;
};

struct Registration {
    HostEventHookProc hook;
    InstanceRecord *instance;
};

struct SyncState {
    std::mutex lock;  // guards everything below (never held while a worker or hook runs)
    std::set<HostLock *> locks;
    FailKnob mutexCreate, eventCreate, hookRegister;
    std::map<void *, std::shared_ptr<EventObject>> events;
    MmContext *eventContext = nullptr;
    std::map<u32, Registration> registrations;
    u32 nextRegistration = 1;
};

SyncState &State() {
    static SyncState *state = new SyncState();
    return *state;
}

HostLock *CheckedLock(void *handle, const char *what) {
    HostLock *lock = static_cast<HostLock *>(handle);
    if (!lock || lock->head.magic != kLockMagic) {
        char text[96];
        std::snprintf(text, sizeof text, "QTVSNC: %s of a bad mutex handle %p", what, handle);
        HostRecordViolation(text);
        return nullptr;
    }
    return lock;
}

u16 QTVAPI SncCreateMutex(u32 one, void **handle) {
    (void)one;
    if (!handle) {
        HostRecordViolation("QTVSNC: create without a result pointer");
        return 1;
    }
    SyncState &s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.mutexCreate.Hit()) return 1;
    HostLock *lock = new HostLock();
    lock->head.magic = kLockMagic;
    lock->head.users = 0;
    s.locks.insert(lock);
    *handle = lock;
    return 0;
}

void QTVAPI SncDestroyMutex(void *handle) {
    SyncState &s = State();
    HostLock *lock = static_cast<HostLock *>(handle);
    {
        std::lock_guard<std::mutex> guard(s.lock);
        auto it = s.locks.find(lock);
        if (it == s.locks.end())
            lock = nullptr;
        else
            s.locks.erase(it);
    }
    if (!lock) {
        char text[96];
        std::snprintf(text, sizeof text, "QTVSNC: destroy of a bad mutex handle %p", handle);
        HostRecordViolation(text);
        return;
    }
    if (__atomic_load_n(&lock->head.users, __ATOMIC_ACQUIRE) != 0)
        HostRecordViolation("QTVSNC: mutex destroyed while held or waited for");
    lock->head.magic = kDeadMagic;
    DeleteLock(lock);
}

void QTVAPI SncLock(void *handle, u32 one) {
    (void)one;
    HostLock *lock = CheckedLock(handle, "lock");
    if (!lock) return;
    std::thread::id self = std::this_thread::get_id();
    // Only this thread ever stores its own id, so reading it back means it holds the mutex.
    if (lock->owner.load(std::memory_order_relaxed) == self) {
        __atomic_add_fetch(&lock->head.users, 1, __ATOMIC_RELAXED);
        lock->depth++;
        return;
    }
    // Raised before waiting, so the count is above zero for waiters too.
    if (__atomic_fetch_add(&lock->head.users, 1, __ATOMIC_ACQ_REL) != 0) AwaitGrant(lock);
    lock->owner.store(self, std::memory_order_relaxed);
    lock->depth = 1;
}

void QTVAPI SncUnlock(void *handle) {
    HostLock *lock = CheckedLock(handle, "unlock");
    if (!lock) return;
    if (lock->owner.load(std::memory_order_relaxed) != std::this_thread::get_id() ||
        lock->depth == 0) {
        HostRecordViolation("QTVSNC: unlock of a mutex the calling thread does not hold");
        return;
    }
    if (--lock->depth != 0) {
        __atomic_sub_fetch(&lock->head.users, 1, __ATOMIC_RELAXED);
        return;
    }
    lock->owner.store(std::thread::id(), std::memory_order_relaxed);
    // Lowered as the mutex is let go: the count stays above zero until the user is gone, and
    // while it stays above zero a waiter is owed the mutex (the lock object outlives this).
    if (__atomic_fetch_sub(&lock->head.users, 1, __ATOMIC_ACQ_REL) != 1) Grant(lock);
}

u32 QTVAPI SyncUnused() {
    HostRecordViolation("QTVSNC/QTVEVT/QTVSRCC: an entry the driver never calls was called");
    return 1;
}

// ---- QTVEVT ----

void EventThread(std::shared_ptr<EventObject> object) {
    std::unique_lock<std::mutex> guard(object->m);
    for (;;) {
        object->cv.wait(guard,
                        [&] { return object->stop || (object->signalled && !object->running); });
        if (object->stop) break;
        object->signalled = false;
        object->running = true;
        object->runner = std::this_thread::get_id();
        guard.unlock();
        object->worker(object->context);
        guard.lock();
        object->running = false;
        object->cv.notify_all();
    }
}

// Runs the worker on the calling thread, after any run in progress elsewhere.
bool RunNow(const std::shared_ptr<EventObject> &object) {
    std::unique_lock<std::mutex> guard(object->m);
    if (object->running && object->runner == std::this_thread::get_id()) {
        // Queued from inside the worker itself: run the nested drain directly.
        guard.unlock();
        object->worker(object->context);
        return true;
    }
    object->cv.wait(guard, [&] { return object->stop || !object->running; });
    if (object->stop) return false;
    object->running = true;
    object->runner = std::this_thread::get_id();
    guard.unlock();
    object->worker(object->context);
    guard.lock();
    object->running = false;
    object->cv.notify_all();
    return true;
}

bool Signal(const std::shared_ptr<EventObject> &object) {
    std::lock_guard<std::mutex> guard(object->m);
    if (object->stop) return false;
    object->signalled = true;
    if (!object->started) {
        object->thread = std::thread(EventThread, object);
        object->started = true;
    }
    object->cv.notify_all();
    return true;
}

void WaitIdle(const std::shared_ptr<EventObject> &object) {
    std::unique_lock<std::mutex> guard(object->m);
    if (object->running && object->runner == std::this_thread::get_id()) return;
    object->cv.wait(guard,
                    [&] { return object->stop || (!object->signalled && !object->running); });
}

// Stops the object: no run starts after this; waits for a run in progress on another thread.
void Stop(const std::shared_ptr<EventObject> &object) {
    std::unique_lock<std::mutex> guard(object->m);
    object->stop = true;
    object->cv.notify_all();
    bool self = object->running && object->runner == std::this_thread::get_id();
    if (!self) object->cv.wait(guard, [&] { return !object->running; });
    guard.unlock();
    if (object->started) {
        if (object->thread.get_id() == std::this_thread::get_id())
            object->thread.detach();
        else
            object->thread.join();
    }
}

u16 QTVAPI EvtCreate(u32 one, EventWorkerProc worker, MmContext *argument, void **handle) {
    (void)one;
    if (!worker || !handle) {
        HostRecordViolation("QTVEVT: create without a worker or a result pointer");
        return 1;
    }
    SyncState &s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.eventCreate.Hit()) return 1;
    std::shared_ptr<EventObject> object = std::make_shared<EventObject>();
    object->worker = worker;
    object->context = argument;
    s.events[object.get()] = object;
    s.eventContext = argument;
    *handle = object.get();
    return 0;
}

void QTVAPI EvtDestroy(void **handle) {
    SyncState &s = State();
    std::shared_ptr<EventObject> object;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        auto it = handle ? s.events.find(*handle) : s.events.end();
        if (it != s.events.end()) {
            object = it->second;
            s.events.erase(it);
            if (s.eventContext == object->context) s.eventContext = nullptr;
        }
    }
    if (!object) {
        HostRecordViolation("QTVEVT: destroy of a bad event object handle");
        return;
    }
    Stop(object);
    *handle = nullptr;
}

// ---- QTVSRCC ----

u32 QTVAPI SrccRegister(HostEventHookProc hook, InstanceRecord *instance, u32 *registration) {
    if (!hook || !registration) {
        HostRecordViolation("QTVSRCC: register without a hook or a result pointer");
        return 1;
    }
    SyncState &s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.hookRegister.Hit()) return 1;
    u32 number = s.nextRegistration++;
    if (s.nextRegistration == 0) s.nextRegistration = 1;
    s.registrations[number] = Registration{hook, instance};
    *registration = number;
    return 0;
}

u32 QTVAPI SrccUnregister(u32 registration) {
    SyncState &s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.registrations.erase(registration) == 0) {
        char text[80];
        std::snprintf(text, sizeof text, "QTVSRCC: unregister of unknown registration %u",
                      (unsigned)registration);
        HostRecordViolation(text);
        return 1;
    }
    return 0;
}

QtvTableEntry g_sncTable[8] = {
    (QtvTableEntry)&SncCreateMutex, (QtvTableEntry)&SncDestroyMutex, (QtvTableEntry)&SncLock,
    (QtvTableEntry)&SncUnlock,      (QtvTableEntry)&SyncUnused,      (QtvTableEntry)&SyncUnused,
    (QtvTableEntry)&SyncUnused,     (QtvTableEntry)&SyncUnused,
};

QtvTableEntry g_evtTable[8] = {
    (QtvTableEntry)&EvtCreate,  (QtvTableEntry)&EvtDestroy, (QtvTableEntry)&SyncUnused,
    (QtvTableEntry)&SyncUnused, (QtvTableEntry)&SyncUnused, (QtvTableEntry)&SyncUnused,
    (QtvTableEntry)&SyncUnused, (QtvTableEntry)&SyncUnused,
};

struct SrccTable {
    QtvTableEntry entries[40];
    SrccTable() {
        for (QtvTableEntry &entry : entries) entry = (QtvTableEntry)&SyncUnused;
        entries[QTVSRCC_REGISTER_HOOK] = (QtvTableEntry)&SrccRegister;
        entries[QTVSRCC_UNREGISTER_HOOK] = (QtvTableEntry)&SrccUnregister;
    }
};
SrccTable g_srccTable;

std::shared_ptr<EventObject> FindEvent(void *handle) {
    SyncState &s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    auto it = s.events.find(handle);
    return it == s.events.end() ? nullptr : it->second;
}

}  // namespace

QtvServiceTable HostSyncTable() { return g_sncTable; }
QtvServiceTable HostEventTable() { return g_evtTable; }
QtvServiceTable HostSrccTable() { return g_srccTable.entries; }

void HostMutexLock(void *handle) { SncLock(handle, 1); }
void HostMutexUnlock(void *handle) { SncUnlock(handle); }

uint64_t HostLiveMutexes() {
    SyncState &s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.locks.size();
}

void HostFailMutexCreate(uint32_t k) {
    SyncState &s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    s.mutexCreate.Set(k);
}

void HostFailEventCreate(uint32_t k) {
    SyncState &s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    s.eventCreate.Set(k);
}

void HostFailHookRegister(uint32_t k) {
    SyncState &s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    s.hookRegister.Set(k);
}

void HostFireHostEvent(uint32_t flags) {
    SyncState &s = State();
    std::vector<Registration> hooks;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        for (auto &entry : s.registrations) hooks.push_back(entry.second);
    }
    for (const Registration &r : hooks) r.hook(flags, r.instance);
}

bool HostHookRegistered() {
    SyncState &s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    return !s.registrations.empty();
}

bool HostSignalEvent(void *handle, bool runNow) {
    std::shared_ptr<EventObject> object = FindEvent(handle);
    if (!object) return false;
    return runNow ? RunNow(object) : Signal(object);
}

void HostWaitEventsIdle() {
    SyncState &s = State();
    std::vector<std::shared_ptr<EventObject>> objects;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        for (auto &entry : s.events) objects.push_back(entry.second);
    }
    for (auto &object : objects) WaitIdle(object);
}

void HostStopEventThreads() {
    SyncState &s = State();
    std::vector<std::shared_ptr<EventObject>> objects;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        for (auto &entry : s.events) objects.push_back(entry.second);
    }
    for (auto &object : objects) Stop(object);
}

MmContext *HostEventContext() {
    SyncState &s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.eventContext;
}

void HostSyncReset() {
    HostStopEventThreads();
    SyncState &s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    s.events.clear();
    s.eventContext = nullptr;
    // Mutexes an earlier driver left behind; one still in use is left alone.
    for (HostLock *lock : s.locks)
        if (__atomic_load_n(&lock->head.users, __ATOMIC_ACQUIRE) == 0) DeleteLock(lock);
    s.locks.clear();
    s.mutexCreate = FailKnob();
    s.eventCreate = FailKnob();
    s.hookRegister = FailKnob();
    s.registrations.clear();
    s.nextRegistration = 1;
}

}  // namespace qtvhost
