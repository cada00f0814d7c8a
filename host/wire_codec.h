// wire_codec.h - encoders of every server command and decoders of every client message of the
// channel, shared by tests, fuzzers, benchmarks and tools. Independent of the driver's own
// decoders: written from the wire format.
#ifndef QTVMM_WIRE_CODEC_H
#define QTVMM_WIRE_CODEC_H

#include <cstdint>
#include <string>
#include <vector>

#include "channel/message_catalogue.h"

namespace qtvwire {

using Bytes = std::vector<uint8_t>;

void PutU16(Bytes &out, uint16_t v);
void PutU32(Bytes &out, uint32_t v);
void PutU64(Bytes &out, uint64_t v);
uint16_t GetU16(const uint8_t *p);
uint32_t GetU32(const uint8_t *p);
uint64_t GetU64(const uint8_t *p);

// One packet: header {length = 4 + payload, command, flags} + payload.
Bytes Packet(uint8_t command, const Bytes &payload, uint8_t flags = 0);
// Splits one message payload into packets carrying at most |maxPayload| payload bytes each;
// CHANNEL_FLAG_MORE on all but the last.
std::vector<Bytes> SplitMessage(uint8_t command, const Bytes &payload, uint32_t maxPayload);
// Splits at the given payload offsets (ascending, each in 1..size-1).
std::vector<Bytes> SplitAt(uint8_t command, const Bytes &payload,
                           const std::vector<uint32_t> &cuts);

// An item: header {size, tag} + value. |size| 0 means 8 + value.size().
struct Item {
    uint32_t tag = 0;
    Bytes value;
    uint32_t size = 0;
};
Bytes EncodeItem(const Item &item);
Item U32Item(uint32_t tag, uint32_t value);

// ---- Server commands (payloads; wrap with Packet or SplitMessage) ----
// QueryProperties / SetProperties: ListHeader {headerLength, count, 0} + items.
Bytes PropertyList(const std::vector<Item> &items, int count = -1, uint16_t headerLength = 4);
Bytes Property(uint32_t tag, uint32_t value);  // a 12-byte property item

struct Guid {
    uint32_t data1 = 0;
    uint16_t data2 = 0, data3 = 0;
    uint8_t data4[8] = {0};
};
struct MediaType {
    Guid guids[3];
    uint32_t fields[4] = {0, 0, 0, 0};
    Bytes format;
};
Bytes EncodeMediaType(const MediaType &type);  // 64 + format bytes (the tag 1 value)

// CreateStream / ChangeFormat: StreamSetupHeader + items.
Bytes StreamSetup(uint32_t groupId, uint32_t streamId, uint32_t parameter,
                  const std::vector<Item> &items, int count = -1, uint16_t headerLength = 16);
Bytes StopStream(uint32_t groupId, uint32_t streamId);

// StreamItemsHeader (12 bytes) for SampleData and StreamControl.
Bytes StreamItemsHeader(uint32_t groupId, uint32_t streamId, uint8_t count,
                        uint16_t headerLength = 12);
struct Sample {
    uint32_t descriptor[8] = {0};
    Bytes data;
};
// A sample as the reference media engine plays it: descriptor word 0 the per-stream sequence
// number, word 1 the media time in milliseconds, word 7 the data length n.
Sample PlayableSample(uint32_t sequence, uint32_t timeMs, const Bytes &data);
Item SampleItem(const Sample &sample);     // tag 0, size 40 + n
Item EndOfStreamItem(uint32_t value = 0);  // tag 1, size 12
Bytes SampleData(uint32_t groupId, uint32_t streamId, const std::vector<Item> &items,
                 int count = -1);
Bytes StreamControl(uint32_t groupId, uint32_t streamId, const std::vector<Item> &items,
                    int count = -1);
Item ControlTag7(const std::vector<std::vector<uint32_t>> &records);  // n, then 4 u32 each

// ---- Client messages ----
struct ClientMessage {
    uint8_t command = 0;
    uint8_t flags = 0;
    uint16_t length = 0;
    uint32_t groupId = 0, streamId = 0;
    uint32_t result = 0;  // StreamAck result, StreamStatus status
    uint32_t window = 0;  // StreamAck
    int32_t amount = 0;   // FlowLevel
    uint64_t value = 0;   // FlowProgress
    // PropertiesReply: (tag, value) per item; value 0 for items without one.
    std::vector<std::pair<uint32_t, uint32_t>> properties;
    bool propertyHasValue[256] = {false};
    // SampleData (first packet of an upstream message): descriptor and first data bytes.
    uint32_t descriptor[8] = {0};
    Bytes data;
    // SampleData: the packet continues an upstream message (no headers; |data| is all of its
    // payload). Only UpstreamAssembler can tell this for sure; DecodeClientPacket takes a
    // packet for a continuation when it is not a well-formed first packet.
    bool continuation = false;
};
// Decodes one client packet. false (with |error|) when it is malformed: wrong length for its
// command, unknown command, truncated.
bool DecodeClientPacket(const Bytes &packet, ClientMessage *message, std::string *error);
const char *CommandName(uint8_t command, bool fromServer);
std::string ResultName(uint32_t hresult);  // "E_ABORT", "S_OK", ... or hex
std::string StatusName(uint32_t status);   // "STATUS_OK", "STATUS_NO_DATA", ... or decimal

// Reassembles upstream SampleData messages from consecutive client packets.
class UpstreamAssembler {
public:
    // Feeds one packet of command 5. Returns true when a message completed into |out|
    // (descriptor + all data); false otherwise. |error| set on a malformed sequence.
    bool Feed(const Bytes &packet, ClientMessage *out, std::string *error);
    // A message has begun and not yet completed.
    bool InProgress() const { return inProgress_; }

private:
    bool inProgress_ = false;
    ClientMessage current_;
    uint32_t remaining_ = 0;
};

// ---- Whole messages of either direction, decoded for traces (wire_decode.cpp) ----
//
// A message is one packet, or the run of packets of one command in which every packet but the
// last has CHANNEL_FLAG_MORE set. DecodeMessage takes the packets of one message, headers
// included, and reports what each field holds and everything a receiver would object to.

// Malformed: a receiver refuses the message or would misread it (a truncated group, a size
// below its minimum, more bytes or fewer items than announced...). Note: the bytes differ from
// what a sender writes, but a receiver copes (a longer header, an item size it does not go by).
enum class Finding : uint8_t { Note, Malformed };

struct Problem {
    Finding severity = Finding::Malformed;
    int32_t packet = -1;  // index of the packet concerned in the message; -1: the message
    std::string text;
};

struct DecodedItem {
    uint32_t offset = 0;  // of the item header in the message payload
    uint32_t size = 0;    // the item size field
    uint32_t tag = 0;
    // The u32 values a receiver reads for the item, by command and tag:
    //   property (tags 0 to 2): the value;
    //   setup tag 0: its four words; tag 1: the media type's four u32 fields; tag 2: the value;
    //   SampleData tag 0: the eight descriptor words; tag 1: the end-of-stream value;
    //   StreamControl tags 4, 5, 11, 12: the value; 6: four words; 14: five words;
    //   7: the record count n, then the n records of four words each.
    std::vector<uint32_t> words;
    // Bytes of the variable part: sample data, format block, raw value, bytes stepped over.
    uint32_t length = 0;
    bool whole = false;         // the item was read whole (and the next one follows it)
    bool hasMediaType = false;  // setup tag 1: |guids| hold the media type's three GUIDs
    Guid guids[3];
};

struct DecodedMessage {
    uint8_t direction = 0;  // 0: server to client, 1: client to server
    uint8_t command = 0;
    bool hasHeader = false;  // the first packet holds a whole ChannelPacketHeader
    bool hasKey = false;
    uint32_t groupId = 0, streamId = 0;
    bool hasParameter = false;  // CreateStream buffer size, ChangeFormat parameter
    uint32_t parameter = 0;
    uint16_t headerLength = 0;  // the list, setup or items header's length field
    uint32_t count = 0;         // its item count
    std::vector<DecodedItem> items;
    // StreamAck, StreamStatus, FlowLevel, FlowProgress (as DecodeClientPacket gives them).
    ClientMessage client;
    size_t payloadSize = 0;  // bytes of the message after the packet headers
    std::vector<Problem> problems;
};

// Whether |command| in |direction| may span packets (SampleData and StreamControl, and
// CreateStream, whose longer form the client refuses; upstream SampleData).
bool MessageMaySpan(uint8_t direction, uint8_t command);
// Decodes the packets of one message. Packets of a message that may span go together up to
// the first one without CHANNEL_FLAG_MORE; any other message is one packet.
void DecodeMessage(uint8_t direction, const std::vector<Bytes> &packets, DecodedMessage *out);
// The canonical text of a GUID: 8-4-4-4-12 lowercase hex digits.
std::string GuidText(const Guid &guid);

}  // namespace qtvwire

#endif  // QTVMM_WIRE_CODEC_H
