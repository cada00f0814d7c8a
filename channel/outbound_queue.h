// outbound_queue.h - packets waiting for MmPoll, oldest first.
//
// Lock: |lock| (QTVSNC) guards head, tail and the next links of the packets between them; it
// is held only inside these operations, never across a call out. Any thread may append; only
// MmPoll peeks and pops. The poller takes every packet queued so far in one step, under the
// lock, into |taken|, its own list, and peeks and pops there without the lock until it is
// empty. |head| is also stored atomically, so an empty queue is seen without the lock.
#ifndef QTVMM_OUTBOUND_QUEUE_H
#define QTVMM_OUTBOUND_QUEUE_H

#include "driver/media_engine.h"
#include "driver/packet_buffer.h"

struct OutboundQueue {
    void *lock;
    PacketBuffer *head;
    PacketBuffer *tail;   // last packet, so an append does not walk the queue
    PacketBuffer *taken;  // the poller's packets, older than head's, in order (poller only)
};

// A new empty queue with its mutex, or null (nothing left allocated).
OutboundQueue *OutboundQueueCreate();
// Appends |packet| (the queue owns it from now on). STATUS_OK.
u32 OutboundQueueAppend(OutboundQueue *queue, PacketBuffer *packet);
// Appends the packets of |chain| (linked through next, in order) in one step, so no other
// packet comes between them. STATUS_OK; STATUS_INVALID_PARAMETER for a null |queue| (the
// chain is destroyed) or a null |chain|.
u32 OutboundQueueAppendChain(OutboundQueue *queue, PacketBuffer *chain);
// The head packet, left queued, or null.
PacketBuffer *OutboundQueuePeek(OutboundQueue *queue);
// Removes and returns the head packet, or null.
PacketBuffer *OutboundQueuePop(OutboundQueue *queue);
// Destroys every queued packet, the mutex and the record. Null does nothing.
void OutboundQueueDestroy(OutboundQueue *queue);

// Appends |packet| to |context|'s outbound queue (destroys it when there is none).
void MmEnqueuePacket(MmContext *context, PacketBuffer *packet);

#endif  // QTVMM_OUTBOUND_QUEUE_H
