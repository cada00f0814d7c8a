# The test clips: the CTest fixture media_clips makes them with the ffmpeg command line
# (tests/media/make_clips.sh) into ${QTVMM_MEDIA_CLIPS_DIR}, with clips.txt listing each clip
# and its streams. A test that reads them declares
#   set_tests_properties(<test> PROPERTIES FIXTURES_REQUIRED media_clips)
# The clips are made once and reused while the script and ffmpeg stay the same.
set(QTVMM_MEDIA_CLIPS_DIR ${CMAKE_BINARY_DIR}/media-clips)
find_program(QTVMM_FFMPEG_PROGRAM ffmpeg)
if(NOT QTVMM_FFMPEG_PROGRAM)
    message(WARNING "qtvmm: the ffmpeg command line is not installed (make deps installs it); "
                    "the tests that need the clips fail")
    set(QTVMM_FFMPEG_PROGRAM ffmpeg)
endif()
add_test(NAME media_clips
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/make_clips.sh ${QTVMM_MEDIA_CLIPS_DIR})
set_tests_properties(media_clips PROPERTIES
    FIXTURES_SETUP media_clips
    TIMEOUT 300
    ENVIRONMENT "FFMPEG=${QTVMM_FFMPEG_PROGRAM}")
