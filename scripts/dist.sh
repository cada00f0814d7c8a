#!/bin/bash
# Makes the release folders and archives from finished builds:
#
#   dist.sh --version VERSION --out DIR TARGET=BUILD_DIR...
#
# For each TARGET (native, linux32, win32, ...): DIR/qtvmm-VERSION-TARGET/, the build installed
# there (library, headers in include/qtvmm/, CMake package, pkg-config file, the documents, the
# license and examples/settings.ini in share/doc/qtvmm/) with README.md and LICENSE also at its
# top; then DIR/qtvmm-VERSION-TARGET.tar.gz, or .zip for a Windows build when zip is there.
# `make dist` runs it on the native, linux32 and win32 builds.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
version= out=
targets=()
while [ $# -gt 0 ]; do
    case $1 in
        --version) version=$2; shift 2 ;;
        --out) out=$2; shift 2 ;;
        *=*) targets+=("$1"); shift ;;
        *) echo "dist: unknown argument $1" >&2; exit 2 ;;
    esac
done
if [ -z "$version" ] || [ -z "$out" ] || [ ${#targets[@]} -eq 0 ]; then
    echo "usage: $0 --version VERSION --out DIR TARGET=BUILD_DIR..." >&2
    exit 2
fi
mkdir -p "$out"
out=$(cd "$out" && pwd)

for pair in "${targets[@]}"; do
    target=${pair%%=*}
    build=${pair#*=}
    name=qtvmm-$version-$target
    folder=$out/$name
    if [ ! -f "$build/cmake_install.cmake" ]; then
        echo "dist: $build is not a configured build (make build-$target)" >&2
        exit 1
    fi
    rm -rf "$folder" "$out/$name.tar.gz" "$out/$name.zip"
    cmake --install "$build" --prefix "$folder" >/dev/null
    cp "$root/README.md" "$root/LICENSE" "$folder/"

    windows=no
    if [ -f "$folder/bin/qtvmm.dll" ]; then
        windows=yes
        library=bin/qtvmm.dll
    else
        library=$(cd "$folder" && find lib -name libqtvmm.so | head -n 1)
    fi
    for f in "$library" include/qtvmm/host_services.h include/qtvmm/media_engine.h README.md \
        LICENSE share/doc/qtvmm/examples/settings.ini; do
        if [ -z "$f" ] || [ ! -f "$folder/$f" ]; then
            echo "dist: $name lacks ${f:-the library}" >&2
            exit 1
        fi
    done

    if [ $windows = yes ] && command -v zip >/dev/null; then
        archive=$out/$name.zip
        (cd "$out" && zip -q -r -X "$archive" "$name")
    else
        archive=$out/$name.tar.gz
        tar -C "$out" --sort=name --owner=0 --group=0 --numeric-owner -czf "$archive" "$name"
    fi
    echo "dist: $folder/ and $archive"
done
