// wire_cuts.h - command payloads built group by group, with the positions where a sender may
// cut them into packets, and item headers of any size for malformed items.
#ifndef QTVMM_TESTS_WIRE_CUTS_H
#define QTVMM_TESTS_WIRE_CUTS_H

#include <cstdint>
#include <vector>

#include "host/wire_codec.h"

namespace qtvtest {

// A payload and its legal cut positions: the end of every group, so that a fixed-size group
// is never split, and every byte of what a sender may cut anywhere. A command's own message
// builder derives from it and adds its groups.
struct CutPayload {
    qtvwire::Bytes payload;
    std::vector<uint32_t> cuts;

    // One group that is never split.
    void Group(const qtvwire::Bytes &bytes) {
        payload.insert(payload.end(), bytes.begin(), bytes.end());
        cuts.push_back(static_cast<uint32_t>(payload.size()));
    }
    // Bytes that may be cut anywhere (raw values, arrays, sample bytes).
    void Cuttable(const qtvwire::Bytes &bytes) {
        for (uint8_t byte : bytes) Group(qtvwire::Bytes{byte});
    }
    // The legal cut positions strictly inside the payload.
    std::vector<uint32_t> Cuts() const {
        std::vector<uint32_t> out;
        for (uint32_t c : cuts) {
            if (c > 0 && c < payload.size()) out.push_back(c);
        }
        return out;
    }
};

// An item header with any size, 0 included, and the value bytes as given (the codec's
// encoder takes size 0 as "header + value" and always writes the value's true length).
inline qtvwire::Bytes RawItem(uint32_t size, uint32_t tag,
                              const qtvwire::Bytes &value = qtvwire::Bytes()) {
    qtvwire::Bytes out;
    qtvwire::PutU32(out, size);
    qtvwire::PutU32(out, tag);
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

}  // namespace qtvtest

#endif  // QTVMM_TESTS_WIRE_CUTS_H
