# The simulator's command line refused before any session runs: for each case exit status 2,
# one message on the standard error that matches, names the path given at most once, and
# nothing on the standard output (no session was played, no output file was left behind).
#   cmake -DSIM=qtvmm-sim -DLIBRARY=libqtvmm.so -DOUT=dir -DPLOT=1 -P cli_errors.cmake
# Without gnuplot (PLOT false) the --plot cases are left out: --plot is refused for that first.
cmake_minimum_required(VERSION 3.16)
file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${OUT}/folder)
file(WRITE ${OUT}/plain "not a folder\n")
file(WRITE ${OUT}/empty.ini "")

# Each case: a name, then the arguments separated by '|', then the message's regex, then the
# path the message must name exactly once ('-' for none).
set(cases
    "speed not a number|--speed|abc|--speed: 'abc' is not a number|-"
    "speed with a unit|--speed|5x|--speed: '5x' is not a number|-"
    "speed out of range|--speed|5000|--speed: 5000 is not between 0.01 and 1000|-"
    "timeout not a number|--timeout|soon|--timeout: 'soon' is not a number|-"
    "link not a rate|--link|8X/40ms|--link: '8X/40ms': the rate '8X' is not a number of bit/s|-"
    "link delay without a unit it knows|--link|8M/40min|--link: '8M/40min': the delay '40min' is not a time|-"
    "link jitter above its delay|--link|8M/5ms/10ms|--link: '8M/5ms/10ms': the jitter 10ms is above the delay 5ms|-"
    "json in a missing folder|--json|${OUT}/missing/s.json|--json .*: cannot be written: its folder does not exist|${OUT}/missing/s.json"
    "json is a folder|--json|${OUT}/folder|--json .*: cannot be written: it is a folder|${OUT}/folder"
    "json under a file|--json|${OUT}/plain/s.json|--json .*: cannot be written: a part of its folder is not a folder|${OUT}/plain/s.json"
    "timeline in a missing folder|--timeline|${OUT}/missing/t.csv|--timeline .*: cannot be written: its folder does not exist|${OUT}/missing/t.csv"
    "capture in a missing folder|--capture|${OUT}/missing/c.pcap|--capture .*: cannot be written: its folder does not exist|${OUT}/missing/c.pcap"
    "plot in a missing folder|--plot|${OUT}/missing/p.png|--plot .*: cannot be written: its folder does not exist|${OUT}/missing/p.png"
    "plot script is a folder|--plot|${OUT}/folder/p.png|--timeline|${OUT}/t.csv|--plot: .*p\\.png\\.gp \\(its gnuplot script\\) cannot be written: it is a folder|${OUT}/folder/p.png.gp"
    "two options, one file|--json|${OUT}/same|--capture|${OUT}/same|--json and --capture both write|${OUT}/same"
    "plot's timeline given twice|--plot|${OUT}/p.png|--json|${OUT}/p.png.csv|--json and --plot both write|${OUT}/p.png.csv"
    "good output, bad output|--json|${OUT}/good.json|--capture|${OUT}/missing/c.pcap|--capture .*: cannot be written|${OUT}/missing/c.pcap"
    "settings missing|--settings|${OUT}/none.ini|--settings .*: cannot be read: no such file|${OUT}/none.ini"
    "settings is a folder|--settings|${OUT}/folder|--settings .*: cannot be read: it is a folder|${OUT}/folder"
    "library missing|--library|${OUT}/none.so|--library .*: cannot be read: no such file|${OUT}/none.so"
    "library not a library|--library|${OUT}/plain|--library .*: cannot be loaded: |${OUT}/plain"
    "library not on the search path|--library|libqtvmm-none.so|--library libqtvmm-none.so: cannot be loaded: |libqtvmm-none.so"
    "scenario missing|--scenario|${OUT}/none.toml|none\\.toml: cannot open the scenario|${OUT}/none.toml"
)
# The folder made for the plot-script case: p.png.gp a folder.
file(MAKE_DIRECTORY ${OUT}/folder/p.png.gp)

set(failures "")
foreach(case IN LISTS cases)
    if(NOT PLOT AND case MATCHES "\\|--plot\\|")
        continue()
    endif()
    string(REPLACE "|" ";" parts "${case}")
    list(GET parts 0 name)
    list(GET parts -1 path)
    list(GET parts -2 expect)
    list(SUBLIST parts 1 -1 args)
    list(LENGTH args count)
    math(EXPR count "${count} - 2")
    list(SUBLIST args 0 ${count} args)
    set(library --library ${LIBRARY})
    if("--library" IN_LIST args)
        set(library "")
    endif()
    execute_process(COMMAND ${SIM} --quiet ${library} ${args}
        RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT status EQUAL 2)
        string(APPEND failures "\n${name}: exit status ${status}, want 2\n${out}${err}")
        continue()
    endif()
    if(NOT out STREQUAL "")
        string(APPEND failures "\n${name}: output on stdout (a session ran?):\n${out}")
    endif()
    if(NOT err MATCHES "^qtvmm-sim: " OR NOT err MATCHES "${expect}")
        string(APPEND failures "\n${name}: message does not match '${expect}':\n${err}")
    endif()
    if(NOT path STREQUAL "-")
        string(REPLACE "${path}" "" rest "${err}")
        string(LENGTH "${err}" before)
        string(LENGTH "${rest}" after)
        string(LENGTH "${path}" length)
        math(EXPR times "(${before} - ${after}) / ${length}")
        if(NOT times EQUAL 1)
            string(APPEND failures "\n${name}: the path is named ${times} times:\n${err}")
        endif()
    endif()
endforeach()
foreach(left good.json same p.png p.png.csv)
    if(EXISTS ${OUT}/${left})
        string(APPEND failures "\n${left} was written by a refused command line")
    endif()
endforeach()
if(failures)
    message(FATAL_ERROR "${failures}")
endif()
message(STATUS "every refused command line: exit status 2, before the session")
