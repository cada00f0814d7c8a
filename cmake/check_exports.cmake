# Checks the driver artifact's binary interface:
#   - its export table names exactly one symbol, "Load", undecorated;
#   - on PE, every imported DLL is a system DLL from QTVMM_ALLOWED_DLLS.
#
# cmake -DLIBRARY=<artifact> -DOBJDUMP=<objdump> -DFORMAT=elf|pe -P check_exports.cmake

cmake_minimum_required(VERSION 3.20)

set(QTVMM_ALLOWED_DLLS kernel32.dll winmm.dll ole32.dll msvcrt.dll)

foreach(var LIBRARY OBJDUMP FORMAT)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "check_exports: ${var} is not set")
    endif()
endforeach()
if(NOT EXISTS "${LIBRARY}")
    message(FATAL_ERROR "check_exports: ${LIBRARY} does not exist")
endif()

if(FORMAT STREQUAL "elf")
    execute_process(COMMAND "${OBJDUMP}" -T "${LIBRARY}"
        OUTPUT_VARIABLE dump RESULT_VARIABLE rc ERROR_VARIABLE err)
elseif(FORMAT STREQUAL "pe")
    execute_process(COMMAND "${OBJDUMP}" -p "${LIBRARY}"
        OUTPUT_VARIABLE dump RESULT_VARIABLE rc ERROR_VARIABLE err)
else()
    message(FATAL_ERROR "check_exports: unknown FORMAT '${FORMAT}'")
endif()
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "check_exports: ${OBJDUMP} failed (${rc}): ${err}")
endif()

string(REPLACE "\n" ";" lines "${dump}")
set(exports "")
set(imports "")

if(FORMAT STREQUAL "elf")
    # Dynamic symbol lines: "<value> <flags> <section> <size> [<version>] <name>".
    # Defined symbols with global or weak binding are exported.
    foreach(line IN LISTS lines)
        if(line MATCHES "^[0-9a-fA-F]+ ([lgw! ]).....(.)[ \t]+([^ \t]+)[ \t]+[0-9a-fA-F]+[ \t]+(.*)$")
            set(binding "${CMAKE_MATCH_1}")
            set(section "${CMAKE_MATCH_3}")
            set(rest "${CMAKE_MATCH_4}")
            if(section STREQUAL "*UND*" OR binding STREQUAL "l")
                continue()
            endif()
            string(REGEX REPLACE "^.*[ \t]" "" name "${rest}")
            list(APPEND exports "${name}")
        endif()
    endforeach()
else()
    # Export names follow "[Ordinal/Name Pointer] Table" as "[   0] Name" until a blank line.
    set(in_names OFF)
    foreach(line IN LISTS lines)
        if(line MATCHES "^[ \t]*DLL Name:[ \t]*(.+)$")
            string(STRIP "${CMAKE_MATCH_1}" dll)
            string(TOLOWER "${dll}" dll)
            list(APPEND imports "${dll}")
        endif()
        if(line MATCHES "Ordinal/Name Pointer\\] Table")
            set(in_names ON)
            continue()
        endif()
        if(in_names)
            if(line MATCHES "^[ \t]*\\[[ \t]*[0-9]+\\][ \t]+(.+)$")
                string(STRIP "${CMAKE_MATCH_1}" name)
                list(APPEND exports "${name}")
            else()
                set(in_names OFF)
            endif()
        endif()
    endforeach()
endif()

if(NOT exports STREQUAL "Load")
    message(FATAL_ERROR
        "check_exports: ${LIBRARY} must export exactly 'Load'; it exports: [${exports}]")
endif()

foreach(dll IN LISTS imports)
    if(NOT dll IN_LIST QTVMM_ALLOWED_DLLS)
        message(FATAL_ERROR
            "check_exports: ${LIBRARY} imports ${dll}; allowed: ${QTVMM_ALLOWED_DLLS}")
    endif()
endforeach()

message(STATUS "check_exports: ${LIBRARY} exports [${exports}] imports [${imports}]")
