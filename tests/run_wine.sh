#!/bin/sh
# Runs a Windows program of the win32 build under wine, quietly.
#
#   run_wine.sh [--prefix DIR] PROGRAM [ARGS...]
#
# DIR (default: $WINEPREFIX, else ./wineprefix) is a 32-bit wine prefix that is created on
# first use without prompts; concurrent first uses wait for one another. The program's exit
# status is passed through.
set -eu

prefix=${WINEPREFIX:-$PWD/wineprefix}
if [ "${1:-}" = "--prefix" ]; then
    prefix=$2
    shift 2
fi
if [ $# -eq 0 ]; then
    echo "usage: $0 [--prefix DIR] PROGRAM [ARGS...]" >&2
    exit 2
fi

WINEPREFIX=$prefix
WINEARCH=win32
WINEDEBUG=-all
WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX WINEARCH WINEDEBUG WINEDLLOVERRIDES
# No window, no display: console programs only.
unset DISPLAY WAYLAND_DISPLAY

if [ ! -f "$prefix/.qtvmm-ready" ]; then
    mkdir -p "$(dirname "$prefix")"
    (
        flock 9
        if [ ! -f "$prefix/.qtvmm-ready" ]; then
            rm -rf "$prefix"
            if ! { wineboot -i && wineserver -w; } >"$prefix.log" 2>&1 </dev/null; then
                echo "$0: could not create the wine prefix $prefix:" >&2
                cat "$prefix.log" >&2
                exit 1
            fi
            touch "$prefix/.qtvmm-ready"
        fi
    ) 9>"$prefix.lock"
fi

exec wine "$@" </dev/null
