"""Patch benchmark: the launcher's update from one game-like build to its
next version through the build's index and chunk store, against its own full
install of the new version from the archive and against casync extracting
the new version seeded with the old one, all from one server on 127.0.0.1
that shares 25 MB/s among all connections and waits 20 ms before each answer.

Usage: patch_bench.py BUILD_DIR [--mb N] [--runs N] [--publisher PATH] [--keep] [--large-only]
The build's size also comes from QH_BENCH_PATCH_MB (default 1024), the
rounds from QH_BENCH_PATCH_RUNS (default 3). --publisher indexes the builds
with another quillhaven-publish (one cutting other chunk sizes, say). Each round runs the patch, the
full install and casync in turn, starting with another one each round, then
an update killed halfway and started again, and a repair; figures are medians
with the lowest and highest, ratios taken within a round.
"""

import argparse
import json
import hashlib
import os
import random
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

import bench
from throttled_server import Server

RATE = 25_000_000
DELAY = 0.020
GAME = bench.GAME
GOAL_BYTES_VS_CASYNC = 1.0
GOAL_TIME_VS_FULL = 0.15
GOAL_TIME_VS_CASYNC = 0.5
GOAL_RESTART = 1.3
GOAL_REPAIR_BYTES = 4 << 20
GOAL_RSS_MB = 64
# The largest build whose index the launcher must hold, for its memory.
LARGE_BUILD_GIB = 60
# The largest build whose index the launcher must read at all.
HUGE_BUILD_GIB = 500
MIB = 1 << 20


# --- The two versions --------------------------------------------------------

def random_file(path, size, rng, header=b""):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(header)
        left = size - len(header)
        while left > 0:
            n = min(MIB, left)
            f.write(rng.randbytes(n))
            left -= n


def make_old(root, total):
    """bench's game-like tree with a large pak, a cinematic and an
    executable of some size (a script that exits, then its 'code')."""
    rng = random.Random(20240917)
    pak, movie, exe = total // 5, total // 12, total // 50
    bench.make_build(root, total - pak - movie - exe)
    random_file(os.path.join(root, "data", "world.pak"), pak, rng)
    random_file(os.path.join(root, "data", "cinematics", "intro.bik"), movie, rng)
    random_file(os.path.join(root, GAME), exe, rng, header=b"#!/bin/sh\nexit 0\n")
    os.chmod(os.path.join(root, GAME), 0o755)


def rewrite(path, edits):
    """Rewrites path with edits, (offset, bytes removed, bytes put in) in
    offset order, streaming the rest."""
    tmp = path + ".new"
    with open(path, "rb") as src, open(tmp, "wb") as dst:
        at = 0
        for offset, removed, added in edits:
            shutil.copyfileobj(_limited(src, offset - at), dst)
            src.seek(removed, os.SEEK_CUR)
            dst.write(added)
            at = offset + removed
        shutil.copyfileobj(src, dst)
    shutil.copymode(path, tmp)
    os.replace(tmp, path)


def _limited(f, n):
    class Part:
        def read(self, size=-1):
            nonlocal n
            take = n if size < 0 else min(size, n)
            data = f.read(take)
            n -= len(data)
            return data
    return Part()


def files_of(root, suffix):
    out = []
    for folder, _, names in os.walk(root):
        out += [os.path.join(folder, n) for n in names if n.endswith(suffix)]
    return sorted(out, key=lambda p: (os.path.getsize(p), p))


