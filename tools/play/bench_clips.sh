#!/usr/bin/env bash
# bench_clips.sh <dir> - the clips of qtvmm_play_bench, made with the ffmpeg command line:
# <dir>/video-1080p.mp4 (5 s of 1080p30 H.264, a moving test picture with noise, so that
# decoding takes real work) and <dir>/audio.m4a (5 minutes of stereo AAC at 48 kHz). Clips
# already made are kept while this script stays the same. FFMPEG names the program.
set -euo pipefail
dir=$1
ffmpeg=${FFMPEG:-ffmpeg}
mkdir -p "$dir"
stamp="$(sha256sum "$0" | cut -d' ' -f1)"
if [ -f "$dir/.stamp" ] && [ "$(cat "$dir/.stamp")" = "$stamp" ] &&
    [ -f "$dir/video-1080p.mp4" ] && [ -f "$dir/audio.m4a" ]; then
    exit 0
fi
echo "bench_clips.sh: making the clips in $dir"
"$ffmpeg" -hide_banner -nostdin -loglevel error -y \
    -f lavfi -i "testsrc2=size=1920x1080:rate=30:duration=5,noise=alls=8:allf=t" \
    -c:v libx264 -preset veryfast -crf 23 -g 60 -pix_fmt yuv420p "$dir/video-1080p.mp4"
"$ffmpeg" -hide_banner -nostdin -loglevel error -y \
    -f lavfi -i "aevalsrc=sin(440*2*PI*t)|0.5*sin(660*2*PI*t):channel_layout=stereo:sample_rate=48000:duration=300" \
    -c:a aac -b:a 128k "$dir/audio.m4a"
echo "$stamp" >"$dir/.stamp"
