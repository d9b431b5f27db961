"""Install benchmark: the launcher's download, check and unpack of a
game-like build against the usual and the best shell pipelines, and the best
one made as durable as the launcher (its files flushed to disk).

Usage: bench.py BUILD_DIR [--sizes MB,MB] [--runs N] [--rss-mb N] [--before LAUNCHER] [--keep]
Sizes also come from QH_BENCH_SIZES (default 256,1024), the run count from
QH_BENCH_RUNS (default 5) and the size of the memory check from
QH_BENCH_RSS_MB (default 4096, 0 skips it). Every way is run in turn in each
round, so that load from elsewhere hits them alike; ratios are taken within a
round and given as the median with the lowest and highest. The launcher is
timed from its start until it has started the game and exited. --before adds
another launcher executable (an older build) to every round.
"""

import argparse
import base64
import hashlib
import http.server
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

GOAL_DURABLE = 0.5
GOAL_RSS_MB = 32
# An up-to-date start against two plain fetches of the manifest and its signature.
GOAL_UP_TO_DATE = 1.0
GAME = "Quillhaven.x86_64"
MIN_FILE = 4 << 10
MAX_FILE = 200 << 20
CHUNK = 1 << 20


# --- The build ---------------------------------------------------------------

def file_sizes(rng, total, count):
    """count sizes between 4 KiB and 200 MiB, spread log-uniformly (many
    small files, a few large ones), scaled to add up to about total."""
    raw = [2 ** rng.uniform(12, 27.6) for _ in range(count)]
    scale = total / sum(raw)
    return [int(min(MAX_FILE, max(MIN_FILE, s * scale))) for s in raw]


def text_block(rng):
    """1 MiB of log- and table-like text that gzip packs about 4:1."""
    words = ["entity", "position", "velocity", "texture", "sound", "quest", "npc", "door", "light",
             "shadow", "mesh", "bone", "frame", "weight", "colour", "state"]
    lines, size = [], 0
    while size < CHUNK:
        line = "%s %d %s %.3f %.3f %.3f\n" % (rng.choice(words), rng.randrange(100000), rng.choice(words),
                                             rng.uniform(-500, 500), rng.uniform(-500, 500),
                                             rng.uniform(0, 1))
        lines.append(line)
        size += len(line)
    return "".join(lines).encode()[:CHUNK]


