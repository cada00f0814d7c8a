#!/bin/bash
# present_check.sh PROBE OUT_DIR: plays a clip whose picture is known (left half red, right half
# blue, with a tone) in a window of the decoding media engine under a virtual X server, takes a
# screenshot while it plays and checks the colours at points of the window.
#
# The window is centred on an 800x600 screen whose root is black; the picture is 320x240.
set -euo pipefail

if [ $# -ne 2 ]; then
    echo "usage: $0 PROBE OUT_DIR" >&2
    exit 2
fi
probe=$1
out=$2
ffmpeg=${FFMPEG:-ffmpeg}

if [ -z "${PRESENT_CHECK_INNER:-}" ]; then
    for tool in xvfb-run import "$ffmpeg" python3; do
        if ! command -v "$tool" >/dev/null 2>&1; then
            echo "present_check.sh: $tool is not installed" >&2
            exit 1
        fi
    done
    mkdir -p "$out"
    clip=$out/halves.avi
    "$ffmpeg" -hide_banner -nostdin -loglevel error -y \
        -f lavfi -i "color=c=red:s=320x240:r=25:d=4 [l]; color=c=blue:s=160x240:r=25:d=4 [r]; [l][r] overlay=x=160:y=0" \
        -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=4" \
        -c:v mpeg4 -q:v 2 -g 25 -vtag XVID -c:a mp2 -shortest "$clip"
    PRESENT_CHECK_INNER=1 SDL_AUDIODRIVER=dummy \
        exec xvfb-run -a -s "-screen 0 800x600x24 -br -nolisten tcp" "$0" "$probe" "$out"
fi

clip=$out/halves.avi
log=$out/probe.log
rm -f "$log" "$out/screen.ppm"
"$probe" "$clip" >"$log" 2>"$out/probe.err" &
pid=$!
for _ in $(seq 300); do
    grep -q '^shown' "$log" 2>/dev/null && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
done
if ! grep -q '^shown' "$log"; then
    echo "present_check.sh: no picture was shown" >&2
    cat "$log" "$out/probe.err" >&2
    kill "$pid" 2>/dev/null || true
    exit 1
fi
sleep 0.5  # a few pictures on
import -window root "$out/screen.ppm"
status=0
wait "$pid" || status=$?
cat "$log"
if [ "$status" -ne 0 ]; then
    echo "present_check.sh: the probe failed ($status)" >&2
    cat "$out/probe.err" >&2
    exit 1
fi

python3 - "$out/screen.ppm" <<'PY'
import sys

data = open(sys.argv[1], "rb").read()
# P6 header: magic, width, height, maximum, each after white space.
fields, at = [], 0
while len(fields) < 4:
    while data[at:at + 1].isspace():
        at += 1
    start = at
    while not data[at:at + 1].isspace():
        at += 1
    fields.append(data[start:at])
at += 1
assert fields[0] == b"P6", fields[0]
width, height, top = int(fields[1]), int(fields[2]), int(fields[3])
step = 2 if top > 255 else 1

def pixel(x, y):
    o = at + (y * width + x) * 3 * step
    return tuple(data[o + i * step] for i in range(3))

cx, cy = width // 2, height // 2
checks = [
    ("left half red", (cx - 80, cy), lambda r, g, b: r > 180 and g < 90 and b < 90),
    ("left half red, high", (cx - 120, cy - 90), lambda r, g, b: r > 180 and g < 90 and b < 90),
    ("right half blue", (cx + 80, cy), lambda r, g, b: b > 180 and r < 90 and g < 90),
    ("right half blue, low", (cx + 120, cy + 90), lambda r, g, b: b > 180 and r < 90 and g < 90),
    ("outside the window black", (10, 10), lambda r, g, b: r < 40 and g < 40 and b < 40),
]
failed = False
for name, (x, y), good in checks:
    rgb = pixel(x, y)
    verdict = "ok" if good(*rgb) else "WRONG"
    failed |= verdict != "ok"
    print(f"{name}: pixel ({x}, {y}) = {rgb} {verdict}")
sys.exit(1 if failed else 0)
PY
