#!/bin/bash
# Makes the release folders and archives from finished builds:
#
#   dist.sh --version VERSION --out DIR [--reference HTML_DIR] TARGET=BUILD_DIR...
#
# For each TARGET (native, linux32, win32, ...) DIR/qtvmm-VERSION-TARGET/ holds the build as
# installed (library, stripped, and its debug file in lib/debug/; headers in include/qtvmm/;
# the CMake package; the pkg-config file; the tools the build has), with the documents at the
# folder's top instead of share/doc/qtvmm/: README.md (one), LICENSE, CHANGELOG.md, docs/,
# examples/ and tools/wireshark/ (the dissector), laid out as in the repository so that every
# relative link works; the HTML reference of the headers in reference/ (--reference, the
# output of `make docs`); a VERSION file; and SHA256SUMS, the checksum of every other file.
# Then DIR/qtvmm-VERSION-TARGET.tar.gz, or .zip for a Windows build when zip is there, and
# DIR/SHA256SUMS for the archives. `make dist` runs it on the native, linux32 and win32 builds.
set -euo pipefail

version= out= reference=
targets=()
while [ $# -gt 0 ]; do
    case $1 in
        --version) version=$2; shift 2 ;;
        --out) out=$2; shift 2 ;;
        --reference) reference=$2; shift 2 ;;
        *=*) targets+=("$1"); shift ;;
        *) echo "dist: unknown argument $1" >&2; exit 2 ;;
    esac
done
if [ -z "$version" ] || [ -z "$out" ] || [ ${#targets[@]} -eq 0 ]; then
    echo "usage: $0 --version VERSION --out DIR [--reference HTML_DIR] TARGET=BUILD_DIR..." >&2
    exit 2
fi
if [ -n "$reference" ] && [ ! -f "$reference/index.html" ]; then
    echo "dist: $reference holds no index.html (make docs)" >&2
    exit 1
fi
mkdir -p "$out"
out=$(cd "$out" && pwd)

fail() {
    echo "dist: $*" >&2
    exit 1
}

for pair in "${targets[@]}"; do
    target=${pair%%=*}
    build=${pair#*=}
    name=qtvmm-$version-$target
    folder=$out/$name
    if [ ! -f "$build/cmake_install.cmake" ]; then
        fail "$build is not a configured build (make build-$target)"
    fi
    rm -rf "$folder" "$out/$name.tar.gz" "$out/$name.zip"
    cmake --install "$build" --prefix "$folder" >/dev/null

    # The documents to the top: one README, its links as in the repository.
    [ -d "$folder/share/doc/qtvmm" ] || fail "$name: nothing installed in share/doc/qtvmm"
    (cd "$folder/share/doc/qtvmm" && tar -cf - .) | (cd "$folder" && tar -xf -)
    rm -rf "$folder/share/doc/qtvmm"
    rmdir "$folder/share/doc" "$folder/share" 2>/dev/null || true
    if [ -n "$reference" ]; then
        mkdir -p "$folder/reference"
        cp -R "$reference/." "$folder/reference/"
    fi
    echo "$version" >"$folder/VERSION"

    windows=no
    if [ -f "$folder/bin/qtvmm.dll" ]; then
        windows=yes
        library=bin/qtvmm.dll
    else
        library=$(cd "$folder" && find lib -maxdepth 2 -name "libqtvmm.so.$version" | head -n 1)
    fi
    required=("$library" include/qtvmm/host_services.h include/qtvmm/media_engine.h README.md
        LICENSE CHANGELOG.md VERSION docs/integrating.md docs/protocol.md examples/settings.ini
        examples/c_host/c_host.c tools/wireshark/qtvmm.lua)
    [ -z "$reference" ] || required+=(reference/index.html)
    # The tools this build made go with it.
    [ ! -x "$build/tools/qtvmm-trace" ] || required+=(bin/qtvmm-trace)
    for f in "${required[@]}"; do
        if [ -z "$f" ] || [ ! -f "$folder/$f" ]; then
            fail "$name lacks ${f:-the library}"
        fi
    done
    if [ -z "$(find "$folder/lib/debug" -type f 2>/dev/null)" ]; then
        fail "$name lacks the library's debug file (lib/debug/)"
    fi
    # Every relative link of every document leads to a file of the folder.
    while IFS= read -r document; do
        while IFS= read -r link; do
            link=${link%%#*}
            case $link in '' | *:* | /*) continue ;; esac
            [ -e "$(dirname "$document")/$link" ] ||
                fail "$name: ${document#$folder/} links to $link, which is not there"
        done < <(grep -o '\]([^) ]*)' "$document" | sed 's/^](\(.*\))$/\1/')
    done < <(find "$folder" -name '*.md' ! -path '*/reference/*')

    (cd "$folder" && find . -type f ! -name SHA256SUMS | sed 's|^\./||' | LC_ALL=C sort |
        xargs -d '\n' sha256sum >SHA256SUMS)

    if [ $windows = yes ] && command -v zip >/dev/null; then
        archive=$out/$name.zip
        (cd "$out" && zip -q -r -X "$archive" "$name")
    else
        archive=$out/$name.tar.gz
        tar -C "$out" --sort=name --owner=0 --group=0 --numeric-owner -czf "$archive" "$name"
    fi
    echo "dist: $folder/ and $archive"
done

# The checksums of every archive of this version in DIR.
(cd "$out" && find . -maxdepth 1 -type f \( -name "qtvmm-$version-*.tar.gz" -o \
    -name "qtvmm-$version-*.zip" \) | sed 's|^\./||' | LC_ALL=C sort |
    xargs -d '\n' sha256sum >SHA256SUMS)
echo "dist: $out/SHA256SUMS"
