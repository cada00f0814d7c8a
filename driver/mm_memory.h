// mm_memory.h - the driver's only memory: blocks of the host's QTVMEM table.
#ifndef QTVMM_MM_MEMORY_H
#define QTVMM_MM_MEMORY_H

#include "driver/host_services.h"

// A block of |size| bytes, contents undefined; null when the host refuses.
void *MmAlloc(u32 size);
// A block of |size| zero bytes; null when the host refuses.
void *MmAllocZeroed(u32 size);
// Releases |block|. STATUS_INVALID_PARAMETER for null (no host call), STATUS_OK, or
// STATUS_IO_ERROR when the host refuses.
u32 MmFree(void *block);

#endif  // QTVMM_MM_MEMORY_H
