#!/bin/sh
# Makes the Wine prefix the Windows tests run in, once: a prefix that exists
# is kept. Wine's Mono and Gecko are never installed (nothing here needs them).
# Usage: wine-prefix.sh <folder>
set -eu
prefix=${1:?usage: wine-prefix.sh <folder>}
[ -f "$prefix/system.reg" ] && exit 0
mkdir -p "$prefix"
export WINEPREFIX="$(cd "$prefix" && pwd)" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# Its notes on the 32-bit half, which isn't installed, are no failure.
wineboot -i >"$prefix/wineboot.log" 2>&1 || { cat "$prefix/wineboot.log" >&2; exit 1; }
# wineboot returns before the registry is on disk: wait for its server.
wineserver -w