def make_new(old, new, total):
    """The next version as real patches change builds; returns the bytes of
    new content it holds."""
    rng = random.Random(20240918)
    shutil.copytree(old, new, symlinks=True)
    fresh = 0
    # The pak: 1 MiB overwritten, 64 KiB inserted.
    pak = os.path.join(new, "data", "world.pak")
    size = os.path.getsize(pak)
    rewrite(pak, [(size * 2 // 5, MIB, rng.randbytes(MIB)), (size * 7 // 10, 0, rng.randbytes(64 << 10))])
    fresh += MIB + (64 << 10)
    # The cinematic moves to another folder.
    os.makedirs(os.path.join(new, "data", "video"))
    os.rename(os.path.join(new, "data", "cinematics", "intro.bik"), os.path.join(new, "data", "video", "intro.bik"))
    os.rmdir(os.path.join(new, "data", "cinematics"))
    # The executable, recompiled: a new build id, a few functions changed,
    # one grown.
    exe = os.path.join(new, GAME)
    size = os.path.getsize(exe)
    edits = [(64, 32, rng.randbytes(32))]
    for i, n in enumerate((512, 3000, 1200, 4096, 700)):
        edits.append((size * (i + 1) // 6, n, rng.randbytes(n + (2048 if i == 2 else 0))))
    rewrite(exe, edits)
    fresh += sum(len(e[2]) for e in edits)
    # A few text files edited: a line changed in the middle, lines added.
    texts = [p for p in files_of(new, ".txt") if 64 << 10 <= os.path.getsize(p) <= 4 * MIB][:3]
    text = bench.text_block(rng)
    for p in texts:
        middle = os.path.getsize(p) // 2
        line, tail = text[1000:1200], text[5000:6000]
        rewrite(p, [(middle, 150, line), (os.path.getsize(p), 0, tail)])
        fresh += len(line) + len(tail)
    # Files removed and added.
    for p in files_of(new, ".bin")[:2]:
        os.remove(p)
    random_file(os.path.join(new, "data", "dlc", "added.bin"), total // 512, rng)
    with open(os.path.join(new, "data", "patch_notes.txt"), "wb") as f:
        f.write(text[:16 << 10])
    fresh += total // 512 + (16 << 10)
    return fresh


# --- Publishing --------------------------------------------------------------

def run(cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, **kw).stdout


def key_file():
    return os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "integration", "keys",
                        "test.key.pem")


def publish(publisher, www, old, new):
    """Both versions indexed into the chunk store, the new one packed, and
    casync's store and index of the new one."""
    key = key_file()
    for version, tree in (("1", old), ("2", new)):
        print("  " + run([publisher, "index", tree, "--store", os.path.join(www, "store"),
                         "-o", os.path.join(www, version + ".index")]).strip(), flush=True)
    archive = os.path.join(www, "game-2.tar.gz")
    subprocess.run("tar -C %s -cf - . | gzip -6 > %s" % (new, archive), shell=True, check=True)
    run(["casync", "make", "--store=" + os.path.join(www, "castore"), os.path.join(www, "2.caidx"), new])
    return key, archive


def sha256_of(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(MIB), b""):
            h.update(block)
    return h.hexdigest()


def write_manifest(server, publisher, key, www, archive):
    doc = {"version": "2", "files": {"linux": {
        "url": server.url("game-2.tar.gz"), "sha256": sha256_of(archive), "run": GAME,
        "index": {"url": server.url("2.index"), "sha256": sha256_of(os.path.join(www, "2.index")),
                  "store": server.url("store/")}}}}
    path = os.path.join(www, "manifest.json")
    with open(path, "w") as f:
        json.dump(doc, f)
    run([publisher, "sign", key, path])
    return server.url("manifest.json")


def installed_data(old, www, data):
    """A data folder with the old version installed as the launcher leaves it."""
    os.makedirs(os.path.join(data, "versions"))
    subprocess.run(["cp", "-a", old, os.path.join(data, "versions", "1")], check=True)
    os.makedirs(os.path.join(data, "indexes"))
    shutil.copy(os.path.join(www, "1.index"), os.path.join(data, "indexes", "1"))
    with open(os.path.join(data, "current"), "w") as f:
        f.write("1\n")


# --- Measuring ---------------------------------------------------------------

class Measure:
    """One tool's run: wall seconds, the server's bytes and requests, and
    the launcher's peak RSS in KiB (0 for other tools)."""

    def __init__(self, wall, counts, rss=0):
        self.wall = wall
        self.bytes, self.requests = counts
        self.rss = rss


def copy_tree(src, dst):
    shutil.rmtree(dst, ignore_errors=True)
    subprocess.run(["cp", "-a", src, dst], check=True)


def launcher_cmd(launcher, manifest, data, extra=()):
    return [launcher, "--console", "--no-install", "--manifest=" + manifest, "--dir=" + data] + list(extra)


def check_log(data, wanted):
    with open(os.path.join(data, "launcher.log")) as f:
        log = f.read()
    lines = log.rstrip().splitlines()
    fell_back = "patching failed" in log and not wanted.startswith("patching failed")
    if " started " not in lines[-1] or (wanted and wanted not in log) or fell_back:
        sys.exit("the launcher did not do its work:\n" + "\n".join(lines[-30:]))


def settle():
    """Nothing left for the next run to flush: the launcher makes its build
    durable, and would otherwise pay for the copies made to set it up."""
    os.sync()


def timed_launcher(server, launcher, manifest, scratch, data, wanted, extra=()):
    settle()
    server.counts.reset()
    r = bench.Run(launcher_cmd(launcher, manifest, data, extra), scratch, bench.launcher_env(scratch))
    check_log(data, wanted)
    return Measure(r.wall, server.counts.snapshot(), r.rss)


def same_trees(a, b, what):
    if subprocess.run(["diff", "-r", "--no-dereference", "-q", a, b], capture_output=True).returncode != 0:
        sys.exit(what + " differs from the new version")


class Round:
    def __init__(self, ctx):
        self.ctx = ctx

    def patch(self):
        c = self.ctx
        data = os.path.join(c.scratch, "patched")
        copy_tree(c.base, data)
        m = timed_launcher(c.server, c.launcher, c.manifest, c.scratch, data, "patching: fetching")
        if c.verify:
            same_trees(os.path.join(data, "versions", "2"), c.new, "the patched version")
        return m

    def full(self):
        c = self.ctx
        data = os.path.join(c.scratch, "full")
        shutil.rmtree(data, ignore_errors=True)
        m = timed_launcher(c.server, c.launcher, c.manifest, c.scratch, data, "")
        shutil.rmtree(data)
        return m

    def casync(self):
        c = self.ctx
        seed, out = os.path.join(c.scratch, "seed"), os.path.join(c.scratch, "cas-out")
        copy_tree(os.path.join(c.base, "versions", "1"), seed)
        shutil.rmtree(out, ignore_errors=True)
        settle()
        c.server.counts.reset()
        start = time.monotonic()
        subprocess.run(["casync", "extract", "--store=" + c.server.url("castore/"), "--seed=" + seed,
                        c.server.url("2.caidx"), out], check=True, capture_output=True)
        m = Measure(time.monotonic() - start, c.server.counts.snapshot())
        if c.verify:
            same_trees(out, c.new, "casync's extract")
        shutil.rmtree(seed)
        shutil.rmtree(out)
        return m

    def killed_and_restarted(self, clean_bytes):
        """Bytes of an update killed once it has fetched half a clean
        patch's, and of its second start, together; and the peak RSS."""
        c = self.ctx
        data = os.path.join(c.scratch, "killed")
        copy_tree(c.base, data)
        settle()
        c.server.counts.reset()
        proc = subprocess.Popen(launcher_cmd(c.launcher, c.manifest, data), env=bench.launcher_env(c.scratch),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        while proc.poll() is None and not c.server.counts.wait_for_bytes(clean_bytes // 2, 0.1):
            pass
        proc.send_signal(signal.SIGKILL)
        proc.wait()
        first = c.server.counts.snapshot()[0]
        m = timed_launcher(c.server, c.launcher, c.manifest, c.scratch, data, "patching: fetching")
        shutil.rmtree(data)
        return Measure(0, (first + m.bytes, 0), m.rss), first

    def repair(self):
        """A damaged pak and a missing small file in the patched version."""
        c = self.ctx
        data = os.path.join(c.scratch, "patched")
        version = os.path.join(data, "versions", "2")
        with open(os.path.join(version, "data", "world.pak"), "r+b") as f:
            f.seek(os.path.getsize(f.name) // 3)
            f.write(b"damaged" * 100)
        os.remove(c.small_file(version))
        m = timed_launcher(c.server, c.launcher, c.manifest, c.scratch, data, "repaired data/world.pak",
                           extra=["--repair"])
        if c.verify:
            same_trees(version, c.new, "the repaired version")
        shutil.rmtree(data)
        return m


def synthetic_index(path, gib, changed):
    """The index of a build of gib GiB in 3000 files of 128 KiB chunks; the
    first chunk of the first changed files differs from version to version."""
    rng = random.Random(1)
    per_file = (gib << 30) // (128 << 10) // 3000
    with open(path, "w") as f:
        f.write("quillhaven-index 1\n")
        for n in range(3000):
            f.write("file 644 %d data/pack%02d/asset%04d.bin\n" % (per_file << 17, n % 12, n))
            f.write("".join("chunk %064x 131072 131078\n" % (rng.getrandbits(256) ^ (i == 0 and n < changed))
                            for i in range(per_file)))


class LargeBuild:
    """A server for a synthetic build of gib GiB: its index, a chunk store
    that answers nothing (so an update from chunks gives up at its first
    fetch) and a tiny archive, which installs instead."""

    def __init__(self, c, work, gib):
        self.c = c
        self.www = os.path.join(work, "www-large")
        os.makedirs(os.path.join(self.www, "empty"))
        self.index = os.path.join(self.www, "2.index")
        synthetic_index(self.index, gib, 30)
        folder = os.path.join(self.www, "game")
        os.makedirs(folder)
        with open(os.path.join(folder, GAME), "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(os.path.join(folder, GAME), 0o755)
        archive = os.path.join(self.www, "game-2.tar.gz")
        subprocess.run(["tar", "-C", folder, "-czf", archive, GAME], check=True)
        self.server = Server(self.www, 0, 0)
        doc = {"version": "2", "files": {"linux": {
            "url": self.server.url("game-2.tar.gz"), "sha256": sha256_of(archive), "run": GAME,
            "index": {"url": self.server.url("2.index"), "sha256": sha256_of(self.index),
                      "store": self.server.url("empty/")}}}}
        with open(os.path.join(self.www, "manifest.json"), "w") as f:
            json.dump(doc, f)
        run([c.publisher, "sign", c.key, os.path.join(self.www, "manifest.json")])

    def data(self, version=None, kept=None):
        """A data folder; with version, that version installed with kept
        as its index, its folder holding nothing but the game's executable."""
        data = os.path.join(self.c.scratch, "large")
        shutil.rmtree(data, ignore_errors=True)
        os.makedirs(data)
        if version:
            os.makedirs(os.path.join(data, "indexes"))
            shutil.copy(kept, os.path.join(data, "indexes", version))
            shutil.copytree(os.path.join(self.www, "game"), os.path.join(data, "versions", version))
            with open(os.path.join(data, "current"), "w") as f:
                f.write(version + "\n")
        return data

    def rss(self, data, wanted, extra=()):
        """The launcher's peak RSS in MiB, and its log."""
        m = timed_launcher(self.server, self.c.launcher, self.server.url("manifest.json"), self.c.scratch, data,
                           wanted, extra)
        with open(os.path.join(data, "launcher.log")) as f:
            return m.rss / 1024, f.read()

    def close(self):
        self.server.shutdown()
        shutil.rmtree(os.path.join(self.c.scratch, "large"), ignore_errors=True)
        shutil.rmtree(self.www)


def large_index_rss(c, work, gib):
    """The launcher's peak RSS, in MiB, with the index of a gib GiB build
    (3000 files, 128 KiB chunks): a patch from version 1, which differs in
    30 chunks; a first install; and --repair of version 2 installed with
    its files gone. The store answers nothing, so each gives up at its first
    fetch (after planning it, or after putting back what it could from the
    version's own files) and installs the tiny archive instead: the figure
    is the planning's peak."""
    large = LargeBuild(c, work, gib)
    try:
        old = os.path.join(work, "1.index")
        synthetic_index(old, gib, 0)
        out = {}
        out["patch"], _ = large.rss(large.data("1", old), "patching failed (chunk ")
        os.remove(old)
        out["first install"], _ = large.rss(large.data(), "")
        out["repair"], _ = large.rss(large.data("2", large.index), "repairing from the index failed (chunk ",
                                     ["--repair"])
        return out
    finally:
        large.close()


def huge_index_rss(c, work, gib):
    """The launcher's peak RSS, in MiB, on a first install with the index of
    a gib GiB build, which it must read whole and keep; None when it
    refused the index."""
    large = LargeBuild(c, work, gib)
    try:
        data = large.data()
        rss, log = large.rss(data, "")
        kept = os.path.join(data, "indexes", "2")
        if "couldn't keep the index" in log or not os.path.exists(kept):
            print("  the %d GiB index was refused: %s" % (gib, log.strip().splitlines()[-2:]))
            return None
        return rss
    finally:
        large.close()


def report_large(c, work):
    """Not a goal of its own: how the launcher's memory grows with the build."""
    for name, rss in large_index_rss(c, work, LARGE_BUILD_GIB).items():
        print("peak RSS of a %s of a %d GiB build (up to its first fetch): %.1f MiB" % (
            name, LARGE_BUILD_GIB, rss), flush=True)
    rss = huge_index_rss(c, work, HUGE_BUILD_GIB)
    print("peak RSS of a first install of a %d GiB build (its index read and kept): %s" % (
        HUGE_BUILD_GIB, "refused" if rss is None else "%.1f MiB" % rss))


class Context:
    pass


def spread(values, fmt="%.2f"):
    values = sorted(values)
    return (fmt + " (" + fmt + "-" + fmt + ")") % (statistics.median(values), values[0], values[-1])


def mb(n):
    return n / 1e6


def report(results, fresh):
    print("\nnew content in the new version: %.2f MB" % mb(fresh))
    print("%-22s %-24s %-16s %-24s %s" % ("", "MB fetched", "requests", "wall s", "peak RSS MiB"))
    for name in ("patch", "full", "casync", "restarted", "repair"):
        runs = results[name]
        rss = [m.rss / 1024 for m in runs if m.rss]
        print("%-22s %-24s %-16s %-24s %s" % (
            {"patch": "launcher patch", "full": "launcher full install", "casync": "casync extract",
             "restarted": "patch killed+restarted", "repair": "launcher --repair"}[name],
            spread([mb(m.bytes) for m in runs]),
            spread([m.requests for m in runs], "%d") if name != "restarted" else "-",
            spread([m.wall for m in runs]) if name != "restarted" else "-",
            spread(rss, "%.1f") if rss else "-"))
    pairs = list(zip(results["patch"], results["full"], results["casync"], results["restarted"]))
    bytes_ratio = [p.bytes / c.bytes for p, _, c, _ in pairs]
    vs_full = [p.wall / f.wall for p, f, _, _ in pairs]
    vs_casync = [p.wall / c.wall for p, _, c, _ in pairs]
    restart = [r.bytes / p.bytes for p, _, _, r in pairs]
    repair = [m.bytes for m in results["repair"]]
    rss = max(m.rss for name in ("patch", "full", "restarted", "repair") for m in results[name]) / 1024
    goals = [
        ("bytes: patch/casync <= %.2f" % GOAL_BYTES_VS_CASYNC, spread(bytes_ratio),
         statistics.median(bytes_ratio) <= GOAL_BYTES_VS_CASYNC),
        ("time: patch/full install <= %.2f" % GOAL_TIME_VS_FULL, spread(vs_full),
         statistics.median(vs_full) <= GOAL_TIME_VS_FULL),
        ("time: patch/casync <= %.2f" % GOAL_TIME_VS_CASYNC, spread(vs_casync),
         statistics.median(vs_casync) <= GOAL_TIME_VS_CASYNC),
        ("killed+restarted/patch bytes <= %.1f" % GOAL_RESTART, spread(restart),
         statistics.median(restart) <= GOAL_RESTART),
        ("repair fetches <= %d MiB" % (GOAL_REPAIR_BYTES >> 20), spread([mb(b) for b in repair]) + " MB",
         statistics.median(repair) <= GOAL_REPAIR_BYTES),
        ("peak RSS < %d MiB" % GOAL_RSS_MB, "%.1f MiB (highest)" % rss, rss < GOAL_RSS_MB),
    ]
    print("\ngoals, median (min-max) of the rounds:")
    for name, value, met in goals:
        print("  %-38s %-26s %s" % (name, value, "met" if met else "MISSED"))
    return all(met for _, _, met in goals)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--mb", type=int, default=int(os.environ.get("QH_BENCH_PATCH_MB", "1024")))
    parser.add_argument("--runs", type=int, default=int(os.environ.get("QH_BENCH_PATCH_RUNS", "3")))
    parser.add_argument("--publisher", help="the quillhaven-publish that indexes the builds")
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    parser.add_argument("--large-only", action="store_true",
                        help="only the peak RSS with the indexes of large builds")
    args = parser.parse_args()
    if args.mb <= 0:
        return
    build = os.path.abspath(args.build)
    launcher = os.path.join(build, "tests", "test-launcher")
    if not os.path.exists(launcher):
        sys.exit(launcher + " is not built")

    work = tempfile.mkdtemp(prefix="qh-patch-bench-")
    try:
        c = Context()
        c.launcher = launcher
        www, old, c.new = os.path.join(work, "www"), os.path.join(work, "old"), os.path.join(work, "new")
        c.scratch, c.base = os.path.join(work, "scratch"), os.path.join(work, "base")
        os.makedirs(www)
        os.makedirs(c.scratch)
        if args.large_only:
            c.publisher = os.path.abspath(args.publisher or os.path.join(build, "quillhaven-publish"))
            c.key = key_file()
            report_large(c, work)
            return
        total = args.mb * MIB
        print("patch benchmark: %d MiB build, %d rounds, %.0f MB/s shared, %.0f ms before each answer"
              % (args.mb, args.runs, RATE / 1e6, DELAY * 1000), flush=True)
        make_old(old, total)
        fresh = make_new(old, c.new, total)
        publisher = os.path.abspath(args.publisher or os.path.join(build, "quillhaven-publish"))
        key, archive = publish(publisher, www, old, c.new)
        print("  archive %.0f MiB, chunk store %.0f MiB, index %.0f KB, casync index %.0f KB" % (
            os.path.getsize(archive) / MIB, du(os.path.join(www, "store")) / MIB,
            os.path.getsize(os.path.join(www, "2.index")) / 1e3,
            os.path.getsize(os.path.join(www, "2.caidx")) / 1e3), flush=True)
        installed_data(old, www, c.base)
        shutil.rmtree(old)
        c.server = Server(www, RATE, DELAY)
        c.manifest = write_manifest(c.server, publisher, key, www, archive)
        c.publisher, c.key = publisher, key
        c.small_file = lambda version: os.path.join(version, "data", "patch_notes.txt")

        results = {name: [] for name in ("patch", "full", "casync", "restarted", "repair")}
        order = ["patch", "full", "casync"]
        for n in range(args.runs):
            c.verify = n == 0
            r = Round(c)
            # Each round starts with another tool: the one after a clean-up
            # pays for the file system's deferred work.
            for name in order[n % 3:] + order[:n % 3]:
                results[name].append(getattr(r, name)())
            killed, first = r.killed_and_restarted(results["patch"][-1].bytes)
            results["restarted"].append(killed)
            results["repair"].append(r.repair())
            p, f, cs = results["patch"][-1], results["full"][-1], results["casync"][-1]
            print("round %d: patch %.2f s %.2f MB %d req; full %.2f s; casync %.2f s %.2f MB %d req; "
                  "killed at %.2f MB, %.2f MB in all; repair %.2f MB" % (
                      n + 1, p.wall, mb(p.bytes), p.requests, f.wall, cs.wall, mb(cs.bytes), cs.requests,
                      mb(first), mb(killed.bytes), mb(results["repair"][-1].bytes)), flush=True)
        c.server.shutdown()
        met = report(results, fresh)
        report_large(c, work)
        print("goals met" if met else "goals missed")
    finally:
        if args.keep:
            print("work folder kept: " + work)
        else:
            shutil.rmtree(work, ignore_errors=True)


def du(folder):
    return sum(os.path.getsize(os.path.join(d, n)) for d, _, names in os.walk(folder) for n in names)


if __name__ == "__main__":
    main()
