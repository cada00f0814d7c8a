// capture.h - channel captures in pcap files.
//
// Every record is one channel packet with a 4-byte pseudo-header in front of it:
//   byte 0: direction (0 = server to client, 1 = client to server)
//   bytes 1-3: 0
// The file's link type is LINKTYPE_USER0 (147), which the Wireshark dissector in
// tools/wireshark/ claims for the channel protocol.
#ifndef QTVMM_TOOLS_CAPTURE_H
#define QTVMM_TOOLS_CAPTURE_H

#include <cstdint>
#include <string>
#include <vector>

namespace qtvcap {

constexpr int kLinkType = 147;  // LINKTYPE_USER0
constexpr uint8_t kServerToClient = 0;
constexpr uint8_t kClientToServer = 1;
constexpr size_t kPseudoHeaderSize = 4;

class CaptureWriter {
public:
    CaptureWriter() = default;
    ~CaptureWriter();
    CaptureWriter(const CaptureWriter &) = delete;
    CaptureWriter &operator=(const CaptureWriter &) = delete;
    bool Open(const std::string &path, std::string *error);
    void Write(uint64_t timeMicros, uint8_t direction, const uint8_t *data, size_t length);
    void Close();
    bool IsOpen() const { return dumper_ != nullptr; }

private:
    void *pcap_ = nullptr;
    void *dumper_ = nullptr;
};

}  // namespace qtvcap

#endif  // QTVMM_TOOLS_CAPTURE_H