def write_file(path, size, compressible, rng, text):
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(CHUNK, left)
            if compressible:
                start = rng.randrange(CHUNK // 2)
                block = (text[start:] + text[:start])[:n]
            else:
                block = rng.randbytes(n)
            f.write(block)
            left -= n


def make_build(root, total):
    """A deterministic game-like tree: a few hundred files in folders, about
    70% of the bytes random (incompressible) and 30% text, one executable."""
    rng = random.Random(20240601)
    text = text_block(rng)
    sizes = sorted(file_sizes(rng, total, 300), reverse=True)
    random_bytes = compressible_bytes = 0
    for i, size in enumerate(sizes):
        compressible = compressible_bytes * 0.7 < random_bytes * 0.3
        if compressible:
            compressible_bytes += size
        else:
            random_bytes += size
        folder = os.path.join(root, "data", "pack%02d" % (i % 12))
        os.makedirs(folder, exist_ok=True)
        write_file(os.path.join(folder, "asset%03d.%s" % (i, "txt" if compressible else "bin")), size,
                   compressible, rng, text)
    with open(os.path.join(root, GAME), "w") as f:
        f.write("#!/bin/sh\nexit 0\n")
    os.chmod(os.path.join(root, GAME), 0o755)
    return random_bytes + compressible_bytes


def pack(src, work, level=6):
    tgz = os.path.join(work, "build.tar.gz")
    zipped = os.path.join(work, "build.zip")
    subprocess.run("tar -C %s -cf - . | gzip -%d > %s" % (src, level, tgz), shell=True, check=True)
    subprocess.run(["zip", "-q", "-r", "-%d" % level, zipped, "."], cwd=src, check=True)
    return {"tar.gz": tgz, "zip": zipped}


# --- Serving -----------------------------------------------------------------

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True
    files = {}

    def log_message(self, *args):
        pass

    def do_GET(self):
        path = self.files.get(self.path)
        if path is None:
            self.send_error(404)
            return
        size = os.path.getsize(path)
        self.send_response(200)
        self.send_header("Content-Length", str(size))
        self.end_headers()
        with open(path, "rb") as f:
            self.wfile.flush()
            self.connection.sendfile(f)


def serve(files):
    Handler.files = files
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, "http://127.0.0.1:%d" % server.server_address[1]


def signed_manifest(work, version, url, sha256, key):
    data = json.dumps({"version": version, "files": {"linux": {"url": url, "sha256": sha256, "run": GAME}}}).encode()
    path = os.path.join(work, "manifest-%s.json" % version)
    with open(path, "wb") as f:
        f.write(data)
    raw = subprocess.run(["openssl", "pkeyutl", "-sign", "-inkey", key, "-rawin", "-in", path],
                         check=True, capture_output=True).stdout
    with open(path + ".sig", "wb") as f:
        f.write(base64.b64encode(raw) + b"\n")
    return path


# --- Measuring ---------------------------------------------------------------

class Run:
    """Wall seconds, CPU seconds (user and system, children included), peak
    RSS in KiB, and the wall seconds at which each status line appeared."""

    def __init__(self, cmd, scratch, env=None, cwd=None):
        stats = os.path.join(scratch, "time.txt")
        start = time.monotonic()
        proc = subprocess.Popen(["/usr/bin/time", "-f", "%U %S %M", "-o", stats] + cmd, env=env, cwd=cwd,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.lines = []
        pending = b""
        for block in iter(lambda: proc.stdout.read1(65536), b""):
            pending += block
            *done, pending = pending.replace(b"\r", b"\n").split(b"\n")
            now = time.monotonic() - start
            self.lines += [(now, line.decode(errors="replace")) for line in done if line]
        stderr = proc.stderr.read().decode(errors="replace")
        proc.wait()
        self.wall = time.monotonic() - start
        if proc.returncode != 0:
            sys.exit("failed (%d): %s\n%s" % (proc.returncode, cmd, stderr))
        with open(stats) as f:
            user, system, rss = f.read().split()[-3:]
        self.cpu = float(user) + float(system)
        self.rss = int(rss)

    def at(self, text):
        return next((t for t, line in self.lines if line.startswith(text)), None)


def fresh(scratch):
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(os.path.join(scratch, "d"))


def launcher_env(scratch):
    env = dict(os.environ, HOME=scratch, XDG_DATA_HOME=scratch)
    for name in ("DISPLAY", "WAYLAND_DISPLAY"):
        env.pop(name, None)
    return env


def run_launcher(launcher, manifest_url, scratch, again=False, wrap=()):
    """One install into a fresh data folder (or, again, into the folder as it
    is); the game must have started."""
    if not again:
        fresh(scratch)
    data = os.path.join(scratch, "data")
    run = Run(list(wrap) + [launcher, "--console", "--no-install", "--manifest=" + manifest_url, "--dir=" + data],
              scratch, launcher_env(scratch))
    with open(os.path.join(data, "launcher.log")) as f:
        log = f.read()
    if " started " not in log.rstrip().splitlines()[-1]:
        sys.exit("the launcher did not start the game:\n" + log)
    return run


def run_shell(script, url, scratch):
    fresh(scratch)
    return Run(["sh", "-c", script, "sh", url], scratch, cwd=scratch)


USUAL = {
    "tar.gz": 'curl -s -o f "$1" && sha256sum f && tar xzf f -C d',
    "zip": 'curl -s -o f "$1" && sha256sum f && unzip -q f -d d',
}
BEST = 'curl -s -o f "$1" && openssl dgst -sha256 f && bsdtar -xf f -C d'
DURABLE = BEST + " && sync -f d"
FETCH_TWICE = 'curl -s -o /dev/null "$1" && curl -s -o /dev/null "$1.sig"'


def spread(values):
    values = sorted(values)
    return "%.2f (%.2f-%.2f)" % (statistics.median(values), values[0], values[-1])


def ratios(ours, theirs):
    return [o.wall / t.wall for o, t in zip(ours, theirs)]


def install_rounds(kind, launchers, url, manifest, scratch, runs):
    """runs rounds of every way in turn; returns {way: [Run]}."""
    ways = {name: [] for name in list(launchers) + ["usual", "best", "durable"]}
    commands = {name: (lambda p=path: run_launcher(p, manifest, scratch)) for name, path in launchers.items()}
    commands["usual"] = lambda: run_shell(USUAL[kind], url, scratch)
    commands["best"] = lambda: run_shell(BEST, url, scratch)
    commands["durable"] = lambda: run_shell(DURABLE, url, scratch)
    order = list(commands)
    for n in range(runs):
        # Each round starts with another way: the one after a clean-up pays
        # for the file system's deferred work.
        for name in order[n % len(order):] + order[:n % len(order)]:
            ways[name].append(commands[name]())
    return ways


def report_installs(size, kind, ways):
    print("%d MiB %s, wall s median (min-max):" % (size, kind))
    for name, runs in ways.items():
        print("  %-9s %s   CPU %s" % (name, spread([r.wall for r in runs]), spread([r.cpu for r in runs])))
    ok = True
    for name in ways:
        if name in ("usual", "best", "durable"):
            continue
        for other in ("usual", "best", "durable"):
            r = ratios(ways[name], ways[other])
            print("  %s/%s %s" % (name, other, spread(r)))
            if name == "launcher" and other == "durable":
                ok = statistics.median(r) <= GOAL_DURABLE
    return ok


def stages(launcher, manifest, scratch):
    """One install with its stages timed from outside: the status lines, and
    the file-system flush through a trace of that one system call."""
    trace = os.path.join(scratch, "..", "syncfs.txt")
    wrap = ["strace", "-f", "--seccomp-bpf", "-e", "trace=syncfs", "-T", "-ttt", "-o", trace]
    # strace's clock is the wall clock; the run counts from its own start,
    # which follows this within a millisecond.
    fresh(scratch)
    started = time.time()
    run = run_launcher(launcher, manifest, scratch, again=True, wrap=wrap)
    flush = None
    with open(trace) as f:
        for line in f:
            # A call another thread interrupts is split over two lines: the
            # one that finishes it gives its end, not its start.
            if "syncfs" not in line or "unfinished" in line or "<" not in line:
                continue
            t = float(line.split()[1])
            took = float(line.rsplit("<", 1)[1].rstrip(">\n"))
            flush = (t - (took if "resumed>" in line else 0) - started, took)
    check, unpack = run.at("Checking the download"), run.at("Unpacking")
    if None in (check, unpack) or flush is None:
        return None
    return {"download": check, "hash tail": unpack - check, "unpack": flush[0] - unpack, "flush": flush[1],
            "start": run.wall - flush[0] - flush[1], "total": run.wall}


def report_stages(kind, name, st):
    if st is None:
        print("  %s %s: stages not found" % (kind, name))
        return
    print("  %-6s %-9s " % (kind, name) + "  ".join("%s %.2f" % (k, v) for k, v in st.items()))


def up_to_date(launchers, manifests, base, scratch, runs):
    """A start with the build installed against two plain fetches."""
    kind = "tar.gz"
    url = manifests[kind]
    times = {name: [] for name in list(launchers) + ["two fetches"]}
    folders = {name: os.path.join(scratch, name) for name in launchers}
    for name, path in launchers.items():
        run_launcher(path, url, folders[name])
    for _ in range(runs):
        for name, path in launchers.items():
            times[name].append(run_launcher(path, url, folders[name], again=True))
        times["two fetches"].append(Run(["sh", "-c", FETCH_TWICE, "sh", url], scratch))
    print("up-to-date start, wall s median (min-max):")
    ok = True
    fetches = times.pop("two fetches")
    print("  two fetches %s" % spread([r.wall for r in fetches]))
    for name, runs_ in times.items():
        r = statistics.median(x.wall for x in runs_) / statistics.median(x.wall for x in fetches)
        print("  %-11s %s   ratio %.2f" % (name, spread([x.wall for x in runs_]), r))
        if name == "launcher":
            ok = r <= GOAL_UP_TO_DATE
    return ok


def prepare(work, size_mb, key, level=6):
    """A build of size_mb, packed both ways and served; returns the server,
    its base URL, the archives and the manifests' URLs."""
    src = os.path.join(work, "src")
    shutil.rmtree(src, ignore_errors=True)
    total = make_build(src, size_mb << 20)
    archives = pack(src, work, level)
    shutil.rmtree(src)
    files, manifests = {}, {}
    for kind, path in archives.items():
        files["/build." + kind] = path
    server, base = serve(files)
    for kind, path in archives.items():
        sha = hashlib.sha256()
        with open(path, "rb") as f:
            for block in iter(lambda: f.read(CHUNK), b""):
                sha.update(block)
        manifest = signed_manifest(work, kind, base + "/build." + kind, sha.hexdigest(), key)
        files["/manifest-" + kind + ".json"] = manifest
        files["/manifest-" + kind + ".json.sig"] = manifest + ".sig"
        manifests[kind] = base + "/manifest-" + kind + ".json"
    print("build: %d MiB; tar.gz %d MiB, zip %d MiB" % (
        total >> 20, os.path.getsize(archives["tar.gz"]) >> 20, os.path.getsize(archives["zip"]) >> 20), flush=True)
    return server, base, archives, manifests


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--sizes", default=os.environ.get("QH_BENCH_SIZES", "256,1024"))
    parser.add_argument("--runs", type=int, default=int(os.environ.get("QH_BENCH_RUNS", "5")))
    parser.add_argument("--rss-mb", type=int, default=int(os.environ.get("QH_BENCH_RSS_MB", "4096")))
    parser.add_argument("--before", help="another launcher executable to run beside this one")
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    args = parser.parse_args()

    here = os.path.dirname(os.path.abspath(__file__))
    key = os.path.join(here, "..", "tests", "integration", "keys", "test.key.pem")
    launchers = {"launcher": os.path.join(os.path.abspath(args.build), "tests", "test-launcher")}
    if args.before:
        launchers["before"] = os.path.abspath(args.before)
    for path in launchers.values():
        if not os.path.exists(path):
            sys.exit(path + " is not built")

    work = tempfile.mkdtemp(prefix="qh-bench-")
    scratch = os.path.join(work, "scratch")
    verdicts, peaks = [], {}
    try:
        print("goals: launcher/durable <= %.1f (wall), peak RSS < %d MiB and flat, up-to-date start <= %.1f x "
              "two fetches; %d rounds" % (GOAL_DURABLE, GOAL_RSS_MB, GOAL_UP_TO_DATE, args.runs), flush=True)
        sizes = [int(s) for s in args.sizes.split(",") if s]
        for n, size in enumerate(sizes):
            server, base, archives, manifests = prepare(work, size, key)
            for kind in archives:
                ways = install_rounds(kind, launchers, base + "/build." + kind, manifests[kind], scratch, args.runs)
                verdicts.append(report_installs(size, kind, ways))
                peaks[(size, kind)] = max(r.rss for r in ways["launcher"])
                print("stages (s, one run each):")
                for name, path in launchers.items():
                    report_stages(kind, name, stages(path, manifests[kind], scratch))
                sys.stdout.flush()
            if n == len(sizes) - 1:
                verdicts.append(up_to_date(launchers, manifests, base, scratch, args.runs))
            server.shutdown()
            for path in archives.values():
                os.remove(path)
        if args.rss_mb:
            # Faster packing: only memory is measured here.
            server, base, archives, manifests = prepare(work, args.rss_mb, key, level=1)
            for kind in archives:
                peaks[(args.rss_mb, kind)] = run_launcher(launchers["launcher"], manifests[kind], scratch).rss
                shutil.rmtree(scratch, ignore_errors=True)
            server.shutdown()
        print("launcher peak RSS: " + ", ".join("%d MiB %s %.1f MiB" % (s, k, v / 1024)
                                               for (s, k), v in sorted(peaks.items())))
        highest, lowest = max(peaks.values()) / 1024, min(peaks.values()) / 1024
        # Flat: the largest build needs no more than a few MiB over the smallest.
        verdicts.append(highest < GOAL_RSS_MB and highest - lowest < 4)
        print("goals met" if all(verdicts) else "goals missed")
    finally:
        if args.keep:
            print("work folder kept: " + work)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
