# What a viewer lives, measured by qtvmm-play (tests/media/measure_check.sh): the A/V sync of a
# flash-and-beep clip in a window under a virtual X server with SDL's dummy audio device, and
# stalls over a link slower than the clip with nothing lost, and none over one a quarter faster. The figures' arithmetic on its own
# in test_measure.cpp.
qtvmm_add_test_binary(qtvmm_measure_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_measure.cpp ${CMAKE_SOURCE_DIR}/tools/play/measure.cpp
    LIBRARIES qtvmm_media)

find_package(Python3 COMPONENTS Interpreter QUIET)
if(NOT Python3_Interpreter_FOUND)
    message(STATUS "qtvmm: python3 missing; the presentation measurement tests are not registered")
    return()
endif()
foreach(case sync link sweep)
    add_test(NAME media_measure_${case}
        COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/measure_check.sh $<TARGET_FILE:qtvmm-play>
                ${CMAKE_BINARY_DIR}/media-measure ${case})
    set_tests_properties(media_measure_${case} PROPERTIES
        TIMEOUT 120
        ENVIRONMENT "FFMPEG=${QTVMM_FFMPEG_PROGRAM};PYTHON=${Python3_EXECUTABLE}")
endforeach()
# The sync figure is of the pictures' and the sound's timing: alone, not beside other tests.
set_tests_properties(media_measure_sync PROPERTIES RUN_SERIAL TRUE)
