// client_message.cpp - the packet header and stream key that begin a client message.
#include "driver/client_message.h"

#include <string.h>

#include "driver/wire.h"

#define CLIENT_MESSAGE_MAX_LENGTH 0xFFFFu  // the header's length field is a u16

PacketBuffer *ClientMessageCreate(u32 length, u8 command, u32 groupId, u32 streamId) {
    if (length < CLIENT_MESSAGE_BODY || length > CLIENT_MESSAGE_MAX_LENGTH) return nullptr;
    PacketBuffer *packet = PacketBufferCreate(length);
    if (!packet) return nullptr;
    u8 *data = packet->data;
    WirePutU16(data, (u16)length);
    data[2] = command;
    data[3] = 0;
    WirePutU32(data + 4, groupId);
    WirePutU32(data + 8, streamId);
    memset(data + CLIENT_MESSAGE_BODY, 0, length - CLIENT_MESSAGE_BODY);
    return packet;
}
