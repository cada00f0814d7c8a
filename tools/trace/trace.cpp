// trace.cpp - messages of a capture, their lines and JSON, and the per-stream summary.
#include "tools/trace/trace.h"

#include <nlohmann/json.hpp>
#include <pcap/pcap.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <utility>

namespace qtvtrace {

using qtvwire::Bytes;
using qtvwire::DecodedItem;
using qtvwire::DecodedMessage;
using qtvwire::Finding;
using qtvwire::Problem;

namespace {

// Code below tests direction > kClient to find a record whose direction byte is neither of these,
// so kClient has to stay the larger of the two values.
const uint8_t kServer = qtvcap::kServerToClient;
const uint8_t kClient = qtvcap::kClientToServer;

// The packets of one message that is still being put together. frames and packets grow in step, so
// a packet's index in one is its index in the other; TraceMessage::FrameOf relies on that.
// timeMicros is overwritten by each packet added, so a message is timed by its last packet.
struct Run {
    std::vector<uint32_t> frames;
    std::vector<Bytes> packets;
    uint64_t timeMicros = 0;
};

// Turns a run into a decoded message. With complete false, why says what cut the message off and
// the decoder's complaints are thinned out below. reportFrame is the frame at which the message
// ended or was given up; ReadMessages sorts by it and the output shows it as the message's frame
// number.
TraceMessage Finish(uint8_t direction, const Run &run, bool complete, const std::string &why,
                    uint32_t reportFrame) {
    TraceMessage message;
    message.frames = run.frames;
    message.timeMicros = run.timeMicros;
    message.reportFrame = reportFrame;
    message.complete = complete;
    message.incomplete = why;
    qtvwire::DecodeMessage(direction, run.packets, &message.decoded);
    if (!complete) {
        // What is missing is missing because the message never ended: keep only what the
        // packets themselves show.
        std::vector<Problem> kept;
        for (const Problem &problem : message.decoded.problems) {
            // A negative packet index marks a problem of the message as a whole, not of one
            // packet. In an unfinished message such a problem would merely repeat that the rest
            // never came.
            if (problem.packet >= 0) kept.push_back(problem);
        }
        message.decoded.problems = kept;
    }
    return message;
}

// Declared apart from its definition because GCC does not take the attribute on a definition in
// this position. It makes the compiler check each call's arguments against the format, counting
// from 1: the format is argument 1, the values start at 2.
std::string Printf(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Formats into a fixed buffer: the result holds at most 511 characters, since vsnprintf cuts the
// text to fit and ends it with a zero byte. Lists of open length are therefore better joined by
// string concatenation, as Words and FramesText do.
std::string Printf(const char *format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

}  // namespace

// Maps a problem's packet index, which counts within the message, to a frame number of the
// capture. With frames {4, 7, 9}, packet 1 gives frame 7, while packet -1 or an index past the end
// gives 9, the last frame.
uint32_t TraceMessage::FrameOf(const Problem &problem) const {
    if (frames.empty()) return reportFrame;
    if (problem.packet >= 0 && static_cast<size_t>(problem.packet) < frames.size()) {
        return frames[static_cast<size_t>(problem.packet)];
    }
    return frames.back();
}

namespace {

// A message's note on a pseudo-header whose reserved bytes are set, on the packet concerned.
void NoteReserved(const std::vector<CaptureRecord> &records, TraceMessage *message) {
    // Frame numbers count from 1, so frame n is records[n - 1]. The vector passed must be the very
    // one the messages were built from, or the index points at another record.
    for (size_t k = 0; k < message->frames.size(); ++k) {
        if (records[message->frames[k] - 1].reservedZero) continue;
        Problem note;
        note.severity = Finding::Note;
        note.packet = static_cast<int32_t>(k);
        note.text = "pseudo-header bytes 1 to 3 are not 0";
        // Inserted at the front, so these notes come before the decoder's problems; with several
        // packets concerned, the later packet's note ends up first. This has to run after Finish,
        // which fills the problem list by decoding and may replace it with a thinned one.
        message->decoded.problems.insert(message->decoded.problems.begin(), note);
    }
}

}  // namespace

// Appends to records without clearing it first. When reading fails part way, the result is false
// but the records read up to then stay in the vector, which lets the caller print a capture that
// was cut short. error may be null.
bool ReadRecords(const std::string &path, std::vector<CaptureRecord> *records, std::string *error) {
    // libpcap's own messages name the file at times; it is named once either way.
    auto said = [&path](const std::string &text) {
        return text.compare(0, path.size(), path) == 0 ? text : path + ": " + text;
    };
    char errbuf[PCAP_ERRBUF_SIZE] = {0};
    pcap_t *pcap = pcap_open_offline(path.c_str(), errbuf);
    if (!pcap) {
        if (error) *error = said(errbuf);
        return false;
    }
    // Checked before a record is read, because the pseudo-header layout used below applies to this
    // link type alone. The handle is open by now, so this early return has to close it.
    if (pcap_datalink(pcap) != qtvcap::kLinkType) {
        if (error) {
            *error = path + ": not a channel capture (link type " +
                     std::to_string(pcap_datalink(pcap)) + ", want " +
                     std::to_string(qtvcap::kLinkType) + ")";
        }
        pcap_close(pcap);
        return false;
    }
    struct pcap_pkthdr *header = nullptr;
    const u_char *data = nullptr;
    int rc;
    while ((rc = pcap_next_ex(pcap, &header, &data)) == 1) {
        CaptureRecord record;
        // libpcap hands out seconds and microseconds apart. The seconds are widened to 64 bits
        // before the multiplication, so that the product cannot overflow a narrower type: 2 s and
        // 500000 us become 2500000.
        record.timeMicros =
            static_cast<uint64_t>(header->ts.tv_sec) * 1000000u + header->ts.tv_usec;
        // caplen is the number of bytes present in the file, which can be less than the packet's
        // original length. It is the bound for every read of data below: byte 0 needs one byte,
        // the reserved bytes and the payload need the whole pseudo-header.
        record.length = header->caplen;
        if (header->caplen >= 1) record.direction = data[0];
        if (header->caplen >= qtvcap::kPseudoHeaderSize) {
            record.reservedZero = data[1] == 0 && data[2] == 0 && data[3] == 0;
            // The bytes are copied because libpcap may reuse its buffer at the next pcap_next_ex
            // call. A record of exactly the pseudo-header's size gives an empty packet.
            record.packet.assign(data + qtvcap::kPseudoHeaderSize, data + header->caplen);
        }
        records->push_back(std::move(record));
    }
    // On a saved file pcap_next_ex returns PCAP_ERROR_BREAK when there are no more packets;
    // another value that ends the loop is a read error, such as a record cut off in the middle.
    // The error text belongs to the handle, so it is fetched before pcap_close.
    bool ok = rc == PCAP_ERROR_BREAK;
    if (!ok && error) *error = said(pcap_geterr(pcap));
    pcap_close(pcap);
    return ok;
}

// Joins packets into messages. Each direction and command has its own open run, so messages of
// different commands may interleave: SampleData in frame 1 with the MORE flag, a one-packet
// StopStream in frame 2 and the end of the SampleData in frame 3 give two messages, reported at
// frames 2 and 3, the latter with frames {1, 3}.
std::vector<TraceMessage> ReadMessages(const std::vector<CaptureRecord> &records) {
    std::vector<TraceMessage> out;
    std::map<std::pair<uint8_t, uint8_t>, Run> runs;  // (direction, command) -> open message
    for (size_t i = 0; i < records.size(); ++i) {
        const CaptureRecord &packet = records[i];
        // Frames are numbered from 1 over every record, short ones included, so a number stays
        // tied to its place in the file. NoteReserved turns it back into an index.
        uint32_t frame = static_cast<uint32_t>(i + 1);
        if (packet.length < qtvcap::kPseudoHeaderSize) {
            // The same words as the dissector's.
            TraceMessage message;
            message.frames.push_back(frame);
            message.timeMicros = packet.timeMicros;
            message.reportFrame = frame;
            message.shortRecord = true;
            // A record may be long enough for its direction byte yet too short for the rest, and
            // then the byte is kept. 0xFF stands in when the record is empty and there is no byte
            // to show.
            message.decoded.direction = packet.length >= 1 ? packet.direction : 0xFF;
            Problem problem;
            problem.packet = 0;
            problem.text = Printf("record of %u bytes, shorter than its %zu-byte pseudo-header",
                                  packet.length, qtvcap::kPseudoHeaderSize);
            message.decoded.problems.push_back(problem);
            out.push_back(message);
            continue;
        }
        Run one;
        one.frames.push_back(frame);
        one.packets.push_back(packet.packet);
        one.timeMicros = packet.timeMicros;
        // Such a packet cannot be assigned to a run, as its command or its direction is not known,
        // so it becomes a message of its own and the decoder reports on it. The size test has to
        // come before bytes 2 and 3 are read below.
        if (packet.packet.size() < CHANNEL_HEADER_SIZE || packet.direction > kClient) {
            out.push_back(Finish(packet.direction, one, true, std::string(), frame));
            continue;
        }
        uint8_t command = packet.packet[2];
        uint8_t flags = packet.packet[3];
        if (packet.direction == kServer && command == CMD_QUERY_PROPERTIES) {
            // The client throws away partly received SampleData and StreamControl commands.
            for (uint8_t open : {static_cast<uint8_t>(CMD_SAMPLE_DATA),
                                 static_cast<uint8_t>(CMD_STREAM_CONTROL)}) {
                auto it = runs.find({kServer, open});
                if (it == runs.end()) continue;
                // The discarded message is reported at the frame of the QueryProperties and pushed
                // before it. Both then carry the same reportFrame, and the stable sort at the end
                // keeps the discarded one first, as cause and effect read best in the listing.
                out.push_back(Finish(kServer, it->second, false,
                                     Printf("discarded by the QueryProperties of frame %u", frame),
                                     frame));
                runs.erase(it);
            }
        }
        // A command that may not span packets is complete after one, whatever its MORE flag says.
        // It never enters runs, so a stray flag cannot hold it open until the end of the capture.
        if (!qtvwire::MessageMaySpan(packet.direction, command)) {
            out.push_back(Finish(packet.direction, one, true, std::string(), frame));
            continue;
        }
        // Starts an empty run at the first packet of a message and finds the open one at the later
        // packets.
        Run &run = runs[{packet.direction, command}];
        run.frames.push_back(frame);
        run.packets.push_back(packet.packet);
        run.timeMicros = packet.timeMicros;
        // A packet without the MORE flag ends the message. Finish copies what it needs out of run
        // before the erase, after which the reference no longer points at anything.
        if (!(flags & CHANNEL_FLAG_MORE)) {
            out.push_back(Finish(packet.direction, run, true, std::string(), frame));
            runs.erase({packet.direction, command});
        }
    }
    // What is still open never got its last packet. It is reported at the last frame it did
    // receive, since no later frame belongs to it.
    for (const auto &open : runs) {
        out.push_back(Finish(open.first.first, open.second, false,
                             "the capture ends inside the message", open.second.frames.back()));
    }
    for (TraceMessage &message : out) {
        if (!message.shortRecord) NoteReserved(records, &message);
    }
    // The runs left open were pushed last although their last frame may lie far earlier, so the
    // list has to be put in frame order here. Stability matters for messages that share a
    // reportFrame, as those thrown away by a QueryProperties do.
    std::stable_sort(out.begin(), out.end(), [](const TraceMessage &a, const TraceMessage &b) {
        return a.reportFrame < b.reportFrame;
    });
    return out;
}

// Without a filter everything passes, including messages that name no stream. With one, a message
// without a key is dropped, as it cannot be said to belong to the stream asked for.
bool StreamKeyFilter::Matches(const TraceMessage &message) const {
    if (!active) return true;
    const DecodedMessage &m = message.decoded;
    return m.hasKey && m.groupId == groupId && m.streamId == streamId;
}

// An unsigned 32-bit number, decimal or 0x hex; false with what is wrong in |why|.
static bool ParseU32(const std::string &text, const char *what, uint32_t *value, std::string *why) {
    if (text.empty()) {
        *why = std::string("the ") + what + " is missing";
        return false;
    }
    // strtoull would itself accept leading blanks and a sign, and turn "-1" into a huge number, so
    // the text must start with a digit before it is called.
    bool digits = text[0] >= '0' && text[0] <= '9';
    char *end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would look like an overflow here.
    errno = 0;
    unsigned long long v = digits ? std::strtoull(text.c_str(), &end, 0) : 0;
    if (!digits || *end != '\0') {
        *why = std::string("the ") + what + " '" + text + "' is not a number";
        return false;
    }
    // ERANGE covers numbers beyond 64 bits, the comparison those between 33 and 64 bits:
    // 4294967295 is taken, 4294967296 is refused.
    if (errno == ERANGE || v > 0xFFFFFFFFull) {
        *why = std::string("the ") + what + " " + text + " is above 32 bits";
        return false;
    }
    *value = static_cast<uint32_t>(v);
    return true;
}

// Splits at the first colon, so "1:2:3" fails because "2:3" is not a number. The result is built
// in a local and assigned once both parts have parsed; on failure the caller's filter is left as
// it was. why may be null.
bool ParseStreamKey(const std::string &text, StreamKeyFilter *filter, std::string *why) {
    std::string unused;
    if (!why) why = &unused;
    size_t colon = text.find(':');
    if (colon == std::string::npos) {
        *why = "'" + text + "' has no ':' between the group and the stream";
        return false;
    }
    StreamKeyFilter parsed;
    if (!ParseU32(text.substr(0, colon), "group", &parsed.groupId, why) ||
        !ParseU32(text.substr(colon + 1), "stream", &parsed.streamId, why)) {
        return false;
    }
    parsed.active = true;
    *filter = parsed;
    return true;
}

// ---- Names ----

static const char *DirectionText(uint8_t direction) {
    return direction == kServer ? "S>C" : direction == kClient ? "C>S" : "?";
}

static const char *DirectionName(uint8_t direction) {
    return direction == kServer ? "server" : direction == kClient ? "client" : "unknown";
}

// The order of the tests matters. A short record may carry any direction byte, so it is named
// first, and the command is looked up once a header is known to be there. The lookup takes the
// direction because the two sides have separate sets of commands.
static std::string MessageName(const TraceMessage &message) {
    const DecodedMessage &m = message.decoded;
    if (message.shortRecord) return "Truncated";
    if (m.direction > kClient) return "Unknown";
    if (!m.hasHeader) return "Truncated";
    return qtvwire::CommandName(m.command, m.direction == kServer);
}

// The name of a StreamControl tag as the client acts on it.
static std::string ControlTagName(uint32_t tag) {
    switch (tag) {
    case 0: return "start";
    case 2:
    case 3: return "flush";
    case 4: return "end-check";
    default: return "tag" + std::to_string(tag);
    }
}

// Joins up to count words with commas, starting at from. It stops at the end of the list, so an
// item with fewer words than expected gives a shorter text, or an empty one, and not a read past
// the end.
static std::string Words(const std::vector<uint32_t> &words, size_t from, size_t count) {
    std::string text;
    for (size_t i = from; i < from + count && i < words.size(); ++i) {
        if (!text.empty()) text += ",";
        text += std::to_string(words[i]);
    }
    return text;
}

// Whether the item has at least that many decoded words. Callers test this before they index
// words, since an item cut off in the packet can have fewer.
static bool IsComplete(const DecodedItem &item, size_t words) { return item.words.size() >= words; }

// ---- One line ----

static std::string PropertyDetails(const DecodedMessage &m) {
    // Serves both property commands and the reply. Tags up to 2 show their value; another tag is a
    // bare number in a reply and a count of skipped bytes in a command. Two items in a command,
    // tag 1 with value 5 and tag 9 with 12 bytes, print as "2 properties: 1=5 tag9(12 bytes
    // skipped)".
    std::string text = Printf("%u propert%s:", m.count, m.count == 1 ? "y" : "ies");
    for (const DecodedItem &item : m.items) {
        if (item.tag <= 2 && IsComplete(item, 1)) {
            text += Printf(" %u=%u", item.tag, item.words[0]);
        } else if (m.command == MSG_PROPERTIES_REPLY) {
            text += Printf(" %u", item.tag);
        } else {
            text += Printf(" tag%u(%u bytes skipped)", item.tag, item.length);
        }
    }
    return text;
}

static std::string SetupDetails(const DecodedMessage &m) {
    std::string text;
    if (!m.hasParameter) return text;
    text = Printf(m.command == CMD_CREATE_STREAM ? "buffer %u" : "parameter %u", m.parameter);
    for (const DecodedItem &item : m.items) {
        if (item.tag == SETUP_TAG_MEDIA_TYPE && item.hasMediaType) {
            text += "; media type " + qtvwire::GuidText(item.guids[0]) + " " +
                    qtvwire::GuidText(item.guids[1]) + " " + qtvwire::GuidText(item.guids[2]) +
                    " fields " + Words(item.words, 0, 4) + Printf(" format %u bytes", item.length);
        } else if (item.tag == SETUP_TAG_VALUES && IsComplete(item, 4)) {
            text += "; values " + Words(item.words, 0, 4);
        } else if (item.tag == SETUP_TAG_VALUE && IsComplete(item, 1)) {
            text += Printf("; value %u", item.words[0]);
        } else if (item.tag > SETUP_TAG_VALUE) {
            // A tag beyond the last known one is listed with its size. A tag not above
            // SETUP_TAG_VALUE whose item failed the tests before this adds nothing to the line.
            text += Printf("; tag%u(%u bytes skipped)", item.tag, item.length);
        }
    }
    return text;
}

// Serves sample messages of both directions. Only items with a full descriptor of eight words are
// counted; word 0 is taken as the sequence number. Samples 5, 6 and 7 of 100, 200 and 300 bytes
// give "3 samples, 600 bytes (seq 5-7)". The range is the first and last in item order, not the
// smallest and largest.
static std::string SampleDetails(const DecodedMessage &m) {
    uint64_t samples = 0, bytes = 0, ends = 0;
    uint32_t firstSequence = 0, lastSequence = 0;
    for (const DecodedItem &item : m.items) {
        if (item.tag == SAMPLE_TAG_SAMPLE && IsComplete(item, 8)) {
            if (samples == 0) firstSequence = item.words[0];
            lastSequence = item.words[0];
            ++samples;
            bytes += item.length;
        } else if (item.tag == SAMPLE_TAG_END_OF_STREAM && IsComplete(item, 1)) {
            ++ends;
        }
    }
    std::string text =
        Printf("%" PRIu64 " sample%s, %" PRIu64 " bytes", samples, samples == 1 ? "" : "s", bytes);
    if (samples == 1) text += Printf(" (seq %u)", firstSequence);
    if (samples > 1) text += Printf(" (seq %u-%u)", firstSequence, lastSequence);
    if (ends) text += "; end of stream";
    return text;
}

static std::string ControlDetails(const DecodedMessage &m) {
    std::string text;
    for (const DecodedItem &item : m.items) {
        if (!text.empty()) text += "; ";
        std::string name = ControlTagName(item.tag);
        // The first word of tag 7 is a record count and the words after it are the records. The
        // line shows just the count; ItemJson writes the records out.
        if (item.tag == 7 && !item.words.empty()) {
            text += Printf("%s %u records", name.c_str(), item.words[0]);
        } else if (!item.words.empty()) {
            text += name + " " + Words(item.words, 0, item.words.size());
        } else if (item.length) {
            text += Printf("%s %u bytes", name.c_str(), item.length);
        } else {
            text += name;
        }
    }
    return text.empty() ? "no items" : text;
}

static std::string Details(const TraceMessage &message) {
    const DecodedMessage &m = message.decoded;
    if (!m.hasHeader || m.direction > kClient) return std::string();
    // The direction is settled before the command is looked at, because a command number has its
    // meaning only within one direction.
    if (m.direction == kServer) {
        switch (m.command) {
        case CMD_QUERY_PROPERTIES:
        case CMD_SET_PROPERTIES: return PropertyDetails(m);
        case CMD_CREATE_STREAM:
        case CMD_CHANGE_FORMAT: return SetupDetails(m);
        case CMD_SAMPLE_DATA: return SampleDetails(m);
        case CMD_STREAM_CONTROL: return ControlDetails(m);
        default: return std::string();
        }
    }
    const qtvwire::ClientMessage &c = m.client;
    // A fixed message that does not decode has no fields to show; its problem says why.
    if (m.command != MSG_SAMPLE_DATA && !m.problems.empty()) return std::string();
    switch (m.command) {
    case MSG_PROPERTIES_REPLY: return PropertyDetails(m);
    case MSG_STREAM_ACK: return qtvwire::ResultName(c.result) + Printf(", window %u", c.window);
    case MSG_STREAM_STATUS: return qtvwire::ResultName(c.result);
    case MSG_FLOW_LEVEL: return Printf("amount %d", c.amount);
    case MSG_FLOW_PROGRESS: return Printf("value %" PRIu64, c.value);
    case MSG_SAMPLE_DATA: return SampleDetails(m);
    default: return std::string();
    }
}

static std::string FramesText(const std::vector<uint32_t> &frames) {
    // A message of one frame needs no list, as its number already stands at the start of the line.
    if (frames.size() < 2) return std::string();
    bool contiguous = true;
    // Frames {3, 4, 5} print as "[frames 3-5]". Other packets in between break the range, and {3,
    // 5, 6} is listed number by number.
    for (size_t i = 1; i < frames.size(); ++i) contiguous &= frames[i] == frames[i - 1] + 1;
    if (contiguous) return Printf("  [frames %u-%u]", frames.front(), frames.back());
    std::string text = "  [frames";
    for (size_t i = 0; i < frames.size(); ++i) text += (i ? "," : " ") + std::to_string(frames[i]);
    return text + "]";
}

static void PrintLine(const TraceMessage &message, uint64_t startMicros, std::ostream &out) {
    const DecodedMessage &m = message.decoded;
    // The difference is unsigned, so startMicros must not be later than the message. PrintTrace's
    // callers keep to this by passing the earliest time of the capture, or no start at all.
    double seconds = static_cast<double>(message.timeMicros - startMicros) / 1e6;
    std::string key = m.hasKey ? Printf("%u:%u", m.groupId, m.streamId) : std::string();
    std::string details = Details(message);
    if (!message.complete) details = "incomplete, " + message.incomplete + "; " + details;
    out << Printf("%7u %12.6f  %s  %-16s %-11s %s", message.reportFrame, seconds,
                  DirectionText(m.direction), MessageName(message).c_str(), key.c_str(),
                  details.c_str());
    out << FramesText(message.frames) << "\n";
    for (const Problem &problem : m.problems) {
        // The indent of 22 is the frame column (7), a blank, the time column (12) and two blanks,
        // which puts a problem under the direction of its message. It has to follow the widths of
        // the line above.
        out << Printf("%22s%s in frame %u: %s\n", "",
                      problem.severity == Finding::Malformed ? "malformed" : "note",
                      message.FrameOf(problem), problem.text.c_str());
    }
}

// ---- JSON ----

using Json = nlohmann::ordered_json;

static Json ItemJson(const DecodedMessage &m, const DecodedItem &item) {
    Json j;
    j["tag"] = item.tag;
    j["size"] = item.size;
    bool server = m.direction == kServer;
    // Tested without the direction, so samples going either way take this branch. An item is
    // either a sample with its eight-word descriptor or, failing that, shows its first word if it
    // has one.
    if (m.command == CMD_SAMPLE_DATA) {
        if (item.tag == SAMPLE_TAG_SAMPLE && item.words.size() == 8) {
            j["descriptor"] = item.words;
            j["length"] = item.length;
        } else if (!item.words.empty()) {
            j["value"] = item.words[0];
        }
        return j;
    }
    // For the client this is the properties reply, the other client message with items. For the
    // server it relies on the two property commands having the lowest numbers.
    if (!server || m.command <= CMD_SET_PROPERTIES) {  // property lists
        if (!item.words.empty())
            j["value"] = item.words[0];
        else if (item.whole && server)
            j["skipped"] = item.length;
        return j;
    }
    if (m.command == CMD_CREATE_STREAM || m.command == CMD_CHANGE_FORMAT) {
        // The media type is tested first because its fields also lie in words, and would otherwise
        // be taken for a plain list of values.
        if (item.hasMediaType) {
            j["guids"] = {qtvwire::GuidText(item.guids[0]), qtvwire::GuidText(item.guids[1]),
                          qtvwire::GuidText(item.guids[2])};
            j["fields"] = item.words;
            j["format_length"] = item.length;
        } else if (item.words.size() == 1) {
            j["value"] = item.words[0];
        } else if (!item.words.empty()) {
            j["values"] = item.words;
        } else if (item.whole) {
            j["skipped"] = item.length;
        }
        return j;
    }
    // StreamControl.
    if (item.tag == 7 && !item.words.empty()) {
        j["count"] = item.words[0];
        Json records = Json::array();
        // Word 0 is the count, so records start at word 1 and take four words each. The bound
        // leaves out a partial record at the end: ten words give the records at 1 and 5, and word
        // 9 is dropped. "count" is what the message claims and may differ from the length of
        // "records".
        for (size_t r = 1; r + 4 <= item.words.size(); r += 4) {
            records.push_back(
                {item.words[r], item.words[r + 1], item.words[r + 2], item.words[r + 3]});
        }
        j["records"] = records;
    } else if (item.words.size() == 1) {
        j["value"] = item.words[0];
    } else if (!item.words.empty()) {
        j["values"] = item.words;
    } else if (item.tag > 3 && item.whole) {
        j["length"] = item.length;
    }
    return j;
}

static Json MessageJson(const TraceMessage &message, uint64_t startMicros) {
    const DecodedMessage &m = message.decoded;
    Json j;
    j["frame"] = message.reportFrame;
    j["frames"] = message.frames;
    // "time" is the capture's own clock in seconds, "rel" is counted from the start of the trace.
    // As in PrintLine, the start must not be later than the message.
    j["time"] = static_cast<double>(message.timeMicros) / 1e6;
    j["rel"] = static_cast<double>(message.timeMicros - startMicros) / 1e6;
    j["dir"] = DirectionName(m.direction);
    if (m.hasHeader) j["command"] = m.command;
    j["message"] = MessageName(message);
    j["complete"] = message.complete;
    if (!message.complete) j["incomplete"] = message.incomplete;
    if (m.hasKey) {
        j["group"] = m.groupId;
        j["stream"] = m.streamId;
    }
    if (m.hasParameter) {
        j[m.command == CMD_CREATE_STREAM ? "buffer_size" : "parameter"] = m.parameter;
    }
    // Messages made of items: property lists, setup, samples (both ways), stream control.
    bool fixedClient =
        m.direction == kClient && m.command != MSG_SAMPLE_DATA && m.command != MSG_PROPERTIES_REPLY;
    bool stop = m.direction == kServer && m.command == CMD_STOP_STREAM;
    // A message made of items has the "items" key even when the list is empty. For a StopStream
    // and the fixed client messages the key is absent, so a reader can tell "no items" from "not
    // that kind of message".
    if (m.hasHeader && m.direction <= kClient && !fixedClient && !stop) {
        Json items = Json::array();
        for (const DecodedItem &item : m.items) items.push_back(ItemJson(m, item));
        j["items"] = items;
    }
    if (fixedClient && m.problems.empty()) {
        const qtvwire::ClientMessage &c = m.client;
        switch (m.command) {
        case MSG_STREAM_ACK:
            j["result"] = qtvwire::ResultName(c.result);
            j["result_code"] = c.result;
            j["window"] = c.window;
            break;
        case MSG_STREAM_STATUS:
            j["status"] = qtvwire::ResultName(c.result);
            j["status_code"] = c.result;
            break;
        case MSG_FLOW_LEVEL: j["amount"] = c.amount; break;
        case MSG_FLOW_PROGRESS: j["value"] = c.value; break;
        default: break;
        }
    }
    Json problems = Json::array();
    for (const Problem &problem : m.problems) {
        problems.push_back(
            {{"frame", message.FrameOf(problem)},
             {"severity", problem.severity == Finding::Malformed ? "malformed" : "note"},
             {"text", problem.text}});
    }
    j["problems"] = problems;
    return j;
}

// ---- Summary ----

struct StreamSummary {
    uint32_t groupId = 0, streamId = 0;
    // A stream can have an entry without this, when the capture holds messages for it but no
    // complete CreateStream. bufferSize means something only when it is set.
    bool created = false;
    uint32_t bufferSize = 0;
    uint64_t samples = 0, bytes = 0, endOfStream = 0;
    uint64_t controls = 0, formatChanges = 0, stops = 0;
    // Counted by the sign of the amount: flowLevel is the sum of the up, down and zero counts.
    uint64_t flowLevel = 0, flowLevelUp = 0, flowLevelDown = 0, flowLevelZero = 0;
    uint64_t flowProgress = 0;
    uint64_t upstreamSamples = 0, upstreamBytes = 0;
    // Counts problems, not messages, and leaves out notes. It also takes in incomplete messages,
    // which add to none of the other counts.
    uint64_t malformed = 0;
    // One entry per ack, in the order they came, so a repeated ack stays visible. Statuses are
    // instead grouped by value with a count, in order of first appearance.
    std::vector<std::pair<uint32_t, uint32_t>> acks;      // result, window
    std::vector<std::pair<uint32_t, uint64_t>> statuses;  // status, times
};

static std::vector<StreamSummary> Summarise(const std::vector<TraceMessage> &messages,
                                            const StreamKeyFilter &filter) {
    std::vector<StreamSummary> streams;
    // Holds positions in streams, not pointers, because push_back may move the elements. The map
    // serves for lookup alone; the summary lists streams in the order in which they first appear.
    std::map<std::pair<uint32_t, uint32_t>, size_t> index;
    for (const TraceMessage &message : messages) {
        const DecodedMessage &m = message.decoded;
        if (!m.hasKey || !filter.Matches(message)) continue;
        auto found = index.find({m.groupId, m.streamId});
        if (found == index.end()) {
            found = index.insert({{m.groupId, m.streamId}, streams.size()}).first;
            StreamSummary fresh;
            fresh.groupId = m.groupId;
            fresh.streamId = m.streamId;
            streams.push_back(fresh);
        }
        StreamSummary &s = streams[found->second];
        for (const Problem &problem : m.problems)
            s.malformed += problem.severity == Finding::Malformed;
        // The items of a message that never ended were not acted on as a whole, so they do not
        // count as samples or controls. The stream's entry exists by now all the same.
        if (!message.complete) continue;
        bool server = m.direction == kServer;
        const qtvwire::ClientMessage &c = m.client;
        if (server) {
            switch (m.command) {
            case CMD_CREATE_STREAM:
                // The first one counts: a later one for the same key is refused as a duplicate.
                if (!s.created) s.bufferSize = m.parameter;
                s.created = true;
                break;
            case CMD_CHANGE_FORMAT: ++s.formatChanges; break;
            case CMD_STOP_STREAM: ++s.stops; break;
            case CMD_STREAM_CONTROL: ++s.controls; break;
            case CMD_SAMPLE_DATA:
                for (const DecodedItem &item : m.items) {
                    if (item.tag == SAMPLE_TAG_SAMPLE && item.words.size() == 8) {
                        ++s.samples;
                        s.bytes += item.length;
                    } else if (item.tag == SAMPLE_TAG_END_OF_STREAM && !item.words.empty()) {
                        ++s.endOfStream;
                    }
                }
                break;
            default: break;
            }
            continue;
        }
        // A fixed client message with a problem has no fields to rely on. Sample data goes on,
        // because its items are checked one by one below.
        if (!m.problems.empty() && m.command != MSG_SAMPLE_DATA) continue;
        switch (m.command) {
        case MSG_STREAM_ACK: s.acks.push_back({c.result, c.window}); break;
        case MSG_STREAM_STATUS: {
            auto it = std::find_if(
                s.statuses.begin(), s.statuses.end(),
                [&](const std::pair<uint32_t, uint64_t> &e) { return e.first == c.result; });
            if (it == s.statuses.end())
                s.statuses.push_back({c.result, 1});
            else
                ++it->second;
            break;
        }
        case MSG_FLOW_LEVEL:
            ++s.flowLevel;
            if (c.amount > 0)
                ++s.flowLevelUp;
            else if (c.amount < 0)
                ++s.flowLevelDown;
            else
                ++s.flowLevelZero;
            break;
        case MSG_FLOW_PROGRESS: ++s.flowProgress; break;
        case MSG_SAMPLE_DATA:
            for (const DecodedItem &item : m.items) {
                if (item.tag == SAMPLE_TAG_SAMPLE && item.words.size() == 8) {
                    ++s.upstreamSamples;
                    s.upstreamBytes += item.length;
                }
            }
            break;
        default: break;
        }
    }
    return streams;
}

static std::string AckText(const StreamSummary &s) {
    if (s.acks.empty()) return "-";
    std::string text;
    for (const auto &ack : s.acks) {
        if (!text.empty()) text += ",";
        text += qtvwire::ResultName(ack.first);
        // A window of 0 is left out: an ack with window 8 followed by one with window 0 and the
        // same result R reads "R/8,R". A stream without acks shows "-", so that the column is
        // never blank.
        if (ack.second) text += Printf("/%u", ack.second);
    }
    return text;
}

static std::string StatusText(const StreamSummary &s) {
    if (s.statuses.empty()) return "-";
    std::string text;
    for (const auto &status : s.statuses) {
        if (!text.empty()) text += ",";
        text += qtvwire::ResultName(status.first);
        // The count appears from the second time on: a status R seen three times reads "Rx3", seen
        // once just "R".
        if (status.second > 1) text += Printf("x%" PRIu64, status.second);
    }
    return text;
}

static void PrintSummary(const std::vector<StreamSummary> &streams, bool json, std::ostream &out) {
    if (json) {
        for (const StreamSummary &s : streams) {
            Json j;
            j["group"] = s.groupId;
            j["stream"] = s.streamId;
            j["created"] = s.created;
            if (s.created) j["buffer_size"] = s.bufferSize;
            j["samples"] = s.samples;
            j["bytes"] = s.bytes;
            j["end_of_stream"] = s.endOfStream;
            j["controls"] = s.controls;
            j["format_changes"] = s.formatChanges;
            j["stops"] = s.stops;
            j["flow_level"] = {{"count", s.flowLevel},
                               {"up", s.flowLevelUp},
                               {"down", s.flowLevelDown},
                               {"zero", s.flowLevelZero}};
            j["flow_progress"] = s.flowProgress;
            Json acks = Json::array();
            for (const auto &ack : s.acks) {
                acks.push_back({{"result", qtvwire::ResultName(ack.first)},
                                {"result_code", ack.first},
                                {"window", ack.second}});
            }
            j["acks"] = acks;
            Json statuses = Json::array();
            for (const auto &status : s.statuses) {
                statuses.push_back({{"status", qtvwire::ResultName(status.first)},
                                    {"status_code", status.first},
                                    {"count", status.second}});
            }
            j["statuses"] = statuses;
            j["upstream_samples"] = s.upstreamSamples;
            j["upstream_bytes"] = s.upstreamBytes;
            j["malformed"] = s.malformed;
            // Each stream's object is wrapped under the key "summary", which tells these lines
            // from the message lines in the same output. With no streams, nothing is printed in
            // JSON.
            out << Json{{"summary", j}}.dump() << "\n";
        }
        return;
    }
    out << "\nSummary per stream\n";
    out << Printf("%-11s %-9s %8s %12s %4s %8s %16s %8s %-22s %-22s %s\n", "stream", "buffer",
                  "samples", "bytes", "eos", "controls", "flow-level +/-/0", "progress",
                  "ack/window", "status", "upstream");
    for (const StreamSummary &s : streams) {
        std::string key = Printf("%u:%u", s.groupId, s.streamId);
        // A dash sets a stream whose creation was not seen apart from one created with a buffer
        // size of 0.
        std::string buffer = s.created ? std::to_string(s.bufferSize) : "-";
        std::string flow = Printf("%" PRIu64 " %" PRIu64 "/%" PRIu64 "/%" PRIu64, s.flowLevel,
                                  s.flowLevelUp, s.flowLevelDown, s.flowLevelZero);
        std::string upstream =
            Printf("%" PRIu64 " (%" PRIu64 " bytes)", s.upstreamSamples, s.upstreamBytes);
        out << Printf("%-11s %-9s %8" PRIu64 " %12" PRIu64 " %4" PRIu64 " %8" PRIu64
                      " %16s %8" PRIu64 " %-22s %-22s %s",
                      key.c_str(), buffer.c_str(), s.samples, s.bytes, s.endOfStream, s.controls,
                      flow.c_str(), s.flowProgress, AckText(s).c_str(), StatusText(s).c_str(),
                      upstream.c_str());
        // Added after the last column and only when there is something to report, so the heading
        // has no column for it.
        if (s.malformed) out << Printf("  malformed %" PRIu64, s.malformed);
        out << "\n";
    }
    if (streams.empty()) out << "(no stream)\n";
}

void PrintTrace(const std::vector<TraceMessage> &messages, const OutputOptions &options,
                std::ostream &out) {
    // The caller's start is preferred because it can come from the records. A message is timed by
    // its last packet, so one that spans 10 s to 12 s counts as 12 s here, while its first record
    // says 10 s.
    uint64_t start = options.startMicros;
    if (!options.hasStart) {
        start = messages.empty() ? 0 : messages.front().timeMicros;
        // Looks for the smallest time, as messages are in frame order and timestamps need not rise
        // with it. It covers messages the filter will drop, so relative times do not change with
        // the filter.
        for (const TraceMessage &message : messages) start = std::min(start, message.timeMicros);
    }
    if (!options.json) {
        // The widths repeat those in PrintLine and have to change together with them. JSON output
        // gets no heading, so that each of its lines parses by itself.
        out << Printf("%7s %12s  %s  %-16s %-11s %s\n", "frame", "time", "dir", "message", "stream",
                      "details");
    }
    for (const TraceMessage &message : messages) {
        if (!options.filter.Matches(message)) continue;
        if (options.json) {
            out << MessageJson(message, start).dump() << "\n";
        } else {
            PrintLine(message, start, out);
        }
    }
    // Summarise gets the full list and applies the same filter itself, so the summary covers the
    // streams that were printed.
    if (options.summary) PrintSummary(Summarise(messages, options.filter), options.json, out);
}

}  // namespace qtvtrace
