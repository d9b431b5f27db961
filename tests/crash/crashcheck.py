"""Power cuts at every moment of the launcher's operations.

Each operation runs once through the real launcher with the recorder
preloaded (recorder.c), which notes every call that changes the test's
folder tree or makes it durable. model.py turns that record into the tree a
power cut would leave after each call, in the flushed model (only what was
made durable survives) and the harsh one (any change of a name not yet
durable may survive or not, and bytes not yet durable may come back as
zeros). Each distinct tree is then checked after a "reboot":

- every file the launcher wrote under a final name is whole: one of the
  contents that name had before or after the operation (a launcher file,
  any launcher's; a game file, its build's), and a version folder holds
  all of its build;
- started without a network, the launcher starts the game that current
  names (an error only where no game was installed before);
- the operation run again ends as the uncut run did: the same tree, and
  nothing the cut left behind.

Usage: crashcheck.py <build folder> [--quick] [--only NAME ...]
--quick checks the flushed model fully and the harsh one with fewer
subsets, for `make test`. Ends with status 1 when a state is bad.
"""

import argparse
import hashlib
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "integration"))

import harness  # noqa: E402
import model  # noqa: E402

GAME = "Quillhaven.x86_64"
OFFLINE = "http://127.0.0.1:9/manifest.json"
# Names the launcher writes beside a final one and the leftovers rule
# clears: ".<name>-<digits>", "launcher-<digits>", "download-<digits>",
# "chunk-<digits>".
TEMPORARY = re.compile(r"^(\..+-|launcher-|download-|chunk-)\d+$")


def game_files(version, level):
    script = ("#!/bin/sh\n"
              f"printf '%s\\n' '{version}' > \"$QH_GAME_RECORD.tmp\" && "
              "mv \"$QH_GAME_RECORD.tmp\" \"$QH_GAME_RECORD\"\n")
    return {GAME: (script.encode(), 0o755), "data/level.pak": (level, 0o644),
            "data/readme.txt": (f"Quillhaven {version}\n".encode(), 0o644)}


class World:
    """The test's folder tree (root: a home, XDG_DATA_HOME, a downloads
    folder), a local server with the published builds, and the launchers."""

    def __init__(self, build, work):
        self.build = build
        self.work = work
        self.root = os.path.join(work, "root")
        self.data = os.path.join(self.root, "xdg", "quillhaven")
        self.downloaded = os.path.join(self.root, "Downloads", "quillhaven-launcher")
        self.recorder = os.path.join(build, "tests", "crash-recorder.so")
        self.server = harness.Server()
        self.store = os.path.join(work, "store")
        self.builds = {}  # version -> {path: bytes}
        self.launchers = {}  # version -> bytes
        self.launcher_files = {}
        for version, variant in (("2", "test-launcher"), ("3", "test-launcher-v3")):
            # Stripped: the check copies it into every crash state.
            path = os.path.join(work, "launcher-" + version)
            subprocess.run(["strip", "-o", path, harness.launcher(variant)], check=True)
            self.launcher_files[version] = path
            with open(path, "rb") as f:
                self.launchers[version] = f.read()
        self.runs = 0
        rng = random.Random(7)
        self.level = bytes(rng.getrandbits(8) for _ in range(200 << 10))

    def close(self):
        self.server.stop()

    def publish(self, version, level, index=True, launcher=None):
        """Serves the build (archive, and index and chunks unless index is
        false) and a signed manifest naming it; returns the manifest's URL."""
        files = game_files(version, level)
        self.builds[version] = {path: data for path, (data, _) in files.items()}
        folder = os.path.join(self.work, "build-" + version)
        shutil.rmtree(folder, ignore_errors=True)
        for path, (data, mode) in files.items():
            os.makedirs(os.path.dirname(os.path.join(folder, path)), exist_ok=True)
            with open(os.path.join(folder, path), "wb") as f:
                f.write(data)
            os.chmod(os.path.join(folder, path), mode)
        archive = harness.tar_gz(files)
        self.server.route(f"/game-{version}.tar.gz", archive)
        build = {"url": self.server.url(f"/game-{version}.tar.gz"), "sha256": hashlib.sha256(archive).hexdigest()}
        if index:
            build["index"], _ = harness.serve_indexed(
                self.server, os.path.join(self.build, "quillhaven-publish"), folder, self.store,
                os.path.join(self.work, version + ".index"), version)
        doc = {"version": version, "files": {"linux": build}}
        if launcher:
            self.server.route(f"/launcher-{launcher}", self.launchers[launcher])
            doc["launcher"] = {"version": launcher, "files": {"linux": {
                "url": self.server.url(f"/launcher-{launcher}"),
                "sha256": hashlib.sha256(self.launchers[launcher]).hexdigest()}}}
        return harness.serve_manifest(self.server, json.dumps(doc).encode())

    def run(self, argv, recording=None):
        """Runs a launcher in the tree; (completed process, the version of
        the game it started or None). recording: the record's path."""
        self.runs += 1
        record = os.path.join(self.work, f"game-{self.runs}")
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "GPU")}
        env.update(HOME=os.path.join(self.root, "home"), XDG_DATA_HOME=os.path.join(self.root, "xdg"),
                   QH_GAME_RECORD=record, LD_PRELOAD=self.recorder)
        if recording:
            env.update(QH_CRASH_ROOT=self.root, QH_CRASH_LOG=recording)
        try:
            r = subprocess.run(argv, env=env, cwd=self.work, capture_output=True, text=True, errors="replace",
                               timeout=120, stdin=subprocess.DEVNULL)
        except OSError as e:
            # A launcher file a power cut left empty, or not executable.
            return subprocess.CompletedProcess(argv, 126, "", f"{argv[0]} doesn't run: {e.strerror}"), None
        started = None
        if r.returncode == 0:
            # The game runs detached: its record is the event waited for.
            deadline = time.monotonic() + 30
            while started is None and time.monotonic() < deadline:
                try:
                    with open(record) as f:
                        started = f.read().strip()
                except FileNotFoundError:
                    time.sleep(0.01)
        return r, started

    def fresh_root(self):
        shutil.rmtree(self.root, ignore_errors=True)
        os.makedirs(os.path.join(self.root, "home"))
        os.makedirs(os.path.join(self.root, "xdg"))
        os.makedirs(os.path.dirname(self.downloaded))
        shutil.copy(self.launcher_files["2"], self.downloaded)


