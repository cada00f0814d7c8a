// packet_buffer.cpp - one built channel packet: a record and its separate data block.
#include "driver/packet_buffer.h"

#include "driver/mm_memory.h"

// Results: the packet (data not cleared, next null), or null with nothing left allocated.
PacketBuffer *PacketBufferCreate(u32 size) {
    PacketBuffer *packet = static_cast<PacketBuffer *>(MmAlloc(sizeof(PacketBuffer)));
    if (packet == nullptr)
        return nullptr;
    packet->data = static_cast<u8 *>(MmAlloc(size));
    if (packet->data == nullptr) {
        MmFree(packet);
        return nullptr;
    }
    packet->size = size;
    packet->next = nullptr;
    return packet;
}

void PacketBufferDestroy(PacketBuffer *packet) {
    if (packet == nullptr)
        return;
    if (packet->data != nullptr)
        MmFree(packet->data);
    MmFree(packet);
}
