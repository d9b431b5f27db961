"""A population of installs through staged rollouts: 1,000 data folders, each
started once per step by the real launcher against one local server, the
manifests made by the real publisher.

Steps: 1.0.4 released with --rollout 10 over 1.0.3, the share raised to 50,
then to 100, then 1.0.5 released with --rollout 0. At each step it reports
the share of installs on the new version, which must lie within 3 points of
the one announced; an install that took the new version never goes back as
the share grows, and at 0 none takes it. Exits 1 when any of that fails.

Usage: rollout_sim.py BUILD_DIR [--installs N] [--jobs N]
"""

import argparse
import concurrent.futures
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "integration"))
import harness  # noqa: E402

GAME = "Quillhaven.x86_64"
TOLERANCE = 3.0


class Population:
    def __init__(self, build, root, installs):
        self.launcher = os.path.join(build, "tests", "test-launcher")
        self.publisher = os.path.join(build, "quillhaven-publish")
        self.root = root
        self.upload = os.path.join(root, "upload")
        self.folders = [os.path.join(root, "installs", str(i)) for i in range(installs)]
        self.server = harness.Server()
        self.env = dict(os.environ, HOME=os.path.join(root, "home"), XDG_DATA_HOME=os.path.join(root, "xdg"))
        for name in ("DISPLAY", "WAYLAND_DISPLAY"):
            self.env.pop(name, None)

    def build_folder(self, version):
        # A tiny game that ends at once: the starts, not the game, are measured.
        folder = os.path.join(self.root, "build-" + version)
        os.makedirs(folder)
        with open(os.path.join(folder, GAME), "w") as f:
            f.write("#!/bin/sh\n# Quillhaven " + version + "\nexit 0\n")
        os.chmod(os.path.join(folder, GAME), 0o755)
        return folder

    def publish(self, *args):
        subprocess.run([self.publisher, *args], check=True, capture_output=True, text=True)
        for top, _, names in os.walk(self.upload):
            for name in names:
                path = os.path.join(top, name)
                with open(path, "rb") as f:
                    self.server.route("/" + os.path.relpath(path, self.upload), f.read())

    def release(self, version, *extra):
        self.publish("release", self.build_folder(version), "--version", version, "--os", "linux",
                     "--base-url", self.server.url("/"), "--key", harness.TEST_KEY, "--out", self.upload, *extra)

    def rollout(self, percent):
        self.publish("rollout", self.upload, "--percent", str(percent), "--key", harness.TEST_KEY)

    def start(self, folder):
        """One launcher start in folder; the version it leaves current."""
        os.makedirs(folder, exist_ok=True)
        subprocess.run([self.launcher, "--no-install", "--dir", folder, "--manifest", self.server.url("/manifest.json")],
                       env=self.env, capture_output=True, stdin=subprocess.DEVNULL, timeout=120, check=True)
        with open(os.path.join(folder, "current")) as f:
            return f.read().strip()

    def start_all(self, jobs):
        with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
            return list(pool.map(self.start, self.folders))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build")
    parser.add_argument("--installs", type=int, default=1000)
    parser.add_argument("--jobs", type=int, default=2)
    args = parser.parse_args()
    root = tempfile.mkdtemp(prefix="qh-rollout-sim-")
    population = Population(os.path.abspath(args.build), root, args.installs)
    failures = []
    began = time.monotonic()
    try:
        population.release("1.0.3")
        population.release("1.0.4", "--rollout", "10")
        steps = [("1.0.4", 10, None), ("1.0.4", 50, lambda: population.rollout(50)),
                 ("1.0.4", 100, lambda: population.rollout(100)),
                 ("1.0.5", 0, lambda: population.release("1.0.5", "--rollout", "0"))]
        took = set()
        for version, percent, publish in steps:
            if publish:
                publish()
            current = population.start_all(args.jobs)
            now = {i for i, v in enumerate(current) if v == version}
            share = 100.0 * len(now) / len(current)
            print(f"{version} at {percent}%: {len(now)} of {len(current)} installs took it ({share:.1f}%)")
            if abs(share - percent) > TOLERANCE:
                failures.append(f"{version} at {percent}%: {share:.1f}% of installs took it")
            if version == "1.0.4":
                went_back = took - now
                if went_back:
                    failures.append(f"{len(went_back)} installs left 1.0.4 as its share grew to {percent}%")
                took |= now
            elif now:
                failures.append(f"{len(now)} installs took {version}, halted at 0%")
            others = {v for v in current if v != version}
            print(f"  the others are on {', '.join(sorted(others)) or 'nothing else'}")
    finally:
        population.server.stop()
        shutil.rmtree(root, ignore_errors=True)
    for failure in failures:
        print("FAILED: " + failure)
    print(f"rollout-sim: {len(steps) * args.installs} starts in {time.monotonic() - began:.0f} s: " +
          ("failed" if failures else "every step within %.0f points" % TOLERANCE))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
