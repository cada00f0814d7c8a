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
Item SampleItem(const Sample &sample);       // tag 0, size 40 + n
Item EndOfStreamItem(uint32_t value = 0);    // tag 1, size 12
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
    uint32_t result = 0;     // StreamAck result, StreamStatus status
    uint32_t window = 0;     // StreamAck
    int32_t amount = 0;      // FlowLevel
    uint64_t value = 0;      // FlowProgress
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

}  // namespace qtvwire

#endif  // QTVMM_WIRE_CODEC_H
