#!/usr/bin/env python3
"""control_compare.py - compares what qtvmm-play presented around a seek with the ffmpeg
command line's own output.

  control_compare.py pictures OURS.md5 REF.md5 [tail | prefix FULL.md5]
      the picture hashes, one a line: equal (tail: REF is the end of OURS, which may begin
      with the pictures presented before a seek made during the run; prefix: and what comes
      before it is the start of FULL, the whole file's pictures, and nothing else)
  control_compare.py audio OURS.raw SEEK.raw FULL.raw CHANNELS SKIP [tail | prefix]
      s16le samples: OURS holds exactly as many as SEEK (tail or prefix: ends with that many,
      and what comes before them is the start of FULL within one least significant bit, up to
      them and no further) and,
      beyond the first SKIP samples per channel, equals FULL (the whole decode less what lies
      before the seek's target) within one least significant bit, or else SEEK itself (where
      a decoder started at the seek point differs from the full decode by more: MP3's bit
      reservoir); prefix: what comes before those is the start of FULL within one least
      significant bit (the sound presented before a seek made during the run)
Exit 0 when they agree, 1 with a message when not.
"""
import array
import sys


def fail(message):
    print("control_compare: " + message, file=sys.stderr)
    sys.exit(1)


def lines(path):
    with open(path) as f:
        return [l.strip() for l in f if l.strip() and not l.startswith("#")]


def samples(path):
    a = array.array("h")
    with open(path, "rb") as f:
        data = f.read()
    a.frombytes(data[: len(data) // 2 * 2])
    if sys.byteorder != "little":
        a.byteswap()
    return a


def main(argv):
    if len(argv) >= 3 and argv[0] == "pictures":
        ours, ref = lines(argv[1]), lines(argv[2])
        tail = len(argv) > 3 and argv[3] in ("tail", "prefix")
        if len(argv) > 4 and argv[3] == "prefix":
            full = lines(argv[4])
            before = len(ours) - len(ref)
            if before < 0 or ours[:before] != full[:before]:
                fail("the pictures before the seek are not the file's first %d" % max(before, 0))
            print("control_compare: %d pictures before the seek, %d after" % (before, len(ref)))
        if tail and len(ours) >= len(ref):
            ours = ours[len(ours) - len(ref):]
        if ours != ref:
            fail("pictures differ: %d presented, %d from ffmpeg" % (len(lines(argv[1])), len(ref)))
        return 0
    if len(argv) >= 6 and argv[0] == "audio":
        ours, seek, full = samples(argv[1]), samples(argv[2]), samples(argv[3])
        channels, skip = int(argv[4]), int(argv[5])
        tail = len(argv) > 6 and argv[6] in ("tail", "prefix")
        if tail and len(ours) >= len(seek):
            # What was presented before the seek is the full decode's start: so the seek's
            # part, the count of the cut included, is where it must be.
            before = len(ours) - len(seek)
            for i in range(min(before, len(full))):
                if abs(ours[i] - full[i]) > 1:
                    fail("audio sample %d (per channel %d), before the seek's, is %d, the full "
                         "decode's %d" % (i, i // channels, ours[i], full[i]))
            # ... and ends there: a cut placed a little late leaves the last samples before the
            # seek looking like the seek's first ones (the seek's target lies well away from
            # where the run was).
            run = before
            while run < min(len(ours), len(full)) and abs(ours[run] - full[run]) <= 1:
                run += 1
            if run - before > 4 * channels:
                fail("the full decode's start runs on %d samples per channel into the seek's part"
                     % ((run - before) // channels))
            if argv[6] == "prefix":
                print("control_compare: %d audio samples per channel before the seek"
                      % (before // channels))
            ours = ours[before:]
        if len(ours) != len(seek):
            fail("%d audio samples, ffmpeg -ss gives %d" % (len(ours), len(seek)))
        start = len(full) - len(seek)
        if start < 0:
            fail("the full decode is shorter than the seek's")
        first = skip * channels
        for i in range(first, len(ours)):
            if abs(ours[i] - full[start + i]) > 1 and ours[i] != seek[i]:
                fail("audio sample %d (per channel %d) is %d, the full decode's %d"
                     % (i, i // channels, ours[i], full[start + i]))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
