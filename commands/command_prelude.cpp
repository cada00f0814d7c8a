// command_prelude.cpp - the skip flag and the decode record of a command that may span packets.
#include "commands/command_prelude.h"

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
