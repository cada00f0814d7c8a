// mm_driver.h - MmDriver, the per-instance state of one open channel.
//
// Owner: the instance (created by the channel open, released by MmClose). Threads: the
// transport's channel-data thread uses packetData/packetLength and the command state; the
// host's poll thread uses sendPosition; lastError is written by data arrival and read by poll
// (atomic word).
#ifndef QTVMM_MM_DRIVER_H
#define QTVMM_MM_DRIVER_H

#include "driver/media_engine.h"

struct SampleDecoder;
struct StreamControlRecord;

struct MmDriver {
    InstanceRecord *instance;
    ReserveOutputProc reserveOutput;
    BeginChannelFrameProc beginChannelFrame;
    AppendOutputProc appendOutput;
    CommitOutputProc commitOutput;
    void *outputHandle;
    u16 frameLimit;  // a received packet and a written piece are at most frameLimit - 4
    u16 channelNumber;
    const u8 *packetData;  // the packet being dispatched (valid during one MmDataArrival)
    u32 packetLength;
    MmContext *context;
    u32 eventHookHandle;
    u32 lastError;     // status of the last refused or failed packet; 0 after open
    u32 sendPosition;  // bytes of the head outbound packet already written

    // Command state kept between packets (channel-data thread only).
    u32 createStreamSkip;          // CreateStream: drop the rest of a failed command
    SampleDecoder *sampleDecoder;  // SampleData decoder, created on first use
    u32 sampleSkip;
    StreamControlRecord *controlRecord;  // StreamControl command in progress, or null
    u32 controlSkip;
};

// The payload of the packet being dispatched: bytes 4 onward, packetLength - 4 long.
static inline const u8 *MmDriverPayload(const MmDriver *driver) { return driver->packetData + 4; }
static inline u32 MmDriverPayloadLength(const MmDriver *driver) { return driver->packetLength - 4; }
static inline bool MmDriverPacketHasMore(const MmDriver *driver) {
    return (driver->packetData[3] & 0x01u) != 0;
}

#endif  // QTVMM_MM_DRIVER_H
