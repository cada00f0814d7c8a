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

# ---- Reproducible binaries ------------------------------------------------------------------

# What a build writes into its objects names no folder of the machine it ran on: the source and
# build folders become "." in debug information and macros, so the library, its debug file and
# the tools come out the same from any checkout (the build folder's mapping is the more
# specific one and is given last, which the compiler tries first).
if(NOT MSVC)
    set(QTVMM_PREFIX_MAP
        -ffile-prefix-map=${QTVMM_ROOT}=. -ffile-prefix-map=${CMAKE_BINARY_DIR}=.)
    target_compile_options(qtvmm_objects PRIVATE ${QTVMM_PREFIX_MAP})
    add_compile_options(${QTVMM_PREFIX_MAP})
endif()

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
# (Earlier versions could leave a file where this folder goes.)
if(EXISTS ${CMAKE_BINARY_DIR}/include/qtvmm AND NOT IS_DIRECTORY ${CMAKE_BINARY_DIR}/include/qtvmm)
    file(REMOVE ${CMAKE_BINARY_DIR}/include/qtvmm)
endif()
foreach(header IN LISTS QTVMM_PUBLIC_HEADERS)
    get_filename_component(name ${header} NAME)
    configure_file(${header} ${CMAKE_BINARY_DIR}/include/qtvmm/${name} COPYONLY)
endforeach()

