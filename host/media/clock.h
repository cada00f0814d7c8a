// clock.h - the presentation clock of the decoding engine: one record, as a player keeps it.
//
// A clock is set to a media time |pts| at a wall time; from then on it runs with the wall clock
// (media time = pts + (now - then)) unless paused, when it stands at the time it was paused at.
// |serial| counts the times it was set from somewhere new (a start, a jump to the audio device's
// position), so that a reader can tell a jump from a run. Times are in 100 ns, the wall clock's
// too. A clock belongs to one thread (the engine's presentation): no lock.
#ifndef QTVMM_HOST_MEDIA_CLOCK_H
#define QTVMM_HOST_MEDIA_CLOCK_H

#include <cstdint>

namespace qtvmedia {

struct Clock {
    int64_t pts = 0;          // media time when last set
    int64_t drift = 0;        // pts - the wall time it was set at
    int64_t lastUpdated = 0;  // wall time of the last set
    bool paused = false;
    int serial = 0;  // 0: never set
};

// The media time at wall time |now|.
inline int64_t ClockGet(const Clock &clock, int64_t now) {
    return clock.paused ? clock.pts : clock.drift + now;
}

// Sets |clock| to media time |pts| at wall time |now|; a new |serial| marks a jump.
inline void ClockSetAt(Clock *clock, int64_t pts, int64_t now, int serial) {
    clock->pts = pts;
    clock->lastUpdated = now;
    clock->drift = pts - now;
    clock->serial = serial;
}

// Pauses or resumes at wall time |now|: a paused clock stands, a resumed one runs on from where
// it stood.
inline void ClockSetPaused(Clock *clock, bool paused, int64_t now) {
    if (paused == clock->paused) return;
    ClockSetAt(clock, ClockGet(*clock, now), now, clock->serial);
    clock->paused = paused;
}

}  // namespace qtvmedia

#endif  // QTVMM_HOST_MEDIA_CLOCK_H
