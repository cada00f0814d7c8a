# i686 Windows build with the MinGW-w64 cross compilers, posix thread model.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(QTVMM_MINGW_PREFIX i686-w64-mingw32)
set(CMAKE_C_COMPILER ${QTVMM_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QTVMM_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${QTVMM_MINGW_PREFIX}-windres)
set(CMAKE_AR ${QTVMM_MINGW_PREFIX}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${QTVMM_MINGW_PREFIX}-ranlib CACHE FILEPATH "")
set(CMAKE_OBJDUMP ${QTVMM_MINGW_PREFIX}-objdump CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${QTVMM_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C and C++ run time and winpthread go into each binary, so the DLL and the test
# programs depend on system DLLs only.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# The build keeps this file's full path, also when it is configured again with a relative one
# (cmake -DCMAKE_TOOLCHAIN_FILE=cmake/...), so that what it hands on (the install tests'
# consumers) finds the toolchain from any folder.
set(CMAKE_TOOLCHAIN_FILE "${CMAKE_CURRENT_LIST_FILE}" CACHE FILEPATH "The toolchain file" FORCE)
