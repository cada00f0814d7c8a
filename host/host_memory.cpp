// host_memory.cpp - the host's QTVMEM table: blocks from the C library, tracked in a side table
// (so a block is exactly the size asked for and the address sanitizer sees every overrun),
// with live-block accounting, a byte budget, allocation-failure injection and refused releases.
//
// The side table is an open-addressing hash table of block addresses (linear probing, deletion
// by shifting the entries behind back into the hole), so tracking a block allocates nothing
// and costs a probe or two: a release of an unknown address is found without reading it.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "host/host_internal.h"

namespace qtvhost {
namespace {

struct Block {
    uint32_t size;
    uint64_t number;  // allocation number, counted from the last reset
};

struct Entry {
    void *address;  // null: an empty slot
    Block block;
};

// The live blocks by address. At most half of the slots are taken.
class BlockTable {
public:
    BlockTable() : slots_(kInitialSlots), mask_(kInitialSlots - 1) {}

    void Insert(void *address, const Block &block) {
        if ((count_ + 1) * 2 > slots_.size()) Grow();
        size_t i = Home(address);
        while (slots_[i].address) i = (i + 1) & mask_;
        slots_[i] = Entry{address, block};
        count_++;
    }

    // The entry of |address|, or null.
    Entry *Find(void *address) {
        for (size_t i = Home(address);; i = (i + 1) & mask_) {
            Entry &entry = slots_[i];
            if (entry.address == address) return &entry;
            if (!entry.address) return nullptr;
        }
    }

    // Empties |entry|'s slot and moves back the entries of its run that may fill it.
    void Erase(Entry *entry) {
        size_t hole = (size_t)(entry - slots_.data());
        size_t i = hole;
        for (;;) {
            i = (i + 1) & mask_;
            Entry &next = slots_[i];
            if (!next.address) break;
            size_t home = Home(next.address);
            // |next| may move into the hole when its home is not in (hole, i].
            bool stays = hole <= i ? (hole < home && home <= i) : (hole < home || home <= i);
            if (stays) continue;
            slots_[hole] = next;
            hole = i;
        }
        slots_[hole].address = nullptr;
        count_--;
    }

    template <typename Visit>
    void ForEach(Visit visit) const {
        for (const Entry &entry : slots_)
            if (entry.address) visit(entry);
    }

    void Clear() {
        slots_.assign(kInitialSlots, Entry{});
        mask_ = kInitialSlots - 1;
        count_ = 0;
    }

private:
    static const size_t kInitialSlots = 1024;

    size_t Home(const void *address) const {
        uint64_t key = (uint64_t)(uintptr_t)address >> 4;
        return (size_t)((key * 0x9E3779B97F4A7C15ull) >> 20) & mask_;
    }

    void Grow() {
        std::vector<Entry> old(slots_.size() * 2);
        old.swap(slots_);
        mask_ = slots_.size() - 1;
        count_ = 0;
        for (const Entry &entry : old)
            if (entry.address) Insert(entry.address, entry.block);
    }

