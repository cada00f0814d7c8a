// link.cpp - the link's timing model and its textual form.
#include "host/link.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace qtvhost {
namespace {

// A finite number at the start of |text|; |rest| gets what follows it.
bool LeadingNumber(const std::string &text, double *value, std::string *rest) {
    // strtod would skip a leading space and accept a plus sign, so both are refused first.
    if (text.empty() || text[0] == ' ' || text[0] == '+') return false;
    errno = 0;
    char *end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    // Fails when no digits were read, when the value is out of range, or for words such as "inf"
    // and "nan", which strtod accepts.
    if (end == text.c_str() || errno == ERANGE || !std::isfinite(v)) return false;
    // No hexadecimal or exponent forms: "1e3ms" reads as a typo, not as a second.
    for (const char *p = text.c_str(); p < end; ++p)
        if (!((*p >= '0' && *p <= '9') || *p == '.' || *p == '-')) return false;
    *value = v;
    *rest = end;
    return true;
}

// Bits per second, with decimal multiples: "8M" gives 8000000. A bare number is taken as it is,
// and a lower-case m is refused.
bool ParseRate(const std::string &text, double *rate) {
    double v = 0;
    std::string unit;
    if (!LeadingNumber(text, &v, &unit)) return false;
    double scale = 1;
    if (unit == "k" || unit == "K")
        scale = 1e3;
    else if (unit == "M")
        scale = 1e6;
    else if (unit == "G")
        scale = 1e9;
    else if (!unit.empty())
        return false;
    *rate = v * scale;
    return true;
}

// Gives milliseconds, also for a bare number: "500us" is 0.5 and "2s" is 2000. The sign and range
// are left to ParseLink.
bool ParseTime(const std::string &text, double *ms) {
    double v = 0;
    std::string unit;
    if (!LeadingNumber(text, &v, &unit)) return false;
    double scale = 1;
    if (unit == "us")
        scale = 1e-3;
    else if (unit == "s")
        scale = 1e3;
    else if (!unit.empty() && unit != "ms")
        return false;
    *ms = v * scale;
    return true;
}

std::string Number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

}  // namespace

// Twice the one-way delay's worth of data, kept between 64 KiB and 64 MiB. At 8 Mbit/s and 40 ms
// that is 1000000 bytes/s * 0.08 s = 80000 bytes.
uint32_t LinkDefaultBuffer(const LinkConfig &config) {
    double bdp = config.rate / 8 * 2 * config.delayMs / 1000;
    double bytes = std::min(std::max(bdp, 65536.0), 64.0 * 1048576);
    return static_cast<uint32_t>(bytes);
}

