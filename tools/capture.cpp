// capture.cpp - pcap files of channel packets, through libpcap.
#include "tools/capture.h"

#include <pcap/pcap.h>

#include <cstring>

namespace qtvcap {

// Writes channel packets into a pcap file, each behind a small pseudo-header. Open must succeed
// before Write has an effect; Close, which Open and the destructor also call, ends the file and
// may be repeated.
CaptureWriter::~CaptureWriter() { Close(); }

bool CaptureWriter::Open(const std::string &path, std::string *error) {
    Close();
    pcap_t *pcap = pcap_open_dead(kLinkType, 65535 + kPseudoHeaderSize);
    if (!pcap) {
        if (error) *error = "cannot set up a capture";
        return false;
    }
    pcap_dumper_t *dumper = pcap_dump_open(pcap, path.c_str());
    if (!dumper) {
        if (error) *error = path + ": " + pcap_geterr(pcap);
        pcap_close(pcap);
        return false;
    }
    // The members are set only once both calls have worked, so a failed Open leaves the writer
    // closed.
    pcap_ = pcap;
    dumper_ = dumper;
    return true;
}

void CaptureWriter::Write(uint64_t timeMicros, uint8_t direction, const uint8_t *data,
                          size_t length) {
    if (!dumper_) return;
    std::vector<uint8_t> record(kPseudoHeaderSize + length, 0);
    record[0] = direction;
    if (length) std::memcpy(record.data() + kPseudoHeaderSize, data, length);
    struct pcap_pkthdr header;
    // Splits the time into pcap's two fields: 1500000 becomes 1 s and 500000 us.
    header.ts.tv_sec = static_cast<long>(timeMicros / 1000000u);
    header.ts.tv_usec = static_cast<long>(timeMicros % 1000000u);
    header.caplen = header.len = static_cast<bpf_u_int32>(record.size());
    pcap_dump(static_cast<u_char *>(dumper_), &header, record.data());
}

void CaptureWriter::Close() {
    if (dumper_) pcap_dump_close(static_cast<pcap_dumper_t *>(dumper_));
    if (pcap_) pcap_close(static_cast<pcap_t *>(pcap_));
    dumper_ = nullptr;
    pcap_ = nullptr;
}

}  // namespace qtvcap
