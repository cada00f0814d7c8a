// command_prelude.h - what every handler of a command that may span packets does around its
// decoder: the skip flag that drops the rest of a command that failed, and the decode record
// made on first use; and the header that SampleData and StreamControl begin with.
//
// A command that fails in a packet with CHANNEL_FLAG_MORE set has its following packets
// dropped, up to and including the first one without the flag; the packet after that begins
// a new command. Each command keeps its own skip flag and decode record in the MmDriver and
// says what a packet that is not decoded returns. Channel-data thread only; no lock.
#ifndef QTVMM_COMMAND_PRELUDE_H
#define QTVMM_COMMAND_PRELUDE_H

#include "channel/mm_driver.h"
#include "driver/wire.h"

// One command's part in the prelude.
struct CommandPrelude {
    void *(*create)();  // a new decode record, ready for the command's first byte; null when
                        // memory is short
    u32 dropped;        // the handler's result for a packet dropped while the command is skipped
    u32 noRecord;       // its result when no decode record can be had
};

// Runs before a packet of the command is decoded. |skip| is the command's skip flag and
// |record| its decode record kept from the packet before (null when there is none: a new one
// is made with |prelude|'s create). Results: the record to decode the packet into (the caller
// keeps it); or null with |*status| set when the packet is not decoded: |prelude|'s dropped
// for a packet of a command being skipped (the packet without CHANNEL_FLAG_MORE ends the skip),
// its noRecord when no record could be made (the rest of the command is skipped then).
void *CommandPreludeBegin(MmDriver *driver, u32 *skip, void *record, const CommandPrelude *prelude,
                          u32 *status);

// The command failed in this packet: when more of its packets follow, they are skipped.
void CommandPreludeFail(const MmDriver *driver, u32 *skip);

// The header SampleData and StreamControl begin with (STREAM_ITEMS_HEADER_SIZE bytes, then
// the rest of a longer header, which is stepped over).
struct StreamItemsHeader {
    u32 groupId;
    u32 streamId;
    u16 headerLength;
    u8 itemCount;
    u8 reserved;
};

// Reads that header into |header| and takes it, its rest included, from |cursor|. False (the
// header malformed) when the fixed part is not in the payload, or the header is shorter than
// its fixed part or runs past the payload: the header is never split across packets.
bool StreamItemsHeaderTake(WireCursor *cursor, StreamItemsHeader *header);

#endif  // QTVMM_COMMAND_PRELUDE_H
