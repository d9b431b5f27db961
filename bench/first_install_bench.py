"""First-install benchmark: the launcher's install of the patch benchmark's
game-like build into an empty data folder through the build's index and
chunk store, against its install of the same build published without an
index (the archive), on lines served from 127.0.0.1:

  home      25 MB/s shared by all connections, 20 ms before each answer;
  far       a 100 MB/s line, 12.5 MB/s at most per connection, 50 ms before
            each answer;
  loopback  unthrottled.

Beside them: a bare `curl -o` of the archive (home), the archive fetched as
eight byte ranges at once (far: what several connections would give the
archive's download), and the best command-line tools made durable, as the
install benchmark runs them (loopback). Each launcher install also gives
its peak RSS and the most its data folder took up on disk beyond the
finished build; on the home line an install from the store is killed once
the server has sent half a clean one's bytes, then started again.

Usage: first_install_bench.py BUILD_DIR [--mb N] [--runs N] [--lines home,far,loopback]
                              [--server nginx|python] [--launcher PATH] [--keep]
The loopback line is served by nginx when it is installed (--server python:
always by the benchmark's own server, which spends more CPU on each request
than the launcher does); the throttled lines always by the benchmark's own.
The build's size also comes from QH_BENCH_FIRST_MB (default 1024, 0 skips
it), the rounds from QH_BENCH_FIRST_RUNS (default 3). --launcher installs
with another launcher executable (one built with other settings). Each
round runs every tool of a line in turn, starting with another one each
round; figures are medians with the lowest and highest, ratios taken within
a round.
"""

import argparse
import json
import os
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

import bench
import patch_bench
from patch_bench import MIB, mb, run, settle, sha256_of, spread
from throttled_server import Server

# rate shared by all connections, delay before each answer, rate of one connection
LINES = {
    "home": (25_000_000, 0.020, 0),
    "far": (100_000_000, 0.050, 12_500_000),
    "loopback": (0, 0, 0),
}
TOOLS = {
    "home": ["store", "archive", "curl"],
    "far": ["store", "archive", "ranges"],
    "loopback": ["store", "archive", "durable"],
}
NAMES = {
    "store": "launcher, chunk store",
    "archive": "launcher, archive",
    "curl": "curl -o",
    "ranges": "curl -o, 8 ranges at once",
    "durable": "best CLI, durable",
}
RANGES = 8
GOAL_FAR_VS_ARCHIVE = 0.35
GOAL_HOME_VS_ARCHIVE = 1.05
GOAL_HOME_VS_CURL = 1.15
GOAL_LOOPBACK_VS_DURABLE = 0.3
GOAL_DISK_MIB = 64
GOAL_RESTART = 1.1
SAMPLE_SECONDS = 0.05
STORE_LOG = "installing from the chunk store: fetching"


# --- Disk use ----------------------------------------------------------------

def allocated(folder):
    """Bytes the files under folder take up on disk, each file once: one
    renamed while the walk goes on may show up under both names."""
    seen = {}
    for top, _, names in os.walk(folder):
        for name in names:
            try:
                st = os.lstat(os.path.join(top, name))
            except OSError:
                continue
            seen[(st.st_dev, st.st_ino)] = st.st_blocks * 512
    return sum(seen.values())


def sample_disk(folder):
    """Prints the most folder took up, sampled until stdin closes."""
    peak = 0
    while True:
        peak = max(peak, allocated(folder))
        if select.select([sys.stdin], [], [], SAMPLE_SECONDS)[0]:
            break
    print(max(peak, allocated(folder)))


class DiskPeak:
    """The most a folder takes up while the block runs, sampled by a process
    of its own so that the walks neither wait for the server's threads nor
    hold them up."""

    def __init__(self, folder):
        self.folder = folder
        self.bytes = 0

    def __enter__(self):
        self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--sample-disk", self.folder],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        return self

    def __exit__(self, *exc):
        out, _ = self.proc.communicate("")
        self.bytes = int(out)


# --- Publishing --------------------------------------------------------------

def publish(publisher, www, tree):
    """The build indexed into a chunk store, and packed."""
    print("  " + run([publisher, "index", tree, "--store", os.path.join(www, "store"),
                     "-o", os.path.join(www, "1.index")]).strip(), flush=True)
    archive = os.path.join(www, "game-1.tar.gz")
    subprocess.run("tar -C %s -cf - . | pigz -6 > %s" % (tree, archive), shell=True, check=True)
    return archive


def write_manifest(server, publisher, key, www, sums, name, indexed):
    linux = {"url": server.url("game-1.tar.gz"), "sha256": sums["archive"], "run": bench.GAME}
    if indexed:
        linux["index"] = {"url": server.url("1.index"), "sha256": sums["index"], "store": server.url("store/")}
    path = os.path.join(www, name)
    with open(path, "w") as f:
        json.dump({"version": "1", "files": {"linux": linux}}, f)
    run([publisher, "sign", key, path])
    return server.url(name)


