#!/usr/bin/env bash
# e2e_bad.sh CASE PLAY CLIPS OUT - qtvmm-play on one kind of bad input (made from the clips in
# CLIPS into OUT): the exit status and the message it must give, and no crash.
#
#   missing, directory          a path that is not a readable file
#   truncated-mp4               an MP4 cut in half (its index is lost)
#   truncated-mkv, -wav, -flac  files cut short that still open
#   truncated-ts                an MPEG-TS cut inside a picture
#   header-only                 an MP4 cut after its index, before its first sample
#   garbage, damaged-header     bytes that are no media file; a Matroska header overwritten
#   no-stream                   a file of one subtitle stream: nothing to play, exit 3
#   too-large-type              Vorbis (4 KB of setup headers) at a 2048-byte frame limit: 3
#   damaged-sample              one picture of an MJPEG clip damaged: counted, the rest played
#   bad-json-path, bad-out-path, bad-frame, bad-option   paths and options checked first
#   fifo-check, fifo-play       a FIFO: refused for --check (read twice), played without it
#   hls-playlist, concat-list   playlists naming a local file by absolute path: refused
#   ring-too-small              a sample above its ring (no index to size it): its stream stops,
#                               exit 3, the message names the option
#   ring-shared-too-small       the same through the ring --ring-kib gives every stream: the
#                               message names both options
#   ring-above-driver           a sample above the driver's largest ring: exit 3, names the setting
#   interrupted                 SIGINT during a paced headless run: summary, JSON, valid WAV
#   no-display                  a window asked for without a display: said so, played headless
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
truncated-ts) cut_to "$clips/h264.ts" 60 "$input.ts"; input="$input.ts"
    expect="damaged or cut short" ;;
header-only)
    # An MP4 with its index first, cut right after it: it declares 1 s and holds no sample.
    "$ffmpeg" -hide_banner -nostdin -loglevel error -i "$clips/h264_aac.mp4" -c copy \
        -movflags +faststart "$out/whole.mp4"
    offset=$(LC_ALL=C grep -obUaP 'mdat' "$out/whole.mp4" | head -n 1 | cut -d: -f1)
    [ -n "$offset" ] || fail "no mdat box in the MP4 copy"
    head -c $((offset + 4)) "$out/whole.mp4" >"$input.mp4"; input="$input.mp4"
    expect="damaged or cut short" ;;
garbage) head -c 4096 /dev/zero >"$input.mp4"; input="$input.mp4"
    expect="cannot open as a media file" ;;
damaged-header) cp "$clips/hevc.mkv" "$input.mkv"; input="$input.mkv"
    printf '\xff%.0s' $(seq 1 48) | dd of="$input" conv=notrunc status=none
    expect="cannot open as a media file" ;;
no-stream) "$ffmpeg" -hide_banner -nostdin -loglevel error -i "$clips/subtitles.mkv" -map 0:s \
        -c copy "$input.mkv"; input="$input.mkv"
    want=3 expect="no playable stream" ;;
too-large-type) input="$clips/vorbis.ogg"; args+=(--frame 2048)
    want=3 expect="no playable stream.*does not fit one packet.*--frame" ;;
damaged-sample)
    # The SOI marker and header of the 13th picture of 25 overwritten: that picture does not
    # decode, the others do.
    cp "$clips/mjpeg.avi" "$input.avi"; input="$input.avi"
    offset=$(LC_ALL=C grep -obUaP '\xff\xd8\xff' "$input" | sed -n 13p | cut -d: -f1)
    [ -n "$offset" ] || fail "no 13th picture found in mjpeg.avi"
    head -c 300 /dev/zero | dd of="$input" bs=1 seek="$offset" conv=notrunc status=none
    want=0 expect="1 decode error"
    args+=(--json "$out/play.json" --ring-kib 16 --frame 2048) ;;
bad-json-path) input="$clips/aac.m4a"; args+=(--json "$out/missing/dir/play.json")
    expect="missing/dir/play.json: its directory .* does not exist" ;;
bad-out-path) input="$clips/aac.m4a"; : >"$out/a-file"; args+=(--out "$out/a-file/sub")
    expect="a-file/sub: cannot be made a directory" ;;
bad-frame) input="$clips/aac.m4a"; args+=(--frame 10)
    expect="--frame" ;;
