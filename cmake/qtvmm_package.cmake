# qtvmm_package.cmake - what integrators get from a build: the version (the compile
# definitions of the tools and the Win32 version resource), the headers target, the install
# rules with the CMake package and the pkg-config file, and the reference documentation.
# Included by the top-level CMakeLists.txt once the driver target `qtvmm` exists.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# ---- Version --------------------------------------------------------------------------------

# Every tool prints this with --version (tools/CMakeLists.txt adds the definitions).
set(QTVMM_VERSION_DEFINITIONS
    QTVMM_VERSION="${PROJECT_VERSION}"
    QTVMM_VERSION_MAJOR=${PROJECT_VERSION_MAJOR}
    QTVMM_VERSION_MINOR=${PROJECT_VERSION_MINOR}
    QTVMM_VERSION_PATCH=${PROJECT_VERSION_PATCH})

set(QTVMM_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)

# qtvmm.dll carries the version as a resource (file and product version, description,
# product name).
if(WIN32)
    enable_language(RC)
    configure_file(${QTVMM_ROOT}/driver/version.rc.in ${QTVMM_GENERATED_DIR}/qtvmm_version.rc
        @ONLY)
    target_sources(qtvmm PRIVATE ${QTVMM_GENERATED_DIR}/qtvmm_version.rc)
endif()

# ---- Public headers -------------------------------------------------------------------------

set(QTVMM_PUBLIC_HEADERS
    ${QTVMM_ROOT}/driver/host_services.h
    ${QTVMM_ROOT}/driver/media_engine.h)

# In the build tree the headers are laid out as they are installed (include/qtvmm/), so a
# project that adds this tree as a subdirectory includes them the same way.
foreach(header IN LISTS QTVMM_PUBLIC_HEADERS)
    configure_file(${header} ${CMAKE_BINARY_DIR}/include/qtvmm/ COPYONLY)
endforeach()

