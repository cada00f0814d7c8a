// client_message.h - the start of every fixed-size client message: the packet header and the
// stream key.
//
// StreamAck, StreamStatus, FlowLevel and FlowProgress all begin with the ChannelPacketHeader
// {length, command, flags 0} and the stream's key (groupId, streamId); their own fields follow
// from byte 12. One helper builds that start so that no sender writes it by hand.
#ifndef QTVMM_CLIENT_MESSAGE_H
#define QTVMM_CLIENT_MESSAGE_H

#include "driver/packet_buffer.h"

// Offset of a client message's first field after the key.
#define CLIENT_MESSAGE_BODY 12u

// A new packet of |length| bytes holding the packet header {|length|, |command|, 0} and the
// key (|groupId|, |streamId|); the bytes from CLIENT_MESSAGE_BODY on are zero, for the caller
// to fill before it queues the packet. Null when memory is short, or when |length| is below
// CLIENT_MESSAGE_BODY or above what the header's u16 length can say (nothing is allocated).
PacketBuffer *ClientMessageCreate(u32 length, u8 command, u32 groupId, u32 streamId);

#endif  // QTVMM_CLIENT_MESSAGE_H