class Operation:
    """One operation checked: before() readies the tree and returns the
    manifest URL the operation runs with; argv(world, url) is the
    launcher's command; target is the game version it ends with."""

    def __init__(self, name, before, target, argv=None):
        self.name = name
        self.before = before
        self.target = target
        self.argv = argv or (lambda w, url: [w.launcher_files["2"], "--no-install", "--manifest", url])


def installed_launcher(w, url):
    return [os.path.join(w.data, "quillhaven-launcher"), "--manifest", url]


def self_install_argv(w, url):
    # The player starts the desktop entry's launcher once it is there, the
    # downloaded one otherwise.
    installed = os.path.join(w.data, "quillhaven-launcher")
    exe = installed if os.path.exists(os.path.join(w.root, "xdg", "applications", "quillhaven.desktop")) \
        and os.path.exists(installed) else w.downloaded
    return [exe, "--manifest", url]


def install_first(w, index=True):
    """Installs 1.0; the manifest URL it came from."""
    url = w.publish("1.0", w.level, index)
    r, started = w.run([w.launcher_files["2"], "--no-install", "--manifest", url])
    if started != "1.0":
        raise RuntimeError("the first install failed: " + r.stderr)
    return url


def patched(level):
    return level[:100 << 10] + b"a patch" + level[(100 << 10) + 7:]


def before_patch(w):
    install_first(w)
    return w.publish("1.1", patched(w.level))


def damage(w):
    path = os.path.join(w.data, "versions", "1.0", "data", "level.pak")
    with open(path, "r+b") as f:
        f.seek(150 << 10)
        f.write(b"damaged")


def before_repair(w, index=True):
    url = install_first(w, index)
    damage(w)
    return url


def before_self_update(w):
    r, started = w.run([w.downloaded, "--manifest", w.publish("1.0", w.level)])
    if started != "1.0":
        raise RuntimeError("the self-install failed: " + r.stderr)
    return w.publish("1.0", w.level, launcher="3")


def before_self_install(w):
    install_first(w)
    return w.publish("1.0", w.level)


def before_lost_executable(w):
    """The executable of the installed version gone, a player's save and
    mod beside the build: a plain start makes the version again."""
    # Published once: the archive made again would have other bytes (its
    # times), another build to the launcher.
    url = install_first(w, index=False)
    version = os.path.join(w.data, "versions", "1.0")
    os.remove(os.path.join(version, GAME))
    os.makedirs(os.path.join(version, "mods"))
    for name in ("save.dat", "mods/mine.pak"):
        with open(os.path.join(version, name), "w") as f:
            f.write("the player's own")
    return url


def repair_argv(w, url):
    return [w.launcher_files["2"], "--no-install", "--repair", "--manifest", url]


