// outbound_queue.cpp - packets bound for the server, oldest first, until MmPoll sends them.
#include "channel/outbound_queue.h"

#include "driver/host_binding.h"
#include "driver/mm_memory.h"

// Results: the empty queue, or null when the record or its mutex cannot be had (nothing is
// left allocated).
OutboundQueue *OutboundQueueCreate() {
    OutboundQueue *queue = static_cast<OutboundQueue *>(MmAlloc(sizeof(OutboundQueue)));
    if (queue == nullptr)
        return nullptr;
    queue->head = nullptr;
    queue->tail = nullptr;
    queue->lock = nullptr;
    if (HostMutexCreate(&queue->lock) != 0 || queue->lock == nullptr) {
        MmFree(queue);
        return nullptr;
    }
    return queue;
}

// Writes |head| under the lock; the peek reads it without.
static void StoreHead(OutboundQueue *queue, PacketBuffer *head) {
    __atomic_store_n(&queue->head, head, __ATOMIC_RELEASE);
}

// Results: STATUS_OK; STATUS_INVALID_PARAMETER for a null |queue| (|packet| is destroyed, as
// the queue would have owned it) or a null |packet|.
u32 OutboundQueueAppend(OutboundQueue *queue, PacketBuffer *packet) {
    if (packet == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (queue == nullptr) {
        PacketBufferDestroy(packet);
        return STATUS_INVALID_PARAMETER;
    }
    packet->next = nullptr;  // the tail is the last packet
    HostMutexLock(queue->lock);
    if (queue->head == nullptr)
        StoreHead(queue, packet);  // published with the packet's bytes for the lock-free peek
    else
        queue->tail->next = packet;
    queue->tail = packet;
    HostMutexUnlock(queue->lock);
    return STATUS_OK;
}

u32 OutboundQueueAppendChain(OutboundQueue *queue, PacketBuffer *chain) {
    if (chain == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (queue == nullptr) {
        while (chain != nullptr) {
            PacketBuffer *next = chain->next;
            PacketBufferDestroy(chain);
            chain = next;
        }
        return STATUS_INVALID_PARAMETER;
    }
    PacketBuffer *last = chain;
    while (last->next != nullptr)
        last = last->next;
    HostMutexLock(queue->lock);
    if (queue->head == nullptr)
        StoreHead(queue, chain);  // published with the packets' bytes for the lock-free peek
    else
        queue->tail->next = chain;
    queue->tail = last;
    HostMutexUnlock(queue->lock);
    return STATUS_OK;
}

// No lock: only the thread that peeks pops, so the head it reads stays queued (and its size
// and bytes unchanged) until that thread pops it. A packet appended meanwhile to an empty queue
// is seen by a later peek.
PacketBuffer *OutboundQueuePeek(OutboundQueue *queue) {
    if (queue == nullptr)
        return nullptr;
    return __atomic_load_n(&queue->head, __ATOMIC_ACQUIRE);
}

PacketBuffer *OutboundQueuePop(OutboundQueue *queue) {
    if (queue == nullptr)
        return nullptr;
    HostMutexLock(queue->lock);
    PacketBuffer *head = queue->head;
    if (head != nullptr) {
        StoreHead(queue, head->next);
        if (queue->head == nullptr)
            queue->tail = nullptr;
        head->next = nullptr;
    }
    HostMutexUnlock(queue->lock);
    return head;
}

void OutboundQueueDestroy(OutboundQueue *queue) {
    if (queue == nullptr)
        return;
    PacketBuffer *packet = queue->head;
    while (packet != nullptr) {
        PacketBuffer *next = packet->next;
        PacketBufferDestroy(packet);
        packet = next;
    }
    queue->head = nullptr;
    queue->tail = nullptr;
    HostMutexDestroy(queue->lock);
    MmFree(queue);
}

void MmEnqueuePacket(MmContext *context, PacketBuffer *packet) {
    if (packet == nullptr)
        return;
    if (context == nullptr || context->outbound == nullptr) {
        PacketBufferDestroy(packet);
        return;
    }
    OutboundQueueAppend(context->outbound, packet);
}
