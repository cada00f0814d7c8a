#!/usr/bin/env bash
# make_clips.sh <out dir> - makes the short test clips of the real-media tests with the ffmpeg
# command line: about 1 s each, small pictures, one per codec and the container that carries it
# naturally, plus a few files of several streams. Every command is deterministic (bit-exact
# muxers and encoders, one encoder thread).
#
# Writes <out dir>/clips.txt, one line per clip: "<file name> <notes...>". The notes are
#   container=<libavformat muxer name>
#   video:<codec> / audio:<codec> / subtitle:<codec>, one per stream in file order
#   and, for some clips, a property such as channels=6 or bits=24.
# A clip whose encoder the local ffmpeg lacks is not made; its line reads
#   "<file name> skipped encoder=<name>" (the file does not exist).
#
# Clips already made are reused while the stamp (the hash of this script and its helper, and
# ffmpeg's version) matches. FFMPEG names the program (default: ffmpeg on PATH); CLIPS_JOBS the
# number of encodes run at once (default 2).
set -euo pipefail

if [ $# -ne 1 ]; then
    echo "usage: $0 <out dir>" >&2
    exit 2
fi
out=$1
ffmpeg=${FFMPEG:-ffmpeg}
jobs=${CLIPS_JOBS:-2}

if ! command -v "$ffmpeg" >/dev/null 2>&1; then
    echo "make_clips.sh: $ffmpeg not found (make deps installs the ffmpeg command line)" >&2
    exit 1
fi

mkdir -p "$out"
stamp="$(cat "$0" "$(dirname "$0")/clear_reorder_field.py" | sha256sum | cut -d' ' -f1)"
stamp="$stamp $("$ffmpeg" -hide_banner -version | head -n 1)"
if [ -f "$out/clips.txt" ] && [ -f "$out/.stamp" ] && [ "$(cat "$out/.stamp")" = "$stamp" ]; then
    echo "make_clips.sh: clips in $out are up to date"
    exit 0
fi
rm -f "$out/.stamp" "$out/clips.txt"

work=$(mktemp -d "$out/.work.XXXXXX")
trap 'rm -rf "$work"' EXIT

encoders=$("$ffmpeg" -hide_banner -encoders 2>/dev/null | awk 'NR > 10 {print $2}')
has_encoder() { grep -qx -- "$1" <<<"$encoders"; }
av1_encoder=
for candidate in libsvtav1 libaom-av1; do
    if has_encoder "$candidate"; then
        av1_encoder=$candidate
        break
    fi
done

# Inputs: a moving test picture and tones. Everything one second long.
vsrc=(-f lavfi -i "testsrc2=size=176x144:rate=25:duration=1")
vsrc320=(-f lavfi -i "testsrc2=size=320x240:rate=25:duration=1")
mono=(-f lavfi -i "sine=frequency=440:sample_rate=44100:duration=1")
tones="sin(440*2*PI*t)|0.5*sin(660*2*PI*t)"
stereo=(-f lavfi -i "aevalsrc=$tones:channel_layout=stereo:sample_rate=48000:duration=1")
stereo44=(-f lavfi -i "aevalsrc=$tones:channel_layout=stereo:sample_rate=44100:duration=1")
tones6="sin(440*2*PI*t)|sin(550*2*PI*t)|sin(660*2*PI*t)|0.3*sin(110*2*PI*t)"
tones6="$tones6|sin(770*2*PI*t)|sin(880*2*PI*t)"
surround=(-f lavfi -i "aevalsrc=$tones6:channel_layout=5.1:sample_rate=48000:duration=1")
exact=(-fflags +bitexact -flags +bitexact -threads 1 -map_metadata -1)

cat >"$work/subtitles.srt" <<'SRT'
1
00:00:00,000 --> 00:00:00,500
first line

2
00:00:00,500 --> 00:00:01,000
second line
SRT

# clip <file> "<notes>" "<encoders>" <ffmpeg arguments...>
# Queues one clip; made in the background, at most $jobs at a time.
lines=()
running=0
failed=0
clip() {
    local file=$1 notes=$2 needs=$3
    shift 3
    local encoder
    for encoder in $needs; do
        if ! has_encoder "$encoder"; then
            lines+=("$file skipped encoder=$encoder")
            return 0
        fi
    done
    lines+=("$file $notes")
    if [ "$running" -ge "$jobs" ]; then
        wait -n || failed=1
        running=$((running - 1))
    fi
    (
        if "$ffmpeg" -hide_banner -nostdin -loglevel error -y "$@" "$work/$file" \
                >"$work/$file.log" 2>&1; then
            mv -f "$work/$file" "$out/$file"
        else
            echo "make_clips.sh: making $file failed:" >&2
            cat "$work/$file.log" >&2
            exit 1
        fi
    ) &
    running=$((running + 1))
}

# ---- Video --------------------------------------------------------------------------------
x264=(-c:v libx264 -preset veryfast -g 12 -pix_fmt yuv420p)
clip h264.mp4 "container=mp4 video:h264" libx264 \
    "${vsrc[@]}" "${exact[@]}" "${x264[@]}"
clip h264.ts "container=mpegts video:h264" libx264 \
    "${vsrc[@]}" "${exact[@]}" "${x264[@]}"
clip h264.h264 "container=h264 video:h264" libx264 \
    "${vsrc[@]}" "${exact[@]}" "${x264[@]}"
clip hevc.mkv "container=matroska video:hevc" libx265 \
    "${vsrc[@]}" "${exact[@]}" -c:v libx265 -preset ultrafast -pix_fmt yuv420p \
    -x265-params "pools=none:frame-threads=1:keyint=12:log-level=error"
clip hevc.mp4 "container=mp4 video:hevc" libx265 \
    "${vsrc[@]}" "${exact[@]}" -c:v libx265 -preset ultrafast -pix_fmt yuv420p -tag:v hvc1 \
    -x265-params "pools=none:frame-threads=1:keyint=12:log-level=error"
clip vp8.webm "container=webm video:vp8" libvpx \
    "${vsrc[@]}" "${exact[@]}" -c:v libvpx -deadline realtime -cpu-used 8 -b:v 300k -g 12
clip vp9.webm "container=webm video:vp9" libvpx-vp9 \
    "${vsrc[@]}" "${exact[@]}" -c:v libvpx-vp9 -deadline realtime -cpu-used 8 -b:v 300k \
    -g 12 -row-mt 0
if [ "$av1_encoder" = libsvtav1 ]; then
    clip av1.mkv "container=matroska video:av1" libsvtav1 \
        "${vsrc[@]}" "${exact[@]}" -c:v libsvtav1 -preset 12 -g 12 -pix_fmt yuv420p \
        -svtav1-params "lp=1"
elif [ "$av1_encoder" = libaom-av1 ]; then
    clip av1.mkv "container=matroska video:av1" libaom-av1 \
        "${vsrc[@]}" "${exact[@]}" -c:v libaom-av1 -usage realtime -cpu-used 10 -g 12 \
        -pix_fmt yuv420p
else
    lines+=("av1.mkv skipped encoder=libsvtav1")
fi
clip mpeg1.mpg "container=mpeg video:mpeg1video" mpeg1video \
    "${vsrc[@]}" "${exact[@]}" -c:v mpeg1video -q:v 4 -g 12
clip mpeg2.ts "container=mpegts video:mpeg2video" mpeg2video \
    "${vsrc[@]}" "${exact[@]}" -c:v mpeg2video -q:v 4 -g 12
clip mpeg4.avi "container=avi video:mpeg4 tag=XVID" mpeg4 \
    "${vsrc[@]}" "${exact[@]}" -c:v mpeg4 -q:v 4 -g 12 -vtag XVID
clip mpeg4.mp4 "container=mp4 video:mpeg4" mpeg4 \
    "${vsrc[@]}" "${exact[@]}" -c:v mpeg4 -q:v 4 -g 12
clip msmpeg4v2.avi "container=avi video:msmpeg4v2" msmpeg4v2 \
    "${vsrc[@]}" "${exact[@]}" -c:v msmpeg4v2 -q:v 4 -g 12
clip msmpeg4v3.avi "container=avi video:msmpeg4v3" msmpeg4 \
    "${vsrc[@]}" "${exact[@]}" -c:v msmpeg4 -q:v 4 -g 12
clip wmv1.asf "container=asf video:wmv1" wmv1 \
    "${vsrc[@]}" "${exact[@]}" -c:v wmv1 -q:v 4 -g 12
clip wmv2.asf "container=asf video:wmv2" wmv2 \
    "${vsrc[@]}" "${exact[@]}" -c:v wmv2 -q:v 4 -g 12
clip mjpeg.avi "container=avi video:mjpeg" mjpeg \
    "${vsrc[@]}" "${exact[@]}" -c:v mjpeg -q:v 4 -pix_fmt yuvj420p

# Containers that store no presentation times (AVI: pictures with B-frames in decoding order)
# or only some (MPEG program streams), and codecs without a RIFF tag (QuickTime's).
clip h264_b.avi "container=avi video:h264 audio:mp3" "libx264 libmp3lame" \
    "${vsrc[@]}" "${stereo44[@]}" "${exact[@]}" -map 0:v -map 1:a "${x264[@]}" -bf 3 \
    -c:a libmp3lame -b:a 96k
clip mpeg4_b.avi "container=avi video:mpeg4 tag=XVID" mpeg4 \
    "${vsrc[@]}" "${exact[@]}" -c:v mpeg4 -q:v 4 -g 12 -bf 2 -vtag XVID
clip mpeg2.mpg "container=mpeg video:mpeg2video audio:mp2" "mpeg2video mp2" \
    "${vsrc[@]}" "${stereo[@]}" "${exact[@]}" -map 0:v -map 1:a -c:v mpeg2video -q:v 4 -g 12 \
    -bf 2 -c:a mp2 -b:a 128k
clip h264_aac.flv "container=flv video:h264 audio:aac" "libx264 aac" \
    "${vsrc[@]}" "${stereo44[@]}" "${exact[@]}" -map 0:v -map 1:a "${x264[@]}" -c:a aac -b:a 96k
clip prores.mov "container=mov video:prores audio:pcm_s16be" "prores_ks pcm_s16be" \
    "${vsrc[@]}" "${stereo[@]}" "${exact[@]}" -map 0:v -map 1:a -c:v prores_ks -profile:v 0 \
    -c:a pcm_s16be
# DNxHR takes pictures of at least 256x120.
clip dnxhd.mov "container=mov video:dnxhd" dnxhd \
    -f lavfi -i "testsrc2=size=256x144:rate=25:duration=1" "${exact[@]}" -c:v dnxhd \
    -profile:v dnxhr_lb -pix_fmt yuv422p
# Lossless pictures larger than the default ring (2 MiB): the file source raises the ring.
clip ffv1_1080.mkv "container=matroska video:ffv1 large" ffv1 \
    -f lavfi -i "testsrc2=size=1920x1080:rate=25:duration=0.12,noise=alls=40:allf=t" \
    "${exact[@]}" -c:v ffv1 -g 1
# A video track and an audio track without a single packet.
clip empty_audio.mkv "container=matroska video:h264 audio:aac empty=audio" "libx264 aac" \
    "${vsrc[@]}" -f lavfi -i "anullsrc=r=48000:cl=stereo" "${exact[@]}" -map 0:v -map 1:a \
    "${x264[@]}" -c:a aac -af "atrim=end_sample=0" -t 1
# B-frames without the reorder field in the headers (bitstream_restriction_flag cleared below):
# the demuxer finds the delay by decoding, the media type carries it.
clip h264_noreorder.ts "container=mpegts video:h264 noreorder" libx264 \
    "${vsrc[@]}" "${exact[@]}" "${x264[@]}" -bf 3
# For the window's tests: a phone's rotation in the display matrix, interlaced pictures,
# pictures with alpha.
clip rotated.mp4 "container=mp4 video:h264 rotate=90" libx264 \
    "${vsrc[@]}" "${exact[@]}" "${x264[@]}" -metadata:s:v:0 rotate=90
clip interlaced.mpg "container=mpeg video:mpeg2video interlaced" mpeg2video \
    "${vsrc[@]}" "${exact[@]}" -c:v mpeg2video -q:v 4 -g 12 -flags +ilme+ildct -top 1
clip alpha.webm "container=webm video:vp9 alpha" libvpx-vp9 \
    -f lavfi -i "testsrc2=size=176x144:rate=25:duration=1,format=rgba,colorchannelmixer=aa=0.5" \
    "${exact[@]}" -c:v libvpx-vp9 -pix_fmt yuva420p -deadline realtime -cpu-used 8 -b:v 300k \
    -g 12 -row-mt 0

# ---- Audio --------------------------------------------------------------------------------
clip aac.m4a "container=mp4 audio:aac channels=2" aac \
    "${stereo[@]}" "${exact[@]}" -c:a aac -b:a 96k
clip aac51.m4a "container=mp4 audio:aac channels=6" aac \
    "${surround[@]}" "${exact[@]}" -c:a aac -b:a 192k
clip mp3.mp3 "container=mp3 audio:mp3" libmp3lame \
    "${stereo44[@]}" "${exact[@]}" -c:a libmp3lame -b:a 96k -write_xing 0
clip mp2.mp2 "container=mp2 audio:mp2" mp2 \
    "${stereo[@]}" "${exact[@]}" -c:a mp2 -b:a 128k
clip ac3.ac3 "container=ac3 audio:ac3 channels=6" ac3 \
    "${surround[@]}" "${exact[@]}" -c:a ac3 -b:a 192k
clip eac3.eac3 "container=eac3 audio:eac3" eac3 \
    "${stereo[@]}" "${exact[@]}" -c:a eac3 -b:a 96k
clip opus.ogg "container=ogg audio:opus" libopus \
    "${stereo[@]}" "${exact[@]}" -c:a libopus -b:a 64k
clip opus.webm "container=webm audio:opus" libopus \
    "${stereo[@]}" "${exact[@]}" -c:a libopus -b:a 64k
clip vorbis.ogg "container=ogg audio:vorbis" libvorbis \
    "${stereo44[@]}" "${exact[@]}" -c:a libvorbis -q:a 3
clip flac16.flac "container=flac audio:flac bits=16" flac \
    "${stereo44[@]}" "${exact[@]}" -c:a flac -sample_fmt s16
clip flac24.flac "container=flac audio:flac bits=24" flac \
    "${stereo[@]}" "${exact[@]}" -c:a flac -sample_fmt s32 -bits_per_raw_sample 24
clip wma1.asf "container=asf audio:wmav1" wmav1 \
    "${stereo44[@]}" "${exact[@]}" -c:a wmav1 -b:a 96k
clip wma2.asf "container=asf audio:wmav2" wmav2 \
    "${stereo44[@]}" "${exact[@]}" -c:a wmav2 -b:a 96k
for pcm in u8 s16le s24le s32le f32le; do
    clip "pcm_$pcm.wav" "container=wav audio:pcm_$pcm" "pcm_$pcm" \
        "${stereo44[@]}" "${exact[@]}" -c:a "pcm_$pcm"
done
clip pcm_s16le_51.wav "container=wav audio:pcm_s16le channels=6" pcm_s16le \
    "${surround[@]}" "${exact[@]}" -c:a pcm_s16le
clip alaw.wav "container=wav audio:pcm_alaw" pcm_alaw \
    "${mono[@]}" "${exact[@]}" -c:a pcm_alaw -ar 8000
clip mulaw.wav "container=wav audio:pcm_mulaw" pcm_mulaw \
    "${mono[@]}" "${exact[@]}" -c:a pcm_mulaw -ar 8000
clip adpcm_ms.wav "container=wav audio:adpcm_ms" adpcm_ms \
    "${stereo44[@]}" "${exact[@]}" -c:a adpcm_ms
clip alac.m4a "container=ipod audio:alac" alac \
    "${stereo[@]}" "${exact[@]}" -c:a alac
clip truehd.mka "container=matroska audio:truehd" truehd \
    "${stereo[@]}" "${exact[@]}" -c:a truehd -strict -2
clip pcm_s24be.mov "container=mov audio:pcm_s24be" pcm_s24be \
    "${stereo[@]}" "${exact[@]}" -c:a pcm_s24be
clip adpcm_ima.wav "container=wav audio:adpcm_ima_wav" adpcm_ima_wav \
    "${stereo44[@]}" "${exact[@]}" -c:a adpcm_ima_wav

# ---- Several streams ----------------------------------------------------------------------
clip h264_aac.mp4 "container=mp4 video:h264 audio:aac" "libx264 aac" \
    "${vsrc320[@]}" "${stereo[@]}" "${exact[@]}" -map 0:v -map 1:a "${x264[@]}" \
    -c:a aac -b:a 96k
clip subtitles.mkv "container=matroska video:h264 audio:opus subtitle:subrip" \
    "libx264 libopus srt" \
    "${vsrc[@]}" "${stereo[@]}" -i "$work/subtitles.srt" "${exact[@]}" \
    -map 0:v -map 1:a -map 2:s "${x264[@]}" -c:a libopus -b:a 64k -c:s srt

while [ "$running" -gt 0 ]; do
    wait -n || failed=1
    running=$((running - 1))
done
if [ "$failed" -ne 0 ]; then
    exit 1
fi
if [ -f "$out/h264_noreorder.ts" ]; then
    offset=$("$ffmpeg" -hide_banner -nostdin -v debug -i "$out/h264_noreorder.ts" -c copy \
        -bsf:v trace_headers -f null - 2>&1 | awk '/bitstream_restriction_flag/ {print $4; exit}')
    if [ -z "$offset" ] ||
        ! python3 "$(dirname "$0")/clear_reorder_field.py" "$out/h264_noreorder.ts" "$offset"; then
        echo "make_clips.sh: cannot clear the reorder field of h264_noreorder.ts" >&2
        rm -f "$out/h264_noreorder.ts"
        exit 1
    fi
fi

printf '%s\n' "${lines[@]}" >"$work/clips.txt"
mv -f "$work/clips.txt" "$out/clips.txt"
echo "$stamp" >"$out/.stamp"
echo "make_clips.sh: $(grep -vc ' skipped ' "$out/clips.txt") clips in $out"