OPERATIONS = [
    Operation("install", lambda w: w.publish("1.0", w.level, index=False), "1.0"),
    Operation("install-from-store", lambda w: w.publish("1.0", w.level), "1.0"),
    Operation("patch", before_patch, "1.1"),
    Operation("repair", before_repair, "1.0", repair_argv),
    Operation("repair-from-archive", lambda w: before_repair(w, index=False), "1.0", repair_argv),
    Operation("lost-executable", before_lost_executable, "1.0"),
    Operation("self-update", before_self_update, "1.0", installed_launcher),
    Operation("self-install", before_self_install, "1.0", self_install_argv),
]


def leftover(path):
    """Whether path is one the leftovers rule clears: a temporary file, a
    staging folder's, or a fetched chunk (each hashed when read)."""
    parts = path.split("/")
    return (any(TEMPORARY.match(p) or p.endswith(".partial") for p in parts)
            or (len(parts) >= 3 and parts[:2] == ["xdg", "quillhaven"] and parts[2] == "chunks"))


class Checker:
    """One operation: run once recorded, then every crash state of it
    checked after a reboot."""

    def __init__(self, world, op, quick):
        self.w = world
        self.op = op
        self.quick = quick
        self.log_path = os.path.join("xdg", "quillhaven", "launcher.log")
        self.flushed = set()  # the states the flushed model gives, the harsh one gives them too

    def record(self):
        w = self.w
        w.fresh_root()
        self.url = self.op.before(w)
        self.initial = model.read_tree(w.root)
        self.had_game = "xdg/quillhaven/current" in self.initial
        self.recording = model.Recording(w.root)
        log = os.path.join(w.work, "record")
        if os.path.exists(log):
            os.remove(log)
        r, started = w.run(self.op.argv(w, self.url), recording=log)
        if started != self.op.target:
            raise RuntimeError(f"{self.op.name}: the uncut run started {started}: {r.stderr}")
        self.final = model.read_tree(w.root)
        return log

    def allowed(self, path):
        """The contents a file at path may have in any crash state."""
        parts = path.split("/")
        if parts[-1] in ("quillhaven-launcher", "quillhaven-launcher.old"):
            return set(self.w.launchers.values())
        if len(parts) > 4 and parts[:3] == ["xdg", "quillhaven", "versions"] and parts[3] in self.w.builds:
            expected = {self.w.builds[parts[3]].get("/".join(parts[4:]))}
            # A repair finds the damaged file the player had.
            expected |= {t[2] for t in (self.initial.get(path),) if t and t[0] == "file"}
            return expected
        return {t[2] for t in (self.initial.get(path), self.final.get(path)) if t and t[0] == "file"}

    def whole(self, tree):
        """Problems with what the tree holds under final names."""
        problems = []
        for path, entry in sorted(tree.items()):
            if path == self.log_path or leftover(path) or "/versions/download-" in "/" + path:
                continue
            if entry[0] == "file" and entry[2] not in self.allowed(path):
                problems.append(f"{path} holds {len(entry[2])} bytes that are no version of it")
        prefix = "xdg/quillhaven/versions/"
        for path, entry in tree.items():
            version = path[len(prefix):]
            if path.startswith(prefix) and "/" not in version and version in self.w.builds:
                for rel in self.w.builds[version]:
                    # A file the player had lost already may still be missing.
                    if path + "/" + rel not in tree and path + "/" + rel in self.initial:
                        problems.append(f"{path} lacks {rel}")
        # The player's own files beside a build never go.
        for path, entry in self.initial.items():
            parts = path.split("/")
            if (entry[0] == "file" and len(parts) > 4 and parts[:3] == ["xdg", "quillhaven", "versions"]
                    and parts[3] in self.w.builds and "/".join(parts[4:]) not in self.w.builds[parts[3]]
                    and path not in tree):
                problems.append(f"{path}, the player's, is gone")
        return problems

    def reboot(self, tree):
        """Problems found starting from the crash state tree."""
        w = self.w
        problems = self.whole(tree)
        current = tree.get("xdg/quillhaven/current")
        named = current[2].decode(errors="replace").strip() if current and current[0] == "file" else None
        r, started = w.run(self.op.argv(w, OFFLINE))
        # A version the player had that couldn't start may still not start.
        unstartable = named is not None and f"xdg/quillhaven/versions/{named}/{GAME}" not in tree and \
            f"xdg/quillhaven/versions/{named}/{GAME}" not in self.initial
        if named is not None and started != named and not unstartable:
            problems.append(f"started offline, the game {started} ran where current names {named!r} "
                            f"(status {r.returncode}: {last_line(r.stderr)})")
        elif named is None and self.had_game:
            problems.append(f"current is gone (status {r.returncode})")
        r, started = w.run(self.op.argv(w, self.url))
        if started != self.op.target:
            problems.append(f"the next run started {started} (status {r.returncode}: {last_line(r.stderr)})")
        after = model.read_tree(w.root)
        for path in sorted(set(after) | set(self.final)):
            if path == self.log_path:
                continue
            a, b = after.get(path), self.final.get(path)
            if (a and a[:3]) != (b and b[:3]) and not tolerated(path, a, b):
                problems.append(f"after the next run, {path} is {describe(a)} where the uncut run left {describe(b)}")
        return problems

    def states(self, log):
        """Each distinct crash state: (the moment, the model, the tree)."""
        rec = self.recording
        seen = set()
        ignored = {self.log_path}
        exhaustive = 4 if self.quick else 8

        def offer(moment, model_name, tree):
            key = model.state_key(tree, ignored)
            if model_name == "flushed":
                self.flushed.add(key)
            if key not in seen:
                seen.add(key)
                yield moment, model_name, tree

        yield from offer("before the first call", "flushed", rec.crash_state())
        for call, fields, data in model.read_record(log):
            if call == "unsupported":
                raise model.ModelError(f"the launcher made a call the recorder can't follow: {fields[0]}")
            changed = rec.apply(call, fields, data)
            moment = f"after call {rec.calls} ({call} {' '.join(fields[:1])})"
            if changed:
                yield from offer(moment, "flushed", rec.crash_state())
            for kept in rec.choices(exhaustive):
                yield from offer(moment, f"harsh, keeping changes {list(kept)}", rec.crash_state(kept))
                if not self.quick or len(kept) == len(rec.pending):
                    yield from offer(moment, f"harsh, zeros, keeping changes {list(kept)}",
                                     rec.crash_state(kept, zeroed=True))
        # The record, replayed whole, must be the tree the run left: else
        # the recorder missed a call and the states above are fiction.
        for n in rec.nodes:
            if rec.nodes[n].kind == "file":
                rec.durable[n] = (bytes(rec.nodes[n].data), rec.nodes[n].mode)
        replayed = rec.crash_state(rec.pending)
        for path in sorted(set(replayed) | set(self.final)):
            a, b = replayed.get(path), self.final.get(path)
            if (a and a[:3]) != (b and b[:3]):
                raise model.ModelError(f"the record replayed leaves {path} {describe(a)}, the run {describe(b)}")

    def run(self):
        log = self.record()
        states = list(self.states(log))
        bad = 0
        for moment, model_name, tree in states:
            shutil.rmtree(self.w.root)
            model.materialize(tree, self.w.root)
            problems = self.reboot(tree)
            if problems:
                bad += 1
                print(f"BAD {self.op.name}: power cut {moment}, {model_name}:")
                for p in problems:
                    print("    " + p)
        print(f"{self.op.name}: {len(states)} crash states ({len(self.flushed)} of the flushed model) from "
              f"{self.recording.calls} calls, {bad} bad", flush=True)
        return len(states), bad


