"""Index benchmark: the publisher's `index` of a game-like build into a new
chunk store, against `tar c | pigz` and `casync make` of the same folder,
each made durable (a sync of the file system after it) and each from a warm
page cache. It also sets the store's size against the same chunks
compressed by zlib at its default level, which the store held before.

Usage: index_bench.py BUILD_DIR [--mb N] [--runs N]
The build's size also comes from QH_BENCH_INDEX_MB (default 1024, 0 skips
it), the rounds from QH_BENCH_INDEX_RUNS (default 3). Figures are medians
with the lowest and highest; ratios are taken within a round.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import zlib

import patch_bench
from patch_bench import MIB, du, spread

GOAL_VS_PIGZ = 1.0


def timed(cmd, out):
    """Seconds for cmd (a shell command) and the sync that makes out durable."""
    if os.path.exists(out):
        shutil.rmtree(out) if os.path.isdir(out) else os.remove(out)
    subprocess.run(["sync"], check=True)
    start = time.monotonic()
    subprocess.run(cmd, shell=True, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["sync", "-f", out], check=True)
    return time.monotonic() - start


def zlib_default_size(store):
    """The store's chunks as zlib's default level compresses each."""
    total = 0
    for folder, _, names in os.walk(store):
        for name in names:
            with open(os.path.join(folder, name), "rb") as f:
                raw = zlib.decompress(f.read(), -15)
            c = zlib.compressobj(6, zlib.DEFLATED, -15)
            total += len(c.compress(raw) + c.flush())
    return total


def warm(tree):
    subprocess.run("find %s -type f -exec cat {} + > /dev/null" % tree, shell=True, check=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--mb", type=int, default=int(os.environ.get("QH_BENCH_INDEX_MB", "1024")))
    parser.add_argument("--runs", type=int, default=int(os.environ.get("QH_BENCH_INDEX_RUNS", "3")))
    args = parser.parse_args()
    if args.mb <= 0:
        return
    publisher = os.path.join(os.path.abspath(args.build), "quillhaven-publish")
    for tool in ("pigz", "casync"):
        if not shutil.which(tool):
            sys.exit(tool + " is not installed")
    work = tempfile.mkdtemp(prefix="qh-index-bench-")
    try:
        tree = os.path.join(work, "game")
        patch_bench.make_old(tree, args.mb * MIB)
        size = du(tree)
        print("index benchmark: %d MiB build, %d rounds, %d cores" % (args.mb, args.runs, os.cpu_count()),
              flush=True)
        store, tgz, castore = (os.path.join(work, n) for n in ("store", "game.tar.gz", "castore"))
        tools = {
            "quillhaven-publish index": ("%s index %s --store %s -o %s" % (
                publisher, tree, store, os.path.join(work, "game.index")), store),
            "tar c | pigz": ("tar -C %s -cf - . | pigz > %s" % (tree, tgz), tgz),
            "casync make": ("casync make --store=%s %s %s" % (castore, os.path.join(work, "game.caidx"), tree),
                            castore),
        }
        times = {name: [] for name in tools}
        for n in range(args.runs):
            warm(tree)
            for name, (cmd, out) in list(tools.items())[n % 3:] + list(tools.items())[:n % 3]:
                times[name].append(timed(cmd, out))
            print("round %d: " % (n + 1) + "; ".join("%s %.2f s" % (k, v[-1]) for k, v in times.items()),
                  flush=True)
        stored, before = du(store), zlib_default_size(store)
        print("\n%-26s %-26s %s" % ("", "wall s", "GB/s"))
        for name, values in times.items():
            print("%-26s %-26s %s" % (name, spread(values), spread([size / 1e9 / t for t in values])))
        print("store %.1f MB; the same chunks at zlib's default level %.1f MB; pigz %.1f MB" % (
            stored / 1e6, before / 1e6, os.path.getsize(tgz) / 1e6))
        ratio = [i / p for i, p in zip(times["quillhaven-publish index"], times["tar c | pigz"])]
        met = statistics.median(ratio) <= GOAL_VS_PIGZ and stored <= before
        print("\ngoals, median (min-max) of the rounds:")
        print("  %-38s %-26s %s" % ("time: index/(tar c | pigz) <= %.1f" % GOAL_VS_PIGZ, spread(ratio),
                                    "met" if statistics.median(ratio) <= GOAL_VS_PIGZ else "MISSED"))
        print("  %-38s %-26s %s" % ("store no larger than at zlib's default", "%.4f" % (stored / before),
                                    "met" if stored <= before else "MISSED"))
        print("goals met" if met else "goals missed")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
