// wire_decode.cpp - whole channel messages of both directions decoded field by field, with
// everything a receiver would object to. The trace tool prints captures with it.
//
// The rules are a receiver's: every group is read whole or reported truncated, every length is
// checked against what remains before anything is taken, and an item is taken the way the
// client takes it (a fixed-size value by its fixed size, whatever the item size says).
#include "host/wire_codec.h"

#include <cstdarg>
#include <cstdio>

#include "driver/media_engine.h"

namespace qtvwire {

namespace {

// These two codes are the whole range of a direction. DecodeMessage turns any other value into a
// finding before it looks at the packets, so the group decoders below test for one code and take
// the other as the remaining case.
const uint8_t kServer = 0;  // direction codes of a capture
const uint8_t kClient = 1;

// MinGW names the archetype of the printf it links (the C99 one in C++ programs).
#if defined(__MINGW32__)
#define QTV_PRINTF_LIKE __attribute__((format(__MINGW_PRINTF_FORMAT, 1, 2)))
#else
#define QTV_PRINTF_LIKE __attribute__((format(printf, 1, 2)))
#endif

// The attribute lets the compiler check each call's arguments against its format string. It sits
// on a separate declaration because GCC does not accept an attribute after the declarator of a
// function definition.
std::string Format(const char *format, ...) QTV_PRINTF_LIKE;

// Builds the text in a fixed buffer. vsnprintf cuts anything past 511 characters and still
// terminates it, so a long text loses its tail but cannot overrun.
std::string Format(const char *format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// Appends a finding and nothing more. Recording a problem does not stop the decoding; each caller
// decides by its return value whether the bytes that follow can still be located.
void Add(DecodedMessage *m, Finding severity, int32_t packet, const std::string &text) {
    Problem problem;
    problem.severity = severity;
    problem.packet = packet;
    problem.text = text;
    m->problems.push_back(problem);
}

// Bad and Note serve the decoders that work on the joined payload, where a position no longer
// belongs to one packet; hence index -1, the message as a whole. Findings tied to a packet go
// through Add with its index.
void Bad(DecodedMessage *m, const std::string &text) { Add(m, Finding::Malformed, -1, text); }
void Note(DecodedMessage *m, const std::string &text) { Add(m, Finding::Note, -1, text); }

// Takes 16 bytes at |p|, which the caller must have checked. The first three fields are read as
// integers, while the last eight bytes keep their order on the wire.
Guid ReadGuid(const uint8_t *p) {
    Guid guid;
    guid.data1 = GetU32(p);
    guid.data2 = GetU16(p + 4);
    guid.data3 = GetU16(p + 6);
    for (int i = 0; i < 8; ++i) guid.data4[i] = p[8 + i];
    return guid;
}

// Appends to |words| without clearing it, and reads 4 * |count| bytes that the caller has already
// checked against the payload. A count of 0 reads nothing.
void ReadWords(const uint8_t *p, uint32_t count, std::vector<uint32_t> *words) {
    for (uint32_t i = 0; i < count; ++i) words->push_back(GetU32(p + 4 * i));
}

// The payload of one message and the position of the next group in it.
struct Cursor {
    // Borrowed from the payload buffer in DecodeMessage, which must neither change nor go away
    // while a cursor is in use.
    const uint8_t *p;
    size_t size;
    // Offset of the next unread group, kept at or below |size|: every step forward follows a check
    // against Left() or |size|.
    size_t at;
    // SampleData and StreamControl from the server: the payload offsets at which the second,
    // third... packet begins. Empty for every other message.
    std::vector<size_t> cuts;
    // The subtraction is unsigned, so it relies on |at| not passing |size|; otherwise it would
    // wrap to a huge count and the truncation checks would let everything through.
    size_t Left() const { return size - at; }
};

// A sender never cuts a fixed-size group (a header, an item header, a descriptor, a fixed
// value) between two packets, and the client reads each one from a single packet: only
// sample bytes, raw values and record arrays may continue in the next packet.
void CheckUncut(DecodedMessage *m, const Cursor &c, size_t start, size_t length,
                const std::string &what) {
    // A cut counts only strictly inside the group. For a header at offset 12 of 8 bytes, a packet
    // beginning at 16 is reported, while one beginning at 12 or 20 falls on a boundary and is
    // fine. One finding per group is enough, so the search ends at the first hit. The text numbers
    // packets from one, unlike Problem::packet.
    for (size_t k = 0; k < c.cuts.size(); ++k) {
        if (c.cuts[k] > start && c.cuts[k] < start + length) {
            Bad(m, Format("%s cut by the end of packet %zu", what.c_str(), k + 1));
            return;
        }
    }
}

// Reads the item header at the cursor into |item|; false (reported) when the payload ends
// before item |index| of |count| or inside its header.
bool ReadItemHeader(DecodedMessage *m, const Cursor &c, uint32_t index, uint32_t count,
                    DecodedItem *item) {
    // Separate from the truncation below, so that a payload ending cleanly between items reads as
    // an item count set too high rather than as a damaged header.
    if (c.Left() == 0) {
        Bad(m, Format("the payload ends after %u of %u items", index, count));
        return false;
    }
    if (c.Left() < ITEM_HEADER_SIZE) {
        Bad(m, Format("item %u: header truncated, %zu bytes left", index, c.Left()));
        return false;
    }
    // The offset counts from the start of the joined payload, packet headers left out. The cursor
    // stays on the item header: the Take functions and the callers add the header size themselves
    // and move on once the whole item is known to fit.
    item->offset = static_cast<uint32_t>(c.at);
    item->size = GetU32(c.p + c.at);
    item->tag = GetU32(c.p + c.at + 4);
    // A cut header is reported but does not end the decoding. The joined payload still holds its
    // eight bytes, so the item can be shown.
    CheckUncut(m, c, c.at, ITEM_HEADER_SIZE, Format("item %u: header", index));
    return true;
}

// A value of |valueSize| bytes that the client reads whatever the item size says; the item
// takes 8 + |valueSize| bytes. false (reported) when it is cut off.
bool TakeFixed(DecodedMessage *m, Cursor *c, DecodedItem *item, uint32_t index,
               uint32_t valueSize) {
    // Size of the item as the client steps over it, without regard to |item->size|: 12 for a
    // single u32, 24 for four words, 8 when there is no value at all.
    uint32_t whole = ITEM_HEADER_SIZE + valueSize;
    if (c->Left() < whole) {
        Bad(m, Format("item %u (tag %u): value truncated, %zu of %u bytes left", index, item->tag,
                      c->Left(), whole));
        return false;
    }
    ReadWords(c->p + c->at + ITEM_HEADER_SIZE, valueSize / 4, &item->words);
    item->whole = true;
    if (valueSize) {
        CheckUncut(m, *c, c->at + ITEM_HEADER_SIZE, valueSize,
                   Format("item %u (tag %u): value", index, item->tag));
    }
    // A differing size is a note because the value was read all the same. The cursor still moves
    // by the fixed size: an item that says 16 but holds one u32 advances it by 12, and the next
    // header is read from there.
    if (item->size != whole) {
        Note(m, Format("item %u (tag %u): item size %u, the client takes %u", index, item->tag,
                       item->size, whole));
    }
    c->at += whole;
    return true;
}

// An item whose value of item size - 8 bytes is taken or stepped over as a whole.
bool TakeSized(DecodedMessage *m, Cursor *c, DecodedItem *item, uint32_t index) {
    // Must come before the subtraction below, which would wrap for a size under 8. It also
    // guarantees progress, since a size of 0 would leave the cursor where it is. A size of exactly
    // 8 is accepted as an item with an empty value.
    if (item->size < ITEM_HEADER_SIZE) {
        Bad(m, Format("item %u (tag %u): item size %u below 8", index, item->tag, item->size));
        return false;
    }
    if (item->size > c->Left()) {
        Bad(m, Format("item %u (tag %u): item size %u runs past the payload, %zu bytes left", index,
                      item->tag, item->size, c->Left()));
        return false;
    }
    // The bytes are counted, not copied, and not checked for packet cuts, as a raw value may
    // continue in the next packet.
    item->length = item->size - ITEM_HEADER_SIZE;
    item->whole = true;
    c->at += item->size;
    return true;
}

// Meant for after the item loop has run to its end. The decoders return early on a failed item, so
// the bytes behind a failure are not reported a second time as surplus.
void CheckSurplus(DecodedMessage *m, const Cursor &c) {
    if (c.Left() != 0) {
        Bad(m, Format("%zu bytes after the last of %u items", c.Left(), m->count));
    }
}

// A header whose u16 length field (in |m|) must be at least |minimum|: the first group after
// the header starts there.
bool CheckHeaderLength(DecodedMessage *m, Cursor *c, uint32_t minimum, const char *name) {
    // The field is both the header's size and the offset of the first item. A list header with
    // length 6 gives a note about 2 extra bytes and puts the cursor at 6. A length equal to the
    // payload size passes; if items were announced, ReadItemHeader then reports that none is
    // there.
    uint32_t length = m->headerLength;
    if (length < minimum) {
        Bad(m, Format("%s length %u below %u", name, length, minimum));
        return false;
    }
    if (length > c->size) {
        Bad(m, Format("%s length %u runs past the payload of %zu bytes", name, length, c->size));
        return false;
    }
    if (length > minimum) {
        Note(m,
             Format("%s length %u: %u extra bytes stepped over", name, length, length - minimum));
    }
    c->at = length;
    return true;
}

// ---- Server commands ----

// QueryProperties, SetProperties: ListHeader, then property items.
void DecodePropertyList(DecodedMessage *m, Cursor c) {
    // The four header bytes are checked first because the length field to be judged lies within
    // them. The cursor comes by value, so moving it here does not affect the caller.
    if (c.size < LIST_HEADER_SIZE) {
        Bad(m, Format("list header truncated, %zu of 4 bytes", c.size));
        return;
    }
    m->headerLength = GetU16(c.p);
    m->count = c.p[2];
    if (c.p[3] != 0) Note(m, Format("list header reserved byte 0x%02x", c.p[3]));
    if (!CheckHeaderLength(m, &c, LIST_HEADER_SIZE, "list header")) return;
    for (uint32_t i = 0; i < m->count; ++i) {
        DecodedItem item;
        if (!ReadItemHeader(m, c, i, m->count, &item)) return;
        bool ok;
        // Tags 0 to 2 are read by their fixed size of 12 bytes. Any other tag has no known size,
        // so its own size field has to be right for the next item to be found.
        if (item.tag <= 2) {
            ok = TakeFixed(m, &c, &item, i, 4);
        } else {
            ok = TakeSized(m, &c, &item, i);
            if (ok) Note(m, Format("item %u: tag %u is not a property, stepped over", i, item.tag));
        }
        // Stored before the result is tested, so an item that failed still shows its offset, size
        // and tag, with |whole| left false. The other item loops keep the same order.
        m->items.push_back(item);
        if (!ok) return;
    }
    CheckSurplus(m, c);
}

// CreateStream, ChangeFormat: StreamSetupHeader, then up to three setup items.
void DecodeSetup(DecodedMessage *m, Cursor c) {
    if (c.size < STREAM_SETUP_HEADER_SIZE) {
        Bad(m, Format("setup header truncated, %zu of 16 bytes", c.size));
        return;
    }
    m->hasKey = true;
    m->groupId = GetU32(c.p);
    m->streamId = GetU32(c.p + 4);
    m->hasParameter = true;
    m->parameter = GetU32(c.p + 8);
    m->headerLength = GetU16(c.p + 12);
    m->count = c.p[14];
    if (c.p[15] != 0) Note(m, Format("setup header reserved byte 0x%02x", c.p[15]));
    if (!CheckHeaderLength(m, &c, STREAM_SETUP_HEADER_SIZE, "setup header")) return;
    // Reported without returning: the items are still decoded as far as the payload reaches, so
    // that a trace shows what the sender put there.
    if (m->count > 3) Bad(m, Format("item count %u above 3", m->count));
    for (uint32_t i = 0; i < m->count; ++i) {
        DecodedItem item;
        if (!ReadItemHeader(m, c, i, m->count, &item)) return;
        bool ok;
        // The two fixed-size tags go by what the client reads, but the media type depends on its
        // item size, because the length of its format block is given nowhere else in the item.
        if (item.tag == SETUP_TAG_VALUES) {
            ok = TakeFixed(m, &c, &item, i, 16);
        } else if (item.tag == SETUP_TAG_VALUE) {
            ok = TakeFixed(m, &c, &item, i, 4);
        } else if (item.tag == SETUP_TAG_MEDIA_TYPE) {
            ok = false;
            // The minimum of 72 is the 8-byte item header, three GUIDs of 16 bytes and four u32
            // fields. Checking it first keeps the reads below within the item and the format
            // length from wrapping.
            if (item.size < MEDIA_TYPE_ITEM_MIN_SIZE) {
                Bad(m, Format("item %u: media type item size %u below 72", i, item.size));
            } else if (item.size > c.Left()) {
                Bad(m, Format("item %u: media type item size %u runs past the payload, %zu "
                              "bytes left",
                              i, item.size, c.Left()));
            } else {
                // The GUIDs lie at value offsets 0, 16 and 32 and the four words at 48; the format
                // block follows at 64. An item size of 100 therefore leaves 28 format bytes, which
                // are counted in |length| and not copied.
                const uint8_t *value = c.p + c.at + ITEM_HEADER_SIZE;
                item.hasMediaType = true;
                for (int g = 0; g < 3; ++g) item.guids[g] = ReadGuid(value + 16 * g);
                ReadWords(value + 48, 4, &item.words);
                item.length = item.size - MEDIA_TYPE_ITEM_MIN_SIZE;
                item.whole = true;
                c.at += item.size;
                ok = true;
            }
        } else {
            ok = TakeSized(m, &c, &item, i);
            if (ok) Note(m, Format("item %u: setup tag %u stepped over", i, item.tag));
        }
        m->items.push_back(item);
        if (!ok) return;
    }
    CheckSurplus(m, c);
}

// The command has no items, just the stream key. A short payload leaves |hasKey| false, so the
// zero ids are not taken for real ones; extra bytes are a note, since the key was read in full.
void DecodeStop(DecodedMessage *m, Cursor c) {
    if (c.size < STOP_STREAM_PAYLOAD_SIZE) {
        Bad(m, Format("stream key truncated, %zu of 8 bytes", c.size));
        return;
    }
    m->hasKey = true;
    m->groupId = GetU32(c.p);
    m->streamId = GetU32(c.p + 4);
    if (c.size > STOP_STREAM_PAYLOAD_SIZE) {
        Note(m,
             Format("%zu bytes after the stream key ignored", c.size - STOP_STREAM_PAYLOAD_SIZE));
    }
}

// StreamItemsHeader of SampleData (both directions) and StreamControl.
bool DecodeItemsHeader(DecodedMessage *m, Cursor *c) {
    if (c->size < STREAM_ITEMS_HEADER_SIZE) {
        Bad(m, Format("items header truncated, %zu of 12 bytes", c->size));
        return false;
    }
    // Has an effect for server messages alone: upstream messages carry no cuts in the cursor, and
    // CheckUpstreamSplit judges their packet sizes instead.
    CheckUncut(m, *c, 0, STREAM_ITEMS_HEADER_SIZE, "items header");
    m->hasKey = true;
    m->groupId = GetU32(c->p);
    m->streamId = GetU32(c->p + 4);
    m->headerLength = GetU16(c->p + 8);
    m->count = c->p[10];
    uint8_t reserved = c->p[11];
    // Upstream is held to the exact form the client writes, so deviations that are notes from the
    // server are malformed here. All three fields are checked before leaving, but just a wrong
    // header length ends the decoding, since it makes the position of the first item uncertain. A
    // wrong count is reported and the items are walked anyway.
    if (m->direction == kClient) {
        // The client writes exactly one sample behind a 12-byte header.
        bool ok = true;
        if (m->headerLength != STREAM_ITEMS_HEADER_SIZE) {
            Bad(m, Format("items header length %u, the client writes 12", m->headerLength));
            ok = false;
        }
        if (m->count != 1) Bad(m, Format("item count %u, the client writes 1", m->count));
        if (reserved != 0) Bad(m, Format("items header reserved byte 0x%02x", reserved));
        if (!ok) return false;
        c->at = STREAM_ITEMS_HEADER_SIZE;
        return true;
    }
    if (reserved != 0) Note(m, Format("items header reserved byte 0x%02x", reserved));
    return CheckHeaderLength(m, c, STREAM_ITEMS_HEADER_SIZE, "items header");
}

// Walks the items by tag: a sample goes by its item size, an end of stream by its fixed 12 bytes.
// The first item that cannot be taken ends the walk, because the start of the next one depends on
// it.
void DecodeSampleItems(DecodedMessage *m, Cursor c) {
    if (!DecodeItemsHeader(m, &c)) return;
    bool upstream = m->direction == kClient;
    for (uint32_t i = 0; i < m->count; ++i) {
        DecodedItem item;
        if (!ReadItemHeader(m, c, i, m->count, &item)) return;
        bool ok = false;
        if (item.tag == SAMPLE_TAG_SAMPLE) {
            // The three checks run from the item's own claim to the payload: a size too small for
            // a descriptor, a descriptor that is not all there, then data bytes missing. The order
            // gives the most specific text, and the descriptor is read only after all three pass.
            if (item.size < SAMPLE_ITEM_MIN_SIZE) {
                Bad(m, Format("item %u: sample item size %u below 40", i, item.size));
            } else if (c.Left() < SAMPLE_ITEM_MIN_SIZE) {
                Bad(m, Format("item %u: sample descriptor truncated, %zu bytes left", i, c.Left()));
            } else if (item.size > c.Left()) {
                Bad(m, Format("item %u: sample item size %u runs past the payload, %zu bytes "
                              "left",
                              i, item.size, c.Left()));
            } else {
                ReadWords(c.p + c.at + ITEM_HEADER_SIZE, 8, &item.words);
                CheckUncut(m, c, c.at + ITEM_HEADER_SIZE, SAMPLE_DESCRIPTOR_SIZE,
                           Format("item %u: sample descriptor", i));
                // The 40 bytes taken off are the item header and the eight descriptor words, so an
                // item size of 140 means 100 data bytes. Those may cross packets; the descriptor
                // checked above may not.
                item.length = item.size - SAMPLE_ITEM_MIN_SIZE;
                item.whole = true;
                c.at += item.size;
                ok = true;
                // Upstream states the data length twice, in the item size and in descriptor word
                // 7, and the two must agree. A mismatch does not end the walk, as the item size
                // alone decides where the next item starts.
                if (upstream && item.words[7] != item.length) {
                    Bad(m, Format("item %u: %u data bytes, descriptor word 7 says %u", i,
                                  item.length, item.words[7]));
                }
            }
        } else if (item.tag == SAMPLE_TAG_END_OF_STREAM && !upstream) {
            ok = TakeFixed(m, &c, &item, i, 4);
        } else if (upstream) {
            // Neither branch sets |ok|, so an unexpected tag ends the walk even if its size looks
            // plausible. The control and property decoders differ: they step over unknown tags.
            Bad(m, Format("item %u: tag %u, the client sends samples only", i, item.tag));
        } else {
            Bad(m, Format("item %u: tag %u is neither a sample nor an end of stream: the client "
                          "stores nothing more until the next QueryProperties",
                          i, item.tag));
        }
        m->items.push_back(item);
        if (!ok) return;
    }
    CheckSurplus(m, c);
}

// The limit also keeps the u32 arithmetic on a record count from wrapping: for the largest
// accepted count, 1 + 4 * n is 1073741817 words.
const uint32_t kMaxControlRecords = 0x0FFFFFFFu;  // a record count from here on is refused

// Most tags have a fixed value size, from none to 20 bytes. Tag 7 carries its own record count,
// and any tag not listed is stepped over by its item size without a finding.
void DecodeControlItems(DecodedMessage *m, Cursor c) {
    if (!DecodeItemsHeader(m, &c)) return;
    for (uint32_t i = 0; i < m->count; ++i) {
        DecodedItem item;
        if (!ReadItemHeader(m, c, i, m->count, &item)) return;
        bool ok = false;
        switch (item.tag) {
        case 0:
        case 1:
        case 2:
        // These tags carry no value: the item is its 8-byte header, and the cursor moves by 8 even
        // if the size field says more.
        case 3: ok = TakeFixed(m, &c, &item, i, 0); break;
        case 4:
        case 5:
        case 11:
        case 12: ok = TakeFixed(m, &c, &item, i, 4); break;
        case 6: ok = TakeFixed(m, &c, &item, i, 16); break;
        case 14: ok = TakeFixed(m, &c, &item, i, 20); break;
        case 7: {
            // The count has to be present before the item can be sized, so this check covers the
            // header and the count, 12 bytes. The break leaves |ok| false, which ends the walk
            // after the item is stored.
            if (c.Left() < ITEM_HEADER_SIZE + 4) {
                Bad(m,
                    Format("item %u (tag 7): record count truncated, %zu bytes left", i, c.Left()));
                break;
            }
            uint32_t n = GetU32(c.p + c.at + ITEM_HEADER_SIZE);
            // Computed in 64 bits, because 16 * n for a count straight from the wire could wrap in
            // 32 and then match a small item size. For n = 2 the item must be 44 bytes: 8 for the
            // header, 4 for the count and 32 for the records.
            uint64_t want = ITEM_HEADER_SIZE + 4 + 16ull * n;
            CheckUncut(m, c, c.at + ITEM_HEADER_SIZE, 4,
                       Format("item %u (tag 7): record count", i));
            if (n >= kMaxControlRecords) {
                // Unlike the fixed-size tags, a wrong item size is malformed here and stops the
                // walk. The comparison with what remains comes last and before ReadWords, so a
                // large count cannot make it read or allocate beyond the payload.
                Bad(m, Format("item %u (tag 7): %u records, at most 268435454", i, n));
            } else if (item.size != want) {
                Bad(m, Format("item %u (tag 7): item size %u for %u records, want %llu", i,
                              item.size, n, static_cast<unsigned long long>(want)));
            } else if (want > c.Left()) {
                Bad(m, Format("item %u (tag 7): item size %u runs past the payload, %zu bytes "
                              "left",
                              i, item.size, c.Left()));
            } else {
                // The count itself is stored as the first word, so n = 2 yields nine words: the
                // count and two records of four.
                ReadWords(c.p + c.at + ITEM_HEADER_SIZE, 1 + 4 * n, &item.words);
                item.whole = true;
                c.at += want;
                ok = true;
            }
            break;
        }
        default: ok = TakeSized(m, &c, &item, i); break;
        }
        m->items.push_back(item);
        if (!ok) return;
    }
    CheckSurplus(m, c);
}

// The packet lengths of an upstream sample: the first min(n + 56, 4500) bytes, each following
// min(r + 4, 4500) while r data bytes remain; MORE on all but the last.
void CheckUpstreamSplit(DecodedMessage *m, const std::vector<Bytes> &packets) {
    // Needs at least one packet, which DecodeMessage has ensured. The check looks at packet sizes
    // and the MORE flag alone; the fields inside are left to DecodeSampleItems.
    const Bytes &first = packets[0];
    if (first.size() < UPSTREAM_FIRST_OVERHEAD) {
        Add(m, Finding::Malformed, 0,
            Format("first packet of %zu bytes, shorter than the 56 bytes up to the sample data",
                   first.size()));
        return;
    }
    // The 56 bytes end with the sample descriptor, so the four bytes before the data are its word
    // 7, the data length n. The whole expected split is derived from this number.
    uint32_t n = GetU32(first.data() + UPSTREAM_FIRST_OVERHEAD - 4);
    uint64_t remaining = n;
    for (size_t k = 0; k < packets.size(); ++k) {
        const Bytes &packet = packets[k];
        if (packet.size() < CHANNEL_HEADER_SIZE) continue;  // reported with the headers
        uint32_t overhead = k == 0 ? UPSTREAM_FIRST_OVERHEAD : CHANNEL_HEADER_SIZE;
        if (k > 0 && remaining == 0) {
            Add(m, Finding::Malformed, static_cast<int32_t>(k),
                "packet after the sample's last data byte");
            continue;
        }
        // For n = 10000 the first packet would need 10056 bytes, so it must have 4500 with MORE
        // and carries 4444. The second needs 5560, has 4500 with MORE and carries 4496. The last
        // has 1064 bytes without MORE. With n = 4444 the first packet is exactly 4500 and is
        // already the last.
        uint64_t whole = remaining + overhead;
        uint64_t want = whole < UPSTREAM_PACKET_LIMIT ? whole : UPSTREAM_PACKET_LIMIT;
        unsigned wantFlags = want < whole ? CHANNEL_FLAG_MORE : 0;
        unsigned flags = packet[3] & CHANNEL_FLAG_MORE;
        if (packet.size() != want || flags != wantFlags) {
            Add(m, Finding::Malformed, static_cast<int32_t>(k),
                Format("packet of %zu bytes with MORE %u, want %llu bytes with MORE %u for %llu "
                       "data bytes",
                       packet.size(), flags, static_cast<unsigned long long>(want), wantFlags,
                       static_cast<unsigned long long>(remaining)));
        }
        // The count follows what the packet really held, not what was wanted, so one wrong size
        // does not by itself make the next packets look wrong. The subtraction is unsigned: the
        // next line undoes a wrap, and the last one stops |remaining| at 0 when a packet holds too
        // much.
        uint64_t carried = packet.size() - overhead;
        if (packet.size() < overhead) carried = 0;
        remaining -= carried < remaining ? carried : remaining;
    }
}

}  // namespace

// DecodeMessage joins whatever packets it is given and asks this just to spot a MORE flag that has
// no meaning. Grouping the packets of a capture into messages is up to the caller.
bool MessageMaySpan(uint8_t direction, uint8_t command) {
    if (direction == kServer) {
        return command == CMD_CREATE_STREAM || command == CMD_SAMPLE_DATA ||
               command == CMD_STREAM_CONTROL;
    }
    return command == MSG_SAMPLE_DATA;
}

// Checks the outer layers first, then either hands a fixed client message to DecodeClientPacket or
// joins the payloads and runs the decoder for the command. The result is built in a local and
// assigned at every exit, so nothing from an earlier use of |out| remains. The command is taken
// from the first packet, so the caller must pass packets of one message.
void DecodeMessage(uint8_t direction, const std::vector<Bytes> &packets, DecodedMessage *out) {
    DecodedMessage m;
    m.direction = direction;
    if (packets.empty()) {
        Bad(&m, "no packet");
        *out = m;
        return;
    }
    if (direction != kServer && direction != kClient) {
        Add(&m, Finding::Malformed, 0, Format("direction %u is neither 0 nor 1", direction));
        *out = m;
        return;
    }
    const Bytes &first = packets[0];
    if (first.size() < CHANNEL_HEADER_SIZE) {
        Add(&m, Finding::Malformed, 0,
            Format("packet of %zu bytes, shorter than its 4-byte header", first.size()));
        *out = m;
        return;
    }
    m.hasHeader = true;
    m.command = first[2];
    bool server = direction == kServer;
    bool known = server ? m.command <= CMD_SERVER_LAST
                        : (m.command == MSG_SAMPLE_DATA ||
                           (m.command >= MSG_PROPERTIES_REPLY && m.command <= MSG_FLOW_PROGRESS));
    if (!known) {
        Add(&m, Finding::Malformed, 0,
            Format(server ? "unknown command %u: the client refuses it" : "unknown message %u",
                   m.command));
        *out = m;
        return;
    }

    // The fixed client messages: the reference decoder of client packets.
    if (!server && m.command != MSG_SAMPLE_DATA) {
        ClientMessage client;
        std::string error;
        // Set before the decoding, so that the size is reported even for a message that is
        // refused. |client| is copied over only on success and otherwise keeps its defaults.
        m.payloadSize = first.size() - CHANNEL_HEADER_SIZE;
        if (!DecodeClientPacket(first, &client, &error)) {
            Add(&m, Finding::Malformed, 0, error);
            *out = m;
            return;
        }
        m.client = client;
        if (m.command == MSG_PROPERTIES_REPLY) {
            m.headerLength = LIST_HEADER_SIZE;
            m.count = static_cast<uint32_t>(client.properties.size());
            // DecodeClientPacket returns pairs without positions, so offsets and sizes are rebuilt
            // from the layout: 12 bytes for an item with a value, 8 for one without. Three items
            // with, without and with a value start at 4, 16 and 24.
            uint32_t at = LIST_HEADER_SIZE;
            for (size_t i = 0; i < client.properties.size(); ++i) {
                DecodedItem item;
                item.offset = at;
                item.tag = client.properties[i].first;
                item.size = client.propertyHasValue[i] ? PROPERTY_ITEM_SIZE : ITEM_HEADER_SIZE;
                if (client.propertyHasValue[i]) item.words.push_back(client.properties[i].second);
                item.whole = true;
                at += item.size;
                m.items.push_back(item);
            }
        } else {
            // The other fixed client messages name a stream; a properties reply does not, so its
            // |hasKey| stays false.
            m.hasKey = true;
            m.groupId = client.groupId;
            m.streamId = client.streamId;
        }
        *out = m;
        return;
    }

    // Packet headers, and the message's payload put together.
    Bytes payload;
    std::vector<size_t> cuts;
    for (size_t k = 0; k < packets.size(); ++k) {
        const Bytes &packet = packets[k];
        int32_t index = static_cast<int32_t>(k);
        if (packet.size() < CHANNEL_HEADER_SIZE) {
            Add(&m, Finding::Malformed, index,
                Format("packet of %zu bytes, shorter than its 4-byte header", packet.size()));
            // A packet without a full header adds neither payload nor a cut, but the ones after it
            // are still joined, so the groups they hold can be reported too.
            continue;
        }
        uint16_t length = GetU16(packet.data());
        uint8_t flags = packet[3];
        if (length != packet.size()) {
            // The same mismatch weighs differently by direction: the client uses the real packet
            // size and is not misled by the field, whereas a client message with a wrong length is
            // refused.
            if (server) {
                Add(&m, Finding::Note, index,
                    Format("length field %u, packet of %zu bytes: the client goes by the packet",
                           length, packet.size()));
            } else {
                Add(&m, Finding::Malformed, index,
                    Format("length field %u, packet of %zu bytes", length, packet.size()));
            }
        }
        if (flags & ~CHANNEL_FLAG_MORE) {
            Add(&m, server ? Finding::Note : Finding::Malformed, index,
                Format("reserved flag bits 0x%02x set", flags & ~CHANNEL_FLAG_MORE));
        }
        if (server && (flags & CHANNEL_FLAG_MORE) && !MessageMaySpan(direction, m.command)) {
            Add(&m, Finding::Note, index, "MORE flag on a one-packet command: ignored");
        }
        // Taken before the payload is appended, so the cut is the offset at which packet k begins.
        // Payloads of 100, 50 and 20 bytes give the cuts 100 and 150.
        if (k > 0) cuts.push_back(payload.size());
        payload.insert(payload.end(), packet.begin() + CHANNEL_HEADER_SIZE, packet.end());
    }
    m.payloadSize = payload.size();
    if (server && m.command == CMD_CREATE_STREAM && (first[3] & CHANNEL_FLAG_MORE)) {
        Add(&m, Finding::Malformed, 0, "CreateStream with MORE set: the client refuses it");
    }

    // The pointer is taken after the last insert, since growing the vector could move its buffer.
    // The initializers follow the member order of Cursor.
    Cursor cursor = {payload.data(), payload.size(), 0, std::vector<size_t>()};
    if (server && (m.command == CMD_SAMPLE_DATA || m.command == CMD_STREAM_CONTROL)) {
        cursor.cuts = cuts;
    }
    switch (m.command) {
    case CMD_QUERY_PROPERTIES:
    case CMD_SET_PROPERTIES: DecodePropertyList(&m, cursor); break;
    case CMD_CREATE_STREAM:
    case CMD_CHANGE_FORMAT: DecodeSetup(&m, cursor); break;
    case CMD_STOP_STREAM: DecodeStop(&m, cursor); break;
    // Serves both directions: an upstream sample, the one client message that gets this far, is
    // matched by the server's constant, so the two command values have to stay equal. The split
    // check applies to the client's packets alone, because a server may cut elsewhere.
    case CMD_SAMPLE_DATA:
        DecodeSampleItems(&m, cursor);
        if (!server) CheckUpstreamSplit(&m, packets);
        break;
    case CMD_STREAM_CONTROL: DecodeControlItems(&m, cursor); break;
    default: break;
    }
    *out = m;
}

// The fourth group is the first two bytes of |data4| and the fifth the other six, all in stored
// order. With data1 to data3 set to 1, 2, 3 and |data4| holding 0 to 7, the text is
// 00000001-0002-0003-0001-020304050607.
std::string GuidText(const Guid &g) {
    return Format("%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.data1, g.data2, g.data3,
                  g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5],
                  g.data4[6], g.data4[7]);
}

}  // namespace qtvwire
