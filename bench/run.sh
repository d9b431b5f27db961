#!/bin/sh
# The install benchmark: sh bench/run.sh [BUILD_DIR] [options of bench.py].
# QH_BENCH_MB sets the build's size (default 1024), QH_BENCH_RUNS the runs.
set -e
here=$(dirname "$0")
build=${1:-build}
[ $# -gt 0 ] && shift
cmake --build "$build" --target test-launcher >/dev/null
exec python3 "$here/bench.py" "$build" "$@"