add_library(qtvmm_headers INTERFACE)
set_target_properties(qtvmm_headers PROPERTIES EXPORT_NAME headers)
target_include_directories(qtvmm_headers INTERFACE
    $<BUILD_INTERFACE:${CMAKE_BINARY_DIR}/include>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
add_library(qtvmm::headers ALIAS qtvmm_headers)

target_link_libraries(qtvmm INTERFACE qtvmm_headers)
add_library(qtvmm::qtvmm ALIAS qtvmm)

# ---- Install --------------------------------------------------------------------------------

set(QTVMM_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/qtvmm)
set(QTVMM_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(TARGETS qtvmm qtvmm_headers EXPORT qtvmmTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${QTVMM_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qtvmm)

install(EXPORT qtvmmTargets NAMESPACE qtvmm:: DESTINATION ${QTVMM_CMAKE_DIR})
configure_package_config_file(${QTVMM_ROOT}/cmake/qtvmmConfig.cmake.in
    ${QTVMM_GENERATED_DIR}/qtvmmConfig.cmake
    INSTALL_DESTINATION ${QTVMM_CMAKE_DIR}
    PATH_VARS CMAKE_INSTALL_INCLUDEDIR)
# 0.x: a newer minor version may change the interface. The version file also refuses a
# package built for another pointer width.
write_basic_package_version_file(${QTVMM_GENERATED_DIR}/qtvmmConfigVersion.cmake
    VERSION ${PROJECT_VERSION}
    COMPATIBILITY SameMinorVersion)
install(FILES
    ${QTVMM_GENERATED_DIR}/qtvmmConfig.cmake
    ${QTVMM_GENERATED_DIR}/qtvmmConfigVersion.cmake
    DESTINATION ${QTVMM_CMAKE_DIR})

# pkg-config: relocatable, every path taken from the .pc file's own folder.
if(IS_ABSOLUTE "${QTVMM_PKGCONFIG_DIR}")
    set(QTVMM_PC_PREFIX_FROM_PCDIR "${CMAKE_INSTALL_PREFIX}")
else()
    file(RELATIVE_PATH QTVMM_PC_PREFIX_FROM_PCDIR /root/${QTVMM_PKGCONFIG_DIR} /root)
    string(REGEX REPLACE "/$" "" QTVMM_PC_PREFIX_FROM_PCDIR "${QTVMM_PC_PREFIX_FROM_PCDIR}")
endif()
if(WIN32)
    set(QTVMM_PC_LIBRARY ${CMAKE_INSTALL_BINDIR}/qtvmm.dll)
else()
    set(QTVMM_PC_LIBRARY ${CMAKE_INSTALL_LIBDIR}/libqtvmm.so)
endif()
configure_file(${QTVMM_ROOT}/qtvmm.pc.in ${QTVMM_GENERATED_DIR}/qtvmm.pc @ONLY)
install(FILES ${QTVMM_GENERATED_DIR}/qtvmm.pc DESTINATION ${QTVMM_PKGCONFIG_DIR})

# Documentation, the license and the example settings.
install(FILES
    ${QTVMM_ROOT}/README.md
    ${QTVMM_ROOT}/LICENSE
    ${QTVMM_ROOT}/docs/integrating.md
    ${QTVMM_ROOT}/docs/protocol.md
    DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${QTVMM_ROOT}/examples/settings.ini DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# ---- Reference documentation ----------------------------------------------------------------

# `docs` runs Doxygen on the public headers into <build>/docs/html; a warning fails it.
find_program(QTVMM_DOXYGEN doxygen)
if(QTVMM_DOXYGEN)
    file(WRITE ${QTVMM_GENERATED_DIR}/Doxyfile.in
        "@INCLUDE = @QTVMM_ROOT@/docs/Doxyfile\n"
        "PROJECT_NUMBER = @PROJECT_VERSION@\n"
        "INPUT = @QTVMM_ROOT@/driver/host_services.h @QTVMM_ROOT@/driver/media_engine.h\n"
        "STRIP_FROM_PATH = @QTVMM_ROOT@\n"
        "OUTPUT_DIRECTORY = @CMAKE_BINARY_DIR@/docs\n")
    configure_file(${QTVMM_GENERATED_DIR}/Doxyfile.in ${QTVMM_GENERATED_DIR}/Doxyfile @ONLY)
    file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/docs)
    add_custom_target(docs
        COMMAND ${QTVMM_DOXYGEN} ${QTVMM_GENERATED_DIR}/Doxyfile
        COMMAND ${CMAKE_COMMAND} -E echo "docs: ${CMAKE_BINARY_DIR}/docs/html/index.html"
        WORKING_DIRECTORY ${QTVMM_ROOT}
        VERBATIM)
endif()

# ---- Checks of what integrators get ---------------------------------------------------------

# Called at the end of the top-level CMakeLists.txt, once every folder is added.
function(qtvmm_add_integration_tests)
    # Every tool's --version prints "<tool> <project version>". A tool is an executable of
    # tools/ named qtvmm-<name>; test programs there (qtvmm_..._tests) are not tools.
    if(NOT QTVMM_TOOLS)
        return()
    endif()
    string(REPLACE "." "\\." version_pattern "${PROJECT_VERSION}")
    set(dirs ${QTVMM_ROOT}/tools)
    while(dirs)
        list(POP_FRONT dirs dir)
        if(NOT EXISTS ${dir}/CMakeLists.txt)
            continue()
        endif()
        get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
        list(APPEND dirs ${subdirs})
        get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
        foreach(target IN LISTS targets)
            get_target_property(type ${target} TYPE)
            if(NOT type STREQUAL "EXECUTABLE")
                continue()
            endif()
            get_target_property(name ${target} OUTPUT_NAME)
            if(NOT name)
                set(name ${target})
            endif()
            if(NOT name MATCHES "^qtvmm-")
                continue()
            endif()
            add_test(NAME qtvmm_version_${target} COMMAND ${target} --version)
            set_tests_properties(qtvmm_version_${target} PROPERTIES
                PASS_REGULAR_EXPRESSION "(^|[\r\n])${name} ${version_pattern}[\r\n]"
                TIMEOUT 120)
        endforeach()
    endwhile()

    # The public headers' reference comments are complete: Doxygen runs without a warning.
    # Once per test run: on the native build.
    if(QTVMM_DOXYGEN AND NOT WIN32 AND CMAKE_SIZEOF_VOID_P EQUAL 8 AND NOT QTVMM_SANITIZER)
        add_test(NAME qtvmm_docs
            COMMAND ${QTVMM_DOXYGEN} ${QTVMM_GENERATED_DIR}/Doxyfile
            WORKING_DIRECTORY ${QTVMM_ROOT})
        set_tests_properties(qtvmm_docs PROPERTIES TIMEOUT 300)
    endif()
endfunction()
