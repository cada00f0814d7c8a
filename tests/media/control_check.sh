#!/usr/bin/env bash
# control_check.sh PLAY CLIP OUT MODE [SEEK] [-- qtvmm-play arguments...]
#
# Plays CLIP with qtvmm-play (headless, --out OUT, --json OUT/play.json, plus the arguments
# after --, which give the --at controls) and checks what the server's player did:
#   seek-start S  the run started at S (--at 0:seek=S): the pictures are exactly those of
#                 `ffmpeg -ss S ... -f framemd5`, the audio as many samples as
#                 `ffmpeg -ss S ... -f s16le` and, beyond its first frame, the full decode's
#                 from S within one bit (tests/media/control_compare.py)
#   seek-decoded S
#                 as seek-start, where the demuxer refuses the seek the command line asks for (a
#                 place near the start of an AVI file): the pictures exactly those of
#                 `ffmpeg -i ... -ss S`, decoded from the start and cut by the same timestamps
#                 (the audio is not compared)
#   seek-run S    a seek to S during the run: what was presented ends with exactly those
#   seek-run-exact T S
#                 a seek to S made when T was presented (--at T:seek=S), paced: --out holds the
#                 file's first pictures and sound (as the full decode gives them), then exactly
#                 what seek-start S wants, and nothing else; every picture and sound buffer in
#                 it was presented (the presentation log lists as many pictures, and the sound
#                 before the seek ends with the last buffer presented before it), and what
#                 came before the seek reaches T and not much beyond
#   past-end      nothing presented at all, exit 0
#   pause         the run, paused and resumed, matched decoding the file directly (--check)
#   stop          the run ended early with exit 0, every session check passed (every block
#                 released), fewer pictures or samples than the file has
#   bad           exit 2 and a message that names --at
# --no-audio leaves the audio comparison out (before MODE). Every mode checks that the JSON
# lists the controls with their latency (a seek's, to its first picture, where there is
# video). FFMPEG names the ffmpeg program, PYTHON python3.
set -euo pipefail

play=$1 clip=$2 out=$3
shift 3
audio=1
if [ "${1:-}" = "--no-audio" ]; then
    audio=0
    shift
fi
mode=$1
shift
seek="" at=""
case $mode in
seek-start | seek-run | seek-decoded) seek=$1; shift ;;
seek-run-exact) at=$1 seek=$2; shift 2 ;;
esac
[ "${1:-}" = "--" ] && shift
ffmpeg=${FFMPEG:-ffmpeg}
python=${PYTHON:-python3}
here=$(dirname "$0")
name="$(basename "$clip") $mode $at $seek"

fail() {
    echo "FAIL ($name): $*" >&2
    exit 1
}

rm -rf "$out"
mkdir -p "$out"
log=()
[ "$mode" = seek-run-exact ] && log=(--presentation-log "$out/presented.csv")
set +e
# Stopped before the test's own limit, so that a run that does not end says what it left.
timeout -k 5 50 "$play" "$clip" --headless --quiet --out "$out" --json "$out/play.json" \
    "${log[@]}" "$@" >"$out/stdout" 2>"$out/stderr"
got=$?
set -e
if [ $got -eq 124 ] || [ $got -eq 137 ]; then
    fail "qtvmm-play did not end within 50 s; it wrote: $(cd "$out" && wc -l -- * 2>/dev/null |
        tr '\n' ';') stderr: $(cat "$out/stderr")"
fi

if [ "$mode" = bad ]; then
    [ $got -eq 2 ] || fail "exit status $got, want 2"
    grep -q -- "--at" "$out/stderr" || fail "the message does not name --at: $(cat "$out/stderr")"
    exit 0
fi
[ $got -eq 0 ] || fail "exit status $got: $(cat "$out/stderr")"

# The JSON: verdict, the controls with their latency, the session's checks.
"$python" - "$out/play.json" "$mode" <<'PY' || fail "the JSON: see above"
import json, sys
doc = json.load(open(sys.argv[1]))
mode = sys.argv[2]
# A seek's latency runs to its first picture: none without video.
video = any(s.get("kind") == "video" and s.get("offered") for s in doc["streams"])
controls = doc.get("controls")
if not controls:
    sys.exit("no controls listed")
for c in controls:
    if "latency_ms" not in c or "sent_s" not in c:
        sys.exit("a control without its latency: %r" % c)
    if mode != "past-end" and video and c["latency_ms"] is None:
        sys.exit("no latency for %r" % c)
bad = [c["name"] + ": " + c["detail"] for c in doc["session_checks"] if not c["ok"]]
if bad:
    sys.exit("session checks failed: %s" % bad)
if mode == "pause" and doc["verdict"] != "PASS":
    sys.exit("verdict %s, want PASS" % doc["verdict"])
if mode == "stop":
    if [c["action"] for c in controls][-1] != "stop":
        sys.exit("the last control is no stop")
    if doc["stopped"]:
        sys.exit("counted as stopped by the user")
PY

count_pictures() { grep -vc '^#' "$1" || true; }
case $mode in
pause) exit 0 ;;
stop)
    full=$("$ffmpeg" -hide_banner -nostdin -loglevel error -i "$clip" -map 0:v:0 \
        -fps_mode passthrough -f framemd5 - | grep -vc '^#' || true)
    [ "$(count_pictures "$out/video-0.md5")" -lt "$full" ] || fail "the whole file was presented"
    exit 0
    ;;
