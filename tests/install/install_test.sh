#!/bin/bash
# What an integrator gets from a build of qtvmm, seen from outside the tree. Two ways in:
#
#   --from install  `cmake --install` into a scratch prefix, then the prefix is moved elsewhere
#                   (it must be relocatable, as a release folder is)
#   --from deb      the build's Debian packages made by cpack, unpacked with `dpkg -x` into a
#                   scratch root (no root rights, no container); the prefix is <root>/usr
#
# Then: the files and their components (the library and its soname links, stripped, with its
# separate debug file; the headers; the CMake package; the pkg-config file; the documents,
# whose relative links must all lead to installed files), programs outside the tree built and
# run against the prefix (found with find_package(qtvmm) and with pkg-config), and the
# installed example host built from its installed sources and run.
#
#   install_test.sh --build DIR --work DIR --version VERSION [--from install|deb]
#                   [--generator G] [--toolchain FILE] [--cc COMPILER] [--cflags FLAGS]
#                   [--run LAUNCHER] [--find prefix|dir] [--readelf TOOL] [--objdump TOOL]
#                   [--cpack CPACK]
#
# --find dir points the consumer at the package's folder (qtvmm_DIR) instead of the prefix
# (CMAKE_PREFIX_PATH), for cross toolchains that confine package searches to their sysroot.
# --run is a launcher for the built programs (the win32 build runs them under wine); --cc and
# --cflags compile the pkg-config program and the example host (default: cc, no flags;
# skipped with --cc none). --readelf (ELF) or --objdump (PE) checks that the library is
# stripped and names its debug file.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build= work= version= from=install generator=Ninja toolchain= cc=cc cflags= run= find=prefix
readelf= objdump= cpack=cpack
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
        --from) from=$value ;;
        --generator) generator=$value ;;
        --toolchain) toolchain=$value ;;
        --cc) cc=$value ;;
        --cflags) cflags=$value ;;
        --run) run=$value ;;
        --find) find=$value ;;
        --readelf) readelf=$value ;;
        --objdump) objdump=$value ;;
        --cpack) cpack=$value ;;
        *) echo "install_test: unknown argument $1" >&2; exit 2 ;;
    esac
    shift $shift_by
done
if [ -z "$build" ] || [ -z "$work" ] || [ -z "$version" ]; then
    echo "usage: $0 --build DIR --work DIR --version VERSION [options]" >&2
    exit 2
fi
major=${version%%.*}

fail() {
    echo "install_test: FAILED: $*" >&2
    exit 1
}
step() { echo "== $*"; }

rm -rf "$work"
mkdir -p "$work"

case $from in
install)
    stage=$work/stage
    prefix=$work/moved/prefix
    step "install into $stage, then move it to $prefix"
    cmake --install "$build" --prefix "$stage" >"$work/install.log" || {
        cat "$work/install.log" >&2
        fail "cmake --install"
    }
    mkdir -p "$(dirname "$prefix")"
    mv "$stage" "$prefix"
    ;;
