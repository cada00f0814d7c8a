// measure.h - what a viewer lives, in figures: from the decoding engine's presentation events,
// the startup, the A/V sync of pictures shown against the sound the device plays, stalls and
// late drops, and the presentation log.
#ifndef QTVMM_TOOLS_PLAY_MEASURE_H
#define QTVMM_TOOLS_PLAY_MEASURE_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/media/decoding_engine.h"

namespace qtvplay {

// Pictures shown against the audio device's playing of the same media time, in ms: positive
// when the picture comes after its sound. A picture is paired with the audio buffer that holds
// its media time (of several, after a jump back, the one played nearest to it); the buffer plays
// from the time it was handed over plus what the device held ahead of it, its own buffer
// counted. median is signed, p99 and max are of the offset's size (99 % of the pairs are within
// +-p99).
struct SyncFigures {
    uint64_t pairs = 0;
    double medianMs = 0, p99Ms = 0, maxMs = 0;
    bool device = false;  // the sound was the audio device's (else the clock's, headless)
};

// |events| as the engine reported them (any order). Audio of the device when there is any,
// else of every audio stream; pictures of every video stream.
SyncFigures AvSync(const std::vector<qtvmedia::PresentationEvent> &events);

// The wall time (100 ns, the events' clock) of each stream's first picture shown or audio
// buffer handed over; streams that presented nothing are left out.
struct FirstPresented {
    uint32_t streamId = 0;
    int64_t wall = 0;
};
std::vector<FirstPresented>
FirstPresentations(const std::vector<qtvmedia::PresentationEvent> &events);

// The presentation log: a header, then one CSV line per picture shown and per audio buffer
// handed to the device, in the order they happened: the stream's name (|name| of its id), its
// media time and the wall time from |origin| (100 ns, the events' clock), in seconds, and for
// audio what the device held ahead of the buffer. false with |error| when it cannot be written.
bool WritePresentationLog(const std::string &path,
                          const std::vector<qtvmedia::PresentationEvent> &events, int64_t origin,
                          const std::function<std::string(uint32_t streamId)> &name,
                          std::string *error);

}  // namespace qtvplay

#endif  // QTVMM_TOOLS_PLAY_MEASURE_H
