// fuzz_property_list.cpp - QueryProperties and SetProperties: the first input byte chooses the
// command, the rest is its payload, delivered as one packet. A query's reply must be
// well-formed (checked with everything else the driver sends).
#include "channel/message_catalogue.h"
#include "fuzz/fuzz_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    qtvfuzz::Input in(data, size);
    qtvfuzz::Run run;
    uint8_t selector = in.U8();
    uint8_t command = (selector & 1) ? CMD_SET_PROPERTIES : CMD_QUERY_PROPERTIES;
    run.Deliver(qtvwire::Packet(command, in.Take(2040), (uint8_t)(selector >> 1)));
    run.Drain();
    run.Finish();
    return 0;
}
