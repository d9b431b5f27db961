#!/bin/sh
# The install benchmark, the patch benchmark, the first-install benchmark,
# then the index benchmark: sh bench/run.sh [BUILD_DIR] [options of bench.py].
# QH_BENCH_SIZES and QH_BENCH_RUNS set the install benchmark's sizes and
# rounds; QH_BENCH_PATCH_MB the patch benchmark's build (default 1024, 0
# skips it) and QH_BENCH_PATCH_RUNS its rounds; QH_BENCH_FIRST_MB and
# QH_BENCH_FIRST_RUNS the same for the first-install benchmark, and
# QH_BENCH_INDEX_MB and QH_BENCH_INDEX_RUNS for the index benchmark.
set -e
here=$(dirname "$0")
build=${1:-build}
[ $# -gt 0 ] && shift
cmake --build "$build" --target test-launcher quillhaven-publish >/dev/null
python3 "$here/bench.py" "$build" "$@"
python3 "$here/patch_bench.py" "$build"
python3 "$here/first_install_bench.py" "$build"
exec python3 "$here/index_bench.py" "$build"
