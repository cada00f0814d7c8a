// fuzz_stream_setup.cpp - CreateStream and ChangeFormat. The first input byte chooses the
// command (bit 0), whether stream (1, 1) exists beforehand (bit 1) and how a payload longer than
// a packet is cut (the rest); the remaining bytes are the payload. Whatever the engine is
// handed is copied by the reference engine field by field, so a length that claims more than
// its block holds is caught by the address sanitizer.
#include "channel/message_catalogue.h"
#include "fuzz/fuzz_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    qtvfuzz::Input in(data, size);
    qtvfuzz::Run run;
    uint8_t selector = in.U8();
    if (selector & 2) run.CreateStream(1, 1, 4096);
    uint8_t command = (selector & 1) ? CMD_CHANGE_FORMAT : CMD_CREATE_STREAM;
    uint32_t piece = 2000 - (selector >> 2) * 24u;
    run.DeliverMessage(command, in.Rest(), piece);
    run.Drain();
    run.Finish();
    return 0;
}
