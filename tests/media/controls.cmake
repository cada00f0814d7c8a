# The server's player: pause, seek and stop given with qtvmm-play --at, played headless through
# the driver (FIXTURES_REQUIRED media_clips), and what was presented compared with the ffmpeg
# command line's own seek (tests/media/control_check.sh). Fast runs but the paced pause, which
# shows the engine's clock halting, and the paced seeks mid-run, where --out must hold exactly
# what was presented; each takes well under a second or two.
find_package(Python3 COMPONENTS Interpreter QUIET)
if(NOT Python3_Interpreter_FOUND)
    return()
endif()

set(QTVMM_CONTROL_DIR ${CMAKE_BINARY_DIR}/media-controls)
# name | clip | check mode and its arguments | qtvmm-play arguments (","-separated)
set(QTVMM_CONTROL_CASES
    "seek_mp4_first_gop|h264_aac.mp4|seek-start,0.3|--fast,--at,0:seek=0.3"
    "seek_mp4_back|h264_aac.mp4|seek-run,0.2|--fast,--at,0.6:seek=0.2"
    "seek_mp4_forward|h264_aac.mp4|seek-run,0.7|--fast,--at,0.2:seek=0.7"
    "seek_mpegts|h264.ts|seek-start,0.5|--fast,--at,0:seek=0.5"
    "seek_webm_vp9_back|vp9.webm|seek-run,0.1|--fast,--at,0.5:seek=0.1"
    "seek_ogg_opus|opus.ogg|seek-start,0.4|--fast,--at,0:seek=0.4"
    "seek_ogg_vorbis_back|vorbis.ogg|seek-run,0.25|--fast,--at,0.6:seek=0.25"
    "seek_mp3|mp3.mp3|seek-start,0.35|--fast,--at,0:seek=0.35"
    "seek_wav_adpcm|adpcm_ms.wav|seek-start,0.4|--fast,--at,0:seek=0.4"
    "seek_wav_adpcm_back|adpcm_ima.wav|seek-run,0.15|--fast,--at,0.5:seek=0.15"
    "seek_avi_bframes|h264_b.avi|seek-start,0.5|--fast,--at,0:seek=0.5"
    "seek_avi_forward|h264_b.avi|seek-run,0.5|--fast,--at,0.2:seek=0.5"
    # In AVI's time base of one picture the seek's offset is rounded to a whole picture (0.25
    # s: 6 of 1/25 s, so the picture at 0.24 s is kept); a seek into the second group of
    # pictures (0.65, 0.73 s: the decoder learns the reordering anew there); the last pictures
    # only come out as the decoder is drained (0.9 s).
    "seek_avi_rounded|h264_b.avi|seek-start,0.25|--fast,--at,0:seek=0.25"
    "seek_avi_second_gop|h264_b.avi|seek-start,0.65|--fast,--at,0:seek=0.65"
    "seek_avi_second_gop_back|h264_b.avi|seek-run,0.73|--fast,--at,0.9:seek=0.73"
    "seek_avi_drained|h264_b.avi|seek-start,0.9|--fast,--at,0:seek=0.9"
    "seek_avi_near_start_pictures|h264_b.avi|seek-decoded,0.1|--fast,--at,0:seek=0.1"
    "seek_webm_opus|opus.webm|seek-start,0.4|--fast,--at,0:seek=0.4"
    "seek_webm_opus_back|opus.webm|seek-run,0.3|--fast,--at,0.6:seek=0.3"
    "seek_paced_back_after_the_end|h264_aac.mp4|seek-run-exact,0.6,0.1|--at,0.6:seek=0.1"
    "seek_paced_forward|h264_aac.mp4|seek-run-exact,0.3,0.7|--at,0.3:seek=0.7"
    "seek_past_end|h264_aac.mp4|past-end|--fast,--at,0:seek=5"
    "pause_fast|h264_aac.mp4|pause|--fast,--check,--at,0.4:pause=0.2"
    "pause_paced|h264_aac.mp4|pause|--check,--at,0.3:pause=0.3"
    "stop|h264_aac.mp4|stop|--fast,--ring-kib,16,--frame,2048,--at,0.5:stop"
    "bad_at|h264_aac.mp4|bad|--fast,--at,1:jump=2")
foreach(entry IN LISTS QTVMM_CONTROL_CASES)
    string(REPLACE "|" ";" fields "${entry}")
    list(GET fields 0 name)
    list(GET fields 1 clip)
    list(GET fields 2 mode)
    list(GET fields 3 args)
    string(REPLACE "," ";" mode "${mode}")
    string(REPLACE "," ";" args "${args}")
    add_test(NAME media_control_${name}
        COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/control_check.sh $<TARGET_FILE:qtvmm-play>
                ${QTVMM_MEDIA_CLIPS_DIR}/${clip} ${QTVMM_CONTROL_DIR}/${name} ${mode}
                -- --library ${QTVMM_LIBRARY_FILE} ${args})
    set_tests_properties(media_control_${name} PROPERTIES
        FIXTURES_REQUIRED media_clips TIMEOUT 60
        ENVIRONMENT "FFMPEG=${QTVMM_FFMPEG_PROGRAM};PYTHON=${Python3_EXECUTABLE}")
endforeach()

# A seek so near the start that the allowance for reordered pictures falls before the start,
# which the AVI demuxer refuses (the command line then fails to seek and presents nothing, so it
# is no oracle here): played from the start and cut where the command line's timestamps put it,
# 0.1 s being 4 ticks of the stream's 32/1225 s, so 36 of the 40 MP3 frames of 1152 samples.
add_test(NAME media_control_seek_avi_near_start
    COMMAND $<TARGET_FILE:qtvmm-play> ${QTVMM_MEDIA_CLIPS_DIR}/h264_b.avi --headless
            --library ${QTVMM_LIBRARY_FILE} --fast --at 0:seek=0.1)
set_tests_properties(media_control_seek_avi_near_start PROPERTIES
    FIXTURES_REQUIRED media_clips TIMEOUT 60
    PASS_REGULAR_EXPRESSION "41472 audio samples +played\nverdict: played"
    FAIL_REGULAR_EXPRESSION "not made|damaged")
