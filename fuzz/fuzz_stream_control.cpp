// fuzz_stream_control.cpp - StreamControl for stream (1, 1), which has a ring holding one
// sample and a flow controller. The first input byte chooses the piece size the payload is cut
// into (any cut, also through fixed groups); the rest is the payload. The reference engine
// copies every list it is handed by the sizes the driver states, so a size that claims more
// than its holder is caught by the address sanitizer.
#include "channel/message_catalogue.h"
#include "fuzz/fuzz_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    qtvfuzz::Input in(data, size);
    qtvfuzz::Run run;
    run.CreateStream(1, 1, 4096);
    run.Deliver(qtvwire::Packet(
        CMD_SAMPLE_DATA,
        qtvwire::SampleData(1, 1, {qtvwire::SampleItem(qtvwire::PlayableSample(0, 0, {1, 2}))})));
    uint8_t selector = in.U8();
    uint32_t piece = selector == 0 ? 2000 : selector * 7u;
    run.DeliverMessage(CMD_STREAM_CONTROL, in.Rest(), piece);
    MmStream *stream = run.Stream(0);
    if (stream) run.ReadWhole(stream, nullptr);
    run.Drain();
    run.Finish();
    return 0;
}
