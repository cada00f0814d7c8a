# The decoding engine's window under a virtual X server: a screenshot taken while a clip of
# known colours plays shows them (tests/media/present_check.sh). The probe plays the clip through
# the driver, as a player does, with a window and SDL's dummy audio device.
add_executable(qtvmm_present_probe ${CMAKE_CURRENT_LIST_DIR}/present_probe.cpp)
target_compile_options(qtvmm_present_probe PRIVATE ${QTVMM_WARNINGS} -O1 -g1)
target_link_libraries(qtvmm_present_probe PRIVATE qtvmm_media)
set_target_properties(qtvmm_present_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${QTVMM_OUTPUT_DIR})
add_dependencies(qtvmm_present_probe qtvmm)
add_test(NAME media_present_window
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/present_check.sh $<TARGET_FILE:qtvmm_present_probe>
            ${CMAKE_BINARY_DIR}/media-present)
set_tests_properties(media_present_window PROPERTIES
    TIMEOUT 120
    ENVIRONMENT "QTVMM_LIBRARY=${QTVMM_LIBRARY_PATH};FFMPEG=${QTVMM_FFMPEG_PROGRAM}")
