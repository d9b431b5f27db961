"""Install benchmark: the launcher's download, check and unpack of a
game-like build against the usual and the best shell pipelines.

Usage: bench.py BUILD_DIR [--size-mb N] [--runs N] [--keep]
The size also comes from QH_BENCH_MB and the run count from QH_BENCH_RUNS.
Every figure is the median of the runs; the launcher is timed from its start
until it has logged "started" and exited. CPU time is shown beside wall time
because on a shared machine it is the steadier of the two.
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

GOAL_USUAL = 0.5
GOAL_BEST = 0.8
GOAL_RSS_MB = 32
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


def pack(src, work):
    tgz = os.path.join(work, "build.tar.gz")
    zipped = os.path.join(work, "build.zip")
    subprocess.run("tar -C %s -cf - . | gzip -6 > %s" % (src, tgz), shell=True, check=True)
    subprocess.run(["zip", "-q", "-r", "-6", zipped, "."], cwd=src, check=True)
    return {"tar.gz": tgz, "zip": zipped}


# --- Serving -----------------------------------------------------------------

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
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
    """Wall seconds, CPU seconds (user and system, children included) and
    peak RSS in KiB of one command."""

    def __init__(self, cmd, scratch, env=None, cwd=None):
        stats = os.path.join(scratch, "time.txt")
        start = time.monotonic()
        result = subprocess.run(["/usr/bin/time", "-f", "%U %S %M", "-o", stats] + cmd, env=env, cwd=cwd,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.wall = time.monotonic() - start
        if result.returncode != 0:
            sys.exit("failed (%d): %s\n%s" % (result.returncode, cmd, result.stderr))
        with open(stats) as f:
            user, system, rss = f.read().split()[-3:]
        self.cpu = float(user) + float(system)
        self.rss = int(rss)


def fresh(scratch):
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(os.path.join(scratch, "d"))


def run_launcher(launcher, manifest_url, scratch):
    """One install into a fresh data folder; the game must have started."""
    fresh(scratch)
    data = os.path.join(scratch, "data")
    env = dict(os.environ, HOME=scratch, XDG_DATA_HOME=scratch)
    for name in ("DISPLAY", "WAYLAND_DISPLAY"):
        env.pop(name, None)
    run = Run([launcher, "--console", "--no-install", "--manifest=" + manifest_url, "--dir=" + data], scratch, env)
    with open(os.path.join(data, "launcher.log")) as f:
        log = f.read()
    if " started " not in log:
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


def report(kind, ours, usual, best):
    def median(runs, field):
        return statistics.median(getattr(r, field) for r in runs)
    for field, label in (("wall", "wall"), ("cpu", "CPU ")):
        o, u, b = median(ours, field), median(usual, field), median(best, field)
        print("%-6s %s  launcher %6.2f s  usual %6.2f s  best %6.2f s   launcher/usual %.2f   launcher/best %.2f" % (
            kind, label, o, u, b, o / u, o / b))
    o, u, b = median(ours, "wall"), median(usual, "wall"), median(best, "wall")
    return [o / u <= GOAL_USUAL, o / b <= GOAL_BEST]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--size-mb", type=int, default=int(os.environ.get("QH_BENCH_MB", "1024")))
    parser.add_argument("--runs", type=int, default=int(os.environ.get("QH_BENCH_RUNS", "3")))
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    args = parser.parse_args()

    here = os.path.dirname(os.path.abspath(__file__))
    key = os.path.join(here, "..", "tests", "integration", "keys", "test.key.pem")
    launcher = os.path.join(os.path.abspath(args.build), "tests", "test-launcher")
    if not os.path.exists(launcher):
        sys.exit(launcher + " is not built")

    work = tempfile.mkdtemp(prefix="qh-bench-")
    try:
        print("generating a %d MiB build..." % args.size_mb, flush=True)
        src = os.path.join(work, "src")
        total = make_build(src, args.size_mb << 20)
        archives = pack(src, work)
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
        print("build: %d MiB in 301 files; tar.gz %d MiB, zip %d MiB; %d runs each" % (
            total >> 20, os.path.getsize(archives["tar.gz"]) >> 20, os.path.getsize(archives["zip"]) >> 20,
            args.runs), flush=True)

        scratch = os.path.join(work, "scratch")
        print("goals (wall time): launcher/usual <= %.1f, launcher/best <= %.1f, peak RSS < %d MiB" % (
            GOAL_USUAL, GOAL_BEST, GOAL_RSS_MB))
        verdicts, peak = [], 0
        for kind in archives:
            url = base + "/build." + kind
            ours, usual, best = [], [], []
            # Interleaved, so that load from elsewhere hits all three alike.
            for _ in range(args.runs):
                ours.append(run_launcher(launcher, manifests[kind], scratch))
                usual.append(run_shell(USUAL[kind], url, scratch))
                best.append(run_shell(BEST, url, scratch))
            verdicts += report(kind, ours, usual, best)
            peak = max([peak] + [r.rss for r in ours])
        verdicts.append(peak / 1024 < GOAL_RSS_MB)
        print("launcher peak RSS %.1f MiB" % (peak / 1024))
        print("goals met" if all(verdicts) else "goals missed")
        server.shutdown()
    finally:
        if args.keep:
            print("work folder kept: " + work)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
