#!/usr/bin/env bash
# e2e_bad.sh CASE PLAY CLIPS OUT - qtvmm-play on one kind of bad input (made from the clips in
# CLIPS into OUT): the exit status and the message it must give, and no crash.
#
#   missing, directory          a path that is not a readable file
#   truncated-mp4               an MP4 cut in half (its index is lost)
#   truncated-mkv, -wav, -flac  files cut short that still open
#   garbage, damaged-header     bytes that are no media file; a Matroska header overwritten
#   no-stream                   a file of one subtitle stream
#   too-large-type              Vorbis (4 KB of setup headers) at a 2048-byte frame limit
#   damaged-sample              one picture of an MJPEG clip damaged: counted, the rest played
#   bad-json-path, bad-out-path, bad-frame   output paths and options checked before playing
# FFMPEG names the ffmpeg program, PYTHON the python3 interpreter.
set -euo pipefail

case_=$1 play=$2 clips=$3 out=$4
ffmpeg=${FFMPEG:-ffmpeg}
python=${PYTHON:-python3}
rm -rf "$out"
mkdir -p "$out"

fail() {
    echo "FAIL ($case_): $*" >&2
    exit 1
}
# cut FILE FRACTION OUT: the first FRACTION (percent) of FILE's bytes.
cut_to() {
    head -c $(($(stat -c %s "$1") * $2 / 100)) "$1" >"$3"
}

want=2 expect="" args=(--headless --fast --check)
input="$out/input"
case $case_ in
missing) input="$out/no-such-file.mp4"; expect="no-such-file.mp4: cannot be read" ;;
directory) input="$clips"; expect="is a directory" ;;
truncated-mp4) cut_to "$clips/h264_aac.mp4" 50 "$input.mp4"; input="$input.mp4"
    expect="cannot open as a media file" ;;
truncated-mkv) cut_to "$clips/hevc.mkv" 60 "$input.mkv"; input="$input.mkv"
    expect="cut short: the file says it lasts" ;;
truncated-wav) cut_to "$clips/pcm_s16le.wav" 60 "$input.wav"; input="$input.wav"
    expect="damaged or cut short" ;;
truncated-flac) cut_to "$clips/flac24.flac" 40 "$input.flac"; input="$input.flac"
    expect="cut short: the file says it lasts" ;;
garbage) head -c 4096 /dev/zero >"$input.mp4"; input="$input.mp4"
    expect="cannot open as a media file" ;;
damaged-header) cp "$clips/hevc.mkv" "$input.mkv"; input="$input.mkv"
    printf '\xff%.0s' $(seq 1 48) | dd of="$input" conv=notrunc status=none
    expect="cannot open as a media file" ;;
no-stream) "$ffmpeg" -hide_banner -nostdin -loglevel error -i "$clips/subtitles.mkv" -map 0:s \
        -c copy "$input.mkv"; input="$input.mkv"
    expect="no playable stream" ;;
too-large-type) input="$clips/vorbis.ogg"; args+=(--frame 2048)
    expect="no playable stream.*does not fit one packet" ;;
damaged-sample)
    # The SOI marker and header of the 13th picture of 25 overwritten: that picture does not
    # decode, the others do.
    cp "$clips/mjpeg.avi" "$input.avi"; input="$input.avi"
    offset=$(LC_ALL=C grep -obUaP '\xff\xd8\xff' "$input" | sed -n 13p | cut -d: -f1)
    [ -n "$offset" ] || fail "no 13th picture found in mjpeg.avi"
    head -c 300 /dev/zero | dd of="$input" bs=1 seek="$offset" conv=notrunc status=none
    want=0 expect="1 decode errors"
    args+=(--json "$out/play.json" --ring-kib 16 --frame 2048) ;;
bad-json-path) input="$clips/aac.m4a"; args+=(--json "$out/missing/dir/play.json")
    expect="missing/dir/play.json: its directory .* does not exist" ;;
bad-out-path) input="$clips/aac.m4a"; : >"$out/a-file"; args+=(--out "$out/a-file/sub")
    expect="a-file/sub: cannot be made a directory" ;;
bad-frame) input="$clips/aac.m4a"; args+=(--frame 10)
    expect="--frame" ;;
*) echo "e2e_bad.sh: unknown case $case_" >&2; exit 2 ;;
esac

set +e
"$play" "$input" "${args[@]}" >"$out/stdout.txt" 2>"$out/stderr.txt"
rc=$?
set -e
cat "$out/stdout.txt" "$out/stderr.txt"
[ "$rc" -eq "$want" ] || fail "exit status $rc, want $want"
grep -Eq -- "$expect" "$out/stdout.txt" "$out/stderr.txt" || fail "no message matching '$expect'"

if [ "$case_" = damaged-sample ]; then
    "$python" - "$out/play.json" <<'PY' || fail "the JSON does not show the damaged picture"
import json, sys
s = json.load(open(sys.argv[1]))["streams"][0]
assert s["decode_errors"] == 1, s
assert s["pictures"] == 24, s
assert s["verdict"] == "match", s
PY
fi
echo "e2e bad input ($case_): exit $rc with the message"
