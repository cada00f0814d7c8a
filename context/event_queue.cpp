// event_queue.cpp - the queue of EventRecord that the host fills and EventWorker drains.
//
// eventLock guards |events| only and is held for one record at a time: never while the media
// engine, the outbound queue or the host's event object is called.
#include "context/event_queue.h"

#include <string.h>

#include "channel/message_catalogue.h"
#include "context/mm_context.h"
#include "context/stream_status.h"
#include "driver/host_binding.h"
#include "driver/mm_memory.h"

// Unlinks and frees the head record. eventLock held; the queue is not empty.
static void DropHead(MmContext *context) {
    EventRecord *record = context->events;
    context->events = record->next;
    if (record->value) MmFree(record->value);
    MmFree(record);
}

u32 EventQueueCreate(MmContext *context) {
    if (!context) return STATUS_INVALID_PARAMETER;
    void *lock = nullptr;
    u16 result = HostMutexCreate(&lock);
    if (result != 0) {
        context->eventLock = nullptr;
        return result;
    }
    context->eventLock = lock;
    HostMutexLock(lock);
    context->events = nullptr;
    result = HostEventCreate(EventWorker, context, &context->event);
    if (result != 0) {
        context->event = nullptr;
        HostMutexUnlock(lock);
        return result;
    }
    HostMutexUnlock(lock);
    return 0;
}

u32 EventQueueDestroy(MmContext *context) {
    if (!context) return 0;
    void *lock = context->eventLock;
    // The event object goes first, without eventLock: its destruction waits for a worker
    // that may be running, and that worker takes eventLock.
    if (context->event) {
        HostEventDestroy(&context->event);
        context->event = nullptr;
    }
    for (;;) {
        if (lock) HostMutexLock(lock);
        bool more = context->events;
        if (more) DropHead(context);
        if (lock) HostMutexUnlock(lock);
        if (!more) break;
    }
    if (lock) {
        HostMutexDestroy(lock);
        context->eventLock = nullptr;
    }
    return 0;
}

u32 EventQueuePop(MmContext *context, u32 *key, ItemValue *entry) {
    if (!context || !context->eventLock) return E_FAIL;
    HostMutexLock(context->eventLock);
    EventRecord *record = context->events;
    if (!record) {
        HostMutexUnlock(context->eventLock);
        return E_FAIL;
    }
    void *copy = nullptr;
    if (entry && record->size != 0) {
        copy = MmAllocZeroed(record->size);
        if (!copy) {
            // The record stays queued for a later run of the worker.
            HostMutexUnlock(context->eventLock);
            return E_FAIL;
        }
        if (record->value) memcpy(copy, record->value, record->size);
    }
    if (key) {
        key[0] = record->groupId;
        key[1] = record->streamId;
    }
    if (entry) {
        entry->tag = record->tag;
        entry->value = copy;
        entry->size = copy ? record->size : 0;
    }
    DropHead(context);
    HostMutexUnlock(context->eventLock);
    return S_OK;
}

static bool IsStreamNotice(u32 tag) { return tag <= 2 || (tag >= 5 && tag <= 12); }

u32 QTVAPI EventWorker(MmContext *context) {
    for (;;) {
        u32 key[2] = {0, 0};
        ItemValue entry = {0, nullptr, 0};
        if (EventQueuePop(context, key, &entry) != S_OK) break;
        if (IsStreamNotice(entry.tag)) {
            MmStream *stream = StreamAcquire(context, key[0], key[1]);
            if (stream) {
                MmaNotifyStream(stream, &entry, 1);
                StreamPut(context, stream);
            }
        } else if (entry.tag == EVENT_TAG_GIVE_UP) {
            SendStreamStatus(context, key[0], key[1], E_ABORT);
        }
        if (entry.value) MmFree(entry.value);
    }
    return 0;
}