deb)
    step "cpack the build's Debian packages"
    "$cpack" --config "$build/CPackConfig.cmake" -B "$work/packages" >"$work/cpack.log" 2>&1 || {
        cat "$work/cpack.log" >&2
        fail "cpack"
    }
    runtime_deb=$(find "$work/packages" -maxdepth 1 -name "libqtvmm${major}_${version}_*.deb")
    dev_deb=$(find "$work/packages" -maxdepth 1 -name "libqtvmm-dev_${version}_*.deb")
    debug_deb=$(find "$work/packages" -maxdepth 1 -name "libqtvmm${major}-dbg_${version}_*.deb")
    [ -n "$runtime_deb" ] && [ -n "$dev_deb" ] && [ -n "$debug_deb" ] ||
        fail "cpack made $(cd "$work/packages" && echo *.deb), not the runtime, -dev and -dbg packages"

    step "package fields and contents"
    field() { dpkg-deb --field "$1" "$2"; }
    [ "$(field "$runtime_deb" Package)" = "libqtvmm$major" ] || fail "runtime package name"
    [ "$(field "$dev_deb" Depends)" = "libqtvmm$major (= $version)" ] ||
        fail "-dev depends on '$(field "$dev_deb" Depends)'"
    [ "$(field "$debug_deb" Depends)" = "libqtvmm$major (= $version)" ] ||
        fail "-dbg depends on '$(field "$debug_deb" Depends)'"
    field "$runtime_deb" Depends | grep -q '^libc6' ||
        fail "the runtime package depends on '$(field "$runtime_deb" Depends)', not libc6"
    for deb in "$runtime_deb" "$dev_deb" "$debug_deb"; do
        [ "$(field "$deb" Version)" = "$version" ] || fail "$deb: version $(field "$deb" Version)"
        dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./||' |
            sort >"$work/$(basename "$deb").files"
    done
    # What each package holds, and that no file is in two of them (dpkg refuses that).
    runtime_files=$work/$(basename "$runtime_deb").files
    dev_files=$work/$(basename "$dev_deb").files
    debug_files=$work/$(basename "$debug_deb").files
    expected_runtime=$(printf '%s\n' "usr/lib/libqtvmm.so.$major" "usr/lib/libqtvmm.so.$version" \
        usr/share/doc/qtvmm/LICENSE | sort)
    [ "$(cat "$runtime_files")" = "$expected_runtime" ] ||
        fail "the runtime package holds: $(cat "$runtime_files")"
    for f in usr/lib/libqtvmm.so usr/include/qtvmm/host_services.h \
        usr/include/qtvmm/media_engine.h usr/lib/cmake/qtvmm/qtvmmConfig.cmake \
        usr/lib/pkgconfig/qtvmm.pc usr/share/doc/qtvmm/README.md; do
        grep -qx "$f" "$dev_files" || fail "the -dev package lacks $f"
    done
    grep -q '^usr/lib/debug/' "$debug_files" && ! grep -qv '^usr/lib/debug/' "$debug_files" ||
        fail "the -dbg package holds: $(cat "$debug_files")"
    twice=$(sort "$runtime_files" "$dev_files" "$debug_files" | uniq -d)
    [ -z "$twice" ] || fail "in two packages: $twice"

    root=$work/root
    for deb in "$runtime_deb" "$dev_deb" "$debug_deb"; do
        dpkg-deb -x "$deb" "$root" || fail "dpkg -x $deb"
    done
    prefix=$root/usr
    ;;
*) fail "--from $from: install or deb" ;;
esac

step "installed files"
for f in include/qtvmm/host_services.h include/qtvmm/media_engine.h \
    share/doc/qtvmm/README.md share/doc/qtvmm/LICENSE share/doc/qtvmm/CHANGELOG.md \
    share/doc/qtvmm/docs/integrating.md share/doc/qtvmm/docs/protocol.md \
    share/doc/qtvmm/examples/settings.ini share/doc/qtvmm/examples/c_host/c_host.c \
    share/doc/qtvmm/examples/c_host/CMakeLists.txt; do
    [ -f "$prefix/$f" ] || fail "$f is not installed"
done
config=$(find "$prefix" -name qtvmmConfig.cmake | head -n 1)
pc=$(find "$prefix" -name qtvmm.pc | head -n 1)
[ -n "$config" ] || fail "no qtvmmConfig.cmake"
[ -n "$pc" ] || fail "no qtvmm.pc"
# The headers include each other by their own names: nothing else of the tree is needed (the
# project's own short names come in only for its own sources, built with QTVMM_INTERNAL_NAMES).
if awk '/#include "/ && !/"host_services.h"/ && previous !~ /ifdef QTVMM_INTERNAL_NAMES/ {
        print FILENAME ": " $0; found = 1 } { previous = $0 } END { exit !found }' \
    "$prefix"/include/qtvmm/*.h; then
    fail "a public header includes a file that is not installed"
fi

step "the library: versioned, stripped, with its debug file"
if [ -f "$prefix/bin/qtvmm.dll" ]; then
    library=$prefix/bin/qtvmm.dll
    debug_file=$prefix/lib/debug/qtvmm.dll.debug
    [ -f "$debug_file" ] || fail "no lib/debug/qtvmm.dll.debug"
    if [ -n "$objdump" ]; then
        sections=$("$objdump" -h "$library")
        ! grep -q '\.debug_info' <<<"$sections" || fail "qtvmm.dll is not stripped"
        grep -q '\.gnu_debuglink' <<<"$sections" || fail "qtvmm.dll names no debug file"
        "$objdump" -h "$debug_file" | grep -q '\.debug_info' ||
            fail "qtvmm.dll.debug holds no debug information"
    fi
