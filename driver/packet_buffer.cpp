// packet_buffer.cpp - one built channel packet: a record and its separate data block.
#include "driver/packet_buffer.h"

#include "driver/mm_memory.h"

// Results: the packet (data not cleared, next null), or null with nothing left allocated.
PacketBuffer *PacketBufferCreate(u32 size) {
    PacketBuffer *packet = (PacketBuffer *)MmAlloc(sizeof(PacketBuffer));
    if (!packet) return nullptr;
    packet->data = (u8 *)MmAlloc(size);
    if (!packet->data) {
        MmFree(packet);
        return nullptr;
    }
    packet->size = size;
    packet->next = nullptr;
    return packet;
}

void PacketBufferDestroy(PacketBuffer *packet) {
    if (!packet) return;
    if (packet->data) MmFree(packet->data);
    MmFree(packet);
}
