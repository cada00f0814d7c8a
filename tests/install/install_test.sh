#!/bin/bash
# Installs a build of qtvmm into a scratch prefix, moves the prefix elsewhere (the package must
# be relocatable, as a release archive is), and builds and runs programs outside the tree
# against it: one found with find_package(qtvmm), one with pkg-config.
#
#   install_test.sh --build DIR --work DIR --version VERSION [--generator G]
#                   [--toolchain FILE] [--cc COMPILER] [--cflags FLAGS] [--run LAUNCHER]
#                   [--find prefix|dir]
#
# --find dir points the consumer at the package's folder (qtvmm_DIR) instead of the prefix
# (CMAKE_PREFIX_PATH), for cross toolchains that confine package searches to their sysroot.
# --run is a launcher for the built programs (the win32 build runs them under wine); --cc and
# --cflags compile the pkg-config program (default: cc, no flags; skipped with --cc none).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build= work= version= generator=Ninja toolchain= cc=cc cflags= run= find=prefix
while [ $# -gt 0 ]; do
    # --name VALUE or --name=VALUE (the second form for values that may be empty).
    case $1 in
        --*=*) name=${1%%=*} value=${1#*=} shift_by=1 ;;
        *) name=$1 value=${2-} shift_by=2 ;;
    esac
    case $name in
        --build) build=$value ;;
        --work) work=$value ;;
        --version) version=$value ;;
        --generator) generator=$value ;;
        --toolchain) toolchain=$value ;;
        --cc) cc=$value ;;
        --cflags) cflags=$value ;;
        --run) run=$value ;;
        --find) find=$value ;;
        *) echo "install_test: unknown argument $1" >&2; exit 2 ;;
    esac
    shift $shift_by
done
if [ -z "$build" ] || [ -z "$work" ] || [ -z "$version" ]; then
    echo "usage: $0 --build DIR --work DIR --version VERSION [options]" >&2
    exit 2
fi

fail() {
    echo "install_test: FAILED: $*" >&2
    exit 1
}
step() { echo "== $*"; }

rm -rf "$work"
mkdir -p "$work"
stage=$work/stage
prefix=$work/moved/prefix

step "install into $stage, then move it to $prefix"
cmake --install "$build" --prefix "$stage" >"$work/install.log" || {
    cat "$work/install.log" >&2
    fail "cmake --install"
}
mkdir -p "$(dirname "$prefix")"
mv "$stage" "$prefix"

step "installed files"
for f in include/qtvmm/host_services.h include/qtvmm/media_engine.h \
    share/doc/qtvmm/README.md share/doc/qtvmm/LICENSE share/doc/qtvmm/integrating.md \
    share/doc/qtvmm/protocol.md share/doc/qtvmm/examples/settings.ini; do
    [ -f "$prefix/$f" ] || fail "$f is not installed"
done
config=$(find "$prefix" -name qtvmmConfig.cmake | head -n 1)
pc=$(find "$prefix" -name qtvmm.pc | head -n 1)
[ -n "$config" ] || fail "no qtvmmConfig.cmake"
[ -n "$pc" ] || fail "no qtvmm.pc"
# The headers include each other by their own names: nothing else of the tree is needed.
if grep -n '#include "' "$prefix"/include/qtvmm/*.h | grep -v '"host_services.h"'; then
    fail "a public header includes a file that is not installed"
fi

step "find_package(qtvmm $version) from a project outside the tree"
args=(-S "$here/consumer" -B "$work/consumer" -G "$generator"
    -DQTVMM_EXPECTED_VERSION="$version" -DCMAKE_BUILD_TYPE=Release)
if [ "$find" = dir ]; then
    args+=(-Dqtvmm_DIR="$(dirname "$config")")
else
    args+=(-DCMAKE_PREFIX_PATH="$prefix")
fi
if [ -n "$toolchain" ]; then
    args+=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
fi
cmake "${args[@]}" >"$work/consumer-configure.log" 2>&1 || {
    cat "$work/consumer-configure.log" >&2
    fail "configuring the consumer"
}
cmake --build "$work/consumer" >"$work/consumer-build.log" 2>&1 || {
    cat "$work/consumer-build.log" >&2
    fail "building the consumer"
}
library_dir=$(dirname "$(find "$prefix" \( -name libqtvmm.so -o -name qtvmm.dll \) | head -n 1)")
for program in consumer_c consumer_cxx consumer_linked; do
    exe=$(find "$work/consumer" -maxdepth 2 \( -name "$program" -o -name "$program.exe" \) | head -n 1)
    [ -n "$exe" ] || fail "$program was not built"
    # A linked Windows program finds the DLL beside itself.
    case $exe in *.exe) cp "$library_dir/qtvmm.dll" "$(dirname "$exe")/" ;; esac
    $run "$exe" || fail "$program"
done

if [ "$cc" != none ]; then
    step "pkg-config qtvmm"
    export PKG_CONFIG_PATH=$(dirname "$pc")
    unset PKG_CONFIG_LIBDIR PKG_CONFIG_SYSROOT_DIR
    modversion=$(pkg-config --modversion qtvmm)
    [ "$modversion" = "$version" ] || fail "pkg-config says version $modversion, not $version"
    library=$(pkg-config --variable=library qtvmm)
    [ -f "$library" ] || fail "the library variable names $library, which does not exist"
    libdir=$(pkg-config --variable=libdir qtvmm)
    [ -d "$libdir" ] || fail "libdir $libdir does not exist"
    read -r -a pc_cflags <<<"$(pkg-config --cflags qtvmm)"
    read -r -a extra <<<"$cflags"
    out=$work/pkgconfig_consumer
    "$cc" "${extra[@]}" -std=c99 -Wall -Wextra -Werror "${pc_cflags[@]}" \
        -o "$out" "$here/consumer/consumer.c" -ldl || fail "compiling with pkg-config --cflags"
    "$out" "$library" || fail "the pkg-config consumer"
fi

echo "install_test: installed package found and used (qtvmm $version)"