else
    libdir=$(dirname "$(find "$prefix" -name "libqtvmm.so.$version" | head -n 1)")
    library=$libdir/libqtvmm.so.$version
    [ -f "$library" ] && [ ! -L "$library" ] || fail "no libqtvmm.so.$version"
    [ "$(readlink "$libdir/libqtvmm.so.$major")" = "libqtvmm.so.$version" ] ||
        fail "libqtvmm.so.$major does not lead to libqtvmm.so.$version"
    [ "$(readlink "$libdir/libqtvmm.so")" = "libqtvmm.so.$major" ] ||
        fail "libqtvmm.so does not lead to libqtvmm.so.$major"
    if [ -n "$readelf" ]; then
        "$readelf" -d "$library" | grep -q "Library soname: \[libqtvmm.so.$major\]" ||
            fail "the soname is not libqtvmm.so.$major"
        sections=$("$readelf" -S -W "$library")
        ! grep -q '\.debug_info' <<<"$sections" || fail "the library is not stripped"
        grep -q '\.gnu_debuglink' <<<"$sections" || fail "the library names no debug file"
        id=$("$readelf" -n "$library" | sed -n 's/.*Build ID: \([0-9a-f]*\).*/\1/p')
        [ -n "$id" ] || fail "the library has no build ID"
        debug_file=$prefix/lib/debug/.build-id/${id:0:2}/${id:2}.debug
        [ -f "$debug_file" ] || fail "no debug file lib/debug/.build-id/${id:0:2}/${id:2}.debug"
        "$readelf" -S -W "$debug_file" | grep -q '\.debug_info' ||
            fail "the debug file holds no debug information"
        "$readelf" -x .gnu_debuglink "$library" | grep -q "${id:2:8}" ||
            fail "the debug link does not name ${id:2}.debug"
    fi
fi

if [ -f "$prefix/bin/qtvmm-trace" ]; then
    step "the installed tools"
    [ "$("$prefix/bin/qtvmm-trace" --version)" = "qtvmm-trace $version" ] ||
        fail "the installed qtvmm-trace does not run or says another version"
    [ -f "$prefix/share/doc/qtvmm/tools/wireshark/qtvmm.lua" ] || fail "no Wireshark dissector"
fi

step "relative links of the installed documents"
docs=$prefix/share/doc/qtvmm
broken=0
while IFS= read -r document; do
    folder=$(dirname "$document")
    # ](target) and ](target#anchor); URLs and anchors in the same file are left out.
    while IFS= read -r target; do
        target=${target%%#*}
        case $target in '' | *:* | /*) continue ;; esac
        if [ ! -e "$folder/$target" ]; then
            echo "install_test: ${document#$docs/} links to $target, which is not installed" >&2
            broken=1
        fi
    done < <(grep -o '\]([^) ]*)' "$document" | sed 's/^](\(.*\))$/\1/')
done < <(find "$docs" -name '*.md')
[ $broken = 0 ] || fail "broken links in the installed documents"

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
library_dir=$(dirname "$library")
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
    pc_library=$(pkg-config --variable=library qtvmm)
    [ "$(basename "$pc_library")" = "libqtvmm.so.$major" ] && [ -f "$pc_library" ] ||
        fail "the library variable names $pc_library, not an installed libqtvmm.so.$major"
    libdir=$(pkg-config --variable=libdir qtvmm)
    [ -d "$libdir" ] || fail "libdir $libdir does not exist"
    # A plug-in: nothing to link.
    [ -z "$(pkg-config --libs qtvmm | tr -d ' ')" ] ||
        fail "pkg-config --libs gives '$(pkg-config --libs qtvmm)' for a library loaded at run time"
    read -r -a pc_cflags <<<"$(pkg-config --cflags qtvmm)"
    read -r -a extra <<<"$cflags"
    out=$work/pkgconfig_consumer
    "$cc" "${extra[@]}" -std=c99 -Wall -Wextra -Werror "${pc_cflags[@]}" \
        -o "$out" "$here/consumer/consumer.c" -ldl || fail "compiling with pkg-config --cflags"
    "$out" "$pc_library" || fail "the pkg-config consumer"

    step "the installed example host, built from its installed sources"
    example_args=(-S "$docs/examples/c_host" -B "$work/c_host" -G "$generator"
        -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$cflags"
        -DCMAKE_BUILD_TYPE=Release)
    cmake "${example_args[@]}" >"$work/c_host-configure.log" 2>&1 || {
        cat "$work/c_host-configure.log" >&2
        fail "configuring the example host"
    }
    cmake --build "$work/c_host" >"$work/c_host-build.log" 2>&1 || {
        cat "$work/c_host-build.log" >&2
        fail "building the example host"
    }
    "$work/c_host/c_host" || fail "the example host, with the library the package names"
fi

echo "install_test: installed package found and used (qtvmm $version, from $from)"
