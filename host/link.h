// link.h - a network link under the reference host's transport: a rate, a one-way delay and
// a jitter, one send queue per direction.
//
// Model of one direction (LinkDirection). A packet handed to the link waits in the sender's
// buffer behind the packets before it (its queueing delay), is serialised at the link's rate
// (bytes * 8 / rate), then travels the propagation delay, varied per packet within +-jitter;
// a packet never overtakes the one before it (the channel rides an ordered stream, as over
// TCP), so a packet whose drawn delay would land it earlier arrives with its predecessor. A
// packet holds its room in the send buffer until its last bit is on the wire; a send that
// does not fit waits (the sender blocks, or the transport answers that it has no room). An
// empty buffer takes any one packet, however large, so that nothing waits forever.
//
// Every call takes the time, in milliseconds of a monotonic clock the caller owns, so that
// the model runs on any clock (a test's counter, the wall clock, a session's scaled clock).
// Times handed in must not decrease. A LinkDirection is not locked: its owner serialises
// calls.
#ifndef QTVMM_HOST_LINK_H
#define QTVMM_HOST_LINK_H

#include <cstdint>
#include <deque>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace qtvhost {

struct LinkConfig {
    double rate = 0;           // bit/s; 0: no link (everything is handed over at once)
    double delayMs = 0;        // one-way propagation delay
    double jitterMs = 0;       // per-packet variation of the delay, at most the delay
    uint32_t bufferBytes = 0;  // each direction's send buffer; 0: LinkDefaultBuffer()
    uint64_t seed = 1;         // of the jitter's draws
    // The clock of the link, monotonic milliseconds; null: the steady clock. The transport
    // calls it with its own lock held, so it must take no lock the driver's callers hold.
    std::function<double()> clockMs;

    bool Active() const { return rate > 0; }
};

// The send buffer used when none is given: one bandwidth-delay product of the round trip
// (rate * 2 * delay), at least 64 KiB (a common socket buffer) and at most 64 MiB.
uint32_t LinkDefaultBuffer(const LinkConfig &config);

// Reads RATE[/DELAY[/JITTER]]: RATE in bit/s with an optional k, M or G (decimal: 8M is
// 8 000 000 bit/s), from 1k to 100G; DELAY and JITTER a number with us, ms or s (a bare number
// is ms), the delay at most 60 s and the jitter at most the delay. false with |error| saying
// what is wrong with which part (the whole text quoted).
bool ParseLink(const std::string &text, LinkConfig *config, std::string *error);
// "8 Mbit/s, 40 ms +-5 ms": the link in words, for summaries.
std::string LinkText(const LinkConfig &config);

// What one direction did.
struct LinkStats {
    uint64_t packets = 0, bytes = 0;
    double busyMs = 0;        // time spent serialising
    double queueMsTotal = 0;  // sum over packets of the wait behind earlier packets
    double queueMsMax = 0;
    double transitMsTotal = 0;  // sum over packets of send to arrival
    double transitMsMax = 0;
    uint64_t refused = 0;       // sends that found the buffer full (counted by HasRoom)
    uint64_t peakBuffered = 0;  // bytes in the send buffer at most
    double firstSendMs = -1, lastArrivalMs = -1;  // -1: nothing sent
};

class LinkDirection {
public:
    // Starts over with |config| (rate 0: every packet arrives when sent) and an empty queue.
    void Configure(const LinkConfig &config, uint64_t seedSalt);
    // Whether a packet of |bytes| fits the send buffer at |now|; a false answer is counted in
    // the figures as a refused send.
    bool HasRoom(double now, uint64_t bytes);
    // Queues |packet| at |now|, |wireBytes| long on the wire (its payload plus framing).
    void Send(double now, std::vector<uint8_t> packet, uint64_t wireBytes);
    // Whether the oldest packet has arrived by |now|; Take removes and returns it.
    bool Due(double now) const;
    std::vector<uint8_t> Take();
    // The arrival time of the oldest packet in flight; -1 when none is.
    double NextArrival() const;
    // Bytes still in the send buffer at |now| (sent packets not yet fully serialised).
    uint64_t Buffered(double now) const;
    bool Empty() const { return queue_.empty(); }
    uint64_t BufferBytes() const { return buffer_; }
    const LinkStats &Stats() const { return stats_; }

private:
    struct InFlight {
        std::vector<uint8_t> packet;
        uint64_t wireBytes = 0;
        double sentAt = 0, wireEnd = 0, arrival = 0;
    };
    double rate_ = 0, delayMs_ = 0, jitterMs_ = 0;
    uint64_t buffer_ = 0;
    double busyUntil_ = 0;    // the serialiser is busy until then
    double lastArrival_ = 0;  // arrival of the last packet queued
    std::mt19937_64 random_;
    std::deque<InFlight> queue_;
    LinkStats stats_;
};

}  // namespace qtvhost

#endif  // QTVMM_HOST_LINK_H
