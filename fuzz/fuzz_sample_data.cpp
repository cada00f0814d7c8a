// fuzz_sample_data.cpp - SampleData into the ring of stream (1, 1), checked against a model.
//
// The first input byte chooses where the command is cut into packets; the rest is the
// command's payload. A small model of the wire format parses the payload independently of the
// driver. When the model finds it well-formed (for the prepared stream, tags 0 and 1 only), the
// packets are cut only where a sender may cut them (never inside a fixed-size group), and after
// delivery the ring must hold exactly the model's records, in order, up to the first that did
// not fit, and answer end of stream exactly when the model saw its mark. Otherwise the payload
// is cut anywhere and only the common checks apply.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "channel/message_catalogue.h"
#include "fuzz/fuzz_harness.h"

using qtvfuzz::Bytes;

namespace {

const uint32_t kGroup = 1, kStream = 1;
const uint32_t kRingSize = 65536;
const uint32_t kMaxPiece = 2000;

struct Model {
    bool wellFormed = false;
    std::vector<Bytes> records;                       // records that fit, in order
    bool endOfStream = false;                         // the mark was reached before any refusal
    std::vector<uint32_t> boundaries;                 // offsets where a packet may begin
    std::vector<std::pair<uint32_t, uint32_t>> free;  // [from, to): sample bytes, cut anywhere
};

uint32_t U32At(const Bytes &b, size_t at) {
    return (uint32_t)b[at] | ((uint32_t)b[at + 1] << 8) | ((uint32_t)b[at + 2] << 16) |
           ((uint32_t)b[at + 3] << 24);
}

Model Parse(const Bytes &payload) {
    Model m;
    size_t size = payload.size();
    if (size < STREAM_ITEMS_HEADER_SIZE) return m;
    if (U32At(payload, 0) != kGroup || U32At(payload, 4) != kStream) return m;
    uint32_t headerLength = payload[8] | (payload[9] << 8);
    uint32_t count = payload[10];
    // A header extension longer than a packet could not be sent whole.
    if (headerLength < STREAM_ITEMS_HEADER_SIZE || headerLength > size || headerLength > 1024)
        return m;
    size_t at = headerLength;
    uint64_t used = 0;
    bool refused = false;
    m.boundaries.push_back((uint32_t)at);
    for (uint32_t i = 0; i < count; i++) {
        if (size - at < ITEM_HEADER_SIZE) return m;
        uint32_t itemSize = U32At(payload, at);
        uint32_t tag = U32At(payload, at + 4);
        if (tag == SAMPLE_TAG_SAMPLE) {
            if (itemSize < SAMPLE_ITEM_MIN_SIZE || size - at < itemSize) return m;
            uint32_t length = itemSize - ITEM_HEADER_SIZE;
            m.boundaries.push_back((uint32_t)(at + SAMPLE_ITEM_MIN_SIZE));
            m.free.push_back({(uint32_t)(at + SAMPLE_ITEM_MIN_SIZE), (uint32_t)(at + itemSize)});
            if (!refused && used + length + 4 <= kRingSize) {
                used += length + 4;
                m.records.emplace_back(payload.begin() + at + ITEM_HEADER_SIZE,
                                       payload.begin() + at + itemSize);
            } else {
                refused = true;
            }
            at += itemSize;
        } else if (tag == SAMPLE_TAG_END_OF_STREAM) {
            // The driver refuses an item whose size field is below its own header, end of
            // stream included (which otherwise takes 12 bytes whatever its size says).
            if (size - at < 12 || itemSize < ITEM_HEADER_SIZE) return m;
            if (!refused) m.endOfStream = true;
            at += 12;
        } else {
            return m;
        }
        m.boundaries.push_back((uint32_t)at);
    }
    if (at != size) return m;  // bytes after the announced items
    m.wellFormed = true;
    return m;
}

// Cut positions for a well-formed payload: every |step|-th legal position, and packets never
// longer than kMaxPiece (long stretches of sample bytes are cut inside).
std::vector<uint32_t> LegalCuts(const Model &m, uint32_t size, uint32_t step) {
    std::vector<bool> legal(size + 1, false);
    for (uint32_t at : m.boundaries)
        if (at <= size) legal[at] = true;
    for (const auto &range : m.free)
        for (uint32_t pos = range.first + 1; pos < range.second; pos++) legal[pos] = true;
    std::vector<uint32_t> positions;
    for (uint32_t pos = 1; pos < size; pos++)
        if (legal[pos]) positions.push_back(pos);
    positions.push_back(size);  // the end, never a cut itself
    std::vector<uint32_t> cuts;
    uint32_t last = 0;
    for (size_t i = 0; i + 1 < positions.size(); i++) {
        bool wanted = step != 0 && i % step == 0;
        bool forced = positions[i + 1] - last > kMaxPiece;
        if (wanted || forced) {
            cuts.push_back(positions[i]);
            last = positions[i];
        }
    }
    return cuts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 16384) return 0;
    qtvfuzz::Input in(data, size);
    qtvfuzz::Run run;
    run.CreateStream(kGroup, kStream, kRingSize);
    MmStream *stream = run.Stream(0);
    if (!stream || !stream->ring) qtvfuzz::Die("the prepared stream has no ring");