    std::vector<Entry> slots_;
    size_t mask_;
    size_t count_ = 0;
};

// The state's lock: held for a table update and a C library call, so a short spin (then a
// yield) takes it; taking and letting go of it costs one atomic exchange and one store.
class TableLock {
public:
    void lock() {
        for (int spin = 0; held_.exchange(true, std::memory_order_acquire); spin++) {
            while (held_.load(std::memory_order_relaxed)) {
                if (++spin > 64) std::this_thread::yield();
            }
        }
    }
    void unlock() { held_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> held_{false};
};

struct MemoryState {
    mutable TableLock lock;
    BlockTable blocks;
    MemoryStats stats;
    uint64_t allocations = 0;  // allocation calls since the last reset
    uint64_t failAt = 0;       // allocation number that fails; 0: none
    bool failLater = false;    // every allocation from failAt on fails
    uint64_t budget = 0;
    uint32_t refuseReleases = 0;
    uint64_t badReleases = 0;
};

MemoryState &State() {
    static MemoryState *state = new MemoryState();  // outlives every static destructor
    return *state;
}

u32 QTVAPI MemAllocate(u32 one, u32 size, void **block) {
    (void)one;
    return HostAllocate(size, false, block);
}

u32 QTVAPI MemAllocateZeroed(u32 one, u32 size, void **block) {
    (void)one;
    return HostAllocate(size, true, block);
}

u32 QTVAPI MemRelease(u32 one, void *block) {
    (void)one;
    return HostRelease(block);
}

u32 QTVAPI MemUnused() {
    HostRecordViolation("QTVMEM: an entry other than 0, 2 or 3 was called");
    return 1;
}

QtvTableEntry g_table[8] = {
    (QtvTableEntry)&MemAllocate,       (QtvTableEntry)&MemUnused, (QtvTableEntry)&MemRelease,
    (QtvTableEntry)&MemAllocateZeroed, (QtvTableEntry)&MemUnused, (QtvTableEntry)&MemUnused,
    (QtvTableEntry)&MemUnused,         (QtvTableEntry)&MemUnused,
};

}  // namespace

QtvServiceTable HostMemoryTable() { return g_table; }

uint32_t HostAllocate(uint32_t size, bool zeroed, void **block) {
    MemoryState &s = State();
    if (!block) {
        HostRecordViolation("QTVMEM: allocation without a result pointer");
        return 1;
    }
    std::unique_lock<TableLock> guard(s.lock);
    s.stats.allocateCalls++;
    uint64_t number = ++s.allocations;
    bool fail = s.failAt != 0 && (number == s.failAt || (s.failLater && number > s.failAt));
    if (!fail && s.budget != 0 && s.stats.liveBytes + size > s.budget) fail = true;
    void *p = nullptr;
    if (!fail) {
        // One byte at least, so that every block has an address of its own.
        p = zeroed ? std::calloc(1, size ? size : 1) : std::malloc(size ? size : 1);
        if (!p) fail = true;
    }
    if (fail) {
        s.stats.failedAllocations++;
        *block = nullptr;
        return 1;
    }
    s.blocks.Insert(p, Block{size, number});
    s.stats.liveBlocks++;
    s.stats.liveBytes += size;
    s.stats.peakBytes = std::max(s.stats.peakBytes, s.stats.liveBytes);
    *block = p;
    return 0;
}

uint32_t HostRelease(void *block) {
    MemoryState &s = State();
    std::unique_lock<TableLock> guard(s.lock);
    s.stats.releaseCalls++;
    Entry *entry = block ? s.blocks.Find(block) : nullptr;
    if (!entry) {
        s.badReleases++;
        guard.unlock();
        char text[96];
        std::snprintf(text, sizeof text, "QTVMEM: release of %s block %p",
                      block ? "an unknown" : "a null", block);
        HostRecordViolation(text);
        return 1;
    }
    if (s.refuseReleases > 0) {
        s.refuseReleases--;
        return 1;
    }
    s.stats.liveBlocks--;
    s.stats.liveBytes -= entry->block.size;
    s.blocks.Erase(entry);
    std::free(block);
    return 0;
}

void HostMemoryReset() {
    MemoryState &s = State();
    std::lock_guard<TableLock> guard(s.lock);
    s.blocks.ForEach([](const Entry &entry) { std::free(entry.address); });
    s.blocks.Clear();
    s.stats = MemoryStats();
    s.allocations = 0;
    s.failAt = 0;
    s.failLater = false;
    s.budget = 0;
    s.refuseReleases = 0;
    s.badReleases = 0;
}

MemoryStats HostMemory::Stats() const {
    MemoryState &s = State();
    std::lock_guard<TableLock> guard(s.lock);
    return s.stats;
}

void HostMemory::FailAllocation(uint64_t k, bool andLater) {
    MemoryState &s = State();
    std::lock_guard<TableLock> guard(s.lock);
    s.failAt = k == 0 ? 0 : s.allocations + k;
    s.failLater = k != 0 && andLater;
}

void HostMemory::SetBudget(uint64_t bytes) {
    MemoryState &s = State();
    std::lock_guard<TableLock> guard(s.lock);
    s.budget = bytes;
}

void HostMemory::RefuseReleases(uint32_t count) {
    MemoryState &s = State();
    std::lock_guard<TableLock> guard(s.lock);
    s.refuseReleases = count;
}

std::string HostMemory::LeakReport() const {
    MemoryState &s = State();
    std::vector<Block> live;
    {
        std::lock_guard<TableLock> guard(s.lock);
        s.blocks.ForEach([&live](const Entry &entry) { live.push_back(entry.block); });
    }
    std::sort(live.begin(), live.end(),
              [](const Block &a, const Block &b) { return a.number < b.number; });
    std::ostringstream out;
    for (const Block &b : live)
        out << "live block: " << b.size << " bytes, allocation #" << b.number << "\n";
    return out.str();
}

uint64_t HostMemory::LiveBlocks() const {
    MemoryState &s = State();
    std::lock_guard<TableLock> guard(s.lock);
    return s.stats.liveBlocks;
}

uint64_t HostMemory::BadReleases() const {
    MemoryState &s = State();
    std::lock_guard<TableLock> guard(s.lock);
    return s.badReleases;
}

}  // namespace qtvhost
