// wire_codec.cpp - encoders of the server commands and decoders of the client messages.
//
// Written from the wire format alone; shares nothing with the driver's decoders, so that a
// fault on one side shows up as a disagreement.
#include "host/wire_codec.h"

#include <cstdio>

#include "driver/media_engine.h"

namespace qtvwire {

// The writers build every integer byte by byte, lowest byte first, so the wire form doesn't depend
// on the byte order of the machine: 0x1234 goes out as 34 12. They only append, so the order of
// the calls in an encoder is the layout of its message.
void PutU16(Bytes &out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void PutU32(Bytes &out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Low word first, which together with PutU32 gives eight bytes in little-endian order; GetU64
// reads them back the same way.
void PutU64(Bytes &out, uint64_t v) {
    PutU32(out, static_cast<uint32_t>(v));
    PutU32(out, static_cast<uint32_t>(v >> 32));
}

// The readers take a bare pointer and check no length. A caller must have proved that the bytes
// are there, which is why the decoders below test the packet size before their first read.
uint16_t GetU16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t GetU32(const uint8_t *p) {
    // Each byte is widened before its shift. Without the casts p[3] would be promoted to a signed
    // int, and a value of 0x80 or more shifted by 24 would run into the sign bit.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

uint64_t GetU64(const uint8_t *p) {
    return static_cast<uint64_t>(GetU32(p)) | (static_cast<uint64_t>(GetU32(p + 4)) << 32);
}

static void Append(Bytes &out, const Bytes &more) {
    // The source must be another vector than the target: inserting a vector's own range into
    // itself is undefined.
    out.insert(out.end(), more.begin(), more.end());
}

// ---- Packets ----

Bytes Packet(uint8_t command, const Bytes &payload, uint8_t flags) {
    Bytes out;
    out.reserve(CHANNEL_HEADER_SIZE + payload.size());
    // A payload too long for the u16 length field keeps its low 16 bits: the receiver goes by
    // the transport's length anyway, and tests of oversized packets need such packets.
    PutU16(out, static_cast<uint16_t>(CHANNEL_HEADER_SIZE + payload.size()));
    // Command at byte 2 and flags at byte 3, after the length, are the offsets DecodeClientPacket
    // and UpstreamAssembler::Feed read. The length counts these four header bytes too, so an empty
    // payload gives a length of 4.
    out.push_back(command);
    out.push_back(flags);
    Append(out, payload);
    return out;
}

// Cuts a payload into packets of at most maxPayload payload bytes, each with its own channel
// header and the same command. Ten bytes with a limit of 4 become pieces of 4, 4 and 2, the first
// two flagged as continued. A limit of 0 means no splitting.
std::vector<Bytes> SplitMessage(uint8_t command, const Bytes &payload, uint32_t maxPayload) {
    std::vector<Bytes> packets;
    // An empty payload has to leave here: the loop below would run zero times and produce no
    // packet at all.
    if (maxPayload == 0 || payload.size() <= maxPayload) {
        packets.push_back(Packet(command, payload, 0));
        return packets;
    }
    for (size_t at = 0; at < payload.size(); at += maxPayload) {
        size_t piece = payload.size() - at < maxPayload ? payload.size() - at : maxPayload;
        // Decided by the end of the piece and not by its size, so a payload that is an exact
        // multiple of the limit ends on a full packet with clear flags and no empty packet
        // follows.
        bool last = at + piece == payload.size();
        Bytes part(payload.begin() + at, payload.begin() + at + piece);
        packets.push_back(Packet(command, part, last ? 0 : CHANNEL_FLAG_MORE));
    }
    return packets;
}

// Splits at chosen payload offsets, so that a caller can put a packet border anywhere, even inside
// a field. With 8 bytes and cuts 3, 3, 9 the second cut repeats and the third lies past the end,
// so the result is two packets of 3 and 5 bytes.
std::vector<Bytes> SplitAt(uint8_t command, const Bytes &payload,
                           const std::vector<uint32_t> &cuts) {
    std::vector<Bytes> packets;
    size_t from = 0;
    for (uint32_t cut : cuts) {
        if (cut <= from || cut >= payload.size()) continue;  // not ascending or out of range
        Bytes part(payload.begin() + from, payload.begin() + cut);
        packets.push_back(Packet(command, part, CHANNEL_FLAG_MORE));
        from = cut;
    }
    // Whatever follows the last accepted cut closes the message with clear flags. An accepted cut
    // lies below the payload size, so this piece is empty only when the payload itself is.
    Bytes rest(payload.begin() + from, payload.end());
    packets.push_back(Packet(command, rest, 0));
    return packets;
}

// ---- Items ----

Bytes EncodeItem(const Item &item) {
    Bytes out;
    // A nonzero item.size is written as it stands, even if it disagrees with the value, and the
    // value bytes are appended unchanged; that allows items with a false size. Zero means the size
    // is computed as header plus value, so a written size of 0 can't be asked for.
    uint32_t size =
        item.size != 0 ? item.size : static_cast<uint32_t>(ITEM_HEADER_SIZE + item.value.size());
    PutU32(out, size);
    PutU32(out, item.tag);
    Append(out, item.value);
    return out;
}

Item U32Item(uint32_t tag, uint32_t value) {
    Item item;
    item.tag = tag;
    PutU32(item.value, value);
    return item;
}

static void PutItems(Bytes &out, const std::vector<Item> &items) {
    for (const Item &item : items) Append(out, EncodeItem(item));
}

static uint8_t CountByte(const std::vector<Item> &items, int count) {
    // A negative count means the real number of items; any other is written in its place, so a
    // header can announce more or fewer items than follow. Only the low 8 bits reach the wire: 300
    // becomes 44.
    return static_cast<uint8_t>(count < 0 ? items.size() : static_cast<size_t>(count));
}

// Header bytes beyond the fixed part of a header whose length field is |headerLength|.
static void PadHeader(Bytes &out, uint16_t headerLength, uint32_t fixed) {
    // The padding keeps the items at the offset the length field announces. With a length equal to
    // or below the fixed part nothing is added and the fixed fields are still written whole, so a
    // too small length is sent as a plain mismatch.
    for (uint32_t i = fixed; i < headerLength; ++i) out.push_back(0);
}

// ---- Server commands ----

Bytes PropertyList(const std::vector<Item> &items, int count, uint16_t headerLength) {
    // Like the other command encoders, this returns the payload alone; Packet, SplitMessage or
    // SplitAt puts the channel header in front.
    Bytes out;
    PutU16(out, headerLength);
    out.push_back(CountByte(items, count));
    out.push_back(0);
    PadHeader(out, headerLength, LIST_HEADER_SIZE);
    PutItems(out, items);
    return out;
}

Bytes Property(uint32_t tag, uint32_t value) { return EncodeItem(U32Item(tag, value)); }

static void PutGuid(Bytes &out, const Guid &guid) {
    // The first three fields are written as little-endian integers and the last eight bytes in
    // their stored order, the layout a Windows GUID has in memory on a little-endian machine.
    PutU32(out, guid.data1);
    PutU16(out, guid.data2);
    PutU16(out, guid.data3);
    for (uint8_t b : guid.data4) out.push_back(b);
}

Bytes EncodeMediaType(const MediaType &type) {
    Bytes out;
    for (const Guid &guid : type.guids) PutGuid(out, guid);
    for (uint32_t field : type.fields) PutU32(out, field);
    // The format block goes last, without a length of its own. Nothing here compares it with the
    // fields, so a caller that describes its size in one of them has to keep the two in step.
    Append(out, type.format);
    return out;
}

Bytes StreamSetup(uint32_t groupId, uint32_t streamId, uint32_t parameter,
                  const std::vector<Item> &items, int count, uint16_t headerLength) {
    Bytes out;
    PutU32(out, groupId);
    PutU32(out, streamId);
    PutU32(out, parameter);
    // The length counts from the start of the payload: the three words before it, these four bytes
    // and any padding. The first item therefore begins at offset headerLength.
    PutU16(out, headerLength);
    out.push_back(CountByte(items, count));
    out.push_back(0);
    PadHeader(out, headerLength, STREAM_SETUP_HEADER_SIZE);
    PutItems(out, items);
    return out;
}

Bytes StopStream(uint32_t groupId, uint32_t streamId) {
    Bytes out;
    PutU32(out, groupId);
    PutU32(out, streamId);
    return out;
}

// Writes the header alone and takes the count as a ready byte, so a caller can append items by
// hand or send a header with none behind it.
Bytes StreamItemsHeader(uint32_t groupId, uint32_t streamId, uint8_t count, uint16_t headerLength) {
    Bytes out;
    PutU32(out, groupId);
    PutU32(out, streamId);
    PutU16(out, headerLength);
    out.push_back(count);
    out.push_back(0);
    PadHeader(out, headerLength, STREAM_ITEMS_HEADER_SIZE);
    return out;
}

// Fills the descriptor words by which the reference engine's playing mode reads a sample: sequence
// number, media time, data length. The time goes into word 1, the default of
// EngineConfig::timeWord; an engine set to another word won't find it there.
Sample PlayableSample(uint32_t sequence, uint32_t timeMs, const Bytes &data) {
    Sample sample;
    sample.descriptor[0] = sequence;
    sample.descriptor[1] = timeMs;
    sample.descriptor[7] = static_cast<uint32_t>(data.size());
    sample.data = data;
    return sample;
}

Item SampleItem(const Sample &sample) {
    Item item;
    item.tag = SAMPLE_TAG_SAMPLE;
    // The descriptor's eight words come first and the data follows directly, so for n data bytes
    // the value is 32 + n bytes long and EncodeItem adds its header on top.
    for (uint32_t word : sample.descriptor) PutU32(item.value, word);
    Append(item.value, sample.data);
    return item;
}

Item EndOfStreamItem(uint32_t value) { return U32Item(SAMPLE_TAG_END_OF_STREAM, value); }

Bytes SampleData(uint32_t groupId, uint32_t streamId, const std::vector<Item> &items, int count) {
    Bytes out = StreamItemsHeader(groupId, streamId, CountByte(items, count));
    PutItems(out, items);
    return out;
}

// The bytes are laid out exactly as SampleData lays them out; only the command later given to
// Packet tells the two messages apart.
Bytes StreamControl(uint32_t groupId, uint32_t streamId, const std::vector<Item> &items,
                    int count) {
    Bytes out = StreamItemsHeader(groupId, streamId, CountByte(items, count));
    PutItems(out, items);
    return out;
}

Item ControlTag7(const std::vector<std::vector<uint32_t>> &records) {
    Item item;
    item.tag = 7;
    PutU32(item.value, static_cast<uint32_t>(records.size()));
    for (const std::vector<uint32_t> &record : records) {
        // Each record takes exactly four words on the wire: a shorter one is filled with zeros,
        // and words past the fourth are dropped. One record {1, 2} gives the value words 1, 1, 2,
        // 0, 0, the first being the record count.
        for (size_t i = 0; i < 4; ++i) PutU32(item.value, i < record.size() ? record[i] : 0);
    }
    return item;
}

// ---- Client messages ----

static bool Fail(std::string *error, const std::string &what) {
    // A caller that doesn't want the text may pass null. The constant false lets a decoder report
    // and leave in a single return statement.
    if (error) *error = what;
    return false;
}

static std::string Num(uint64_t v) { return std::to_string(v); }

// Checks the length of a fixed-size message.
static bool FixedLength(const Bytes &packet, uint32_t want, const char *name, std::string *error) {
    if (packet.size() != want) {
        return Fail(error,
                    std::string(name) + ": " + Num(packet.size()) + " bytes, want " + Num(want));
    }
    return true;
}

static bool DecodePropertiesReply(const Bytes &packet, ClientMessage *m, std::string *error) {
    const uint8_t *p = packet.data();
    size_t size = packet.size();
    // The list header must be complete before the bytes at offsets 4 to 7 are read.
    if (size < CHANNEL_HEADER_SIZE + LIST_HEADER_SIZE) {
        return Fail(error, "PropertiesReply: shorter than its list header");
    }
    uint16_t headerLength = GetU16(p + 4);
    if (headerLength != LIST_HEADER_SIZE) {
        return Fail(error, "PropertiesReply: list header length " + Num(headerLength));
    }
    if (p[7] != 0) return Fail(error, "PropertiesReply: reserved byte " + Num(p[7]));
    uint32_t count = p[6];
    size_t at = CHANNEL_HEADER_SIZE + LIST_HEADER_SIZE;
    for (uint32_t i = 0; i < count; ++i) {
        // The subtraction can't wrap, because at moves on only by item sizes already checked
        // against the bytes left.
        if (size - at < ITEM_HEADER_SIZE) {
            return Fail(error, "PropertiesReply: item " + Num(i) + " truncated");
        }
        uint32_t itemSize = GetU32(p + at);
        uint32_t tag = GetU32(p + at + 4);
        // Tags 0 to 2 must come with a value; any other tag must come back as a bare item header.
        // The expected size follows from the tag alone, so an unknown tag with a value is an
        // error.
        bool property = tag <= 2;
        uint32_t want = property ? PROPERTY_ITEM_SIZE : ITEM_HEADER_SIZE;
        if (itemSize != want) {
            return Fail(error, "PropertiesReply: item " + Num(i) + " tag " + Num(tag) +
                                   " has size " + Num(itemSize) + ", want " + Num(want));
        }
        // Must precede the read of the value at offset 8, which lies beyond the item header
        // checked above.
        if (size - at < itemSize) {
            return Fail(error, "PropertiesReply: item " + Num(i) + " truncated");
        }
        m->properties.push_back({tag, property ? GetU32(p + at + 8) : 0u});
        // One property is added per round, so index i here belongs to properties[i]. The flag
        // tells a missing value from a real 0, as both are stored as 0.
        m->propertyHasValue[i] = property;
        at += itemSize;
    }
    // The count and the packet length have to agree exactly; bytes left over mean that one of them
    // is wrong.
    if (at != size) {
        return Fail(error, "PropertiesReply: " + Num(size - at) + " bytes after the last item");
    }
    return true;
}

// The first packet of an upstream SampleData message; false when |packet| is not one.
static bool DecodeUpstreamFirst(const Bytes &packet, ClientMessage *m, std::string *error) {
    const uint8_t *p = packet.data();
    size_t size = packet.size();
    // The 56 bytes are the channel header (4), the items header (12), the item header (8) and the
    // descriptor (32). Once this test has passed, all fixed offsets below can be read.
    if (size < UPSTREAM_FIRST_OVERHEAD) return Fail(error, "SampleData: shorter than 56 bytes");
    if (size > UPSTREAM_PACKET_LIMIT) {
        return Fail(error, "SampleData: " + Num(size) + " bytes, above 4500");
    }
    if (GetU16(p + 12) != STREAM_ITEMS_HEADER_SIZE) {
        return Fail(error, "SampleData: items header length " + Num(GetU16(p + 12)));
    }
    if (p[14] != 1) return Fail(error, "SampleData: item count " + Num(p[14]));
    if (p[15] != 0) return Fail(error, "SampleData: reserved byte " + Num(p[15]));
    if (GetU32(p + 20) != SAMPLE_TAG_SAMPLE) {
        return Fail(error, "SampleData: item tag " + Num(GetU32(p + 20)));
    }
    // Held in 64 bits so that adding the overheads can't wrap: a huge length then simply fails the
    // comparison with the 32-bit item size.
    uint64_t n = GetU32(p + 24 + 28);  // descriptor word 7
    if (GetU32(p + 16) != n + SAMPLE_ITEM_MIN_SIZE) {
        return Fail(error, "SampleData: item size " + Num(GetU32(p + 16)) + " for " + Num(n) +
                               " data bytes");
    }
    uint64_t whole = n + UPSTREAM_FIRST_OVERHEAD;
    // The first packet must be as full as it can be. For n = 100 it is 156 bytes with clear flags;
    // for n = 4444 exactly 4500, still complete; for n = 10000 it is 4500 with the continuation
    // flag and 4444 data bytes.
    uint64_t want = whole < UPSTREAM_PACKET_LIMIT ? whole : UPSTREAM_PACKET_LIMIT;
    if (size != want) {
        return Fail(error,
                    "SampleData: first packet of " + Num(size) + " bytes, want " + Num(want));
    }
    uint8_t wantFlags = want < whole ? CHANNEL_FLAG_MORE : 0;
    if (p[3] != wantFlags) {
        return Fail(error, "SampleData: flags " + Num(p[3]) + ", want " + Num(wantFlags));
    }
    // The message is filled in only after every check has passed. DecodeClientPacket relies on
    // this when it tries the same packet again as a continuation.
    m->groupId = GetU32(p + 4);
    m->streamId = GetU32(p + 8);
    for (int i = 0; i < 8; ++i) m->descriptor[i] = GetU32(p + 24 + 4 * i);
    m->data.assign(packet.begin() + UPSTREAM_FIRST_OVERHEAD, packet.end());
    return true;
}

static bool DecodeUpstreamContinuation(const Bytes &packet, ClientMessage *m, std::string *error) {
    size_t size = packet.size();
    if (size <= CHANNEL_HEADER_SIZE) return Fail(error, "SampleData: continuation without data");
    if (size > UPSTREAM_PACKET_LIMIT) {
        return Fail(error, "SampleData: " + Num(size) + " bytes, above 4500");
    }
    uint8_t flags = packet[3];
    if ((flags & ~CHANNEL_FLAG_MORE) != 0) return Fail(error, "SampleData: flags " + Num(flags));
    // Only the last packet of a message may be short, so one that announces more must be full.
    // Whether the amount fits the sample can't be told from one packet; UpstreamAssembler::Feed
    // checks that.
    if ((flags & CHANNEL_FLAG_MORE) && size != UPSTREAM_PACKET_LIMIT) {
        return Fail(error, "SampleData: continued packet of " + Num(size) + " bytes");
    }
    m->continuation = true;
    m->data.assign(packet.begin() + CHANNEL_HEADER_SIZE, packet.end());
    return true;
}

bool DecodeClientPacket(const Bytes &packet, ClientMessage *message, std::string *error) {
    // Decoding goes into a local copy, so the caller's message stays untouched when any check
    // fails.
    ClientMessage m;
    if (packet.size() < CHANNEL_HEADER_SIZE) return Fail(error, "packet shorter than 4 bytes");
    const uint8_t *p = packet.data();
    m.length = GetU16(p);
    m.command = p[2];
    m.flags = p[3];
    if (m.length != packet.size()) {
        return Fail(error, std::string(CommandName(m.command, false)) + ": length field " +
                               Num(m.length) + ", packet " + Num(packet.size()));
    }
    // Only SampleData may span packets, so any flag on another message is an error. The flags of
    // SampleData are checked by its own decoders.
    if (m.command != MSG_SAMPLE_DATA && m.flags != 0) {
        return Fail(error, std::string(CommandName(m.command, false)) + ": flags " + Num(m.flags));
    }
    switch (m.command) {
    case MSG_PROPERTIES_REPLY:
        if (!DecodePropertiesReply(packet, &m, error)) return false;
        break;
    case MSG_STREAM_ACK:
        if (!FixedLength(packet, STREAM_ACK_LENGTH, "StreamAck", error)) return false;
        m.groupId = GetU32(p + 4);
        m.streamId = GetU32(p + 8);
        m.result = GetU32(p + 12);
        m.window = GetU32(p + 16);
        break;
    case MSG_STREAM_STATUS:
        if (!FixedLength(packet, STREAM_STATUS_LENGTH, "StreamStatus", error)) return false;
        m.groupId = GetU32(p + 4);
        m.streamId = GetU32(p + 8);
        m.result = GetU32(p + 12);
        break;
    case MSG_FLOW_LEVEL:
        if (!FixedLength(packet, FLOW_LEVEL_LENGTH, "FlowLevel", error)) return false;
        m.groupId = GetU32(p + 4);
        m.streamId = GetU32(p + 8);
        // The amount is signed: the wire value 0xFFFFFFFF reads as -1.
        m.amount = static_cast<int32_t>(GetU32(p + 12));
        break;
    case MSG_FLOW_PROGRESS:
        if (!FixedLength(packet, FLOW_PROGRESS_LENGTH, "FlowProgress", error)) return false;
        m.groupId = GetU32(p + 4);
        m.streamId = GetU32(p + 8);
        m.value = GetU64(p + 12);
        break;
    case MSG_SAMPLE_DATA: {
        std::string firstError;
        // This function keeps no state between packets, so it can't know whether a first packet or
        // a continuation is due. It tries the stricter form first and falls back to the other.
        if (!DecodeUpstreamFirst(packet, &m, &firstError)) {
            std::string continuationError;
            if (!DecodeUpstreamContinuation(packet, &m, &continuationError)) {
                // Both reasons are reported, since it isn't known which form the sender meant.
                return Fail(error, firstError + "; as a continuation: " + continuationError);
            }
        }
        break;
    }
    default: return Fail(error, "unknown client command " + Num(m.command));
    }
    *message = m;
    return true;
}

// The direction picks the table of names. The result is a string literal that nobody has to free,
// and an unknown command gets a fallback text instead of null, so callers can build a std::string
// from it directly.
const char *CommandName(uint8_t command, bool fromServer) {
    if (fromServer) {
        switch (command) {
        case CMD_QUERY_PROPERTIES: return "QueryProperties";
        case CMD_SET_PROPERTIES: return "SetProperties";
        case CMD_CREATE_STREAM: return "CreateStream";
        case CMD_CHANGE_FORMAT: return "ChangeFormat";
        case CMD_STOP_STREAM: return "StopStream";
        case CMD_SAMPLE_DATA: return "SampleData";
        case CMD_STREAM_CONTROL: return "StreamControl";
        default: return "UnknownCommand";
        }
    }
    switch (command) {
    case MSG_SAMPLE_DATA: return "SampleData";
    case MSG_PROPERTIES_REPLY: return "PropertiesReply";
    case MSG_STREAM_ACK: return "StreamAck";
    case MSG_STREAM_STATUS: return "StreamStatus";
    case MSG_FLOW_LEVEL: return "FlowLevel";
    case MSG_FLOW_PROGRESS: return "FlowProgress";
    default: return "UnknownMessage";
    }
}

std::string ResultName(uint32_t hresult) {
    switch (hresult) {
    case S_OK: return "S_OK";
    case E_FAIL: return "E_FAIL";
    case E_ABORT: return "E_ABORT";
    case E_POINTER: return "E_POINTER";
    case E_INVALIDARG: return "E_INVALIDARG";
    case E_OUTOFMEMORY: return "E_OUTOFMEMORY";
    case E_UNEXPECTED: return "E_UNEXPECTED";
    case MM_S_END_OF_STREAM: return "MM_S_END_OF_STREAM";
    case MM_E_NO_SAMPLE: return "MM_E_NO_SAMPLE";
    default: {
        // The text needs 11 bytes: the prefix, eight digits and the terminator.
        char text[16];
        std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hresult));
        return text;
    }
    }
}

std::string StatusName(uint32_t status) {
    switch (status) {
    case STATUS_OK: return "STATUS_OK";
    case STATUS_NO_DATA: return "STATUS_NO_DATA";
    case STATUS_RETRY: return "STATUS_RETRY";
    case STATUS_FAILED: return "STATUS_FAILED";
    case STATUS_NO_MEMORY: return "STATUS_NO_MEMORY";
    case STATUS_BUFFER_TOO_SMALL: return "STATUS_BUFFER_TOO_SMALL";
    case STATUS_NO_TRANSPORT: return "STATUS_NO_TRANSPORT";
    case STATUS_IO_ERROR: return "STATUS_IO_ERROR";
    case STATUS_INVALID_PARAMETER: return "STATUS_INVALID_PARAMETER";
    default:
        // Open can fail with an HRESULT; show it by name when it has one.
        if (status >= 0x80000000u) return ResultName(status);
        // Values below 0x80000000 without a name are shown in decimal, whereas ResultName shows
        // unnamed ones in hexadecimal.
        return std::to_string(status);
    }
}

// ---- Upstream reassembly ----

bool UpstreamAssembler::Feed(const Bytes &packet, ClientMessage *out, std::string *error) {
    // Cleared first because false has two meanings: with an empty error the packet was accepted
    // and more are needed, with a text it was refused. A caller that passes null can't tell them
    // apart.
    if (error) error->clear();
    if (packet.size() < CHANNEL_HEADER_SIZE || packet[2] != MSG_SAMPLE_DATA ||
        GetU16(packet.data()) != packet.size()) {
        // A refused packet drops the sample collected so far, and the next packet is read as the
        // first of a new one.
        inProgress_ = false;
        return Fail(error, "not a well-framed SampleData packet");
    }
    if (!inProgress_) {
        ClientMessage first;
        first.length = GetU16(packet.data());
        first.command = packet[2];
        first.flags = packet[3];
        if (!DecodeUpstreamFirst(packet, &first, error)) return false;
        uint32_t n = first.descriptor[7];
        // Can't wrap: DecodeUpstreamFirst has checked that the packet carries either all n bytes
        // or as many as fit in 4500.
        remaining_ = n - static_cast<uint32_t>(first.data.size());
        if (remaining_ == 0) {
            *out = first;
            return true;
        }
        // The first message is the base of the whole sample: its ids and descriptor are kept, and
        // continuations add only data.
        current_ = first;
        inProgress_ = true;
        return false;
    }
    // A continuation carries min(remaining + 4, 4500) bytes, continued while data remains.
    uint64_t whole = static_cast<uint64_t>(remaining_) + CHANNEL_HEADER_SIZE;
    // Continues the example of n = 10000: 5556 bytes are outstanding after the first packet, so
    // the next must be 4500 bytes with 4496 of data, and the last 1064 bytes with 1060 of data and
    // clear flags.
    uint64_t want = whole < UPSTREAM_PACKET_LIMIT ? whole : UPSTREAM_PACKET_LIMIT;
    uint8_t wantFlags = want < whole ? CHANNEL_FLAG_MORE : 0;
    if (packet.size() != want || packet[3] != wantFlags) {
        inProgress_ = false;
        return Fail(error, "SampleData: continuation of " + Num(packet.size()) +
                               " bytes with flags " + Num(packet[3]) + ", want " + Num(want) +
                               " bytes with flags " + Num(wantFlags) + " (" + Num(remaining_) +
                               " data bytes outstanding)");
    }
    current_.data.insert(current_.data.end(), packet.begin() + CHANNEL_HEADER_SIZE, packet.end());
    // The size check above guarantees that a packet brings no more than is outstanding, so this
    // reaches 0 exactly on the last one.
    remaining_ -= static_cast<uint32_t>(packet.size() - CHANNEL_HEADER_SIZE);
    if (remaining_ != 0) return false;
    inProgress_ = false;
    *out = current_;
    // The copy still has the continuation flag of its first packet, which no longer applies to the
    // joined sample. The length field is left as that first packet had it, so the data size has to
    // be taken from data.
    out->flags = 0;
    return true;
}

}  // namespace qtvwire
