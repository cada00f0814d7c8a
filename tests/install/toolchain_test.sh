#!/bin/bash
# A build configured with -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-<name>.cmake, a path relative
# to the source folder as the README's build by hand gives it, keeps the toolchain's full path
# in its cache and in CMAKE_TOOLCHAIN_FILE: on a new build folder, and over a build folder
# configured before with the full path (as `make build` does). The consumers of the install
# tests, configured elsewhere, then find the toolchain.
#
#   toolchain_test.sh --source DIR --work DIR [--generator G]
set -euo pipefail

source= work= generator=Ninja
while [ $# -gt 0 ]; do
    case $1 in
        --source) source=$2 ;;
        --work) work=$2 ;;
        --generator) generator=$2 ;;
        *) echo "toolchain_test: unknown argument $1" >&2; exit 2 ;;
    esac
    shift 2
done
[ -n "$source" ] && [ -n "$work" ] || { echo "usage: $0 --source DIR --work DIR" >&2; exit 2; }
fail() {
    echo "toolchain_test: FAILED: $*" >&2
    exit 1
}

rm -rf "$work"
# A small project whose cmake/ is the tree's: the relative path means the same as in the tree.
project=$work/project
mkdir -p "$project"
ln -s "$source/cmake" "$project/cmake"
cat >"$project/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.20)
project(toolchain_path C)
file(WRITE ${CMAKE_BINARY_DIR}/toolchain.txt "${CMAKE_TOOLCHAIN_FILE}")
CMAKE

configure() {  # build folder, toolchain path
    (cd "$work" && cmake -S "$project" -B "$1" -G "$generator" -DCMAKE_TOOLCHAIN_FILE="$2") \
        >"$1.log" 2>&1 || { cat "$1.log" >&2; fail "configuring $1 with $2"; }
}
check() {  # build folder, toolchain name
    local want value
    want=$(realpath "$source/cmake/toolchain-$2.cmake")
    for value in "$(cat "$1/toolchain.txt")" \
        "$(sed -n 's/^CMAKE_TOOLCHAIN_FILE:[A-Z]*=//p' "$1/CMakeCache.txt")"; do
        case $value in
        /*) [ "$(realpath "$value")" = "$want" ] || fail "$1: the toolchain is $value, not $want" ;;
        *) fail "$1: the toolchain path is relative: $value" ;;
        esac
    done
}

toolchains=(linux32)
command -v i686-w64-mingw32-gcc-posix >/dev/null && toolchains+=(mingw32)
for name in "${toolchains[@]}"; do
    relative=cmake/toolchain-$name.cmake
    # A new build folder, the relative path only.
    configure "$work/new-$name" "$relative"
    check "$work/new-$name" "$name"
    # Full path first, then the relative one over it.
    configure "$work/existing-$name" "$source/$relative"
    configure "$work/existing-$name" "$relative"
    check "$work/existing-$name" "$name"
    configure "$work/existing-$name" "$relative"  # and once more: nothing changes
    check "$work/existing-$name" "$name"
done
echo "toolchain_test: ${toolchains[*]}: the full toolchain path kept, new and existing folders"
