# The decoding media engine behind the loaded driver: clips from the media_clips fixture played
# through a small server in the test, refusals, bad samples, flushes, stops.
qtvmm_add_test_binary(qtvmm_media_engine_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_decoding_engine.cpp
    LIBRARIES qtvmm_media)
set_property(TEST qtvmm_media_engine_tests APPEND PROPERTY
    ENVIRONMENT "QTVMM_MEDIA_CLIPS=${QTVMM_MEDIA_CLIPS_DIR}")
set_tests_properties(qtvmm_media_engine_tests PROPERTIES FIXTURES_REQUIRED media_clips)