past-end)
    for f in "$out"/video-*.md5; do
        [ -e "$f" ] || continue
        [ "$(count_pictures "$f")" -eq 0 ] || fail "$(basename "$f"): pictures presented"
    done
    for f in "$out"/audio-*.wav; do
        [ -e "$f" ] || continue
        n=$("$ffmpeg" -hide_banner -nostdin -loglevel error -i "$f" -f s16le - | wc -c)
        [ "$n" -eq 0 ] || fail "$(basename "$f"): $n bytes of sound presented"
    done
    exit 0
    ;;
esac

tail=""
[ "$mode" = seek-run ] && tail=tail
picturesTail=$tail
if [ "$mode" = seek-run-exact ]; then
    tail=prefix
    picturesTail="prefix $out/ffmpeg-full-video-0.md5"
fi
compared=0
if [ -e "$out/video-0.md5" ]; then
    hashes() { grep -v '^#' | awk -F, '{gsub(/ /, "", $6); print $6}'; }
    where=(-ss "$seek" -i "$clip")
    [ "$mode" = seek-decoded ] && where=(-i "$clip" -ss "$seek")
    "$ffmpeg" -hide_banner -nostdin -loglevel error "${where[@]}" -map 0:v:0 \
        -fps_mode passthrough -f framemd5 - | hashes >"$out/ffmpeg-video-0.md5"
    if [ "$mode" = seek-run-exact ]; then
        "$ffmpeg" -hide_banner -nostdin -loglevel error -i "$clip" -map 0:v:0 \
            -fps_mode passthrough -f framemd5 - | hashes >"$out/ffmpeg-full-video-0.md5"
    fi
    grep -v '^#' "$out/video-0.md5" | awk '{print $NF}' >"$out/video-0.list"
    "$python" "$here/control_compare.py" pictures "$out/video-0.list" \
        "$out/ffmpeg-video-0.md5" $picturesTail || fail "video"
    compared=1
fi
[ "$mode" = seek-decoded ] && audio=0
if [ $audio -eq 1 ] && [ -e "$out/audio-0.wav" ]; then
    # The channels, from the WAV file's format chunk.
    channels=$("$python" - "$out/audio-0.wav" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
at = data.find(b"fmt ")
print(struct.unpack_from("<H", data, at + 10)[0] if at >= 0 else 0)
PY
)
    [ "$channels" -gt 0 ] || fail "audio-0.wav has no format chunk"
    "$ffmpeg" -hide_banner -nostdin -loglevel error -ss "$seek" -i "$clip" -map 0:a:0 \
        -f s16le - >"$out/ffmpeg-seek.raw"
    "$ffmpeg" -hide_banner -nostdin -loglevel error -i "$clip" -map 0:a:0 -f s16le - \
        >"$out/ffmpeg-full.raw"
    "$ffmpeg" -hide_banner -nostdin -loglevel error -i "$out/audio-0.wav" -f s16le - \
        >"$out/audio-0.raw"
    "$python" "$here/control_compare.py" audio "$out/audio-0.raw" "$out/ffmpeg-seek.raw" \
        "$out/ffmpeg-full.raw" "$channels" 2048 $tail || fail "audio"
    compared=1
fi
[ $compared -eq 1 ] || fail "nothing to compare"
[ "$mode" = seek-run-exact ] || exit 0

# What --out holds was presented: the presentation log (stream,media_s,...: a line per picture
# that came due and per sound buffer) against it.
"$python" - "$out" "$at" "$audio" <<'PY' || fail "what was presented: see above"
import csv, os, struct, sys
out, at, audio = sys.argv[1], float(sys.argv[2]), sys.argv[3] == "1"
log = {}
with open(os.path.join(out, "presented.csv")) as f:
    for row in csv.DictReader(f):
        log.setdefault(row["stream"], []).append(float(row["media_s"]))

def count(path):
    with open(path) as f:
        return sum(1 for l in f if l.strip())

def before_seek(times):
    # The times presented before the seek: up to the first step back or jump ahead.
    for i in range(1, len(times)):
        if times[i] < times[i - 1] or times[i] > times[i - 1] + 0.2:
            return times[:i]
    sys.exit("no seek in the presentation log")

if os.path.exists(os.path.join(out, "video-0.list")):
    pictures = log.get("video-0", [])
    written = count(os.path.join(out, "video-0.list"))
    if written != len(pictures):
        sys.exit("video-0.md5 holds %d pictures, %d were presented" % (written, len(pictures)))
    last = before_seek(pictures)[-1] - pictures[0]
    # The seek went out once T was presented, and takes effect within a few turns (loose
    # bounds: a busy machine runs the turns late).
    if not at - 0.25 <= last <= at + 0.4:
        sys.exit("the last picture before the seek is at %.3f s, the seek was made at %.3f s"
                 % (last, at))
if audio and os.path.exists(os.path.join(out, "audio-0.wav")):
    buffers = before_seek(log.get("audio-0", []))
    data = open(os.path.join(out, "audio-0.wav"), "rb").read()
    fmt = data.find(b"fmt ")
    channels, rate = struct.unpack_from("<HI", data, fmt + 10)
    seek = os.path.getsize(os.path.join(out, "ffmpeg-seek.raw")) // (2 * channels)
    ours = os.path.getsize(os.path.join(out, "audio-0.raw")) // (2 * channels)
    # The sound before the seek ends within the last buffer presented before it.
    end = buffers[0] + (ours - seek) / rate
    if not buffers[-1] < end <= buffers[-1] + 0.1:
        sys.exit("the sound before the seek ends at %.3f s, its last buffer presented starts at "
                 "%.3f s" % (end, buffers[-1]))
PY
