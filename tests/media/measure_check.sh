#!/bin/bash
# measure_check.sh PLAY OUT_DIR CASE: what a viewer lives, measured by qtvmm-play.
#   sync  a flash-and-beep clip (a white picture and a 1 kHz beep at the start of every second)
#         played in a window under a virtual X server with SDL's dummy audio device: every
#         picture shown is in the presentation log, the audio buffers too, and the measured A/V
#         sync (pictures against the device's playing of the same media time, its own buffer
#         counted) is within +-20 ms at the 99th percentile;
#   link  a clip played paced over a link at less than its bitrate: the stalls are reported
#         and nothing is lost (every picture and sample equals decoding the file directly);
#   sweep the link sweep (tools/play/link_sweep.sh) of a clip at 1.25 times its highest
#         one-second bitrate with a 50 ms delay: no stall, and the sound starts with the
#         picture (no stream's samples held back on the channel behind another's; with the
#         streams sent one after the other the sound started more than a second late).
set -euo pipefail

if [ $# -ne 3 ]; then
    echo "usage: $0 PLAY OUT_DIR sync|link|sweep" >&2
    exit 2
fi
play=$1
out=$2/$3
case=$3
ffmpeg=${FFMPEG:-ffmpeg}
python=${PYTHON:-python3}
mkdir -p "$out"
clip() { "$ffmpeg" -hide_banner -nostdin -loglevel error -y "$@"; }

case $case in
sync)
    if [ -z "${MEASURE_CHECK_INNER:-}" ]; then
        for tool in xvfb-run "$ffmpeg" "$python"; do
            if ! command -v "$tool" >/dev/null 2>&1; then
                echo "measure_check.sh: $tool is not installed" >&2
                exit 1
            fi
        done
        clip -f lavfi -i "color=c=black:s=320x240:r=25:d=4,drawbox=c=white:t=fill:enable='lt(mod(t,1),0.08)'" \
            -f lavfi -i "sine=f=1000:sample_rate=48000:d=4,volume=enable='gte(mod(t,1),0.08)':volume=0" \
            -c:v libx264 -preset veryfast -g 25 -pix_fmt yuv420p -c:a aac -b:a 96k -shortest \
            "$out/flash.mp4"
        # No session bus: see present_check.sh.
        MEASURE_CHECK_INNER=1 SDL_AUDIODRIVER=dummy DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus \
            exec xvfb-run -a -s "-screen 0 800x600x24 -br -nolisten tcp" "$0" "$@"
    fi
    "$play" "$out/flash.mp4" --quiet --json "$out/flash.json" --presentation-log "$out/flash.csv"
    ;;
link)
    # About 300 kbit/s carried at 150 kbit/s.
    clip -f lavfi -i "testsrc2=size=320x240:rate=25:duration=2" \
        -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=2" -map 0:v -map 1:a \
        -c:v libx264 -preset veryfast -b:v 240k -maxrate 240k -bufsize 240k -g 25 \
        -pix_fmt yuv420p -c:a aac -b:a 64k "$out/slow.mp4"
    "$play" "$out/slow.mp4" --headless --check --link 150k/20ms --quiet \
        --json "$out/slow.json" --presentation-log "$out/slow.csv"
    ;;
sweep)
    clip -f lavfi -i "testsrc2=size=320x240:rate=25:duration=3" \
        -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=3" -map 0:v -map 1:a \
        -c:v libx264 -preset veryfast -b:v 240k -maxrate 240k -bufsize 240k -g 50 \
        -pix_fmt yuv420p -c:a aac -b:a 64k "$out/clip.mp4"
    # Two decoder threads: with many, the first picture waits for as many samples as there are
    # threads, and the clock starts without it (the engine's start, not the channel's).
    PLAY_ARGS="--threads 2" FFPROBE=${FFPROBE:-$(dirname "$(command -v "$ffmpeg")")/ffprobe} PYTHON=$python \
        bash "$(dirname "$0")/../../tools/play/link_sweep.sh" "$play" "$out/clip.mp4" "$out" 1.25 \
        >/dev/null
    "$python" - "$out/sweep.csv" <<'PY'
import csv, sys
row = list(csv.DictReader(open(sys.argv[1])))[0]
failures = []
if row["verdict"] != "played":
    failures.append(f"verdict {row['verdict']}")
if int(row["video_stalls"]) + int(row["audio_stalls"]) != 0:
    failures.append(f"{row['video_stalls']} video and {row['audio_stalls']} audio stalls")
if not row["startup_s"] or not row["audio_startup_s"] or \
        abs(float(row["audio_startup_s"]) - float(row["startup_s"])) > 0.3:
    failures.append(f"the picture at {row['startup_s']} s, the sound at {row['audio_startup_s']} s")
print(f"measure_check sweep: at 1.25x, startup {row['startup_s']} s, sound {row['audio_startup_s']} s, "
      f"{row['video_stalls']}+{row['audio_stalls']} stalls")
for f in failures:
    print(f"measure_check sweep: FAIL: {f}")
sys.exit(1 if failures else 0)
PY
    exit
    ;;
*)
    echo "measure_check.sh: unknown case $case" >&2
    exit 2
    ;;
esac

"$python" - "$out" "$case" <<'PY'
import csv, json, sys

out, case = sys.argv[1], sys.argv[2]
name = "flash" if case == "sync" else "slow"
doc = json.load(open(f"{out}/{name}.json"))
rows = list(csv.DictReader(open(f"{out}/{name}.csv")))
p = doc["presentation"]
failures = []
def want(ok, what):
    if not ok:
        failures.append(what)

pictures = [r for r in rows if r["stream"].startswith("video")]
audio = [r for r in rows if r["stream"].startswith("audio")]
video = [s for s in doc["streams"] if s["kind"] == "video"][0]
want(len(pictures) > 0 and len(audio) > 0, "the log holds pictures and audio buffers")
walls = [float(r["wall_s"]) for r in rows]
want(walls == sorted(walls), "the log is in the order things happened")
want(p["startup_s"] is not None and p["startup_s"] > 0, "a startup time")
sync = p["av_sync_ms"]
if case == "sync":
    shown = doc["pictures_shown"]
    want(len(pictures) == shown, f"{len(pictures)} pictures logged, {shown} shown")
    want(video["pictures"] == 100, f"{video['pictures']} pictures of 100 presented")
    want(sync["audio_device"], "the sound came from the audio device")
    want(sync["pairs"] >= 90, f"{sync['pairs']} pictures paired with their sound")
    want(abs(sync["p99_abs"]) <= 20, f"A/V sync at p99 {sync['p99_abs']:.1f} ms, beyond 20 ms")
    want(doc["exit_status"] == 0, f"exit status {doc['exit_status']}")
else:
    want(doc["verdict"] == "PASS", f"verdict {doc['verdict']}")
    want(p["stalls"] > 0 and p["stall_s"] > 0,
         f"{p['stalls']} stalls ({p['stall_s']} s) over a link slower than the clip")
    want(sum(s["stalls"] for s in doc["streams"] if "stalls" in s) == p["stalls"],
         "the streams' stalls add up to the whole")
    want(len(pictures) == video["pictures"], "every picture presented is logged")
print(f"measure_check {case}: startup {p['startup_s']:.3f} s, {p['stalls']} stalls "
      f"({p['stall_s']:.2f} s), A/V sync {sync['median']:+.1f} ms median, "
      f"+-{sync['p99_abs']:.1f} ms p99 over {sync['pairs']} pictures")
for f in failures:
    print(f"measure_check {case}: FAIL: {f}")
sys.exit(1 if failures else 0)
PY
