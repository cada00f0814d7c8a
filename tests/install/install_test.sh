#!/bin/bash
# What an integrator gets from a build of qtvmm, seen from outside the tree. Two ways in:
#
#   --from install  `cmake --install` into a scratch prefix, then the prefix is moved elsewhere
#                   (it must be relocatable, as a release folder is)
#   --from deb      the Debian packages of the tree (scripts/deb.sh, amd64 and i386, checked
#                   by lintian when it is installed), installed with dpkg into a scratch root
#                   (`dpkg --root`, no root rights needed) whose package database is a copy of
#                   this machine's, so that their dependencies are checked for real; the prefix
#                   is <root>/usr; at the end the packages are removed again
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
#                   [--source DIR] [--jobs N]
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
readelf= objdump= source= jobs=2
libdir= config= pc=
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
        --source) source=$value ;;
        --jobs) jobs=$value ;;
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
    [ -n "$source" ] || fail "--from deb needs --source"
    step "the Debian packages (scripts/deb.sh)"
    bash "$source/scripts/deb.sh" --version "$version" --out "$work/packages" --work "$work/deb" \
        --arch amd64,i386 --jobs "$jobs" >"$work/deb.log" 2>&1 || {
        tail -n 80 "$work/deb.log" >&2
        fail "scripts/deb.sh"
    }
    grep -E '^(lintian|deb: lintian|[EWI]: )' "$work/deb.log" || echo "(lintian is not installed)"
    multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
    packages=()
    for name in "libqtvmm${major}_${version}_amd64" "libqtvmm-dev_${version}_amd64" \
        "libqtvmm${major}-dbg_${version}_amd64" "qtvmm-tools_${version}_amd64" \
        "libqtvmm${major}_${version}_i386" "libqtvmm-dev_${version}_i386" \
        "libqtvmm${major}-dbg_${version}_i386"; do
        [ -f "$work/packages/$name.deb" ] || fail "no $name.deb (made: $(cd "$work/packages" && echo *.deb))"
        packages+=("$work/packages/$name.deb")
    done

    step "package fields and contents"
    field() { dpkg-deb --field "$1" "$2"; }
    files() { dpkg-deb --contents "$1" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./||' | sort; }
    for deb in "${packages[@]}"; do
        name=$(basename "$deb" .deb)
        [ "$(field "$deb" Version)" = "$version" ] || fail "$name: version $(field "$deb" Version)"
        case $name in
        qtvmm-tools_*) want_multiarch=no ;;
        *) want_multiarch=same ;;
        esac
        [ "$(field "$deb" Multi-Arch)" = "$want_multiarch" ] ||
            fail "$name: Multi-Arch '$(field "$deb" Multi-Arch)', not '$want_multiarch'"
        case $name in
        libqtvmm${major}_*)
            field "$deb" Depends | grep -q '^libc6 (>= ' || fail "$name depends on '$(field "$deb" Depends)'"
            ;;
        *) field "$deb" Depends | grep -q "^libqtvmm$major (= $version)" ||
            fail "$name depends on '$(field "$deb" Depends)', not libqtvmm$major (= $version) first" ;;
        esac
        files "$deb" >"$work/$name.files"
    done
    runtime_files=$work/libqtvmm${major}_${version}_amd64.files
    dev_files=$work/libqtvmm-dev_${version}_amd64.files
    debug_files=$work/libqtvmm${major}-dbg_${version}_amd64.files
    tools_files=$work/qtvmm-tools_${version}_amd64.files
    tools_deb=$work/packages/qtvmm-tools_${version}_amd64.deb
    expected_runtime=$(printf '%s\n' "usr/lib/$multiarch/libqtvmm.so.$major" \
        "usr/lib/$multiarch/libqtvmm.so.$version" usr/share/doc/libqtvmm$major/changelog.gz \
        usr/share/doc/libqtvmm$major/copyright | sort)
    [ "$(cat "$runtime_files")" = "$expected_runtime" ] ||
        fail "the runtime package holds: $(cat "$runtime_files")"
    for f in "usr/lib/$multiarch/libqtvmm.so" usr/include/qtvmm/host_services.h \
        usr/include/qtvmm/media_engine.h "usr/lib/$multiarch/cmake/qtvmm/qtvmmConfig.cmake" \
        "usr/lib/$multiarch/pkgconfig/qtvmm.pc" usr/share/doc/qtvmm/README.md; do
        grep -qx "$f" "$dev_files" || fail "the -dev package lacks $f"
    done
    ! grep -q 'wireshark' "$dev_files" || fail "the -dev package holds the dissector's files"
    grep -q '^usr/lib/debug/.build-id/' "$debug_files" || fail "the -dbg package holds no debug file"
    for f in usr/bin/qtvmm-sim usr/bin/qtvmm-play usr/bin/qtvmm-trace \
        "usr/lib/$multiarch/wireshark/plugins/qtvmm.lua" usr/share/doc/qtvmm/tools/wireshark/README.md \
        usr/share/man/man1/qtvmm-sim.1.gz usr/share/man/man1/qtvmm-play.1.gz \
        usr/share/man/man1/qtvmm-trace.1.gz usr/share/doc/qtvmm/examples/long-video.toml \
        usr/share/doc/qtvmm/examples/small-buffer.ini; do
        grep -qx "$f" "$tools_files" || fail "the tools package lacks $f"
    done
    ! grep -q '\.toml$' "$dev_files" || fail "the -dev package holds the example scenarios"
    # Computed by dpkg-shlibdeps from what the tools link.
    for library in libavcodec libavformat libsdl2 libpcap; do
        field "$tools_deb" Depends | grep -q "$library" ||
            fail "the tools package does not depend on $library: $(field "$tools_deb" Depends)"
    done
    twice=$(sort "$runtime_files" "$dev_files" "$debug_files" "$tools_files" | uniq -d)
    [ -z "$twice" ] || fail "in two packages: $twice"

    step "dpkg --root: both architectures installed side by side"
    root=$work/root
    admin=$root/var/lib/dpkg
    mkdir -p "$admin/info" "$admin/updates" "$admin/triggers"
    # The machine's package database, so that dpkg checks the packages' dependencies against
    # what is installed here; triggers are left pending (they would run programs in the root).
    cp /var/lib/dpkg/status "$admin/status"
    cp /var/lib/dpkg/arch "$admin/arch" 2>/dev/null || true
    grep -qx i386 "$admin/arch" 2>/dev/null || dpkg --root="$root" --add-architecture i386
    # dpkg looks for ldconfig and start-stop-daemon on PATH, which for an ordinary user
    # usually lacks the system folders.
    dpkg_root() {
        PATH=$PATH:/usr/local/sbin:/usr/sbin:/sbin \
            dpkg --root="$root" --log=/dev/null --force-not-root --no-triggers "$@" \
            >>"$work/dpkg.log" 2>&1 || {
            grep -v 'files list file for package' "$work/dpkg.log" | tail -n 40 >&2
            fail "dpkg $*"
        }
    }
    installing=("${packages[@]}")
    if ! dpkg-query -W -f='${db:Status-Status}' libc6:i386 2>/dev/null | grep -qx installed; then
        echo "(libc6:i386 is not installed here: the amd64 packages only)"
        installing=("${packages[@]:0:4}")
    fi
    dpkg_root -i "${installing[@]}"
    installed=()
    for deb in "${installing[@]}"; do
        installed+=("$(field "$deb" Package):$(field "$deb" Architecture)")
    done
    for package in "libqtvmm$major:amd64" "libqtvmm-dev:amd64" "qtvmm-tools"; do
        [ "$(dpkg-query --admindir="$admin" -W -f='${db:Status-Status}' "$package")" = installed ] ||
            fail "$package is not installed in the root"
    done
    prefix=$root/usr
    libdir=$prefix/lib/$multiarch
    config=$libdir/cmake/qtvmm/qtvmmConfig.cmake
    pc=$libdir/pkgconfig/qtvmm.pc

    step "man qtvmm-sim, qtvmm-play and qtvmm-trace in the root"
    for page in qtvmm-sim qtvmm-play qtvmm-trace; do
        [ "$(MANPATH=$prefix/share/man man -w "$page" 2>/dev/null)" = "$prefix/share/man/man1/$page.1.gz" ] ||
            fail "man $page does not find the installed page"
        warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$prefix/share/man/man1/$page.1.gz" 2>&1 >/dev/null)
        [ -z "$warnings" ] || fail "$page.1: $warnings"
    done

    step "the packaged simulator loads the packaged library by its soname"
    LD_LIBRARY_PATH=$libdir "$prefix/bin/qtvmm-sim" --speed 100 --quiet >"$work/sim.log" 2>&1 || {
        cat "$work/sim.log" >&2
        fail "qtvmm-sim with the library of the package"
    }
    ;;
