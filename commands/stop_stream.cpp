// stop_stream.cpp - StopStream (command 4): close a stream's ring and stop it in the engine.
#include "commands/stop_stream.h"

#include "channel/message_catalogue.h"
#include "context/mm_context.h"
#include "driver/wire.h"

// Marks the ring of the stream with the payload's key closing and tells the media engine to
// stop the stream, at most once per stream (StreamMarkClosing). An unregistered key, a stream
// without a ring or one already closing is left alone. Bytes after the key and the packet's
// flags are ignored; a payload shorter than the key is ignored as a whole.
// STATUS_OK; STATUS_FAILED without a context.
u32 HandleStopStream(MmDriver *driver) {
    MmContext *context = driver->context;
    if (!context) return STATUS_FAILED;
    WireCursor cursor = WireCursorMake(MmDriverPayload(driver), MmDriverPayloadLength(driver));
    if (!WireHas(&cursor, STOP_STREAM_PAYLOAD_SIZE)) return STATUS_OK;
    const u8 *key = WireAt(&cursor);
    StreamMarkClosing(context, WireGetU32(key), WireGetU32(key + 4));
    return STATUS_OK;
}
