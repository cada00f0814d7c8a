// channel_ops.h - the op codes of the channel fuzz target's input language, shared with the
// seed generator. Each op is one byte (taken modulo kOpCount) followed by its arguments, as
// fuzz_channel.cpp reads them.
#ifndef QTVMM_FUZZ_CHANNEL_OPS_H
#define QTVMM_FUZZ_CHANNEL_OPS_H

namespace qtvfuzz {

enum ChannelOp {
    kRawPacket,       // command, flags, u16 declared length (odd: written), u16 n, n bytes
    kRawPacket2,      // the same
    kSplitMessage,    // command, piece selector, u16 n, n bytes
    kCreateStream,    // group, stream, u16 size/16, field, format n + bytes, tag2?, [u32], kind
    kSampleData,      // group, stream, samples, u16 size each, shape
    kStreamControl,   // group, stream, count, per item: tag and value, piece selector
    kStopStream,      // stream index [group, stream]
    kPoll,            // polls - 1
    kReadSample,      // stream index, mode [u16 offset, u16 length, consume]
    kHostEvent,       // flags
    kQueueEvent,      // stream index [group, stream], tag, n, n bytes
    kRelease,         // stream index
    kTransport,       // what [count]
    kCallback,        // which, stream index, arguments
    kInfo,            // u16 output handle size, length
    kEngineConfig,    // what [value]
    kFailAllocation,  // k (bit 7: and every later one)
    kClock,           // u16 milliseconds
    kQuery,           // class, length choice [u16], query or set
    kOpCount
};

}  // namespace qtvfuzz

#endif  // QTVMM_FUZZ_CHANNEL_OPS_H
