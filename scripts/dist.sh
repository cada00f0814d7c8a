#!/bin/bash
# Makes the release folders and archives from finished builds:
#
#   dist.sh --version VERSION --out DIR [--reference HTML_DIR] TARGET=BUILD_DIR...
#
# For each TARGET (native, linux32, win32, ...) DIR/qtvmm-VERSION-TARGET/ holds the build as
# installed (library, stripped, and its debug file in lib/debug/; headers in include/qtvmm/;
# the CMake package; the pkg-config file; the tools the build has), with the documents at the
# folder's top instead of share/doc/qtvmm/: README.md (one), LICENSE, CHANGELOG.md, docs/,
# examples/ (with the example host of the build's system: c_host/ on Linux, win32_host/ on
# Windows) and tools/wireshark/ (the dissector, beside its README), laid out as in the
# repository so that every relative link works; the HTML reference of the headers in
# reference/ (--reference, the output of `make docs`); a VERSION file; and SHA256SUMS, the
# checksum of every other file. Then DIR/qtvmm-VERSION-TARGET.tar.gz, or .zip for a Windows
# build when zip is there, and DIR/SHA256SUMS for the archives. `make dist` runs it on the
# native, linux32 and win32 builds.
#
# The archives are reproducible: every file and folder gets the time SOURCE_DATE_EPOCH (the
# last commit's time by default, else debian/changelog's date), the same permissions whatever
# the umask, owner and group 0, names sorted, and gzip stores no time of its own.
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
source=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    SOURCE_DATE_EPOCH=$(git -C "$source" log -1 --format=%ct 2>/dev/null ||
        (cd "$source" && dpkg-parsechangelog -S Timestamp 2>/dev/null) || echo 0)
fi
case $SOURCE_DATE_EPOCH in '' | *[!0-9]*) echo "dist: SOURCE_DATE_EPOCH '$SOURCE_DATE_EPOCH' is not a number" >&2; exit 2 ;; esac
export SOURCE_DATE_EPOCH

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
    # The dissector beside its README, and no system folders of Wireshark's in a release.
    dissector=$(find "$folder"/lib* -path '*/wireshark/plugins/qtvmm.lua' 2>/dev/null | head -n 1)
    if [ -n "$dissector" ]; then
        mkdir -p "$folder/tools/wireshark"
        mv "$dissector" "$folder/tools/wireshark/qtvmm.lua"
        find "$folder"/lib* -depth -type d -empty -delete 2>/dev/null || true
    fi

    windows=no
    if [ -f "$folder/bin/qtvmm.dll" ]; then
        windows=yes
        library=bin/qtvmm.dll
    else
        library=$(cd "$folder" && find lib -maxdepth 2 -name "libqtvmm.so.$version" | head -n 1)
    fi
    required=("$library" include/qtvmm/host_services.h include/qtvmm/media_engine.h README.md
        LICENSE CHANGELOG.md VERSION docs/integrating.md docs/protocol.md examples/settings.ini
        tools/wireshark/qtvmm.lua)
    [ -z "$reference" ] || required+=(reference/index.html)
    # The example host of the build's system.
    if [ $windows = yes ]; then
        [ ! -e "$folder/examples/c_host" ] || fail "$name holds the POSIX example host"
        if [ -d "$source/examples/win32_host" ]; then
            while IFS= read -r f; do
                required+=("$f")
            done < <(cd "$source" && find examples/win32_host -type f | LC_ALL=C sort)
        fi
    else
        required+=(examples/c_host/c_host.c)
    fi
    # The tools this build made go with it, with their manual pages.
    for tool in qtvmm-sim qtvmm-play qtvmm-trace; do
        [ ! -x "$build/tools/$tool" ] || required+=("bin/$tool" "share/man/man1/$tool.1")
    done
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
            target=$(dirname "$document")/$link
            # A Windows release has the Win32 host instead of the POSIX one the guide names too.
            if [ $windows = yes ] && [[ $(realpath -m "$target") == "$(realpath -m "$folder")/examples/c_host"* ]]; then
                continue
            fi
            [ -e "$target" ] ||
                fail "$name: ${document#$folder/} links to $link, which is not there"
        done < <(grep -o '\]([^) ]*)' "$document" | sed 's/^](\(.*\))$/\1/')
    done < <(find "$folder" -name '*.md' ! -path '*/reference/*')

    (cd "$folder" && find . -type f ! -name SHA256SUMS | sed 's|^\./||' | LC_ALL=C sort |
        xargs -d '\n' sha256sum >SHA256SUMS)

    chmod -R u+rwX,go=rX "$folder"
    find "$folder" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
    if [ $windows = yes ] && command -v zip >/dev/null; then
        archive=$out/$name.zip
        rm -f "$archive"
        # zip stores local times: in UTC every machine stores the same.
        (cd "$out" && find "$name" -print | LC_ALL=C sort | TZ=UTC zip -q -X -D -@ "$archive")
    else
        archive=$out/$name.tar.gz
        tar -C "$out" --sort=name --mtime="@$SOURCE_DATE_EPOCH" --owner=0 --group=0 \
            --numeric-owner --format=gnu -cf - "$name" | gzip -9 -n >"$archive"
    fi
    echo "dist: $folder/ and $archive"
done

# The checksums of every archive of this version in DIR.
(cd "$out" && find . -maxdepth 1 -type f \( -name "qtvmm-$version-*.tar.gz" -o \
    -name "qtvmm-$version-*.zip" \) | sed 's|^\./||' | LC_ALL=C sort |
    xargs -d '\n' sha256sum >SHA256SUMS)
echo "dist: $out/SHA256SUMS"