add_library(qtvmm_headers INTERFACE)
set_target_properties(qtvmm_headers PROPERTIES EXPORT_NAME headers)
target_include_directories(qtvmm_headers INTERFACE
    $<BUILD_INTERFACE:${CMAKE_BINARY_DIR}/include>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
add_library(qtvmm::headers ALIAS qtvmm_headers)

target_link_libraries(qtvmm INTERFACE qtvmm_headers)
add_library(qtvmm::qtvmm ALIAS qtvmm)

# ---- Versioned library and its shipped form ------------------------------------------------

# Linux: libqtvmm.so.MAJOR.MINOR.PATCH with the soname libqtvmm.so.MAJOR, and the links
# libqtvmm.so.MAJOR and libqtvmm.so beside it (the build tree's libqtvmm.so, which the tests,
# hosts and tools load, is that chain's first link). The major version is the binary
# interface's: it changes only when the interface breaks (docs/integrating.md, "Versions").
if(NOT WIN32)
    set_target_properties(qtvmm PROPERTIES
        VERSION ${PROJECT_VERSION}
        SOVERSION ${PROJECT_VERSION_MAJOR})
    target_link_options(qtvmm PRIVATE -Wl,--build-id=sha1)
    set(QTVMM_LIBRARY_REAL_NAME libqtvmm.so.${PROJECT_VERSION})
    set(QTVMM_LIBRARY_SONAME libqtvmm.so.${PROJECT_VERSION_MAJOR})
    set(QTVMM_LIBRARY_DESTINATION ${CMAKE_INSTALL_LIBDIR})
else()
    set(QTVMM_LIBRARY_REAL_NAME qtvmm.dll)
    set(QTVMM_LIBRARY_SONAME qtvmm.dll)
    set(QTVMM_LIBRARY_DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# What is installed is a stripped copy with a link to its separate debug file (ship/), made
# from the built library after every link; the debug file lands in <prefix>/lib/debug
# (component debug): .build-id/NN/REST.debug for the ELF library, qtvmm.dll.debug for the DLL.
set(QTVMM_SHIP_DIR ${CMAKE_BINARY_DIR}/ship)
set(QTVMM_SHIPPED_LIBRARY ${QTVMM_SHIP_DIR}/${QTVMM_LIBRARY_REAL_NAME})
set(QTVMM_DEBUG_DESTINATION lib/debug)
if(CMAKE_OBJCOPY)
    set(strip_args -DINPUT=$<TARGET_FILE:qtvmm> -DOUTPUT=${QTVMM_SHIPPED_LIBRARY}
        -DDEBUG_DIR=${QTVMM_SHIP_DIR}/debug -DOBJCOPY=${CMAKE_OBJCOPY})
    if(NOT WIN32)
        list(APPEND strip_args -DREADELF=${CMAKE_READELF})
    endif()
    add_custom_command(OUTPUT ${QTVMM_SHIPPED_LIBRARY}
        COMMAND ${CMAKE_COMMAND} ${strip_args} -P ${QTVMM_ROOT}/cmake/qtvmm_strip.cmake
        DEPENDS qtvmm ${QTVMM_ROOT}/cmake/qtvmm_strip.cmake
        COMMENT "Stripping ${QTVMM_LIBRARY_REAL_NAME}, debug file in ship/debug"
        VERBATIM)
    add_custom_target(qtvmm_shipped ALL DEPENDS ${QTVMM_SHIPPED_LIBRARY})
    unset(strip_args)
else()
    message(WARNING "no objcopy: the library is installed unstripped, without a debug file")
    set(QTVMM_SHIPPED_LIBRARY)
endif()

# ---- Install --------------------------------------------------------------------------------

# Components: runtime (the library and the license), dev (headers, the CMake package, the
# pkg-config file, the documents and the example host), debug (the library's debug file),
# tools (qtvmm-sim, qtvmm-play and qtvmm-trace where built, with their manual pages and the
# documents of tools/; the Wireshark dissector in every build). A plain install takes all.
set(QTVMM_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/qtvmm)
set(QTVMM_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
set(QTVMM_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/qtvmm)

install(TARGETS qtvmm qtvmm_headers EXPORT qtvmmTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
if(QTVMM_SHIPPED_LIBRARY)
    # Replaces the library just installed with its stripped copy (same name, same place). The
    # copy is removed first: an install skips a file whose time matches the one in place, and
    # the stripped copy is often made within the second of the link.
    set(installed "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${QTVMM_LIBRARY_DESTINATION}")
    install(CODE "file(REMOVE \"${installed}/${QTVMM_LIBRARY_REAL_NAME}\")" COMPONENT runtime)
    install(FILES ${QTVMM_SHIPPED_LIBRARY} DESTINATION ${QTVMM_LIBRARY_DESTINATION}
        COMPONENT runtime)
    install(DIRECTORY ${QTVMM_SHIP_DIR}/debug/ DESTINATION ${QTVMM_DEBUG_DESTINATION}
        COMPONENT debug)
endif()
install(FILES ${QTVMM_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qtvmm
    COMPONENT dev)

install(EXPORT qtvmmTargets NAMESPACE qtvmm:: DESTINATION ${QTVMM_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(${QTVMM_ROOT}/cmake/qtvmmConfig.cmake.in
    ${QTVMM_GENERATED_DIR}/qtvmmConfig.cmake
    INSTALL_DESTINATION ${QTVMM_CMAKE_DIR}
    PATH_VARS CMAKE_INSTALL_INCLUDEDIR)
# While the major version is 0 a minor version may rename what the headers declare (the
# binary interface stays), so a request is met by the same minor version only. The version
# file also refuses a package built for another pointer width.
write_basic_package_version_file(${QTVMM_GENERATED_DIR}/qtvmmConfigVersion.cmake
    VERSION ${PROJECT_VERSION}
    COMPATIBILITY SameMinorVersion)
install(FILES
    ${QTVMM_GENERATED_DIR}/qtvmmConfig.cmake
    ${QTVMM_GENERATED_DIR}/qtvmmConfigVersion.cmake
    DESTINATION ${QTVMM_CMAKE_DIR} COMPONENT dev)

# pkg-config: relocatable, every path taken from the .pc file's own folder.
if(IS_ABSOLUTE "${QTVMM_PKGCONFIG_DIR}")
    set(QTVMM_PC_PREFIX_FROM_PCDIR "${CMAKE_INSTALL_PREFIX}")
else()
    file(RELATIVE_PATH QTVMM_PC_PREFIX_FROM_PCDIR /root/${QTVMM_PKGCONFIG_DIR} /root)
    string(REGEX REPLACE "/$" "" QTVMM_PC_PREFIX_FROM_PCDIR "${QTVMM_PC_PREFIX_FROM_PCDIR}")
endif()
# The name a host loads: the soname link, which stays valid when a compatible version
# replaces the library.
set(QTVMM_PC_LIBRARY ${QTVMM_LIBRARY_DESTINATION}/${QTVMM_LIBRARY_SONAME})
configure_file(${QTVMM_ROOT}/qtvmm.pc.in ${QTVMM_GENERATED_DIR}/qtvmm.pc @ONLY)
install(FILES ${QTVMM_GENERATED_DIR}/qtvmm.pc DESTINATION ${QTVMM_PKGCONFIG_DIR} COMPONENT dev)

# Documents: the README, the change log, the integrators' documents, the example settings
# and the example host, and every file their relative links lead to, at the same relative
# place under share/doc/qtvmm/ as in the repository, so that every link works in the installed
# tree (and in a release folder, which has them at its top). The license goes with the
# runtime component, the others with dev.
#
# The example host is the one of the build's system: examples/c_host/ (POSIX) on Linux,
# examples/win32_host/ (every file of it, where the tree has it) on Windows; both use the
# example media engine, examples/c_engine/, which goes with either.
function(qtvmm_install_documents)
    set(queue README.md CHANGELOG.md LICENSE docs/integrating.md docs/protocol.md
        examples/settings.ini examples/c_engine/c_engine.c examples/c_engine/c_engine.h
        examples/c_engine/c_engine_threads.h)
    if(WIN32)
        file(GLOB_RECURSE win32_host RELATIVE ${QTVMM_ROOT} ${QTVMM_ROOT}/examples/win32_host/*)
        list(SORT win32_host)
        list(APPEND queue ${win32_host})
    else()
        list(APPEND queue examples/c_host/CMakeLists.txt examples/c_host/c_host.c)
    endif()
    set(seen)
    while(queue)
        list(POP_FRONT queue document)
        if(document IN_LIST seen)
            continue()
        endif()
        if(WIN32 AND document MATCHES "^examples/c_host/")
            continue()  # the POSIX host: not in a Windows build's documents
        endif()
        list(APPEND seen ${document})
        set(path ${QTVMM_ROOT}/${document})
        if(IS_DIRECTORY ${path} AND EXISTS ${path}/README.md)
            list(APPEND queue ${document}/README.md)  # a folder: its README
            continue()
        endif()
        if(NOT EXISTS ${path} OR IS_DIRECTORY ${path})
            message(WARNING "documents: a link leads to ${document}, which is not a file")
            continue()
        endif()
        get_filename_component(folder "${document}" DIRECTORY)
        set(component dev)
        if(document STREQUAL "LICENSE")
            set(component runtime)
        elseif(document MATCHES "^tools/")
            set(component tools)
        endif()
        install(FILES ${path} DESTINATION ${QTVMM_DOC_DIR}/${folder} COMPONENT ${component})
        if(NOT document MATCHES "\\.md$")
            continue()
        endif()
        # Links change with the text: a new one is installed at the next build.
        set_property(DIRECTORY ${QTVMM_ROOT} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path})
        file(READ ${path} text)
        string(REGEX MATCHALL "\\]\\([^) ]+\\)" links "${text}")
        # Without the brackets, which would bind the list's elements together.
        string(REGEX REPLACE "\\]\\(([^);]*)\\)" "\\1" links "${links}")
        foreach(link IN LISTS links)
            string(REGEX REPLACE "#.*$" "" target "${link}")
            if(target STREQUAL "" OR target MATCHES "^[a-zA-Z][a-zA-Z0-9+.-]*:" OR
               target MATCHES "^/")
                continue()  # an anchor in the same file, a URL or an absolute path
            endif()
            if(folder)
                set(target "${folder}/${target}")
            endif()
            cmake_path(NORMAL_PATH target)
            string(REGEX REPLACE "/$" "" target "${target}")
            if(target MATCHES "^\\.\\./")
                message(WARNING "documents: ${document} links outside the tree: ${link}")
                continue()
            endif()
            list(APPEND queue ${target})
        endforeach()
    endwhile()
endfunction()
qtvmm_install_documents()

# qtvmm_install_manual(<tool>): the tool's manual page, docs/man/<tool>.1 with the version
# filled in, installed in section 1 of the manual (component tools).
function(qtvmm_install_manual tool)
    set(page ${QTVMM_GENERATED_DIR}/man/${tool}.1)
    configure_file(${QTVMM_ROOT}/docs/man/${tool}.1 ${page} @ONLY)
    install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
endfunction()

# ---- Reference documentation ----------------------------------------------------------------

# `docs` runs Doxygen on the public headers and the documents into <build>/docs/html, with
# docs/integrating.md as the main page (docs/Doxyfile); a warning fails it.
find_program(QTVMM_DOXYGEN doxygen)
if(QTVMM_DOXYGEN)
    # Every document of docs/ is a page, so that the documents' links between them resolve.
    file(GLOB QTVMM_DOC_PAGES CONFIGURE_DEPENDS ${QTVMM_ROOT}/docs/*.md)
    list(REMOVE_ITEM QTVMM_DOC_PAGES ${QTVMM_ROOT}/docs/integrating.md)
    string(JOIN " " QTVMM_DOXYGEN_INPUT ${QTVMM_ROOT}/docs/integrating.md ${QTVMM_DOC_PAGES}
        ${QTVMM_ROOT}/CHANGELOG.md ${QTVMM_PUBLIC_HEADERS})
    file(WRITE ${QTVMM_GENERATED_DIR}/Doxyfile.in
        "@INCLUDE = @QTVMM_ROOT@/docs/Doxyfile\n"
        "PROJECT_NUMBER = @PROJECT_VERSION@\n"
        "INPUT = @QTVMM_DOXYGEN_INPUT@\n"
        "USE_MDFILE_AS_MAINPAGE = @QTVMM_ROOT@/docs/integrating.md\n"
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

# Called at the end of the top-level CMakeLists.txt, once every folder is added: the tools'
# install rules, then the checks.
function(qtvmm_add_integration_tests)
    # The Wireshark dissector, in the folder of global Lua plug-ins that Wireshark reads on
    # Debian (<libdir>/wireshark/plugins/); a release folder has it beside its README in
    # tools/wireshark/ instead. The tools themselves install from their own folders.
    install(FILES ${QTVMM_ROOT}/tools/wireshark/qtvmm.lua
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/wireshark/plugins COMPONENT tools)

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

    # The tree's Debian packages (scripts/deb.sh: both architectures, lintian where it is
    # installed), installed into a scratch root with dpkg and removed again; every option of
    # every tool's --help in its manual page. Once per test run: on the native build.
    if(NOT WIN32 AND CMAKE_SIZEOF_VOID_P EQUAL 8 AND NOT QTVMM_SANITIZER AND
       TARGET qtvmm-sim AND TARGET qtvmm-play AND TARGET qtvmm-trace)
        find_program(QTVMM_DPKG_BUILDPACKAGE dpkg-buildpackage)
        find_program(QTVMM_DH dh)
        get_property(install_test_args GLOBAL PROPERTY QTVMM_INSTALL_TEST_ARGS)
        if(QTVMM_DPKG_BUILDPACKAGE AND QTVMM_DH AND install_test_args)
            add_test(NAME qtvmm_deb
                COMMAND bash ${QTVMM_ROOT}/tests/install/install_test.sh ${install_test_args}
                        --from deb --jobs 2 --work ${CMAKE_BINARY_DIR}/tests/install/work-deb)
            set_tests_properties(qtvmm_deb PROPERTIES TIMEOUT 900)
        endif()
        add_test(NAME qtvmm_manual_pages
            COMMAND bash ${QTVMM_ROOT}/tests/install/man_test.sh --pages ${QTVMM_GENERATED_DIR}/man
                    qtvmm-sim=$<TARGET_FILE:qtvmm-sim> qtvmm-play=$<TARGET_FILE:qtvmm-play>
                    qtvmm-trace=$<TARGET_FILE:qtvmm-trace>)
        set_tests_properties(qtvmm_manual_pages PROPERTIES TIMEOUT 120)
    endif()

    # The public headers' reference comments are complete: Doxygen runs without a warning.
    # Once per test run: on the native build.
    if(QTVMM_DOXYGEN AND NOT WIN32 AND CMAKE_SIZEOF_VOID_P EQUAL 8 AND NOT QTVMM_SANITIZER)
        add_test(NAME qtvmm_docs
            COMMAND ${QTVMM_DOXYGEN} ${QTVMM_GENERATED_DIR}/Doxyfile
            WORKING_DIRECTORY ${QTVMM_ROOT})
        set_tests_properties(qtvmm_docs PROPERTIES TIMEOUT 300)
    endif()
endfunction()
