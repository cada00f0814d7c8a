// scenario.h - the session a qtvmm-sim run plays: transport, engine, streams and the timed
// actions of the server, the media engine and the host, read from a TOML file.
//
// Times are session milliseconds: media time as the server and the media engine count it,
// which --speed maps onto the wall clock.
#ifndef QTVMM_TOOLS_SIM_SCENARIO_H
#define QTVMM_TOOLS_SIM_SCENARIO_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "host/link.h"
#include "host/wire_codec.h"

namespace qtvsim {

// Which flow controller the media engine asks the driver for (its property 2).
enum class FlowKind { BufferLevel, Timing };

// What the data of a stream is expected to look like once the session is over.
enum class Delivery {
    All,      // every sample sent was consumed, in order and intact
    Partial,  // an intact prefix of what was sent, not all of it (a stop, a give-up)
    None,     // nothing consumed (a refused stream)
};

struct StreamExpect {
    uint32_t ack = 0;          // StreamAck result (S_OK by default)
    bool deliverySet = false;  // delivery given in the file; else derived from the scenario
    Delivery delivery = Delivery::All;
    bool endSet = false;  // end given in the file
    bool end = true;      // a StreamStatus end of stream arrives for the stream
    bool statusSet = false;
    uint32_t status = 0;        // a StreamStatus with this result arrives (E_ABORT on give-up)
    bool flowLevel = false;     // at least one FlowLevel
    bool flowProgress = false;  // at least one FlowProgress
    double maxFill = 0;         // nonzero: peak ring fill stays at or below this fraction
};

struct StreamSpec {
    std::string name;
    uint32_t line = 0;  // of its [[stream]] table
    uint32_t groupId = 0, streamId = 0;
    std::string preset;  // empty when the media type is given field by field
    qtvwire::MediaType media;
    uint32_t bufferSize = 0;
    uint32_t sampleMin = 0, sampleMax = 0;  // data bytes of one sample (equal: fixed size)
    double rate = 0;                        // samples per second of media
    uint32_t durationMs = 0;                // media length
    uint32_t createAt = 0;                  // session time of its CreateStream
    int64_t playAt = -1;                    // session time of its start signal; -1: automatic
    uint32_t prefillMs = 500;               // automatic start: once this much media has been sent
    uint32_t burstMs = 0;  // nonzero: the server sends in bursts of this much media
    bool sendEnd = true;   // end of stream after the last sample
    uint32_t itemsPerCommand = 8;
    bool hasSetupValue = false;  // setup item tag 2
    uint32_t setupValue = 0;
    FlowKind flow = FlowKind::BufferLevel;
    uint32_t engineFactor = 2;   // timing: the engine's property 0
    uint32_t streamFactor = 10;  // timing: factor passed with the controller request
    bool levelInBytes = false;   // timing: depth in ring bytes rather than samples
    int64_t leadMs = -1;         // timing: media sent ahead of playback; -1: the target depth
    StreamExpect expect;

    // Samples in the stream and the media time of sample |i| in ms.
    uint32_t SampleCount() const;
    uint32_t MediaTimeOf(uint32_t i) const;
    // Target depth of a timing stream in its unit (samples or bytes).
    uint64_t TargetDepth() const { return uint64_t(engineFactor) * streamFactor; }
};

// A control item as written in the file, already encoded.
struct ControlItem {
    qtvwire::Item item;
};

struct Action {
    enum Kind {
        Query,       // QueryProperties
        Set,         // SetProperties
        Control,     // StreamControl
        Format,      // ChangeFormat
        Stop,        // StopStream
        End,         // the server ends a stream's data early (end-of-stream item)
        HostEvent,   // host event hook with flags
        QueueEvent,  // an event record through the event queue
        Upstream,    // the media engine sends samples upstream
    } kind = Query;
    uint32_t at = 0;
    uint32_t line = 0;
    int stream = -1;    // index into Scenario::streams
    std::string label;  // control: "start", "flush", ...; shown in the timeline
    // Query: tags asked; expected reply values. Set: tag -> value.
    std::vector<uint32_t> tags;
    std::map<uint32_t, uint32_t> values;
    // Control.
    std::vector<qtvwire::Item> items;
    bool flushes = false;  // carries tag 2 or 3
    bool starts = false;   // carries tag 0
    // Format.
    qtvwire::MediaType media;
    uint32_t parameter = 0;
    // Host event: flags. Queue event: tag and value bytes.
    uint32_t flags = 0;
    uint32_t tag = 0;
    qtvwire::Bytes value;
    // Upstream.
    uint32_t size = 0, count = 1, intervalMs = 0;
};

struct Scenario {
    std::string file;  // where it came from ("<builtin>" for the compiled-in text)
    std::string name;
    std::string description;
    uint64_t seed = 1;
    // Transport.
    uint32_t frameSize = 2049;  // the frame size the transport reports; frame limit one less
    uint16_t channelNumber = 3;
    uint32_t stateSupported = 0;
    // The link under the channel ("8M/40ms/5ms"; rate 0: none), in session time.
    qtvhost::LinkConfig link;
    // Engine: property values the media engine answers (tags 0, 1, 2 and any other).
    std::map<uint32_t, uint32_t> properties = {{0, 1}, {1, 0}, {2, 1}};
    // Settings of section "Server": a file (relative to the scenario) and single values.
    std::string settingsFile;
    std::map<std::string, uint32_t> settings;
    std::vector<StreamSpec> streams;
    std::vector<Action> actions;  // sorted by time, file order among equal times

    // Largest channel packet the server may send: the frame limit minus 4.
    uint32_t MaxPacket() const { return (frameSize & 0xFFFFu) - 1 - 4; }
    // Session time by which every scheduled thing has been started.
    uint32_t NominalEnd() const;
    int FindStream(const std::string &name) const;
};

// Parses |text| (named |file| in messages). false with |error| = "FILE:LINE: key 'x': message"
// (or "FILE:LINE: message" for a syntax error).
bool ParseScenario(const std::string &text, const std::string &file, Scenario *scenario,
                   std::string *error);
bool LoadScenarioFile(const std::string &path, Scenario *scenario, std::string *error);

// The built-in session (examples/builtin.toml, compiled in).
const std::string &BuiltinScenarioText();

// Names of the media-type presets, and one by name (false when unknown).
std::vector<std::string> PresetNames();
struct Preset {
    qtvwire::MediaType media;
    uint32_t sampleMin = 0, sampleMax = 0;
    double rate = 0;
};
bool FindPreset(const std::string &name, Preset *preset);

}  // namespace qtvsim

#endif  // QTVMM_TOOLS_SIM_SCENARIO_H
