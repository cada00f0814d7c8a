// fuzz_channel.cpp - one open instance driven by a little op language, so that every entry
// point and every interleaving the host, the transport and the media engine can produce is
// within the fuzzer's reach.
//
// Each op is one byte (taken modulo the op count) followed by its arguments:
//   raw packet, split message, well-formed CreateStream / SampleData / StreamControl /
//   StopStream for small keys, polls, sample reads through the stream's callback, host
//   events, queued events (worker run on this thread), stream releases, transport refusals and
//   failures, the other engine callbacks, MmInfo, engine behaviour, allocation failures,
//   clock steps and information queries.
// The first input byte chooses how the transport answers at open. The media engine sets
// created streams up itself (ring, flow controller, acknowledgement).
// At the end the instance is closed: no host block may be left and the host must have seen no
// breach of its contracts.
#include <cstring>

#include "channel/message_catalogue.h"
#include "fuzz/channel_ops.h"
#include "fuzz/fuzz_harness.h"

using qtvfuzz::Bytes;
using qtvfuzz::Input;
using qtvfuzz::Run;

namespace {

using namespace qtvfuzz;  // the op codes

// Packets may be slightly longer than the default frame limit allows (2044 bytes).
const uint32_t kMaxPacket = 2100;

void RawPacket(Run &run, Input &in) {
    uint8_t command = in.U8();
    if (command < 0xF0) command %= 7;  // mostly real commands, sometimes any byte
    uint8_t flags = in.U8();
    uint16_t declared = in.U16();
    Bytes payload = in.Take(in.U16() % (kMaxPacket - 3));
    Bytes packet = qtvwire::Packet(command, payload, flags);
    if (declared & 1) {  // a length field that disagrees with the transport's length
        packet[0] = (uint8_t)(declared >> 1);
        packet[1] = (uint8_t)(declared >> 9);
    }
    run.Deliver(packet);
}

void SplitMessage(Run &run, Input &in) {
    uint8_t command = in.U8() % 7;
    uint32_t piece = 1 + in.U8() * 8u;
    Bytes payload = in.Take(in.U16() % 9000);
    run.DeliverMessage(command, payload, piece);
}

// Keys of the well-formed ops: 2 groups of 2 streams, so that they meet each other.
uint32_t SmallId(Input &in) { return in.U8() % 2; }

void CreateStream(Run &run, Input &in) {
    uint32_t groupId = SmallId(in), streamId = SmallId(in);
    uint32_t bufferSize = in.U16() % 4096 * 16u;
    qtvwire::MediaType type;
    type.fields[0] = in.U8();
    type.format = in.Take(in.U8() % 64);
    qtvwire::Item media;
    media.tag = SETUP_TAG_MEDIA_TYPE;
    media.value = qtvwire::EncodeMediaType(type);
    std::vector<qtvwire::Item> items = {media};
    if (in.U8() & 1) items.push_back(qtvwire::U32Item(SETUP_TAG_VALUE, in.U32()));
    uint8_t command = (in.U8() & 3) == 0 ? CMD_CHANGE_FORMAT : CMD_CREATE_STREAM;
    run.DeliverMessage(command, qtvwire::StreamSetup(groupId, streamId, bufferSize, items), 2000);
}

void SampleData(Run &run, Input &in) {
    uint32_t groupId = SmallId(in), streamId = SmallId(in);
    uint32_t samples = in.U8() % 4;
    std::vector<qtvwire::Item> items;
    for (uint32_t i = 0; i < samples; i++) {
        Bytes data(in.U16() % 6000, (uint8_t)i);
        items.push_back(qtvwire::SampleItem(qtvwire::PlayableSample(i, i, data)));
    }
    uint8_t shape = in.U8();
    if (shape & 1) items.push_back(qtvwire::EndOfStreamItem());
    uint32_t piece = 1 + (shape >> 1) * 16u;
    run.DeliverMessage(CMD_SAMPLE_DATA, qtvwire::SampleData(groupId, streamId, items), piece);
}

void StreamControl(Run &run, Input &in) {
    uint32_t groupId = SmallId(in), streamId = SmallId(in);
    uint32_t count = in.U8() % 5;
    std::vector<qtvwire::Item> items;
    for (uint32_t i = 0; i < count; i++) {
        uint32_t tag = in.U8() % 17;
        qtvwire::Item item;
        item.tag = tag;
        switch (tag) {
        case 0:
        case 1:
        case 2:
        case 3: break;
        case 4:
        case 5:
        case 11:
        case 12: item = qtvwire::U32Item(tag, in.U32()); break;
        case 6:
            item.value = in.Take(16);
            item.value.resize(16);
            break;
        case 14:
            item.value = in.Take(20);
            item.value.resize(20);
            break;
        case 7: {
            std::vector<std::vector<uint32_t>> records(in.U8() % 8, {1, 2, 3, 4});
            item = qtvwire::ControlTag7(records);
            break;
        }
        default: item.value = in.Take(in.U16() % 3000); break;
        }
        items.push_back(item);
    }
    uint32_t piece = 1 + in.U8() * 8u;
    run.DeliverMessage(CMD_STREAM_CONTROL, qtvwire::StreamControl(groupId, streamId, items), piece);
}

void StopStream(Run &run, Input &in) {
    MmStream *stream = run.Stream(in.U8());
    uint32_t groupId = stream ? stream->groupId : SmallId(in);
    uint32_t streamId = stream ? stream->streamId : SmallId(in);
    run.Deliver(qtvwire::Packet(CMD_STOP_STREAM, qtvwire::StopStream(groupId, streamId)));
}

void ReadSample(Run &run, Input &in) {
    MmStream *stream = run.Stream(in.U8());
    if (!stream) return;
    uint8_t mode = in.U8();
    if (mode < 0xC0) {
        run.ReadWhole(stream, nullptr);
        return;
    }
    // Any offset, length and consume value; the destination always holds |length| bytes.
    uint32_t offset = in.U16();
    uint32_t length = in.U16();
    uint32_t consume = in.U8() % 3;
    Bytes destination(length);
    EngineCallbacks *callbacks = qtvhost::HostMediaEngine::Callbacks(stream);
    callbacks->sampleRingRead(stream->ring, (mode & 1) ? nullptr : destination.data(), offset,
                              length, consume);
}

void QueueEvent(Run &run, Input &in) {
    MmStream *stream = run.Stream(in.U8());
    uint32_t groupId = stream ? stream->groupId : in.U8();
    uint32_t streamId = stream ? stream->streamId : in.U8();
    uint32_t tag = in.U8() % 16;
    Bytes value = in.Take(in.U8() % 40);
    run.host().QueueEvent(groupId, streamId, tag, value, true);
}

void Transport(Run &run, Input &in) {
    qtvhost::HostTransport &transport = run.host().Transport();
    switch (in.U8() % 6) {
    case 0: transport.RefuseReserve(in.U8() % 4); break;
    case 1: transport.RefuseReserveAlways(true); break;
    case 2: transport.RefuseReserveAlways(false); break;
    case 3: transport.FailNextBegin(); break;
    case 4: transport.FailNextAppend(); break;
    default: transport.FailNextCommit(); break;
    }
}

void Callback(Run &run, Input &in) {
    uint8_t which = in.U8() % 8;
    MmStream *stream = run.Stream(in.U8());
    if (!stream) return;
    EngineCallbacks *callbacks = qtvhost::HostMediaEngine::Callbacks(stream);
    switch (which) {
    case 0: callbacks->allocateRing(stream); break;
    case 1: callbacks->flowControllerCreate(stream, in.U8(), in.U8() % 3); break;
    case 2: callbacks->sendStreamAck(stream, in.U32()); break;
    case 3: {
        SampleDescriptor descriptor = {};
        for (uint32_t &word : descriptor.words) word = in.U8();
        Bytes data(in.U16() % 12000, 0x5A);
        run.engine().SendUpstream(stream, descriptor, data);
        break;
    }
    case 4: callbacks->reportGroupEnded(stream->groupId); break;
    case 5: stream->statePending = 1; break;
    case 6: callbacks->releaseSetupRecord(nullptr); break;
    default: {
        // A record the registry does not hold is left alone.
        MmStream stranger = *stream;
        callbacks->releaseStream(&stranger);
        break;
    }
    }
}

void Info(Run &run, Input &in) {
    uint16_t handleSize = (uint16_t)(64 + in.U16() % 4000);
    uint8_t buffer[DRIVER_INFO_RECORD_SIZE] = {};
    InfoRequest request{};
    request.buffer = buffer;
    // A buffer too small leaves the frame limit alone, so the transport keeps its size too.
    request.length = (in.U8() & 1) ? DRIVER_INFO_RECORD_SIZE - 1 : DRIVER_INFO_RECORD_SIZE;
    if (request.length == DRIVER_INFO_RECORD_SIZE)
        run.host().Transport().Config().outputHandleSize = handleSize;
    uint16_t size = 0;
    run.host().Info(&request, &size);
}

void EngineConfig(Run &run, Input &in) {
    qtvhost::EngineConfig &config = run.engine().Config();
    switch (in.U8() % 6) {
    case 0: config.createResult = config.createResult ? 0 : E_FAIL; break;
    case 1: config.autoSetup = !config.autoSetup; break;
    case 2: config.releaseOnStop = !config.releaseOnStop; break;
    case 3: config.properties[2] = 1 + in.U8() % 2; break;  // buffer-level or timing kind
    case 4: config.properties[0] = in.U8(); break;
    default: config.groupBlockSize = config.groupBlockSize ? 0 : 24; break;
    }
}

void Query(Run &run, Input &in) {
    uint8_t buffer[REPORTED_CODE_RECORD_SIZE] = {};
    InformationRequest request{};
    request.infoClass = in.U8() % 3;
    request.buffer = buffer;
    request.bufferLength = in.U8() & 1 ? sizeof buffer : in.U16() % sizeof buffer;
    uint16_t size = 0;
    if (in.U8() & 1)
        run.host().QueryInformation(&request, &size);
    else
        run.host().SetInformation(&request, &size);
}

void Step(Run &run, Input &in) {
    switch (in.U8() % kOpCount) {
    case kRawPacket:
    case kRawPacket2: RawPacket(run, in); break;
    case kSplitMessage: SplitMessage(run, in); break;
    case kCreateStream: CreateStream(run, in); break;
    case kSampleData: SampleData(run, in); break;
    case kStreamControl: StreamControl(run, in); break;
    case kStopStream: StopStream(run, in); break;
    case kPoll: run.Poll(1 + in.U8() % 8); break;
    case kReadSample: ReadSample(run, in); break;
    case kHostEvent: run.host().FireHostEvent(in.U8()); break;
    case kQueueEvent: QueueEvent(run, in); break;
    case kRelease: {
        MmStream *stream = run.Stream(in.U8());
        if (stream) run.engine().Release(stream);
        break;
    }
    case kTransport: Transport(run, in); break;
    case kCallback: Callback(run, in); break;
    case kInfo: Info(run, in); break;
    case kEngineConfig: EngineConfig(run, in); break;
    case kFailAllocation: {
        uint8_t k = in.U8();
        run.host().Memory().FailAllocation(k % 32, (k & 0x80) != 0);
        break;
    }
    case kClock: Run::AdvanceClock(in.U16()); break;
    case kQuery: Query(run, in); break;
    default: break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Input in(data, size);
    // The first byte sets the transport: host event state followed (bit 0), and a frame size
    // that cuts long packets into several frames (bit 1).
    uint8_t setup = in.U8();
    qtvhost::TransportConfig transport;
    transport.stateSupported = setup & 1;
    if (setup & 2) transport.frameSize = transport.outputHandleSize = 700;
    Run run(transport);
    for (int steps = 0; !in.Empty() && steps < 256; steps++) Step(run, in);
    run.Finish();
    return 0;
}