NGINX_CONF = """daemon off;
master_process off;
pid %(dir)s/nginx.pid;
error_log %(dir)s/error.log;
events { worker_connections 1024; }
http {
    access_log off;
    sendfile on;
    tcp_nodelay on;
    keepalive_timeout 60s;
    keepalive_requests 100000;
    default_type application/octet-stream;
    client_body_temp_path %(dir)s/body;
    proxy_temp_path %(dir)s/proxy;
    fastcgi_temp_path %(dir)s/fastcgi;
    uwsgi_temp_path %(dir)s/uwsgi;
    scgi_temp_path %(dir)s/scgi;
    server {
        listen 127.0.0.1:%(port)d;
        root %(root)s;
        location = /nginx-status { stub_status; }
    }
}
"""


class NginxCounts:
    """The requests nginx has served since the last reset, from its status
    page (whose own requests are left out); it counts no bytes."""

    def __init__(self, status_url):
        self.status_url = status_url
        self.start = self.requests()

    def requests(self):
        with urllib.request.urlopen(self.status_url) as r:
            # The third line holds: accepts handled requests.
            return int(r.read().decode().splitlines()[2].split()[2])

    def reset(self):
        self.start = self.requests()

    def snapshot(self):
        return None, self.requests() - self.start - 1


class Nginx:
    """nginx serving root on a free port of 127.0.0.1, as a child process
    with its configuration, pid file and error log in a folder of its own."""

    def __init__(self, root, folder):
        os.makedirs(folder, exist_ok=True)
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        conf = os.path.join(folder, "nginx.conf")
        with open(conf, "w") as f:
            f.write(NGINX_CONF % {"dir": folder, "port": self.port, "root": os.path.realpath(root)})
        self.proc = subprocess.Popen(["nginx", "-p", folder, "-e", os.path.join(folder, "error.log"), "-c", conf],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        while True:
            if self.proc.poll() is not None:
                with open(os.path.join(folder, "error.log")) as f:
                    sys.exit("nginx did not start:\n" + f.read())
            try:
                socket.create_connection(("127.0.0.1", self.port)).close()
                break
            except OSError:
                time.sleep(0.05)
        self.counts = NginxCounts(self.url("nginx-status"))

    def url(self, relative):
        return "http://127.0.0.1:%d/%s" % (self.port, relative)

    def shutdown(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class Line:
    """One line's server and the two manifests of the build on it."""

    def __init__(self, name, www, publisher, key, sums, nginx=None):
        rate, delay, per_connection = LINES[name]
        self.name = name
        self.server = Nginx(www, nginx) if nginx else Server(www, rate, delay, per_connection)
        try:
            self.store = write_manifest(self.server, publisher, key, www, sums, name + "-store.json", True)
            self.archive = write_manifest(self.server, publisher, key, www, sums, name + "-archive.json", False)
        except BaseException:
            self.server.shutdown()
            raise
        self.archive_url = self.server.url("game-1.tar.gz")


# --- Measuring ---------------------------------------------------------------

class Measure(patch_bench.Measure):
    """patch_bench's figures, the CPU seconds of the tool, and the most the
    data folder took up beyond the finished build."""

    def __init__(self, wall, counts, rss=0, disk=0, cpu=0):
        super().__init__(wall, counts, rss)
        self.disk = disk
        self.cpu = cpu


def check_log(data, wanted):
    with open(os.path.join(data, "launcher.log")) as f:
        log = f.read()
    if "from the chunk store failed" in log:
        sys.exit("the install from the chunk store fell back to the archive:\n" + log[-3000:])
    patch_bench.check_log(data, wanted)


class Round:
    def __init__(self, ctx, line):
        self.ctx = ctx
        self.line = line

    def launcher(self, manifest, wanted):
        c = self.ctx
        data = os.path.join(c.scratch, "data")
        shutil.rmtree(data, ignore_errors=True)
        settle()
        self.line.server.counts.reset()
        with DiskPeak(data) as peak:
            r = bench.Run(patch_bench.launcher_cmd(c.launcher, manifest, data), c.scratch,
                          bench.launcher_env(c.scratch))
        check_log(data, wanted)
        version = os.path.join(data, "versions", "1")
        m = Measure(r.wall, self.line.server.counts.snapshot(), r.rss, peak.bytes - allocated(version), r.cpu)
        if c.verify:
            patch_bench.same_trees(version, c.tree, "the installed build")
        shutil.rmtree(data)
        return m

    def store(self):
        return self.launcher(self.line.store, STORE_LOG)

    def archive(self):
        return self.launcher(self.line.archive, "")

    def shell(self, script):
        c = self.ctx
        settle()
        self.line.server.counts.reset()
        r = bench.run_shell(script, self.line.archive_url, c.shell)
        m = Measure(r.wall, self.line.server.counts.snapshot(), cpu=r.cpu)
        shutil.rmtree(c.shell)
        return m

    def curl(self):
        return self.shell('curl -s -o f "$1"')

    def ranges(self):
        size = os.path.getsize(self.ctx.archive)
        step = -(-size // RANGES)
        parts = " ".join("%d-%d" % (i, min(size, i + step) - 1) for i in range(0, size, step))
        return self.shell('n=0; for r in %s; do n=$((n+1)); curl -s -r $r -o f.$n "$1" & done; wait' % parts)

    def durable(self):
        return self.shell(bench.DURABLE)

    def killed_and_restarted(self, clean_bytes):
        """Bytes of an install from the store killed once the server has sent
        half a clean one's, and of its second start, together."""
        c = self.ctx
        data = os.path.join(c.scratch, "killed")
        shutil.rmtree(data, ignore_errors=True)
        settle()
        counts = self.line.server.counts
        counts.reset()
        proc = subprocess.Popen(patch_bench.launcher_cmd(c.launcher, self.line.store, data),
                                env=bench.launcher_env(c.scratch),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        while proc.poll() is None and not counts.wait_for_bytes(clean_bytes // 2, 0.1):
            pass
        proc.send_signal(signal.SIGKILL)
        proc.wait()
        first = counts.snapshot()[0]
        counts.reset()
        r = bench.Run(patch_bench.launcher_cmd(c.launcher, self.line.store, data), c.scratch,
                      bench.launcher_env(c.scratch))
        check_log(data, STORE_LOG)
        if c.verify:
            patch_bench.same_trees(os.path.join(data, "versions", "1"), c.tree, "the build installed again")
        second = counts.snapshot()[0]
        shutil.rmtree(data)
        return Measure(r.wall, (first + second, 0), r.rss), first


# --- Reporting ---------------------------------------------------------------

def ratios(results, line, ours, theirs):
    return [o.wall / t.wall for o, t in zip(results[line][ours], results[line][theirs])]


def report(results, lines):
    print("\n%-9s %-26s %-20s %-20s %-18s %-9s %-18s %s" % (
        "line", "", "wall s", "CPU s", "MB served", "requests", "peak RSS MiB", "peak disk beyond the build MiB"))
    for line in lines:
        for tool in results[line]:
            runs = results[line][tool]
            launched = tool in ("store", "archive", "restarted")
            print("%-9s %-26s %-20s %-20s %-18s %-9s %-18s %s" % (
                line, NAMES.get(tool, "store, killed+restarted"), spread([m.wall for m in runs]),
                spread([m.cpu for m in runs]) if tool != "restarted" else "-",
                spread([mb(m.bytes) for m in runs]) if runs[0].bytes is not None else "-",
                "%d" % statistics.median(m.requests for m in runs) if tool != "restarted" else "-",
                spread([m.rss / 1024 for m in runs], "%.1f") if launched else "-",
                spread([m.disk / MIB for m in runs], "%.1f") if tool in ("store", "archive") else "-"))
    goals = []
    if "far" in lines:
        goals.append(("far: store/archive <= %.2f" % GOAL_FAR_VS_ARCHIVE,
                      ratios(results, "far", "store", "archive"), GOAL_FAR_VS_ARCHIVE))
    if "home" in lines:
        goals.append(("home: store/archive <= %.2f" % GOAL_HOME_VS_ARCHIVE,
                      ratios(results, "home", "store", "archive"), GOAL_HOME_VS_ARCHIVE))
        goals.append(("home: store/curl -o <= %.2f" % GOAL_HOME_VS_CURL,
                      ratios(results, "home", "store", "curl"), GOAL_HOME_VS_CURL))
    if "loopback" in lines:
        goals.append(("loopback: store/durable CLI <= %.2f" % GOAL_LOOPBACK_VS_DURABLE,
                      ratios(results, "loopback", "store", "durable"), GOAL_LOOPBACK_VS_DURABLE))
    for line in ("home", "far"):
        if line in lines:
            goals.append(("%s: store's disk beyond build <= %d MiB" % (line, GOAL_DISK_MIB),
                          [m.disk / MIB for m in results[line]["store"]], GOAL_DISK_MIB))
    if "home" in lines:
        goals.append(("home: killed+restarted/clean bytes <= %.1f" % GOAL_RESTART,
                      [k.bytes / s.bytes for k, s in zip(results["home"]["restarted"], results["home"]["store"])],
                      GOAL_RESTART))
    print("\ngoals, median (min-max) of the rounds:")
    met = True
    for name, values, goal in goals:
        ok = statistics.median(values) <= goal
        met = met and ok
        print("  %-44s %-24s %s" % (name, spread(values), "met" if ok else "MISSED"))
    return met


class Context:
    pass


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--sample-disk":
        sample_disk(sys.argv[2])
        return
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--mb", type=int, default=int(os.environ.get("QH_BENCH_FIRST_MB", "1024")))
    parser.add_argument("--runs", type=int, default=int(os.environ.get("QH_BENCH_FIRST_RUNS", "3")))
    parser.add_argument("--lines", default=",".join(LINES), help="the lines to run, of " + ",".join(LINES))
    parser.add_argument("--server", choices=["nginx", "python"],
                        help="the loopback line's server (default: nginx when installed)")
    parser.add_argument("--launcher", help="the launcher executable to install with")
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    args = parser.parse_args()
    if args.mb <= 0:
        return
    lines = [name for name in args.lines.split(",") if name]
    if not lines or any(name not in LINES for name in lines):
        sys.exit("--lines takes some of " + ",".join(LINES))
    if args.server == "nginx" and not shutil.which("nginx"):
        sys.exit("--server nginx: nginx is not installed")
    nginx = args.server != "python" and shutil.which("nginx")
    if "loopback" in lines and not nginx and args.server is None:
        print("nginx is not installed: the loopback line is served by the benchmark's own server")
    # A benchmark stopped from outside still stops its nginx.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped"))
    build = os.path.abspath(args.build)
    c = Context()
    c.launcher = os.path.abspath(args.launcher or os.path.join(build, "tests", "test-launcher"))
    publisher = os.path.join(build, "quillhaven-publish")
    for path in (c.launcher, publisher):
        if not os.path.exists(path):
            sys.exit(path + " is not built")

    work = tempfile.mkdtemp(prefix="qh-first-bench-")
    on = {}
    try:
        www, c.tree = os.path.join(work, "www"), os.path.join(work, "game")
        c.scratch, c.shell = os.path.join(work, "scratch"), os.path.join(work, "shell")
        os.makedirs(www)
        os.makedirs(c.scratch)
        print("first-install benchmark: %d MiB build, %d rounds, lines %s" % (args.mb, args.runs, ", ".join(
            "%s (%s)" % (n, "%.1f MB/s%s, %d ms" % (LINES[n][0] / 1e6, ", %.1f MB/s a connection" % (
                LINES[n][2] / 1e6) if LINES[n][2] else "", LINES[n][1] * 1000) if LINES[n][0] else "unthrottled")
            for n in lines)), flush=True)
        patch_bench.make_old(c.tree, args.mb * MIB)
        c.archive = publish(publisher, www, c.tree)
        key = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "integration", "keys",
                           "test.key.pem")
        sums = {"archive": sha256_of(c.archive), "index": sha256_of(os.path.join(www, "1.index"))}
        print("  build %.0f MiB on disk, archive %.0f MiB, chunk store %.0f MiB, index %.0f KB" % (
            allocated(c.tree) / MIB, os.path.getsize(c.archive) / MIB, patch_bench.du(os.path.join(www, "store")) / MIB,
            os.path.getsize(os.path.join(www, "1.index")) / 1e3), flush=True)
        for name in lines:
            on[name] = Line(name, www, publisher, key, sums,
                            os.path.join(work, "nginx") if nginx and name == "loopback" else None)
        if nginx and "loopback" in on:
            print("  loopback served by nginx on port %d" % on["loopback"].server.port, flush=True)

        results = {line: {tool: [] for tool in TOOLS[line] + (["restarted"] if line == "home" else [])}
                   for line in lines}
        for n in range(args.runs):
            c.verify = n == 0
            for line in lines:
                r = Round(c, on[line])
                tools = TOOLS[line]
                # Each round starts with another tool: the one after a
                # clean-up pays for the file system's deferred work.
                for tool in tools[n % len(tools):] + tools[:n % len(tools)]:
                    results[line][tool].append(getattr(r, tool)())
                if line == "home":
                    killed, first = r.killed_and_restarted(results[line]["store"][-1].bytes)
                    results[line]["restarted"].append(killed)
                    print("  killed at %.1f MB, %.1f MB in all" % (mb(first), mb(killed.bytes)))
                print("round %d, %s: " % (n + 1, line) + "; ".join(
                    "%s %.2f s" % (tool, v[-1].wall) + (" %.1f MB" % mb(v[-1].bytes) if v[-1].bytes is not None else "")
                    for tool, v in results[line].items()), flush=True)
        print("goals met" if report(results, lines) else "goals missed")
    finally:
        for line in on.values():
            line.server.shutdown()
        if args.keep:
            print("work folder kept: " + work)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
