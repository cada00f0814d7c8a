# Media types both ways and the sample descriptor convention: qtvmm_media_types, on the clips
# of the media_clips fixture (clips.cmake) and on parameters built by hand.
add_executable(qtvmm_media_types
    ${CMAKE_CURRENT_LIST_DIR}/test_media_type.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_sample_descriptor.cpp)
target_compile_options(qtvmm_media_types PRIVATE ${QTVMM_WARNINGS} -O1 -g1)
target_compile_definitions(qtvmm_media_types PRIVATE
    "QTVMM_MEDIA_CLIPS_DIR=\"${QTVMM_MEDIA_CLIPS_DIR}\"")
target_link_libraries(qtvmm_media_types PRIVATE qtvmm_media GTest::gtest_main)
set_target_properties(qtvmm_media_types PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${QTVMM_OUTPUT_DIR})
add_test(NAME qtvmm_media_types COMMAND qtvmm_media_types)
set_tests_properties(qtvmm_media_types PROPERTIES
    FIXTURES_REQUIRED media_clips
    TIMEOUT ${QTVMM_TEST_TIMEOUT})
