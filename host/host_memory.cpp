// host_memory.cpp - the host's QTVMEM table: blocks from the C library, tracked in a side map
// (so a block is exactly the size asked for and the address sanitizer sees every overrun),
// with live-block accounting, a byte budget, allocation-failure injection and refused releases.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include "host/host_internal.h"

namespace qtvhost {
namespace {

struct Block {
    uint32_t size;
    uint64_t number;  // allocation number, counted from the last reset
};

struct MemoryState {
    mutable std::mutex lock;
    std::unordered_map<void *, Block> blocks;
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
    (QtvTableEntry)&MemAllocate, (QtvTableEntry)&MemUnused,
    (QtvTableEntry)&MemRelease,  (QtvTableEntry)&MemAllocateZeroed,
    (QtvTableEntry)&MemUnused,   (QtvTableEntry)&MemUnused,
    (QtvTableEntry)&MemUnused,   (QtvTableEntry)&MemUnused,
};

}  // namespace

QtvServiceTable HostMemoryTable() { return g_table; }

uint32_t HostAllocate(uint32_t size, bool zeroed, void **block) {
    MemoryState &s = State();
    if (!block) {
        HostRecordViolation("QTVMEM: allocation without a result pointer");
        return 1;
    }
    std::unique_lock<std::mutex> guard(s.lock);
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
    s.blocks[p] = Block{size, number};
    s.stats.liveBlocks++;
    s.stats.liveBytes += size;
    s.stats.peakBytes = std::max(s.stats.peakBytes, s.stats.liveBytes);
    *block = p;
    return 0;
}

uint32_t HostRelease(void *block) {
    MemoryState &s = State();
    std::unique_lock<std::mutex> guard(s.lock);
    s.stats.releaseCalls++;
    auto it = block ? s.blocks.find(block) : s.blocks.end();
    if (it == s.blocks.end()) {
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
    s.stats.liveBytes -= it->second.size;
    s.blocks.erase(it);
    std::free(block);
    return 0;
}

void HostMemoryReset() {
    MemoryState &s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    for (auto &entry : s.blocks) std::free(entry.first);
    s.blocks.clear();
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
    std::lock_guard<std::mutex> guard(s.lock);
    return s.stats;
}

void HostMemory::FailAllocation(uint64_t k, bool andLater) {
    MemoryState &s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    s.failAt = k == 0 ? 0 : s.allocations + k;
    s.failLater = k != 0 && andLater;
}

void HostMemory::SetBudget(uint64_t bytes) {
    MemoryState &s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    s.budget = bytes;
}

void HostMemory::RefuseReleases(uint32_t count) {
    MemoryState &s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    s.refuseReleases = count;
}

std::string HostMemory::LeakReport() const {
    MemoryState &s = State();
    std::vector<Block> live;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        for (auto &entry : s.blocks) live.push_back(entry.second);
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
    std::lock_guard<std::mutex> guard(s.lock);
    return s.stats.liveBlocks;
}

uint64_t HostMemory::BadReleases() const {
    MemoryState &s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.badReleases;
}

}  // namespace qtvhost
