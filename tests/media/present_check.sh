#!/bin/bash
# present_check.sh PROBE OUT_DIR: plays clips whose pictures are known in a window of the
# decoding media engine under a virtual X server, takes screenshots while they play and checks
# the colours at points of the screen:
#   halves     320x240, left half red, right half blue, with a tone: shown as it is;
#   rotated    the same picture in MP4 with a display matrix of a quarter turn: shown turned as
#              the ffmpeg command line turns it, 240x320, blue above and red below;
#   alpha      FFV1 yuva420p, left half transparent, right half blue: a grey checkerboard on the
#              left, blue on the right;
#   two-video  two video streams, red then blue: red is shown, and after the v key blue, and the
#              report says the second is shown.
#
# The window is centred on an 800x600 screen whose root is black.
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
    clip() { "$ffmpeg" -hide_banner -nostdin -loglevel error -y "$@"; }
    halves="color=c=red:s=320x240:r=25:d=3 [l]; color=c=blue:s=160x240:r=25:d=3 [r]; [l][r] overlay=x=160:y=0"
    clip -f lavfi -i "$halves" -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=3" \
        -c:v mpeg4 -q:v 2 -g 25 -vtag XVID -c:a mp2 -shortest "$out/halves.avi"
    clip -f lavfi -i "$halves" -c:v mpeg4 -q:v 2 -g 25 "$out/upright.mp4"
    clip -i "$out/upright.mp4" -c copy -metadata:s:v:0 rotate=90 "$out/rotated.mp4"
    clip -f lavfi -i "color=c=blue:s=320x240:r=25:d=2,format=yuva420p,geq=lum='lum(X,Y)':cb='cb(X,Y)':cr='cr(X,Y)':a='if(lt(X,160),0,255)'" \
        -c:v ffv1 "$out/alpha.mkv"
    clip -f lavfi -i "color=c=red:s=320x240:r=25:d=3" -f lavfi -i "color=c=blue:s=320x240:r=25:d=3" \
        -map 0 -map 1 -c:v mpeg4 -q:v 2 -g 25 "$out/two-video.avi"
    # No session bus: SDL's screensaver and input-method calls would otherwise wait, now and
    # then for good, on one that nobody serves under the virtual X server.
    PRESENT_CHECK_INNER=1 SDL_AUDIODRIVER=dummy DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus \
        exec xvfb-run -a -s "-screen 0 800x600x24 -br -nolisten tcp" "$0" "$probe" "$out"
fi

# check SCREEN NAME X Y COLOUR...: each point (relative to the screen's centre) has the colour
# (red, blue, grey, black).
check() {
    python3 - "$@" <<'PY'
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

colours = {
    "red": lambda r, g, b: r > 180 and g < 90 and b < 90,
    "blue": lambda r, g, b: b > 180 and r < 90 and g < 90,
    "grey": lambda r, g, b: 80 < r < 225 and abs(r - g) < 20 and abs(r - b) < 20,
    "black": lambda r, g, b: r < 40 and g < 40 and b < 40,
}
cx, cy = width // 2, height // 2
failed = False
args = sys.argv[2:]
for k in range(0, len(args), 4):
    name, dx, dy, colour = args[k], int(args[k + 1]), int(args[k + 2]), args[k + 3]
    rgb = pixel(cx + dx, cy + dy)
    verdict = "ok" if colours[colour](*rgb) else "WRONG"
    failed |= verdict != "ok"
    print(f"{name}: pixel ({cx + dx}, {cy + dy}) = {rgb}, {colour} {verdict}")
sys.exit(1 if failed else 0)
PY
}

# waitfor LOG WORD PID: until the probe printed a line starting with WORD.
waitfor() {
    for _ in $(seq 300); do
        grep -q "^$2" "$1" 2>/dev/null && return 0
        kill -0 "$3" 2>/dev/null || break
        sleep 0.1
    done
    grep -q "^$2" "$1"
}

status=0
# play NAME CLIP [--switch]: starts the probe; stops it with finish.
play() {
    name=$1
    log=$out/$name.log
    rm -f "$log" "$out/$name"*.ppm
    "$probe" "$2" ${3:-} >"$log" 2>"$out/$name.err" &
    pid=$!
    if ! waitfor "$log" shown "$pid"; then
        echo "present_check.sh: $name: no picture was shown" >&2
        cat "$log" "$out/$name.err" >&2
        kill "$pid" 2>/dev/null || true
        status=1
        return 1
    fi
    sleep 0.5  # a few pictures on
}
finish() {
    local probeStatus=0
    wait "$pid" || probeStatus=$?
    cat "$log"
    if [ "$probeStatus" -ne 0 ]; then
        echo "present_check.sh: $name: the probe failed ($probeStatus)" >&2
        cat "$out/$name.err" >&2
        status=1
    fi
}
shot() { import -window root "$out/$1.ppm"; }

if play halves "$out/halves.avi"; then
    shot halves
    finish
    check "$out/halves.ppm" \
        "left half red" -80 0 red "left half red, high" -120 -90 red \
        "right half blue" 80 0 blue "right half blue, low" 120 90 blue \
        "left edge red" -140 0 red "outside the window black" -390 -290 black || status=1
fi

if play rotated "$out/rotated.mp4"; then
    shot rotated
    finish
    check "$out/rotated.ppm" \
        "upper half blue" 0 -80 blue "upper half blue, left" -100 -140 blue \
        "lower half red" 0 80 red "lower half red, right" 100 140 red \
        "beside the upright window black" -140 0 black || status=1
fi

if play alpha "$out/alpha.mkv"; then
    shot alpha
    finish
    check "$out/alpha.ppm" \
        "transparent half grey" -80 -8 grey "transparent half grey, next square" -80 8 grey \
        "opaque half blue" 80 0 blue || status=1
fi

if play two-video "$out/two-video.avi" --switch; then
    shot two-video-first
    if waitfor "$log" switched "$pid"; then
        sleep 0.3
        shot two-video-switched
    else
        echo "present_check.sh: two-video: the v key showed nothing" >&2
        status=1
    fi
    finish
    check "$out/two-video-first.ppm" "the first video stream" 0 0 red || status=1
    [ -f "$out/two-video-switched.ppm" ] &&
        { check "$out/two-video-switched.ppm" "after v, the second" 0 0 blue || status=1; }
    if ! grep -q "^stream 0 .* shown=0 " "$log" || ! grep -q "^stream 1 .* shown=1 " "$log"; then
        echo "present_check.sh: two-video: the report does not name the second stream shown" >&2
        status=1
    fi
fi
exit "$status"
