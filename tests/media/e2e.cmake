# End-to-end tests of qtvmm-play on the clips (FIXTURES_REQUIRED media_clips): each clip played
# through the driver headless and fast with small rings and 2048-byte frames, so that samples
# span many packets and flow control pauses the server; what the engine decoded must equal
# decoding the file directly (--check) and the ffmpeg command line's own framemd5 and s16le
# output (tests/media/e2e_check.sh). Then the refused streams and the bad inputs
# (tests/media/e2e_bad.sh). Each is a CTest entry of its own, so they run in parallel.
find_package(Python3 COMPONENTS Interpreter QUIET)
if(NOT Python3_Interpreter_FOUND)
    message(STATUS "qtvmm: python3 missing; the end-to-end media tests are not registered")
    return()
endif()

set(QTVMM_E2E_DIR ${CMAKE_BINARY_DIR}/media-e2e)
set(QTVMM_E2E_ENV "FFMPEG=${QTVMM_FFMPEG_PROGRAM}" "PYTHON=${Python3_EXECUTABLE}")
set(QTVMM_E2E_PLAY $<TARGET_FILE:qtvmm-play>)

# name | clip | ring KiB | frame | further qtvmm-play arguments (";"-separated). Rings are a
# fraction of each clip's data, so that the ring fills and the server is told to pause.
set(QTVMM_E2E_CASES
    "mp4|h264_aac.mp4|16|2048|"
    "mp4_hevc|hevc.mp4|8|2048|"
    "matroska|hevc.mkv|8|2048|"
    "webm|vp9.webm|8|2048|"
    "webm_opus|opus.webm|4|2048|"
    "avi|mpeg4.avi|16|2048|"
    "asf|wmv2.asf|16|2048|"
    "asf_wma|wma2.asf|4|2048|"
    "ogg|opus.ogg|4|2048|"
    "ogg_vorbis|vorbis.ogg|4|8192|"
    "wav|pcm_s16le_51.wav|64|2048|"
    "flac|flac24.flac|64|2048|"
    "mpegts|h264.ts|8|2048|"
    "avi_bframes|h264_b.avi|16|2048|"
    "avi_xvid_bframes|mpeg4_b.avi|16|2048|"
    "mpeg_ps|mpeg2.mpg|16|2048|"
    "flv|h264_aac.flv|16|2048|"
    "mov_prores|prores.mov|64|2048|"
    "mov_dnxhd|dnxhd.mov|64|2048|"
    "alac|alac.m4a|16|2048|"
    "truehd|truehd.mka|16|2048|"
    "pcm_big_endian|pcm_s24be.mov|64|2048|"
    "ffv1_large_pictures|ffv1_1080.mkv|2048|8192|"
    "rotated|rotated.mp4|8|2048|"
    "interlaced|interlaced.mpg|16|2048|"
    "alpha|alpha.webm|16|2048|"
    "no_reorder_field|h264_noreorder.ts|8|2048|"
    "tiny_ring|vp9.webm|7|2048|")
foreach(entry IN LISTS QTVMM_E2E_CASES)
    string(REPLACE "|" ";" fields "${entry}")
    list(GET fields 0 name)
    list(GET fields 1 clip)
    list(GET fields 2 ring)
    list(GET fields 3 frame)
    add_test(NAME media_e2e_${name}
        COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/e2e_check.sh ${QTVMM_E2E_PLAY}
                ${QTVMM_MEDIA_CLIPS_DIR}/${clip} ${QTVMM_E2E_DIR}/${name}
                -- --ring-kib ${ring} --frame ${frame} --library ${QTVMM_LIBRARY_FILE})
    set_tests_properties(media_e2e_${name} PROPERTIES
        FIXTURES_REQUIRED media_clips TIMEOUT 120 ENVIRONMENT "${QTVMM_E2E_ENV}")
endforeach()
# VP9 in WebM through a ring smaller than twice its largest pictures (its sizes are not known
# before reading): a picture over half the ring fits only a ring nearly empty; the end of stream
# must arrive and no picture be lost. A hang fails at once.
set_tests_properties(media_e2e_tiny_ring PROPERTIES TIMEOUT 30)

# A file with a subtitle stream: the subtitles are not sent, video and audio play.
add_test(NAME media_e2e_subtitles_left_out
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/e2e_check.sh ${QTVMM_E2E_PLAY}
            ${QTVMM_MEDIA_CLIPS_DIR}/subtitles.mkv ${QTVMM_E2E_DIR}/subtitles --not-sent 2
            -- --ring-kib 8 --frame 2048 --library ${QTVMM_LIBRARY_FILE})
# A video ring above TesselMMAMaximumBufferSize: the driver refuses the video's ring, the engine
# refuses the stream (E_ABORT), the audio of the same group plays to its end; a stream was not
# played (exit 3).
file(WRITE ${QTVMM_E2E_DIR}/small-buffer.ini "[Server]\nTesselMMAMaximumBufferSize=1024\n")
add_test(NAME media_e2e_oversized_ring_refused
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/e2e_check.sh ${QTVMM_E2E_PLAY}
            ${QTVMM_MEDIA_CLIPS_DIR}/h264_aac.mp4 ${QTVMM_E2E_DIR}/oversized --refused 0
            --status 3
            -- --ring-kib 4 --video-ring-kib 2048 --frame 2048
            --settings ${QTVMM_E2E_DIR}/small-buffer.ini --library ${QTVMM_LIBRARY_FILE})
# A track without a single packet: sent, ended, nothing to compare; the video plays.
add_test(NAME media_e2e_empty_track
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/e2e_check.sh ${QTVMM_E2E_PLAY}
            ${QTVMM_MEDIA_CLIPS_DIR}/empty_audio.mkv ${QTVMM_E2E_DIR}/empty-track --empty 1
            -- --ring-kib 16 --frame 2048 --library ${QTVMM_LIBRARY_FILE})
set_tests_properties(media_e2e_subtitles_left_out media_e2e_oversized_ring_refused
    media_e2e_empty_track PROPERTIES
    FIXTURES_REQUIRED media_clips TIMEOUT 120 ENVIRONMENT "${QTVMM_E2E_ENV}")

# Bad input: exit status 2 and a message naming what is wrong (a damaged picture: counted,
# the rest played, exit 0); files with a stream that cannot be played: 3; pipes, playlists and
# an interrupted run.
foreach(case missing directory truncated-mp4 truncated-mkv truncated-wav truncated-flac
        truncated-ts header-only garbage damaged-header no-stream too-large-type damaged-sample
        bad-json-path bad-out-path bad-frame bad-option fifo-check fifo-play hls-playlist
        concat-list ring-too-small ring-shared-too-small ring-above-driver interrupted no-display)
    add_test(NAME media_bad_input_${case}
        COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/e2e_bad.sh ${case} ${QTVMM_E2E_PLAY}
                ${QTVMM_MEDIA_CLIPS_DIR} ${QTVMM_E2E_DIR}/bad-${case})
    set_tests_properties(media_bad_input_${case} PROPERTIES
        FIXTURES_REQUIRED media_clips TIMEOUT 120
        ENVIRONMENT "${QTVMM_E2E_ENV};QTVMM_LIBRARY=${QTVMM_LIBRARY_PATH}")
endforeach()
