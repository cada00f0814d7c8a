#!/bin/bash
# Makes the Debian packages of qtvmm with debhelper (debian/):
#
#   deb.sh --version VERSION --out DIR --work DIR [--arch LIST] [--jobs N] [--lintian MODE]
#
# For each architecture of LIST (comma-separated, default amd64,i386) the tree is copied to
# WORK/ARCH/qtvmm-VERSION/ (the files git knows of, tracked or new, or without git every file
# but build/ and dist/), and dpkg-buildpackage builds the binary packages there: amd64 gives
# libqtvmm0, libqtvmm-dev, libqtvmm0-dbg and qtvmm-tools, i386 the first three. Nothing is
# written outside WORK and OUT, and neither root nor the network is needed. The packages are
# copied into OUT. MODE: auto (default) runs `lintian --pedantic` on them when lintian is
# installed, yes requires it, no skips it; an error or a warning fails the run (the overrides
# are in debian/*.lintian-overrides, each with its reason).
#
# The packages are reproducible: SOURCE_DATE_EPOCH is the date of debian/changelog's entry,
# the file times in the packages are clamped to it, and the compilers map the build folder
# away, so two runs give the same bytes.
set -euo pipefail

version= out= work= arches=amd64,i386 jobs= lintian=auto
while [ $# -gt 0 ]; do
    case $1 in
        --version | --out | --work | --arch | --jobs | --lintian)
            [ $# -ge 2 ] || { echo "deb: $1 needs a value" >&2; exit 2; }
            case $1 in
                --version) version=$2 ;;
                --out) out=$2 ;;
                --work) work=$2 ;;
                --arch) arches=$2 ;;
                --jobs) jobs=$2 ;;
                --lintian) lintian=$2 ;;
            esac
            shift 2
            ;;
        -h | --help)
            sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'
            exit 0
            ;;
        *) echo "deb: unknown argument $1" >&2; exit 2 ;;
    esac
done
if [ -z "$version" ] || [ -z "$out" ] || [ -z "$work" ]; then
    echo "usage: $0 --version VERSION --out DIR --work DIR [--arch LIST] [--jobs N] [--lintian auto|yes|no]" >&2
    exit 2
fi
case $lintian in auto | yes | no) ;; *) echo "deb: --lintian $lintian: auto, yes or no" >&2; exit 2 ;; esac
case $jobs in '' | *[!0-9]*) jobs=$(nproc 2>/dev/null || echo 2) ;; esac

fail() {
    echo "deb: $*" >&2
    exit 1
}

source=$(cd "$(dirname "$0")/.." && pwd)
for tool in dpkg-buildpackage dh dpkg-parsechangelog; do
    command -v $tool >/dev/null || fail "$tool is missing (make deps installs debhelper)"
done
changelog_version=$(cd "$source" && dpkg-parsechangelog -S Version)
[ "$changelog_version" = "$version" ] ||
    fail "debian/changelog's last entry is $changelog_version, not $version: add an entry for $version"
build_arch=$(dpkg --print-architecture)

mkdir -p "$out" "$work"
out=$(cd "$out" && pwd)
work=$(cd "$work" && pwd)

# The files of the tree that the packages are built from, NUL-separated.
tree_files() {
    if git -C "$source" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        git -C "$source" ls-files -z --cached --others --exclude-standard |
            while IFS= read -r -d '' f; do
                [ -e "$source/$f" ] || [ -L "$source/$f" ] || continue  # deleted, not committed
                printf '%s\0' "$f"
            done
    else
        (cd "$source" && find . \( -path ./build -o -path ./dist -o -path ./.git \) -prune -o \
            \( -type f -o -type l \) -print0 | sed -z 's|^\./||')
    fi
}

IFS=, read -r -a arch_list <<<"$arches"
debs=()
for arch in "${arch_list[@]}"; do
    case $arch in
        amd64 | i386) ;;
        *) fail "--arch: $arch is not one of amd64, i386" ;;
    esac
    folder=$work/$arch
    tree=$folder/qtvmm-$version
    echo "== deb $version $arch in $tree"
    rm -rf "$folder"
    mkdir -p "$tree"
    tree_files | (cd "$source" && tar --null -T - -cf -) | (cd "$tree" && tar -xf -)
    arch_args=()
    if [ "$arch" != "$build_arch" ]; then
        arch_args=(--host-arch "$arch")
    fi
    # -d: the build dependencies are the tree's own (make deps); dpkg cannot check those of a
    # foreign architecture that the multilib compilers stand in for.
    (cd "$tree" && DEB_BUILD_OPTIONS="nocheck parallel=$jobs" \
        dpkg-buildpackage --build=any --no-sign -d "${arch_args[@]}") >"$folder/build.log" 2>&1 || {
        tail -n 60 "$folder/build.log" >&2
        fail "dpkg-buildpackage for $arch failed (the whole log: $folder/build.log)"
    }
    while IFS= read -r deb; do
        debs+=("$deb")
    done < <(find "$folder" -maxdepth 1 -name "*_${version}_${arch}.deb" | LC_ALL=C sort)
done
[ ${#debs[@]} -gt 0 ] || fail "no package was made"

for deb in "${debs[@]}"; do
    cp "$deb" "$out/"
done
(cd "$out" && ls -1 "${debs[@]##*/}")

if [ "$lintian" = auto ]; then
    command -v lintian >/dev/null && lintian=yes || lintian=no
fi
if [ "$lintian" = yes ]; then
    command -v lintian >/dev/null || fail "lintian is missing (make deps installs it)"
    echo "== lintian --pedantic"
    # Informational tags are shown; errors and warnings fail the packages.
    lintian --pedantic --display-info --fail-on error,warning "${debs[@]}" ||
        fail "lintian found errors or warnings in the packages"
    echo "deb: lintian: no error, no warning"
fi
