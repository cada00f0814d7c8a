// stop_stream.h - StopStream (command 4).
#ifndef QTVMM_STOP_STREAM_H
#define QTVMM_STOP_STREAM_H

#include "channel/mm_driver.h"

// STATUS_OK; STATUS_FAILED without a context. A payload shorter than the key is ignored.
u32 HandleStopStream(MmDriver *driver);

#endif  // QTVMM_STOP_STREAM_H