def tolerated(path, after, uncut):
    """Whether a difference from the uncut run that a cut leaves for good
    costs nothing but what is said here; a kill leaves the same."""
    parts = path.split("/")
    # The version is in place, its record was lost while written: its next
    # install makes it again.
    if after is None and parts[:3] == ["xdg", "quillhaven", "indexes"]:
        return True
    # The previous launcher, whole, until the next self-update replaces it.
    return uncut is None and path == "xdg/quillhaven/quillhaven-launcher.old"


def last_line(text):
    lines = text.strip().splitlines()
    return lines[-1] if lines else ""


def describe(entry):
    if entry is None:
        return "missing"
    if entry[0] == "file":
        return f"a file of {len(entry[2])} bytes (SHA-256 {model.digest(entry[2])[:12]}), mode {entry[1]:o}"
    return f"a {entry[0]} ({entry[1]})"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build")
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--only", nargs="*")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    os.environ["QH_BUILD"] = build
    harness.BUILD = build
    if not os.path.exists(os.path.join(build, "tests", "crash-recorder.so")):
        print("crash check skipped: the recorder is not built in " + build)
        return 77
    began = time.monotonic()
    work = tempfile.mkdtemp(prefix="qh-crash-")
    world = World(build, work)
    total = bad = 0
    try:
        for op in OPERATIONS:
            if args.only and op.name not in args.only:
                continue
            n, b = Checker(world, op, args.quick).run()
            total += n
            bad += b
    finally:
        world.close()
        shutil.rmtree(work, ignore_errors=True)
    print(f"crash check: {total} crash states, {bad} bad, {time.monotonic() - began:.0f} s")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
