#!/bin/bash
# The release folder and archive of a build, as scripts/dist.sh makes them (without the HTML
# reference, which `make dist` adds): one README at the top with the documents beside it, a
# VERSION file, SHA256SUMS that check, nothing left in share/doc, an archive holding the folder
# and DIR/SHA256SUMS naming the archive; and a second run into another folder gives the same
# archive, byte for byte.
#
#   dist_test.sh --source DIR --build DIR --work DIR --version VERSION --target NAME
set -euo pipefail

source= build= work= version= target=
while [ $# -gt 0 ]; do
    case $1 in
        --source) source=$2 ;;
        --build) build=$2 ;;
        --work) work=$2 ;;
        --version) version=$2 ;;
        --target) target=$2 ;;
        *) echo "dist_test: unknown argument $1" >&2; exit 2 ;;
    esac
    shift 2
done
fail() {
    echo "dist_test: FAILED: $*" >&2
    exit 1
}

rm -rf "$work"
bash "$source/scripts/dist.sh" --version "$version" --out "$work" "$target=$build" ||
    fail "dist.sh"
name=qtvmm-$version-$target
folder=$work/$name

[ "$(cat "$folder/VERSION")" = "$version" ] || fail "VERSION holds '$(cat "$folder/VERSION")'"
[ -f "$folder/README.md" ] && [ -f "$folder/docs/integrating.md" ] || fail "no README.md with docs/"
[ ! -e "$folder/share/doc" ] || fail "documents left in share/doc"
# One README of the project: the others are the folders' own (examples/, tools/wireshark/).
[ "$(grep -l '^# qtvmm$' $(find "$folder" -name README.md) | wc -l)" = 1 ] ||
    fail "the project's README is there more than once"
(cd "$folder" && sha256sum --check --quiet SHA256SUMS) || fail "SHA256SUMS does not check"
listed=$(cut -c67- "$folder/SHA256SUMS" | sort)
present=$(cd "$folder" && find . -type f ! -name SHA256SUMS | sed 's|^\./||' | sort)
[ "$listed" = "$present" ] || fail "SHA256SUMS does not list every file"

archive=
for candidate in "$name.tar.gz" "$name.zip"; do
    [ ! -f "$work/$candidate" ] || archive=$candidate
done
[ -n "$archive" ] || fail "no archive"
(cd "$work" && sha256sum --check --quiet SHA256SUMS) || fail "the archives' SHA256SUMS does not check"
grep -q " $archive\$" "$work/SHA256SUMS" || fail "SHA256SUMS does not name $archive"
case $archive in
*.tar.gz)
    tar -tzf "$work/$archive" >"$work/archive.list"
    grep -qx "$name/VERSION" "$work/archive.list" || fail "$archive lacks VERSION"
    ;;
esac
# Reproducible: the same archive from a second run (another folder, another umask).
(umask 077 && bash "$source/scripts/dist.sh" --version "$version" --out "$work/again" \
    "$target=$build" >/dev/null) || fail "dist.sh, the second time"
cmp "$work/$archive" "$work/again/$archive" || fail "a second run made another $archive"
cmp "$work/SHA256SUMS" "$work/again/SHA256SUMS" || fail "a second run made another SHA256SUMS"
echo "dist_test: $archive and its folder are complete, and made again the same"