*) fail "--from $from: install or deb" ;;
esac

step "installed files"
expected=(include/qtvmm/host_services.h include/qtvmm/media_engine.h
    share/doc/qtvmm/README.md share/doc/qtvmm/LICENSE share/doc/qtvmm/CHANGELOG.md
    share/doc/qtvmm/docs/integrating.md share/doc/qtvmm/docs/protocol.md
    share/doc/qtvmm/examples/settings.ini)
# The example host of the build's system: the Win32 one (where the tree has it) on Windows,
# the POSIX one elsewhere.
if [ -f "$prefix/bin/qtvmm.dll" ]; then
    [ ! -e "$prefix/share/doc/qtvmm/examples/c_host" ] || fail "a Windows build installs the POSIX host"
    if [ -n "$source" ] && [ -d "$source/examples/win32_host" ]; then
        while IFS= read -r f; do
            expected+=("share/doc/qtvmm/$f")
        done < <(cd "$source" && find examples/win32_host -type f | sort)
    fi
else
    expected+=(share/doc/qtvmm/examples/c_host/c_host.c share/doc/qtvmm/examples/c_host/CMakeLists.txt)
fi
for f in "${expected[@]}"; do
    [ -f "$prefix/$f" ] || fail "$f is not installed"
done
[ -n "$config" ] || config=$(find "$prefix" -name qtvmmConfig.cmake | head -n 1)
[ -n "$pc" ] || pc=$(find "$prefix" -name qtvmm.pc | head -n 1)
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
    [ -n "$libdir" ] || libdir=$(dirname "$(find "$prefix" -name "libqtvmm.so.$version" | head -n 1)")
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

