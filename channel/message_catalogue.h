// message_catalogue.h - the channel's packet header, command codes and fixed sizes. Shared
// by the driver and by the reference host's encoders and decoders.
#ifndef QTVMM_MESSAGE_CATALOGUE_H
#define QTVMM_MESSAGE_CATALOGUE_H

#include "driver/media_engine.h"

// The virtual channel's name on the transport: seven characters, two trailing blanks.
#define QTVMM_CHANNEL_NAME "QTVMM  "

// ChannelPacketHeader: u16 length (whole packet), u8 command, u8 flags.
#define CHANNEL_HEADER_SIZE 4u
#define CHANNEL_FLAG_MORE   0x01u

// Server to client.
#define CMD_QUERY_PROPERTIES 0u
#define CMD_SET_PROPERTIES   1u
#define CMD_CREATE_STREAM    2u
#define CMD_CHANGE_FORMAT    3u
#define CMD_STOP_STREAM      4u
#define CMD_SAMPLE_DATA      5u
#define CMD_STREAM_CONTROL   6u
#define CMD_SERVER_LAST      6u

// Client to server.
#define MSG_SAMPLE_DATA      5u
#define MSG_PROPERTIES_REPLY 0x80u
#define MSG_STREAM_ACK       0x81u
#define MSG_STREAM_STATUS    0x82u
#define MSG_FLOW_LEVEL       0x83u
#define MSG_FLOW_PROGRESS    0x84u

// Fixed message lengths (whole packets).
#define STREAM_ACK_LENGTH    20u
#define STREAM_STATUS_LENGTH 16u
#define FLOW_LEVEL_LENGTH    16u
#define FLOW_PROGRESS_LENGTH 20u

// Wire group sizes.
#define LIST_HEADER_SIZE         4u  // u16 header length, u8 count, u8 reserved
#define ITEM_HEADER_SIZE         8u  // u32 size, u32 tag
#define PROPERTY_ITEM_SIZE       12u
#define STREAM_SETUP_HEADER_SIZE 16u
#define STREAM_ITEMS_HEADER_SIZE 12u  // groupId, streamId, u16 header length, u8 count, u8 reserved
#define SAMPLE_ITEM_MIN_SIZE     40u  // item header + SampleDescriptor
#define MEDIA_TYPE_ITEM_MIN_SIZE 72u  // item header + MediaTypeHeader
#define STOP_STREAM_PAYLOAD_SIZE 8u

// Upstream SampleData: at most 4500 bytes a packet, header included.
#define UPSTREAM_PACKET_LIMIT   4500u
#define UPSTREAM_FIRST_OVERHEAD 56u  // packet header, items header, item header, descriptor

// Item tags (the setup and notice tags an engine needs are in media_engine.h).
#define SAMPLE_TAG_SAMPLE        0u
#define SAMPLE_TAG_END_OF_STREAM 1u
#define EVENT_TAG_GIVE_UP        13u

// Settings, section "Server".
#define SETTINGS_SECTION             "Server"
#define SETTING_MAXIMUM_BUFFER_SIZE  "TesselMMAMaximumBufferSize"
#define SETTING_MIN_BUFFER_THRESHOLD "TesselMMAMinBufferThreshold"
#define SETTING_MAX_BUFFER_THRESHOLD "TesselMMAMaxBufferThreshold"
#define DEFAULT_MAXIMUM_BUFFER_KIB   30240u
#define DEFAULT_MIN_BUFFER_THRESHOLD 10u
#define DEFAULT_MAX_BUFFER_THRESHOLD 90u

#endif  // QTVMM_MESSAGE_CATALOGUE_H
