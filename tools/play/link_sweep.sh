#!/bin/bash
# link_sweep.sh PLAY CLIP OUT_DIR [FACTOR...]: plays CLIP paced (headless) through qtvmm-play
# over links whose rate is FACTOR times the clip's highest one-second bitrate (all streams
# together), with a 50 ms one-way delay, and tabulates what a viewer lives: startup (open to the
# first picture), the sound's startup, stalls after the start (count and seconds) and pictures
# dropped late. Writes OUT_DIR/sweep.csv, OUT_DIR/sweep.md (a Markdown table) and, with gnuplot,
# OUT_DIR/sweep.png (startup and stall time against the rate). Factors: 0.8 1 1.25 1.5 2.
# PLAY_ARGS: further qtvmm-play options (words split at blanks), e.g. "--threads 2".
set -euo pipefail

if [ $# -lt 3 ] || [ "$1" = --help ]; then
    echo "usage: $0 PLAY CLIP OUT_DIR [FACTOR...]" >&2
    [ "${1:-}" = --help ] && exit 0
    exit 2
fi
play=$1
clip=$2
out=$3
shift 3
factors=("$@")
[ ${#factors[@]} -gt 0 ] || factors=(0.8 1 1.25 1.5 2)
delay=${DELAY:-50ms}
ffprobe=${FFPROBE:-ffprobe}
python=${PYTHON:-python3}
mkdir -p "$out"
[ -r "$clip" ] || { echo "link_sweep.sh: $clip: cannot be read" >&2; exit 2; }

# The highest bitrate over any one second of media time (every stream's packets by their
# presentation time), in bit/s.
peak=$("$ffprobe" -v error -show_entries packet=pts_time,size -of csv=p=0 "$clip" |
    "$python" -c '
import sys
per = {}
for line in sys.stdin:
    fields = line.strip().split(",")
    if len(fields) < 2 or fields[0] in ("", "N/A"):
        continue
    t, size = float(fields[0]), int(fields[1])
    per[int(t)] = per.get(int(t), 0) + size
print(max(per.values()) * 8 if per else 0)')
[ "$peak" -gt 0 ] || { echo "link_sweep.sh: $clip: no packets" >&2; exit 2; }

echo "factor,rate_bps,startup_s,audio_startup_s,video_stalls,video_stall_s,audio_stalls,audio_stall_s,late_drops,verdict" >"$out/sweep.csv"
for f in "${factors[@]}"; do
    rate=$("$python" -c "print(int(round($peak * $f)))")
    json=$out/sweep-$f.json
    # shellcheck disable=SC2086
    "$play" "$clip" --headless --quiet --link "$rate/$delay" --json "$json" ${PLAY_ARGS:-} || true
    "$python" - "$json" "$f" "$rate" >>"$out/sweep.csv" <<'PY'
import json, sys
doc = json.load(open(sys.argv[1]))
p = doc.get("presentation", {})
first = p.get("first_presented_s", {})
audio = [v for k, v in first.items() if k.startswith("audio")]
def num(v):
    return "" if v is None else f"{v:.3f}"
def stalls(kind):
    streams = [s for s in doc.get("streams", []) if s.get("kind") == kind and "stalls" in s]
    return [str(sum(s["stalls"] for s in streams)), num(sum(s["stall_s"] for s in streams))]
print(",".join([sys.argv[2], sys.argv[3], num(p.get("startup_s")),
                num(min(audio)) if audio else ""] + stalls("video") + stalls("audio") +
               [str(p.get("late_drops", "")), doc.get("verdict", "")]))
PY
done

"$python" - "$out/sweep.csv" "$clip" "$peak" "$delay" >"$out/sweep.md" <<'PY'
import csv, os, sys
rows = list(csv.DictReader(open(sys.argv[1])))
print(f"{os.path.basename(sys.argv[2])}, highest one-second bitrate {int(sys.argv[3]) / 1e6:.2f} "
      f"Mbit/s, {sys.argv[4]} one-way delay:\n")
print("| rate | link | startup (s) | sound starts (s) | video stalls | video stalled (s) | "
      "audio stalls | audio stalled (s) | late drops |")
print("|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
for r in rows:
    print(f"| {r['factor']}x | {int(r['rate_bps']) / 1e6:.2f} Mbit/s | {r['startup_s']} | "
          f"{r['audio_startup_s']} | {r['video_stalls']} | {r['video_stall_s']} | "
          f"{r['audio_stalls']} | {r['audio_stall_s']} | {r['late_drops']} |")
PY
cat "$out/sweep.md"

if command -v gnuplot >/dev/null 2>&1; then
    gnuplot <<GP
set terminal pngcairo size 900,500 font ',10'
set output '$out/sweep.png'
set datafile separator ','
set title 'qtvmm-play over a link: startup and stalls against the link rate ($delay one-way)' noenhanced
set xlabel 'link rate (x the highest one-second bitrate)'
set ylabel 'seconds'
set y2label 'stalls'
set ytics nomirror
set y2tics
set grid
set key top right
set y2range [0:*]
set xrange [0.7:2.1]
set yrange [0:*]
plot '$out/sweep.csv' every ::1 using 1:3 with linespoints title 'startup (first picture)', \
     '' every ::1 using 1:4 with linespoints title 'sound starts', \
     '' every ::1 using 1:6 with linespoints title 'video stalled (s)', \
     '' every ::1 using 1:8 with linespoints title 'audio stalled (s)', \
     '' every ::1 using 1:(\$5+\$7) axes x1y2 with impulses linewidth 3 title 'stalls (right axis)'
GP
    echo "link_sweep.sh: plot $out/sweep.png"
fi
