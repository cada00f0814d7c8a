#!/bin/bash
# The manual pages of the tools: every long option that a tool's --help names is in its page,
# and the page formats without a warning (as lintian checks it).
#
#   man_test.sh --pages DIR TOOL=PROGRAM...
set -euo pipefail

pages= tools=()
while [ $# -gt 0 ]; do
    case $1 in
        --pages) pages=$2; shift 2 ;;
        *=*) tools+=("$1"); shift ;;
        *) echo "man_test: unknown argument $1" >&2; exit 2 ;;
    esac
done
[ -n "$pages" ] && [ ${#tools[@]} -gt 0 ] || { echo "usage: $0 --pages DIR TOOL=PROGRAM..." >&2; exit 2; }

failed=0
for pair in "${tools[@]}"; do
    tool=${pair%%=*}
    program=${pair#*=}
    page=$pages/$tool.1
    [ -f "$page" ] || { echo "man_test: no page $page" >&2; failed=1; continue; }
    # The page's text as roff has it, with its escaped hyphens plain.
    text=$(sed 's/\\-/-/g' "$page")
    options=$("$program" --help | grep -o -- '--[a-z][a-z0-9-]*' | sort -u)
    [ -n "$options" ] || { echo "man_test: $tool --help names no option" >&2; failed=1; }
    for option in $options; do
        grep -q -- "$option\\b" <<<"$text" || {
            echo "man_test: $tool --help has $option, its page does not" >&2
            failed=1
        }
    done
    for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS"; do
        grep -q "^\.SH \"\{0,1\}$section" "$page" || {
            echo "man_test: $tool.1 has no $section section" >&2
            failed=1
        }
    done
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || { echo "man_test: $tool.1: $warnings" >&2; failed=1; }
done
[ $failed = 0 ] || exit 1
echo "man_test: ${#tools[@]} pages name every option of their tool"
