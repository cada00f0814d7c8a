// controls.h - the controls our server's player sends a stream in StreamControl items, and the
// decoding engine follows (docs/media.md, "Controls from the server"). The driver hands every
// such item to the engine unchanged; a flush (QTVMM_CONTROL_TAG_FLUSH) also empties the ring.
//
// Pause and resume: one item of tag kControlTagCode, its u32 value the code. A seek: a flush
// and one item of tag kControlTagSeek, five u32: kControlSeek, the new start in 100 ns from the
// media's start (low word, high word), and two words 0; the first sample sent after it is
// marked a discontinuity, the samples before the new start preroll. After a seek's flush the
// engine passes over samples up to that discontinuity (any it read before the driver emptied
// the ring); after a bare flush it decodes what it reads next.
#ifndef QTVMM_HOST_MEDIA_CONTROLS_H
#define QTVMM_HOST_MEDIA_CONTROLS_H

#include <cstdint>

namespace qtvmedia {

constexpr uint32_t kControlTagCode = 5;   // a u32 value: the code
constexpr uint32_t kControlTagSeek = 14;  // five u32: the code, the new start, 0, 0

constexpr uint32_t kControlPause = 1;   // playback stops: the clock halts, the sound pauses
constexpr uint32_t kControlResume = 2;  // playback goes on from where it stood
constexpr uint32_t kControlSeek = 3;    // with a flush: samples from a new start follow

}  // namespace qtvmedia

#endif  // QTVMM_HOST_MEDIA_CONTROLS_H
