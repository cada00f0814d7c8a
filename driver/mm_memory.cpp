// mm_memory.cpp - the driver's memory, taken from and given back to the host's QTVMEM table.
#include "driver/mm_memory.h"

#include "driver/host_binding.h"

// Results: the block, or null when the host refuses.
void *MmAlloc(u32 size) {
    void *block = nullptr;
    if (HostMemAllocate(size, &block) != 0) return nullptr;
    return block;
}

// Results: a zero-filled block, or null when the host refuses.
void *MmAllocZeroed(u32 size) {
    void *block = nullptr;
    if (HostMemAllocateZeroed(size, &block) != 0) return nullptr;
    return block;
}

// Results: STATUS_OK; STATUS_INVALID_PARAMETER for a null |block| (the host is not called);
// STATUS_IO_ERROR when the host refuses the release.
u32 MmFree(void *block) {
    if (!block) return STATUS_INVALID_PARAMETER;
    return HostMemRelease(block) == 0 ? STATUS_OK : STATUS_IO_ERROR;
}
