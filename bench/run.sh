#!/bin/sh
# The install benchmark, then the patch benchmark:
# sh bench/run.sh [BUILD_DIR] [options of bench.py].
# QH_BENCH_SIZES and QH_BENCH_RUNS set the install benchmark's sizes and
# rounds; QH_BENCH_PATCH_MB the patch benchmark's build (default 1024, 0
# skips it) and QH_BENCH_PATCH_RUNS its rounds.
set -e
here=$(dirname "$0")
build=${1:-build}
[ $# -gt 0 ] && shift
cmake --build "$build" --target test-launcher quillhaven-publish >/dev/null
python3 "$here/bench.py" "$build" "$@"
exec python3 "$here/patch_bench.py" "$build"