bool ParseLink(const std::string &text, LinkConfig *config, std::string *error) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t slash = text.find('/', start);
        // An empty part is kept, so "8M/" fails as a missing delay instead of passing as "8M".
        parts.push_back(text.substr(start, slash == std::string::npos ? slash : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    const std::string quoted = "'" + text + "': ";
    if (parts.size() > 3) {
        *error = quoted + "expected RATE[/DELAY[/JITTER]], e.g. 8M/40ms/5ms";
        return false;
    }
    // Works on a copy, so a failure leaves |config| unchanged. Settings the text does not cover
    // keep their values, while a delay or jitter left out becomes 0.
    LinkConfig out = *config;
    out.delayMs = 0;
    out.jitterMs = 0;
    if (!ParseRate(parts[0], &out.rate)) {
        *error = quoted + "the rate '" + parts[0] +
                 "' is not a number of bit/s (k, M or G may follow it, as in 8M)";
        return false;
    }
    if (!(out.rate >= 1e3 && out.rate <= 100e9)) {
        *error = quoted + "the rate " + parts[0] + " is not between 1k and 100G bit/s";
        return false;
    }
    const char *names[] = {"", "delay", "jitter"};
    double *fields[] = {nullptr, &out.delayMs, &out.jitterMs};
    for (size_t i = 1; i < parts.size(); ++i) {
        if (!ParseTime(parts[i], fields[i])) {
            *error = quoted + "the " + names[i] + " '" + parts[i] +
                     "' is not a time (a number with us, ms or s, as in 40ms)";
            return false;
        }
        // Catches negative times, which the number parser lets through.
        if (!(*fields[i] >= 0 && *fields[i] <= 60000)) {
            *error = quoted + "the " + names[i] + " " + parts[i] + " is not between 0 and 60 s";
            return false;
        }
    }
    if (out.jitterMs > out.delayMs) {
        *error = quoted + "the jitter " + parts[2] + " is above the delay " + parts[1] +
                 " (a packet cannot arrive before it is sent)";
        return false;
    }
    *config = out;
    return true;
}

// For people to read, not for ParseLink: 8M/40ms/5ms becomes "8 Mbit/s, 40 ms +-5 ms".
std::string LinkText(const LinkConfig &config) {
    if (!config.Active()) return "none";
    std::string rate;
    if (config.rate >= 1e9)
        rate = Number(config.rate / 1e9) + " Gbit/s";
    else if (config.rate >= 1e6)
        rate = Number(config.rate / 1e6) + " Mbit/s";
    else
        rate = Number(config.rate / 1e3) + " kbit/s";
    std::string text = rate + ", " + Number(config.delayMs) + " ms";
    if (config.jitterMs > 0) text += " +-" + Number(config.jitterMs) + " ms";
    return text;
}

// ---- LinkDirection ----

void LinkDirection::Configure(const LinkConfig &config, uint64_t seedSalt) {
    rate_ = config.rate;
    delayMs_ = config.delayMs;
    // A config need not come from ParseLink, so the limit is applied again; it keeps delay plus
    // jitter from going below zero.
    jitterMs_ = std::min(config.jitterMs, config.delayMs);
    buffer_ = config.bufferBytes ? config.bufferBytes : LinkDefaultBuffer(config);
    busyUntil_ = 0;
    lastArrival_ = 0;
    // The same seed and salt repeat the same jitter, which makes a run reproducible.
    random_.seed(config.seed * 0x9E3779B97F4A7C15ull + seedSalt);
    queue_.clear();
    stats_ = LinkStats();
}

// Bytes not yet fully on the wire. wireEnd does not decrease along the queue, so the walk from the
// newest packet stops at the first one already sent. A packet partly sent counts whole.
uint64_t LinkDirection::Buffered(double now) const {
    uint64_t bytes = 0;
    for (auto it = queue_.rbegin(); it != queue_.rend() && it->wireEnd > now; ++it)
        bytes += it->wireBytes;
    return bytes;
}

bool LinkDirection::HasRoom(double now, uint64_t bytes) {
    uint64_t buffered = Buffered(now);
    // An idle link accepts a packet of any size; otherwise one larger than the buffer could never
    // be sent. With 60000 of 65536 bytes used, 5536 more fit and 5537 are refused.
    if (buffered == 0 || buffered + bytes <= buffer_) return true;
    stats_.refused++;
    return false;
}

// Does not check for room, so callers ask HasRoom first. The arrival time is fixed here, and
// nothing changes it later.
void LinkDirection::Send(double now, std::vector<uint8_t> packet, uint64_t wireBytes) {
    InFlight f;
    f.packet = std::move(packet);
    f.wireBytes = wireBytes;
    f.sentAt = now;
    // The wire carries one packet at a time, so this one waits until the one before has left.
    double begin = std::max(now, busyUntil_);
    // In milliseconds: 1000 bytes at 8 Mbit/s take 1 ms. A rate of 0 means no time on the wire.
    double wire = rate_ > 0 ? double(wireBytes) * 8 * 1000 / rate_ : 0;
    f.wireEnd = begin + wire;
    busyUntil_ = f.wireEnd;
    double delay = delayMs_;
    if (jitterMs_ > 0) {
        std::uniform_real_distribution<double> draw(-jitterMs_, jitterMs_);
        delay += draw(random_);
    }
    // Never before the packet before it: the stream keeps its order.
    f.arrival = std::max(f.wireEnd + delay, lastArrival_);
    lastArrival_ = f.arrival;

    stats_.packets++;
    stats_.bytes += wireBytes;
    stats_.busyMs += wire;
    // The wait for the wire alone; transit below runs from the send to the arrival and includes
    // it.
    stats_.queueMsTotal += begin - now;
    stats_.queueMsMax = std::max(stats_.queueMsMax, begin - now);
    stats_.transitMsTotal += f.arrival - now;
    stats_.transitMsMax = std::max(stats_.transitMsMax, f.arrival - now);
    if (stats_.firstSendMs < 0) stats_.firstSendMs = now;
    stats_.lastArrivalMs = f.arrival;
    queue_.push_back(std::move(f));
    // Measured after the push, so the peak includes this packet.
    stats_.peakBuffered = std::max(stats_.peakBuffered, Buffered(now));
}

// Arrival times do not decrease along the queue, so the front packet is the first to fall due.
bool LinkDirection::Due(double now) const {
    return !queue_.empty() && queue_.front().arrival <= now;
}

// Does not look at the time, so check Due first; an empty queue gives an empty packet.
std::vector<uint8_t> LinkDirection::Take() {
    if (queue_.empty()) return std::vector<uint8_t>();
    std::vector<uint8_t> packet = std::move(queue_.front().packet);
    queue_.pop_front();
    return packet;
}

// -1 stands for an empty queue, which NextLinkArrival relies on.
double LinkDirection::NextArrival() const { return queue_.empty() ? -1 : queue_.front().arrival; }

}  // namespace qtvhost