bad-option) input="$clips/aac.m4a"; args=(--headles)
    expect="--headles" ;;
fifo-check) mkfifo "$input.ts"; input="$input.ts"
    expect="not a regular file.*--check" ;;
fifo-play) mkfifo "$input.ts"; input="$input.ts"; args=(--headless --fast)
    # The writer goes once the player has opened the FIFO (or when the test ends).
    (cat "$clips/h264.ts" >"$input" 2>/dev/null &)
    want=0 expect="verdict: played" ;;
hls-playlist) input="$input.m3u8"
    printf '#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\n%s\n#EXT-X-ENDLIST\n' \
        "$clips/h264.ts" >"$input"
    expect="cannot open as a media file: its format \\(hls\\) reads other files" ;;
concat-list) input="$input.ffconcat"
    printf 'ffconcat version 1.0\nfile %s\n' "$clips/h264.ts" >"$input"
    expect="cannot open as a media file: its format \\(concat\\) reads other files" ;;
ring-too-small) input="$clips/hevc.mkv"; args+=(--ring-kib 64 --video-ring-kib 1)
    want=3 expect="video-0 .*STOPPED EARLY: sample .* more than its ring of 1 KiB holds; give it a larger ring with --video-ring-kib" ;;
ring-shared-too-small) input="$clips/vp9.webm"; args+=(--ring-kib 4)
    want=3 expect="video-0 .*STOPPED EARLY: sample .* more than its ring of 4 KiB holds; give it a larger ring with --video-ring-kib or --ring-kib" ;;
ring-above-driver) input="$clips/ffv1_1080.mkv"
    printf '[Server]\nTesselMMAMaximumBufferSize=1024\n' >"$out/small.ini"
    args+=(--ring-kib 512 --settings "$out/small.ini")
    want=3 expect="largest ring the driver allows \\(1024 KiB\\): raise TesselMMAMaximumBufferSize" ;;
interrupted) ;;
no-display) input="$clips/mp2.mp2"; args=()
    unset DISPLAY WAYLAND_DISPLAY SDL_VIDEODRIVER
    want=0 expect="no display \\(neither DISPLAY nor WAYLAND_DISPLAY is set\\): playing headless" ;;
*) echo "e2e_bad.sh: unknown case $case_" >&2; exit 2 ;;
esac
[ -n "${QTVMM_LIBRARY:-}" ] && args+=(--library "$QTVMM_LIBRARY")

if [ "$case_" = interrupted ]; then
    # Ten seconds of sound played at its own pace through a small ring (the decoding stays
    # close to the playing); SIGINT once its WAV exists (made with the first decoded sound: the
    # session runs by then): the run ends at once with the summary, the JSON and a valid WAV.
    "$ffmpeg" -hide_banner -nostdin -loglevel error -f lavfi \
        -i "sine=frequency=440:sample_rate=8000:duration=10" -c:a aac "$out/long.m4a"
    "$play" "$out/long.m4a" --headless --ring-kib 4 --out "$out/o" --json "$out/play.json" \
        ${QTVMM_LIBRARY:+--library "$QTVMM_LIBRARY"} >"$out/stdout.txt" 2>"$out/stderr.txt" &
    pid=$!
    for _ in $(seq 1 200); do
        [ -e "$out/o/audio-0.wav" ] && break
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
    done
    kill -INT "$pid"
    set +e
    wait "$pid"
    rc=$?
    set -e
    cat "$out/stdout.txt" "$out/stderr.txt"
    [ "$rc" -eq 130 ] || fail "exit status $rc, want 130"
    grep -q "verdict: played (stopped by the user)" "$out/stdout.txt" || fail "no summary"
    "$python" - "$out/play.json" <<'PY' || fail "the JSON does not say the run was stopped"
import json, sys
doc = json.load(open(sys.argv[1]))
assert doc["stopped"] is True and doc["exit_status"] == 130, doc
PY
    samples=$("$ffmpeg" -hide_banner -nostdin -loglevel error -i "$out/o/audio-0.wav" -f s16le - |
        wc -c)
    [ "$samples" -gt 0 ] && [ "$samples" -lt 160000 ] ||
        fail "audio-0.wav holds $samples bytes, want some of the 10 s and not all"
    echo "e2e bad input ($case_): stopped cleanly"
    exit 0
fi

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
