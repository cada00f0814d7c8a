# qtvmm-demo refuses a bad command line before it loads anything: exit status 2, a message on
# the standard error naming what is wrong, nothing on the standard output.
#   cmake -DDEMO=qtvmm-demo [-DRUN=launcher;its;arguments] -P cli_errors.cmake
cmake_minimum_required(VERSION 3.16)

# Each case: the arguments separated by '|', then the message's regex.
set(cases
    "--bogus|unknown option '--bogus'"
    "-x|unknown option '-x'"
    "stray|unknown argument 'stray'"
    "--library|option '--library' needs a PATH"
    "--help|--bogus|^$"
)
set(failures "")
foreach(case IN LISTS cases)
    string(REPLACE "|" ";" parts "${case}")
    list(GET parts -1 expect)
    list(REMOVE_AT parts -1)
    execute_process(COMMAND ${RUN} ${DEMO} ${parts}
        RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(expect STREQUAL "^$")
        # --help comes first: it is answered, whatever follows.
        if(NOT status EQUAL 0 OR NOT out MATCHES "usage: qtvmm-demo")
            string(APPEND failures "\n${case}: exit status ${status}, want 0 and the usage")
        endif()
        continue()
    endif()
    string(REPLACE "\r" "" err "${err}")
    string(REPLACE "\r" "" out "${out}")
    if(NOT status EQUAL 2)
        string(APPEND failures "\n${case}: exit status ${status}, want 2\n${out}${err}")
    elseif(NOT err MATCHES "qtvmm-demo: ${expect}")
        string(APPEND failures "\n${case}: the message does not match '${expect}':\n${err}")
    elseif(NOT out STREQUAL "")
        string(APPEND failures "\n${case}: something on the standard output:\n${out}")
    endif()
endforeach()
if(failures)
    message(FATAL_ERROR "qtvmm-demo command line:${failures}")
endif()
