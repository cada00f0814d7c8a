// event_queue.h - the queue of EventRecord drained by EventWorker.
//
// Lock: the context's eventLock guards |events| only; it is held for one record at a time and
// never while the media engine or the outbound queue is called. The producer (the host)
// appends at the tail under eventLock and signals the event object.
#ifndef QTVMM_EVENT_QUEUE_H
#define QTVMM_EVENT_QUEUE_H

#include "driver/media_engine.h"

// Creates eventLock and the QTVEVT event object. 0, or the host's nonzero 16-bit result.
u32 EventQueueCreate(MmContext *context);
// Destroys the event object, frees every queued record and destroys eventLock. 0.
u32 EventQueueDestroy(MmContext *context);
// Takes the head record: key into |key| (two u32, may be null), tag and a zero-filled copy of
// the value into |entry| (may be null). S_OK; E_FAIL when empty (or the copy cannot be had,
// in which case the record stays queued).
u32 EventQueuePop(MmContext *context, u32 *key, ItemValue *entry);
// Drains the queue: notices (tags 0..2, 5..12) to the key's stream, tag 13 gives the stream
// up (StreamStatus E_ABORT). 0.
u32 QTVAPI EventWorker(MmContext *context);

#endif  // QTVMM_EVENT_QUEUE_H