step "the installed tools, their manual pages and the Wireshark dissector"
# The dissector goes with every build, into Wireshark's folder of global Lua plug-ins.
[ -n "$(find "$prefix"/lib* -path '*/wireshark/plugins/qtvmm.lua' 2>/dev/null)" ] ||
    fail "no Wireshark dissector in <libdir>/wireshark/plugins/"
for tool in qtvmm-sim qtvmm-play qtvmm-trace; do
    if [ ! -f "$prefix/bin/$tool" ]; then
        # What the build made is installed.
        [ ! -x "$build/tools/$tool" ] || fail "$tool is built but not installed"
        continue
    fi
    [ "$("$prefix/bin/$tool" --version)" = "$tool $version" ] ||
        fail "the installed $tool does not run or says another version"
    [ -f "$prefix/share/man/man1/$tool.1" ] || [ -f "$prefix/share/man/man1/$tool.1.gz" ] ||
        fail "no manual page for $tool"
done

step "relative links of the installed documents"
docs=$prefix/share/doc/qtvmm
broken=0
while IFS= read -r document; do
    folder=$(dirname "$document")
    # ](target) and ](target#anchor); URLs and anchors in the same file are left out.
    while IFS= read -r target; do
        target=${target%%#*}
        case $target in '' | *:* | /*) continue ;; esac
        # A Windows build has the Win32 host instead of the POSIX one the guide names too.
        if [ -f "$prefix/bin/qtvmm.dll" ] &&
            [[ $(realpath -m "$folder/$target") == "$(realpath -m "$docs")/examples/c_host"* ]]; then
            continue
        fi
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

if [ "$from" = deb ]; then
    step "dpkg --root: the packages removed"
    dpkg_root --purge "${installed[@]}"
    left=
    [ ! -d "$root/usr" ] || left=$(cd "$root" && find usr ! -type d | head -n 5)
    [ -z "$left" ] || fail "files left in the root after the removal: $left"
fi

echo "install_test: installed package found and used (qtvmm $version, from $from)"
