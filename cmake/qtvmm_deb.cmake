# qtvmm_deb.cmake - Debian packages of the Linux builds, made by CPack from the install
# components (`make deb`, or `cpack` in a build directory):
#
#   libqtvmm0       the library (runtime component) and the license
#   libqtvmm-dev    headers, the CMake package, the pkg-config file, the unversioned link,
#                   the documents and the example host (dev component)
#   libqtvmm0-dbg   the library's separate debug file under /usr/lib/debug (debug component)
#
# Every package installs under /usr. The packages land in <build>/packages/.
if(WIN32 OR QTVMM_SANITIZER)
    return()
endif()

if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(QTVMM_DEB_ARCHITECTURE amd64)
else()
    set(QTVMM_DEB_ARCHITECTURE i386)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qtvmm)
set(CPACK_PACKAGE_VENDOR "qtvmm")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "client-side multimedia virtual-channel driver of a thin-client remote display protocol")
set(CPACK_PACKAGE_CONTACT "qtvmm maintainers <maintainers@qtvmm.invalid>")
set(CPACK_RESOURCE_FILE_LICENSE ${QTVMM_ROOT}/LICENSE)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES OFF)  # the library is installed stripped already (ship/)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev debug)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${QTVMM_DEB_ARCHITECTURE})
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

# The library needs the C library only (the C++ run time is linked in); the dependency is
# computed where dpkg-shlibdeps can look at libraries of the package's architecture.
find_program(QTVMM_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(QTVMM_DPKG_SHLIBDEPS AND CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
else()
    set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libc6 (>= 2.34)")
endif()

set(QTVMM_DEB_RUNTIME libqtvmm${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${QTVMM_DEB_RUNTIME})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libqtvmm-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${QTVMM_DEB_RUNTIME} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEBUG_PACKAGE_NAME ${QTVMM_DEB_RUNTIME}-dbg)
set(CPACK_DEBIAN_DEBUG_PACKAGE_SECTION debug)
set(CPACK_DEBIAN_DEBUG_PACKAGE_DEPENDS "${QTVMM_DEB_RUNTIME} (= ${PROJECT_VERSION})")

include(CPack)

cpack_add_component(runtime DISPLAY_NAME "qtvmm library"
    DESCRIPTION "The driver library that a host engine loads at run time (libqtvmm.so.${PROJECT_VERSION_MAJOR}).")
cpack_add_component(dev DISPLAY_NAME "qtvmm development files" DEPENDS runtime
    DESCRIPTION "Public headers, CMake package, pkg-config file, documents and the example C host.")
cpack_add_component(debug DISPLAY_NAME "qtvmm debug file" DEPENDS runtime
    DESCRIPTION "Separate debug information of the qtvmm library.")
