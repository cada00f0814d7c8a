// outbound_queue.cpp - packets bound for the server, oldest first, until MmPoll sends them.
#include "channel/outbound_queue.h"

#include "driver/host_binding.h"
#include "driver/mm_memory.h"
#include "platform/platform.h"

// Results: the empty queue, or null when the record or its mutex cannot be had (nothing is
// left allocated).
OutboundQueue *OutboundQueueCreate() {
    OutboundQueue *queue = (OutboundQueue *)MmAlloc(sizeof(OutboundQueue));
    if (!queue) return nullptr;
    queue->head = nullptr;
    queue->tail = nullptr;
    queue->taken = nullptr;
    queue->lock = nullptr;
    if (HostMutexCreate(&queue->lock) != 0 || !queue->lock) {
        MmFree(queue);
        return nullptr;
    }
    return queue;
}

// Writes |head| under the lock; the peek reads it without.
static void StoreHead(OutboundQueue *queue, PacketBuffer *head) {
    AtomicStorePtr((void **)&queue->head, head);
}

// Results: STATUS_OK; STATUS_INVALID_PARAMETER for a null |queue| (|packet| is destroyed, as
// the queue would have owned it) or a null |packet|.
u32 OutboundQueueAppend(OutboundQueue *queue, PacketBuffer *packet) {
    if (!packet) return STATUS_INVALID_PARAMETER;
    if (!queue) {
        PacketBufferDestroy(packet);
        return STATUS_INVALID_PARAMETER;
    }
    packet->next = nullptr;  // the tail is the last packet
    HostMutexLock(queue->lock);
    if (!queue->head)
        StoreHead(queue, packet);  // published with the packet's bytes for the lock-free peek
    else
        queue->tail->next = packet;
    queue->tail = packet;
    HostMutexUnlock(queue->lock);
    return STATUS_OK;
}

u32 OutboundQueueAppendChain(OutboundQueue *queue, PacketBuffer *chain) {
    if (!chain) return STATUS_INVALID_PARAMETER;
    if (!queue) {
        while (chain) {
            PacketBuffer *next = chain->next;
            PacketBufferDestroy(chain);
            chain = next;
        }
        return STATUS_INVALID_PARAMETER;
    }
    PacketBuffer *last = chain;
    while (last->next) last = last->next;
    HostMutexLock(queue->lock);
    if (!queue->head)
        StoreHead(queue, chain);  // published with the packets' bytes for the lock-free peek
    else
        queue->tail->next = chain;
    queue->tail = last;
    HostMutexUnlock(queue->lock);
    return STATUS_OK;
}

// The poller's list first; once it is empty, everything queued meanwhile moves there under one
// lock. Only the thread that peeks pops, so the head it reads stays queued (its size and bytes
// unchanged) until that thread pops it.
PacketBuffer *OutboundQueuePeek(OutboundQueue *queue) {
    if (!queue) return nullptr;
    if (queue->taken) return queue->taken;
    if (!AtomicLoadPtr((void *const *)&queue->head)) return nullptr;
    HostMutexLock(queue->lock);
    queue->taken = queue->head;
    StoreHead(queue, nullptr);
    queue->tail = nullptr;
    HostMutexUnlock(queue->lock);
    return queue->taken;
}

PacketBuffer *OutboundQueuePop(OutboundQueue *queue) {
    PacketBuffer *head = OutboundQueuePeek(queue);
    if (head) {
        queue->taken = head->next;
        head->next = nullptr;
    }
    return head;
}

void OutboundQueueDestroy(OutboundQueue *queue) {
    if (!queue) return;
    PacketBuffer *lists[2] = {queue->taken, queue->head};
    for (PacketBuffer *packet : lists) {
        while (packet) {
            PacketBuffer *next = packet->next;
            PacketBufferDestroy(packet);
            packet = next;
        }
    }
    queue->taken = nullptr;
    queue->head = nullptr;
    queue->tail = nullptr;
    HostMutexDestroy(queue->lock);
    MmFree(queue);
}

void MmEnqueuePacket(MmContext *context, PacketBuffer *packet) {
    if (!packet) return;
    if (!context || !context->outbound) {
        PacketBufferDestroy(packet);
        return;
    }
    OutboundQueueAppend(context->outbound, packet);
}
