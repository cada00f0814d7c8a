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

struct TraceMessage {
    std::vector<uint32_t> frames;  // frame numbers (1 = the capture's first record), in order
    uint64_t timeMicros = 0;       // time of the last packet
    uint32_t reportFrame = 0;      // the frame at which the message is shown
    // false: the message never ended; |incomplete| says why.
    bool complete = true;
    std::string incomplete;
    qtvwire::DecodedMessage decoded;

    // The frame a problem is about.
    uint32_t FrameOf(const qtvwire::Problem &problem) const;
};

// Puts the packets of a capture together into messages. SampleData and StreamControl (and a
// CreateStream in several packets) go by the MORE flag, one message at a time per direction
// and command; a QueryProperties discards a partly received SampleData and StreamControl, as
// the client does. Messages come in the order of |reportFrame|.
std::vector<TraceMessage> ReadMessages(const std::vector<qtvcap::CapturedPacket> &packets);

struct StreamKeyFilter {
    bool active = false;
    uint32_t groupId = 0, streamId = 0;
    bool Matches(const TraceMessage &message) const;
};

// Parses "G:S" (decimal or 0x hex); false when |text| is not one.
bool ParseStreamKey(const std::string &text, StreamKeyFilter *filter);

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
