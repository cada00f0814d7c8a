// command_prelude.cpp - the skip flag and the decode record of a command that may span packets,
// and the header that SampleData and StreamControl begin with.
#include "commands/command_prelude.h"

#include "channel/message_catalogue.h"

void *CommandPreludeBegin(MmDriver *driver, u32 *skip, void *record, const CommandPrelude *prelude,
                          u32 *status) {
    if (*skip) {
        if (!MmDriverPacketHasMore(driver)) *skip = 0;
        *status = prelude->dropped;
        return nullptr;
    }
    if (record) return record;
    record = prelude->create();
    if (!record) {
        CommandPreludeFail(driver, skip);
        *status = prelude->noRecord;
    }
    return record;
}

void CommandPreludeFail(const MmDriver *driver, u32 *skip) {
    if (MmDriverPacketHasMore(driver)) *skip = 1;
}

bool StreamItemsHeaderTake(WireCursor *cursor, StreamItemsHeader *header) {
    const u8 *p = WireTake(cursor, STREAM_ITEMS_HEADER_SIZE);
    if (!p) return false;
    header->groupId = WireGetU32(p);
    header->streamId = WireGetU32(p + 4);
    header->headerLength = WireGetU16(p + 8);
    header->itemCount = p[10];
    header->reserved = p[11];
    if (header->headerLength < STREAM_ITEMS_HEADER_SIZE) return false;
    return WireTake(cursor, header->headerLength - STREAM_ITEMS_HEADER_SIZE) != nullptr;
}
