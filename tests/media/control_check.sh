#!/usr/bin/env bash
# control_check.sh PLAY CLIP OUT MODE [SEEK] [-- qtvmm-play arguments...]
#
# Plays CLIP with qtvmm-play (headless, --out OUT, --json OUT/play.json, plus the arguments
# after --, which give the --at controls) and checks what the server's player did:
#   seek-start S  the run started at S (--at 0:seek=S): the pictures are exactly those of
#                 `ffmpeg -ss S ... -f framemd5`, the audio as many samples as
#                 `ffmpeg -ss S ... -f s16le` and, beyond its first frame, the full decode's
#                 from S within one bit (tests/media/control_compare.py)
#   seek-run S    a seek to S during the run: what was presented ends with exactly those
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
seek=""
case $mode in seek-start | seek-run) seek=$1; shift ;; esac
[ "${1:-}" = "--" ] && shift
ffmpeg=${FFMPEG:-ffmpeg}
python=${PYTHON:-python3}
here=$(dirname "$0")
name="$(basename "$clip") $mode $seek"

fail() {
    echo "FAIL ($name): $*" >&2
    exit 1
}

rm -rf "$out"
mkdir -p "$out"
set +e
"$play" "$clip" --headless --quiet --out "$out" --json "$out/play.json" "$@" \
    >"$out/stdout" 2>"$out/stderr"
got=$?
set -e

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
compared=0
if [ -e "$out/video-0.md5" ]; then
    "$ffmpeg" -hide_banner -nostdin -loglevel error -ss "$seek" -i "$clip" -map 0:v:0 \
        -fps_mode passthrough -f framemd5 - | grep -v '^#' |
        awk -F, '{gsub(/ /, "", $6); print $6}' >"$out/ffmpeg-video-0.md5"
    grep -v '^#' "$out/video-0.md5" | awk '{print $NF}' >"$out/video-0.list"
    "$python" "$here/control_compare.py" pictures "$out/video-0.list" \
        "$out/ffmpeg-video-0.md5" $tail || fail "video"
    compared=1
fi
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
