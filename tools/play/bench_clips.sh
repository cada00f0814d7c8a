#!/usr/bin/env bash
# bench_clips.sh <dir> - the clips of qtvmm_play_bench, made with the ffmpeg command line:
# <dir>/video-1080p.mp4 (5 s of 1080p30 H.264, a moving test picture with noise, so that
# decoding takes real work), <dir>/audio.m4a (5 minutes of stereo AAC at 48 kHz) and, for the
# link sweep (link_sweep.sh), <dir>/sweep-720p.mp4 (12 s of 720p25 H.264 at about 2 Mbit/s with
# a key frame every 2 seconds, and stereo AAC at 128 kbit/s). Clips
# already made are kept while this script stays the same. FFMPEG names the program.
set -euo pipefail
dir=$1
ffmpeg=${FFMPEG:-ffmpeg}
mkdir -p "$dir"
stamp="$(sha256sum "$0" | cut -d' ' -f1)"
if [ -f "$dir/.stamp" ] && [ "$(cat "$dir/.stamp")" = "$stamp" ] &&
    [ -f "$dir/video-1080p.mp4" ] && [ -f "$dir/audio.m4a" ] && [ -f "$dir/sweep-720p.mp4" ]; then
    exit 0
fi
echo "bench_clips.sh: making the clips in $dir"
"$ffmpeg" -hide_banner -nostdin -loglevel error -y \
    -f lavfi -i "testsrc2=size=1920x1080:rate=30:duration=5,noise=alls=8:allf=t" \
    -c:v libx264 -preset veryfast -crf 23 -g 60 -pix_fmt yuv420p "$dir/video-1080p.mp4"
"$ffmpeg" -hide_banner -nostdin -loglevel error -y \
    -f lavfi -i "aevalsrc=sin(440*2*PI*t)|0.5*sin(660*2*PI*t):channel_layout=stereo:sample_rate=48000:duration=300" \
    -c:a aac -b:a 128k "$dir/audio.m4a"
"$ffmpeg" -hide_banner -nostdin -loglevel error -y \
    -f lavfi -i "testsrc2=size=1280x720:rate=25:duration=12,noise=alls=4:allf=t" \
    -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=12" -map 0:v -map 1:a \
    -c:v libx264 -preset veryfast -b:v 2M -maxrate 2.4M -bufsize 2M -g 50 -pix_fmt yuv420p \
    -c:a aac -b:a 128k -ac 2 "$dir/sweep-720p.mp4"
echo "$stamp" >"$dir/.stamp"
