// poll.cpp - MmPoll: writes at most one frame of the head outbound packet per call.
#include "channel/mm_driver.h"
#include "channel/outbound_queue.h"
#include "channel/poll.h"
#include "platform/platform.h"

// Each call writes at most one frame: the next piece of the head packet, at most
// frameLimit - 4 bytes, so no frame is longer than the transport allows. A packet longer than
// that leaves over several polls.
//
// Results:
//   STATUS_INVALID_PARAMETER  |instance| null or not open; or BeginChannelFrame,
//                             AppendOutput or CommitOutput failed (or the transport gave no
//                             output procedures): same head packet, same position.
//   lastError                 once data arrival recorded one: nothing written, queue untouched.
//   STATUS_NO_DATA            no context or empty queue (no transport call); or a piece was
//                             written (the packet is destroyed once its last piece is out).
//   STATUS_RETRY              ReserveOutput refused: nothing written, the same piece is due.
//   STATUS_BUFFER_TOO_SMALL   a packet is queued but frameLimit is 4 or less, so no frame can
//                             carry any of it: no transport call, the queue stays as it is,
//                             and the host learns that this transport cannot carry the packet
//                             (a later MmInfo may raise the limit).
u32 QTVAPI MmPoll(InstanceRecord *instance, void *ignored1, void *ignored2) {
    (void)ignored1;
    (void)ignored2;
    if (!instance || !instance->driver) return STATUS_INVALID_PARAMETER;
    MmDriver *driver = instance->driver;
    u32 lastError = AtomicLoad32(&driver->lastError);
    if (lastError != STATUS_OK) return lastError;
    if (!driver->context) return STATUS_NO_DATA;
    OutboundQueue *queue = driver->context->outbound;
    PacketBuffer *head = OutboundQueuePeek(queue);
    if (!head) return STATUS_NO_DATA;

    u16 frameLimit = AtomicLoad16(&driver->frameLimit);
    if (frameLimit <= 4) return STATUS_BUFFER_TOO_SMALL;
    if (!driver->reserveOutput || !driver->beginChannelFrame || !driver->appendOutput ||
        !driver->commitOutput)
        return STATUS_INVALID_PARAMETER;
    if (driver->sendPosition > head->size)
        driver->sendPosition = 0;  // cannot happen: the position belongs to this packet
    u32 piece = head->size - driver->sendPosition;
    if (piece > (u32)frameLimit - 4u) piece = (u32)frameLimit - 4u;

    void *output = driver->outputHandle;
    if (driver->reserveOutput(output, piece + 4u) != 0) return STATUS_RETRY;
    if (driver->beginChannelFrame(output, driver->channelNumber, piece) != 0 ||
        driver->appendOutput(output, head->data + driver->sendPosition, piece) != 0 ||
        driver->commitOutput(output) != 0)
        return STATUS_INVALID_PARAMETER;

    driver->sendPosition += piece;
    if (driver->sendPosition == head->size) {
        PacketBufferDestroy(OutboundQueuePop(queue));
        driver->sendPosition = 0;
    }
    return STATUS_NO_DATA;
}
