// trace.h - a channel capture read back as messages: packets put together into messages the
// way the two ends do, each decoded with the reference decoders, and a summary per stream.
#ifndef QTVMM_TOOLS_TRACE_H
#define QTVMM_TOOLS_TRACE_H

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "host/wire_codec.h"
#include "tools/capture.h"

namespace qtvtrace {

// One record of a capture as the file holds it.
struct CaptureRecord {
    uint64_t timeMicros = 0;      // since the Unix epoch
    uint32_t length = 0;          // bytes of the record: pseudo-header and packet
    uint8_t direction = 0;        // byte 0 of the pseudo-header (when the record has one)
    bool reservedZero = true;     // bytes 1 to 3 of the pseudo-header are 0
    std::vector<uint8_t> packet;  // the channel packet after the pseudo-header
};

// Reads every record of a capture. false with |error| (naming |path| once) when the file
// cannot be read, is not a channel capture or is cut short; the records read up to a cut are
// kept in |records|.
bool ReadRecords(const std::string &path, std::vector<CaptureRecord> *records, std::string *error);

struct TraceMessage {
    std::vector<uint32_t> frames;  // frame numbers (1 = the capture's first record), in order
    uint64_t timeMicros = 0;       // time of the last packet
    uint32_t reportFrame = 0;      // the frame at which the message is shown
    // false: the message never ended; |incomplete| says why.
    bool complete = true;
    std::string incomplete;
    qtvwire::DecodedMessage decoded;
    // A record shorter than its pseudo-header: no packet, one finding.
    bool shortRecord = false;

    // The frame a problem is about.
    uint32_t FrameOf(const qtvwire::Problem &problem) const;
};

// Puts the packets of a capture together into messages. SampleData and StreamControl (and a
// CreateStream in several packets) go by the MORE flag, one message at a time per direction
// and command; a QueryProperties discards a partly received SampleData and StreamControl, as
// the client does. Messages come in the order of |reportFrame|.
// A record shorter than its pseudo-header is a message of its own, malformed; a pseudo-header
// whose bytes 1 to 3 are not 0 is a note on its packet.
std::vector<TraceMessage> ReadMessages(const std::vector<CaptureRecord> &records);

struct StreamKeyFilter {
    bool active = false;
    uint32_t groupId = 0, streamId = 0;
    bool Matches(const TraceMessage &message) const;
};

// Parses "G:S" (decimal or 0x hex); false when |text| is not one, with what is wrong in |why|.
bool ParseStreamKey(const std::string &text, StreamKeyFilter *filter, std::string *why = nullptr);

struct OutputOptions {
    bool json = false;
    bool summary = true;
    StreamKeyFilter filter;
    // The time the time column counts from: the capture's earliest packet (when not given,
    // the earliest message).
    bool hasStart = false;
    uint64_t startMicros = 0;
};

// Prints the messages, one line each (with their problems below them), or as JSON lines,
// followed by the per-stream summary.
void PrintTrace(const std::vector<TraceMessage> &messages, const OutputOptions &options,
                std::ostream &out);

}  // namespace qtvtrace

#endif  // QTVMM_TOOLS_TRACE_H
