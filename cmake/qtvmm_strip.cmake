# qtvmm_strip.cmake - the shipped form of the driver library: a stripped copy that names its
# separate debug file, and that debug file. The library in the build tree stays as it is built.
#
#   cmake -DINPUT=<built library> -DOUTPUT=<stripped copy> -DDEBUG_DIR=<debug tree>
#         -DOBJCOPY=<objcopy> [-DREADELF=<readelf>] -P qtvmm_strip.cmake
#
# With READELF (ELF libraries) the debug file is DEBUG_DIR/.build-id/NN/REST.debug, NN being
# the first two hex digits of the library's build ID and REST the others: the layout under
# <prefix>/lib/debug in which debuggers look a library's debug file up by its build ID.
# Without it (the Windows DLL) it is DEBUG_DIR/<library name>.debug. Either way the stripped
# copy carries a debug link with the debug file's name and checksum.
foreach(var INPUT OUTPUT DEBUG_DIR OBJCOPY)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "qtvmm_strip: ${var} is not set")
    endif()
endforeach()

function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out
        ERROR_VARIABLE err)
    if(NOT result EQUAL 0)
        string(REPLACE ";" " " command "${ARGN}")
        message(FATAL_ERROR "qtvmm_strip: '${command}' failed (${result}): ${out}${err}")
    endif()
    set(run_output "${out}" PARENT_SCOPE)
endfunction()

get_filename_component(name "${INPUT}" NAME)
if(READELF)
    run(${READELF} --notes "${INPUT}")
    if(NOT run_output MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
        message(FATAL_ERROR "qtvmm_strip: ${INPUT} has no build ID (link it with --build-id)")
    endif()
    set(debug_file "${DEBUG_DIR}/.build-id/${CMAKE_MATCH_1}/${CMAKE_MATCH_2}.debug")
else()
    set(debug_file "${DEBUG_DIR}/${name}.debug")
endif()

# Only this library's debug file is left in the tree (a rebuilt library has another ID).
file(REMOVE_RECURSE "${DEBUG_DIR}")
get_filename_component(debug_folder "${debug_file}" DIRECTORY)
get_filename_component(output_folder "${OUTPUT}" DIRECTORY)
file(MAKE_DIRECTORY "${debug_folder}" "${output_folder}")

run(${OBJCOPY} --only-keep-debug "${INPUT}" "${debug_file}")
run(${OBJCOPY} --strip-unneeded --remove-section=.comment "${INPUT}" "${OUTPUT}.tmp")
run(${OBJCOPY} "--add-gnu-debuglink=${debug_file}" "${OUTPUT}.tmp")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
