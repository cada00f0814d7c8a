#!/usr/bin/env bash
# e2e_check.sh PLAY CLIP OUT [options] [-- qtvmm-play arguments...]
#
# Plays CLIP through the driver with qtvmm-play (headless, fast, --check, --out OUT, --json
# OUT/play.json, plus the arguments after --) and then checks, independently of qtvmm-play:
#   - the exit status (0, or --status N);
#   - every sample sent consumed by the engine;
#   - every stream's verdict in the JSON: "match", or "refused..." for the indices given with
#     --refused, "not sent" for those given with --not-sent, a match of nothing for a track
#     without packets given with --empty;
#   - OUT/video-K.md5 against the ffmpeg command line's framemd5 of the K-th video stream (the
#     decoder's pictures, not rotated), OUT/audio-K.wav (read back by ffmpeg, so a valid WAV)
#     against its s16le output of the K-th audio stream;
#   - that flow control paused the server on every played stream of more than two rings of
#     data (--no-pause-check leaves this out).
# FFMPEG names the ffmpeg program, PYTHON the python3 interpreter (for the JSON).
set -euo pipefail

play=$1 clip=$2 out=$3
shift 3
status=0 refused="" notsent="" empty="" pausecheck=1
while [ $# -gt 0 ]; do
    case $1 in
    --status) status=$2; shift 2 ;;
    --refused) refused="$refused $2"; shift 2 ;;
    --not-sent) notsent="$notsent $2"; shift 2 ;;
    --empty) empty="$empty $2"; shift 2 ;;
    --no-pause-check) pausecheck=0; shift ;;
    --) shift; break ;;
    *) echo "e2e_check.sh: unknown option $1" >&2; exit 2 ;;
    esac
done
ffmpeg=${FFMPEG:-ffmpeg}
python=${PYTHON:-python3}
name=$(basename "$clip")

fail() {
    echo "FAIL ($name): $*" >&2
    exit 1
}

rm -rf "$out"
mkdir -p "$out"
set +e
"$play" "$clip" --headless --fast --check --out "$out" --json "$out/play.json" "$@" \
    >"$out/stdout.txt" 2>"$out/stderr.txt"
rc=$?
set -e
cat "$out/stdout.txt"
cat "$out/stderr.txt" >&2
[ "$rc" -eq "$status" ] || fail "qtvmm-play exited $rc, want $status"
[ -f "$out/play.json" ] || fail "no JSON written"

# One line per stream: index kind k sample_bytes ring_size server_pauses sent consumed verdict.
streams=$("$python" - "$out/play.json" <<'PY'
import json, sys
doc = json.load(open(sys.argv[1]))
for s in doc["streams"]:
    print(s["index"], s["kind"], s.get("k", -1), s.get("sample_bytes", 0), s.get("ring_size", 0),
          s.get("server_pauses", 0), s.get("samples_sent", 0), s.get("samples_consumed", 0),
          s["verdict"].replace(" ", "_"))
PY
)
[ -n "$streams" ] || fail "the JSON lists no stream"

checked=0
while read -r index kind k bytes ring pauses sent consumed verdict; do
    if [[ " $refused " == *" $index "* ]]; then
        [[ $verdict == refused* ]] || fail "stream $index: verdict '$verdict', want refused"
        continue
    fi
    if [[ " $notsent " == *" $index "* ]]; then
        [ "$verdict" = "not_sent" ] || fail "stream $index: verdict '$verdict', want not sent"
        continue
    fi
    if [[ " $empty " == *" $index "* ]]; then
        [[ $verdict == match* ]] && [ "$sent" -eq 0 ] ||
            fail "stream $index: verdict '$verdict' with $sent samples, want a match of none"
        continue
    fi
    [ "$verdict" = "match" ] || fail "stream $index ($kind $k): verdict '$verdict', want match"
    [ "$sent" -gt 0 ] && [ "$sent" -eq "$consumed" ] ||
        fail "stream $index: $sent samples sent, $consumed consumed by the engine"
    if [ "$pausecheck" -eq 1 ] && [ "$bytes" -gt $((2 * ring)) ] && [ "$pauses" -eq 0 ]; then
        fail "stream $index: $bytes bytes through a ring of $ring and the server never paused"
    fi
    case $kind in
    video)
        "$ffmpeg" -hide_banner -nostdin -loglevel error -noautorotate -i "$clip" -map "0:v:$k" \
            -fps_mode passthrough -f framemd5 - | grep -v '^#' |
            awk -F, '{gsub(/ /, "", $6); print $6}' >"$out/ffmpeg-video-$k.md5"
        [ -s "$out/ffmpeg-video-$k.md5" ] || fail "ffmpeg decoded no picture of video $k"
        cmp -s "$out/ffmpeg-video-$k.md5" "$out/video-$k.md5" ||
            fail "video-$k.md5 differs from ffmpeg's framemd5 ($(wc -l <"$out/video-$k.md5") and $(wc -l <"$out/ffmpeg-video-$k.md5") lines)"
        [ -s "$out/video-$k.png" ] || fail "no contact sheet video-$k.png"
        ;;
    audio)
        "$ffmpeg" -hide_banner -nostdin -loglevel error -i "$clip" -map "0:a:$k" \
            -f s16le - >"$out/ffmpeg-audio-$k.raw"
        [ -s "$out/ffmpeg-audio-$k.raw" ] || fail "ffmpeg decoded no sample of audio $k"
        "$ffmpeg" -hide_banner -nostdin -loglevel error -i "$out/audio-$k.wav" -f s16le - \
            >"$out/audio-$k.raw" || fail "audio-$k.wav is no valid WAV file"
        cmp -s "$out/ffmpeg-audio-$k.raw" "$out/audio-$k.raw" ||
            fail "audio-$k.wav differs from ffmpeg's s16le ($(stat -c %s "$out/audio-$k.raw") and $(stat -c %s "$out/ffmpeg-audio-$k.raw") bytes)"
        ;;
    *) fail "stream $index of kind $kind played" ;;
    esac
    checked=$((checked + 1))
done <<<"$streams"
[ "$checked" -gt 0 ] || [ "$status" -ne 0 ] || fail "no stream was compared"
echo "e2e ($name): $checked streams equal to ffmpeg's own decoding"
