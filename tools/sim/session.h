// session.h - one simulated session: the driver loaded into the reference host, the server
// sending the scenario over the channel, the media engine playing the streams, and at the end
// a verdict made of checks.
#ifndef QTVMM_TOOLS_SIM_SESSION_H
#define QTVMM_TOOLS_SIM_SESSION_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "driver/media_engine.h"
#include "host/link.h"
#include "host/reference_host.h"
#include "tools/sim/scenario.h"

namespace qtvsim {

class SampleSource;  // tools/sim/server.h
class Server;

struct Options {
    std::string library;         // empty: the build's own driver
    std::string settings;        // INI file, section "Server"; the scenario's own win over it
    double speed = 8;            // session milliseconds per wall-clock millisecond
    double timeoutSeconds = 30;  // wall-clock grace after the scenario's nominal end
    bool progress = false;       // a progress line on the terminal
    std::string capture;         // pcap file of every channel packet

    // Playing a sample source (a media file) into a media engine of the caller's:
    // |source| gives every stream's media type and samples (see Server::SetSource).
    SampleSource *source = nullptr;
    // Non-null: the QTVMMA table served in place of the reference engine (the engine's own
    // figures are the caller's: the checks of what the reference engine consumed are left out).
    QtvServiceTable engineTable = nullptr;
    // Runs on the session's thread right before the last packet of a sample is delivered.
    std::function<void(int stream, uint32_t index)> onSampleArrived;
    // Stops of ended streams wait until this answers true (Server::stopGate).
    std::function<bool()> stopGate;
    // Set by another thread: the session stops at once (checked every step).
    const std::atomic<bool> *abort = nullptr;
    // Runs on the session's thread after every step, with the session time.
    std::function<void(double sessionMs)> onStep;
    // Runs on the session's thread at every step before the server sends: the player's
    // controls (Server::Pause, Resume, Seek, StopAll) are given here.
    std::function<void(Server &server, double sessionMs)> onControl;
    // Keep the timeline (ring fills, messages and actions over time); off for a long file
    // played into another engine, where it would only grow.
    bool timeline = true;
    // A link under the channel, both ways (host/link.h), in place of the scenario's own
    // (transport.link); rate 0: the scenario's, which is none unless it names one. Its rate
    // and delay are in session time, so that --speed changes the pace of media and link alike:
    // the session plays as over that link in real time.
    qtvhost::LinkConfig link;
    // The link in wall-clock time instead (a run without pacing, whose session clock races).
    bool linkWallTime = false;
};

struct Check {
    std::string name;
    bool ok = true;
    std::string detail;
};

struct StreamResult {
    std::string name;
    uint32_t groupId = 0, streamId = 0;
    uint32_t bufferSize = 0;
    std::string flow;
    uint64_t sentSamples = 0, sentBytes = 0;
    uint64_t consumedSamples = 0, consumedBytes = 0;
    uint64_t sentChecksum = 0, consumedChecksum = 0;
    std::string checksum;  // "match", "MISMATCH" or "n/a"
    uint64_t underruns = 0, lateSamples = 0, outOfOrder = 0, readErrors = 0;
    uint64_t peakFill = 0;  // bytes (records), estimated from what was sent and consumed
    double peakFillPct = 0;
    uint64_t flowLevelPositive = 0, flowLevelNegative = 0, flowLevelZero = 0;
    uint64_t flowProgress = 0, lastProgress = 0;
    uint64_t pauses = 0, waits = 0;  // the server: told to pause; held back by its pacing
    bool acked = false;
    uint32_t ackResult = 0, window = 0;
    uint64_t endsReported = 0;
    std::vector<uint32_t> statuses;
    bool engineStarted = false, engineEnded = false, stopped = false;
    uint64_t startFirst = 0, startLast = 0;  // samples delivered when the engine was started
    uint64_t notices = 0;                    // state and host-event notices the engine got
    uint64_t upstreamSent = 0, upstreamReceived = 0;
    uint32_t flushes = 0;
    // Session ms from the server's CreateStream to the engine's start of play (the start
    // signal reaching it); -1 when it never started or the engine is another's. The stalls are
    // |underruns|: stretches in which a sample was due and the ring had none.
    double startupMs = -1;
    std::vector<Check> checks;
};

// One row of the timeline: a ring fill sample or a message or action at a session time.
struct TimelineRow {
    double timeMs = 0;
    int stream = -1;     // -1: the session as a whole
    std::string kind;    // "fill", "flow_level", "flow_progress", "ack", ...
    int64_t value = 0;   // fill: bytes; flow_level: amount; flow_progress: value
    double fillPct = 0;  // the stream's ring fill at that time, percent of its buffer
};

struct SessionResult {
    std::string scenario, file;
    double speed = 0;
    double wallSeconds = 0, sessionMs = 0;
    uint64_t packetsSent = 0, packetsReceived = 0;
    std::map<std::string, uint64_t> messages;  // client messages by name
    std::vector<StreamResult> streams;
    std::vector<Check> checks;  // session-wide
    std::vector<TimelineRow> timeline;
    bool passed = false;
    bool aborted = false;  // stopped through Options::abort
    // The link, when there was one: what each way carried, and how often its send buffer was
    // full (the server's sends waited |serverWaits| times, |serverWaitMs| in all, in the
    // link's time; the driver's polls answered STATUS_RETRY |fromClient.refused| times).
    qtvhost::LinkReport link;
    bool linkWallTime = false;
    uint64_t serverWaits = 0;
    double serverWaitMs = 0;
};

// Runs |scenario|. false with |error| when it could not be set up (settings file, library);
// otherwise true, with every figure and check in |result|.
bool RunSession(const Scenario &scenario, const Options &options, SessionResult *result,
                std::string *error);

}  // namespace qtvsim

#endif  // QTVMM_TOOLS_SIM_SESSION_H