    uint8_t selector = in.U8();
    Bytes payload = in.Rest();
    Model model = Parse(payload);
    std::vector<Bytes> packets;
    if (model.wellFormed) {
        uint32_t step = selector == 0 ? 0 : 1 + selector % 64;
        packets = qtvwire::SplitAt(CMD_SAMPLE_DATA, payload,
                                   LegalCuts(model, (uint32_t)payload.size(), step));
    } else {
        packets = qtvwire::SplitMessage(CMD_SAMPLE_DATA, payload, 1 + selector * 8u);
    }
    static const bool debug = std::getenv("QTVMM_FUZZ_DEBUG") != nullptr;
    for (const Bytes &packet : packets) {
        uint32_t status = run.Deliver(packet);
        if (debug)
            std::fprintf(stderr, "packet of %zu bytes, flags %u: %s\n", packet.size(), packet[3],
                         qtvwire::StatusName(status).c_str());
        if (model.wellFormed && status != STATUS_OK)
            qtvfuzz::Die("a well-formed SampleData packet answered " + qtvwire::StatusName(status));
    }

    if (model.wellFormed) {
        EngineCallbacks *callbacks = qtvhost::HostMediaEngine::Callbacks(stream);
        for (size_t i = 0; i < model.records.size(); i++) {
            const Bytes &want = model.records[i];
            Bytes got(want.size() + 1, 0xEE);
            // One byte more than the model's record must not be there...
            uint32_t result =
                callbacks->sampleRingRead(stream->ring, got.data(), 0, (uint32_t)got.size(), 0);
            if (result != E_INVALIDARG)
                qtvfuzz::Die("record " + std::to_string(i) +
                             " is longer than sent: " + qtvwire::ResultName(result));
            // ...and the record itself must be.
            result =
                callbacks->sampleRingRead(stream->ring, got.data(), 0, (uint32_t)want.size(), 1);
            if (result != S_OK)
                qtvfuzz::Die("record " + std::to_string(i) +
                             " missing: " + qtvwire::ResultName(result));
            got.pop_back();
            if (got != want) qtvfuzz::Die("record " + std::to_string(i) + " differs");
        }
        uint32_t result = callbacks->sampleRingRead(stream->ring, nullptr, 0, 0, 0);
        uint32_t expected = model.endOfStream ? MM_S_END_OF_STREAM : MM_E_NO_SAMPLE;
        if (result != expected)
            qtvfuzz::Die("after the records the ring answered " + qtvwire::ResultName(result) +
                         ", expected " + qtvwire::ResultName(expected));
    } else {
        Bytes sample;
        for (int i = 0; i < 300 && run.ReadWhole(stream, &sample) == S_OK; i++) {}
    }
    run.Drain();
    run.Finish();
    return 0;
}
