# Runs the simulator on a scenario that must not pass and checks its exit status and message.
#   cmake -DSIM=qtvmm-sim -DSCENARIO=file.toml -DEXPECT=regex [-DSTATUS=2] [-DLIBRARY=path]
#         [-DSETTINGS=file.ini] -P expect_error.cmake
# Status 2 (a refused scenario) looks for EXPECT on the standard error, status 1 (a check that
# does not hold) and 0 on the standard output.
if(NOT DEFINED STATUS)
    set(STATUS 2)
endif()
set(args --scenario ${SCENARIO} --quiet --speed 20)
if(DEFINED LIBRARY)
    list(APPEND args --library ${LIBRARY})
endif()
if(DEFINED SETTINGS)
    list(APPEND args --settings ${SETTINGS})
endif()
execute_process(COMMAND ${SIM} ${args}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL STATUS)
    message(FATAL_ERROR "exit status ${status}, want ${STATUS}\nstdout:\n${out}\nstderr:\n${err}")
endif()
if(STATUS EQUAL 2)
    set(text "${err}")
else()
    set(text "${out}")
endif()
if(NOT text MATCHES "${EXPECT}")
    message(FATAL_ERROR "the output does not match '${EXPECT}':\n${text}")
endif()
message(STATUS "exit status ${status} as expected")
