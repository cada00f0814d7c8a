// packet_buffer.h - a byte area with its size and a queue link: one built channel packet.
#ifndef QTVMM_PACKET_BUFFER_H
#define QTVMM_PACKET_BUFFER_H

#include "driver/host_services.h"

struct PacketBuffer {
    PacketBuffer *next;  // next packet in the OutboundQueue; null when not queued or last
    u32 size;            // length of data; for a built packet also its header's length
    u8 *data;            // the packet's bytes, a separate block of size bytes
};

// A new packet of |size| bytes (not cleared), next null; null when memory is short.
PacketBuffer *PacketBufferCreate(u32 size);
// Releases the data block and the record; null does nothing.
void PacketBufferDestroy(PacketBuffer *packet);

#endif  // QTVMM_PACKET_BUFFER_H
