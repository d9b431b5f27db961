"""Launchers started together on one data folder, and launchers stopped or
killed half-way through an install: one install at a time, nothing left
behind, the installed version kept."""

import hashlib
import io
import os
import signal
import tarfile
import time
import unittest

import harness

GAME = "Quillhaven.x86_64"
OFFLINE = "--manifest=http://127.0.0.1:9/manifest.json"


class _Zeros(io.RawIOBase):
    """size zero bytes, read in pieces, so a large file costs no memory."""

    def __init__(self, size):
        self.left = size

    def readable(self):
        return True

    def readinto(self, buf):
        n = min(len(buf), self.left)
        buf[:n] = bytes(n)
        self.left -= n
        return n


_big = {}


def big_build(record_path):
    """A .tar.gz of the game and 512 MiB of zeros (about half a megabyte
    packed): unpacking it takes long enough to be stopped half-way."""
    if record_path not in _big:
        out = io.BytesIO()
        with tarfile.open(fileobj=out, mode="w:gz", compresslevel=1) as tar:
            game = harness.fake_game_script(record_path).encode()
            info = tarfile.TarInfo(GAME)
            info.size, info.mode = len(game), 0o755
            tar.addfile(info, io.BytesIO(game))
            info = tarfile.TarInfo("data/world.pak")
            info.size, info.mode = 512 << 20, 0o644
            tar.addfile(info, _Zeros(info.size))
        _big[record_path] = out.getvalue()
    return _big[record_path]


class TogetherTest(harness.LauncherTest):
    def setUp(self):
        super().setUp()
        self.data = self.sandbox.data
        self.versions = os.path.join(self.data, "versions")

    def fresh(self):
        """A new, empty sandbox, for each case of a table."""
        self.sandbox = harness.Sandbox()
        self.addCleanup(self.sandbox.cleanup)
        self.data = self.sandbox.data
        self.versions = os.path.join(self.data, "versions")

    def build_files(self, count):
        """The fake game and count small data files."""
        files = {GAME: (harness.fake_game_script(self.sandbox.record_path).encode(), 0o755)}
        for i in range(count):
            files[f"data/part{i:03}.dat"] = (f"part {i}\n".encode() * 50, 0o644)
        return files

    def publish(self, version, archive, **route):
        """Serves archive and a signed manifest naming it as version; returns
        the launcher arguments."""
        self.server.route("/game.tar.gz", archive, **route)
        self.archive = archive
        manifest = harness.manifest_bytes(version, url=self.server.url("/game.tar.gz"),
                                          sha256=hashlib.sha256(archive).hexdigest())
        return ["--no-install", "--console", "--manifest=" + harness.serve_manifest(self.server, manifest)]

    def downloads(self):
        return self.server.paths().count("/game.tar.gz")

    def current(self):
        with open(os.path.join(self.data, "current")) as f:
            return f.read()

    def tree(self, root):
        """{relative path: bytes} of every file below root."""
        found = {}
        for folder, _, names in os.walk(root):
            for name in names:
                path = os.path.join(folder, name)
                with open(path, "rb") as f:
                    found[os.path.relpath(path, root)] = f.read()
        return found

    def assertClean(self, versions):
        """Only the given version folders, and no temporary entry anywhere."""
        self.assertEqual(sorted(os.listdir(self.versions)), versions)
        # indexes/ holds the records of the versions the launcher made, when it made one.
        listing = [n for n in sorted(os.listdir(self.data)) if n != "indexes"]
        self.assertEqual(listing, ["current", "launcher.log", "versions"])

    def wait_for(self, found, what, timeout=30):
        deadline = time.monotonic() + timeout
        while not found():
            self.assertLess(time.monotonic(), deadline, "no " + what + ":\n" + self.sandbox.log())
            time.sleep(0.01)

    def leftovers(self):
        return [n for n in os.listdir(self.versions) if n.startswith("download-") or n.endswith(".partial")]

    # --- Several launchers --------------------------------------------------

    def test_three_launchers_started_together_install_once(self):
        for had in [None, "1.0"]:
            with self.subTest(had=had):
                self.fresh()
                if had:
                    self.sandbox.install_game(had)
                files = self.build_files(300)
                args = self.publish("2.0", harness.tar_gz(files))
                before = self.downloads()
                launchers = [self.sandbox.start(args) for _ in range(3)]
                for p in launchers:
                    out, err = p.communicate(timeout=60)
                    # With the lock each of them gets to start the game.
                    self.assertEqual(p.returncode, 0, out + err)
                    self.assertIn("started " + os.path.join(self.versions, "2.0", GAME), out)
                self.assertEqual(self.current(), "2.0\n")
                expected = {name: data for name, (data, _) in files.items()}
                self.assertEqual(self.tree(os.path.join(self.versions, "2.0")), expected)
                self.assertClean(["1.0", "2.0"] if had else ["2.0"])
                self.assertEqual(self.downloads() - before, 1)

    def test_a_waiting_launcher_says_so_and_starts_what_the_other_installed(self):
        self.sandbox.install_game("1.0")
        # The first launcher holds the data folder until the second is waiting.
        args = self.publish("2.0", harness.tar_gz(self.build_files(3)), pause_after=100, pause=30)
        first = self.sandbox.start(args)
        self.wait_for(lambda: self.downloads() == 1, "download")
        second = self.sandbox.start(args)
        self.wait_for(lambda: self.sandbox.log().count("waiting for another launcher to finish\n") == 1,
                      "waiting line")
        self.server.resume("/game.tar.gz")
        out1, err1 = first.communicate(timeout=60)
        out2, err2 = second.communicate(timeout=60)
        self.assertEqual((first.returncode, second.returncode), (0, 0), err1 + err2)
        self.assertIn("installing 2.0 (had \"1.0\")", out1)
        self.assertIn("Waiting for another launcher to finish...\n", out2)
        self.assertNotIn("installing", out2)
        self.assertIn("started " + os.path.join(self.versions, "2.0", GAME), out2)
        self.assertEqual(self.downloads(), 1)
        self.assertClean(["1.0", "2.0"])

    def test_a_launcher_stopped_holding_the_folder_holds_the_others_only_so_long(self):
        busy = "another launcher has kept {} busy for 30 seconds"
        for had in ["1.0", None]:
            with self.subTest(had=had):
                self.fresh()
                if had:
                    self.sandbox.install_game(had)
                args = self.publish("2.0", harness.tar_gz(self.build_files(3)), pause_after=100, pause=300)
                first = self.sandbox.start(args)
                self.addCleanup(lambda p=first: p.poll() is None and p.kill())
                self.wait_for(lambda: os.path.isdir(self.versions) and self.leftovers(), "download file")
                # Ctrl-Z: the stopped launcher keeps its lock.
                first.send_signal(signal.SIGSTOP)
                second = self.sandbox.run(args, timeout=120)
                if had:
                    self.assertEqual(second.returncode, 0, second.stdout + second.stderr)
                    self.assertIn("update failed (" + busy.format(self.data) + "): starting 1.0", second.stdout)
                    self.assertIn("started " + os.path.join(self.versions, "1.0", GAME), second.stdout)
                else:
                    self.assertEqual(second.returncode, 1, second.stdout + second.stderr)
                    self.assertIn("Couldn't install Quillhaven 2.0:\n\n" + busy.format(self.data), second.stderr)
                # Once it goes on, the stopped one finishes its install.
                first.send_signal(signal.SIGCONT)
                self.server.resume("/game.tar.gz")
                out, err = first.communicate(timeout=60)
                self.assertEqual(first.returncode, 0, out + err)
                self.assertEqual(self.current(), "2.0\n")

    # --- Stops and kills ----------------------------------------------------

    def assertStopped(self, proc, sig, downloading=False):
        """proc, stopped by sig, ended as a stop does and changed nothing
        but, when it was downloading, keeping what it had downloaded."""
        out, err = proc.communicate(timeout=20)
        self.assertEqual(proc.returncode, 128 + sig, out + err)
        self.assertTrue(out.endswith(f" stopped by {signal.Signals(sig).name}\n"), out)
        self.assertNotIn("started", out)
        self.assertEqual(err, "")
        self.assertIsNone(self.sandbox.game_record(timeout=0.5))
        self.assertEqual(self.current(), "1.0\n")
        # What had arrived is kept; nothing, when nothing had.
        kept = self.partial() if downloading else None
        self.assertClean(["1.0", self.partial_name()] if kept else ["1.0"])
        if kept:
            self.assertEqual(kept, self.archive[:len(kept)])

    def partial_name(self):
        """The name of the archive's partial download in versions/."""
        return "download-" + hashlib.sha256(self.archive).hexdigest() + ".part"

    def partial(self):
        """What the archive's partial download holds; None when there is none."""
        try:
            with open(os.path.join(self.versions, self.partial_name()), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def start_slow_download(self):
        """With 1.0 installed, a launcher downloading 2.0 at 64 KiB a second
        (some 16 seconds), once its download file exists."""
        self.sandbox.install_game("1.0")
        files = self.build_files(1)
        files["data/noise.pak"] = (os.urandom(1 << 20), 0o644)
        proc = self.sandbox.start(self.publish("2.0", harness.tar_gz(files), rate=64 << 10))
        self.assertTrue(self.server.wait_sending("/game.tar.gz"), self.sandbox.log())
        self.wait_for(lambda: self.leftovers(), "download file")
        return proc

    def start_big_unpack(self):
        """With 1.0 installed, a launcher unpacking 2.0, once its staging
        folder exists."""
        self.sandbox.install_game("1.0")
        proc = self.sandbox.start(self.publish("2.0", big_build(self.sandbox.record_path)))
        self.wait_for(lambda: "2.0.partial" in os.listdir(self.versions), "staging folder")
        return proc

    def test_each_stop_signal_ends_a_download_and_changes_nothing(self):
        for sig in [signal.SIGINT, signal.SIGTERM, signal.SIGHUP]:
            with self.subTest(sig.name):
                self.fresh()
                proc = self.start_slow_download()
                proc.send_signal(sig)
                self.assertStopped(proc, sig, downloading=True)
                self.assertLess(self.server.sent("/game.tar.gz"), 1 << 20)

    def test_the_next_start_continues_a_stopped_or_killed_download(self):
        # A server without ranges sends the whole archive again, which installs as well.
        for sig, ranges in [(signal.SIGINT, True), (signal.SIGKILL, True), (signal.SIGTERM, False)]:
            with self.subTest(sig=sig.name, ranges=ranges):
                self.fresh()
                self.sandbox.install_game("1.0")
                files = self.build_files(1)
                files["data/noise.pak"] = (os.urandom(3 << 20), 0o644)
                args = self.publish("2.0", harness.tar_gz(files), rate=512 << 10)
                proc = self.sandbox.start(args)
                self.addCleanup(lambda p=proc: p.poll() is None and p.kill())
                # Stopped once a good part of the archive is in the file.
                self.wait_for(lambda: len(self.partial() or b"") >= 512 << 10, "partial download")
                proc.send_signal(sig)
                out, err = proc.communicate(timeout=20)
                self.assertEqual(proc.returncode, -sig if sig == signal.SIGKILL else 128 + sig, out + err)
                # The stop's log line starts a line of its own after the progress.
                self.assertNotRegex(out, r"MB\)[^\r\n]")
                had = len(self.partial())
                self.assertEqual(self.partial(), self.archive[:had])
                self.assertLess(had, len(self.archive))

                self.server.route("/game.tar.gz", self.archive, rate=64 << 20, ranges=ranges)
                res = self.sandbox.run(args)
                self.assertEqual(res.returncode, 0, res.stdout + res.stderr)
                self.assertIn("started " + os.path.join(self.versions, "2.0", GAME), res.stdout)
                self.assertClean(["1.0", "2.0"])
                last = self.server.requests[-1]
                self.assertEqual(last[1], "/game.tar.gz")
                if ranges:
                    self.assertIn(f"continuing the download at byte {had}\n", res.stdout)
                    self.assertEqual(last[2].get("Range"), f"bytes={had}-")
                    self.assertEqual(self.server.sent("/game.tar.gz"), len(self.archive) - had)
                else:
                    self.assertIn("the server can't continue the download (200 OK): starting it again\n",
                                  res.stdout)
                    self.assertEqual(self.server.sent("/game.tar.gz"), len(self.archive))

    def test_a_stop_while_unpacking_removes_the_staging_folder(self):
        proc = self.start_big_unpack()
        proc.send_signal(signal.SIGTERM)
        self.assertStopped(proc, signal.SIGTERM)

    def test_a_launcher_killed_half_way_leaves_nothing_after_the_next_start(self):
        for phase, begin in [("download", self.start_slow_download), ("unpacking", self.start_big_unpack)]:
            with self.subTest(phase):
                self.fresh()
                proc = begin()
                proc.kill()
                proc.communicate(timeout=20)
                self.assertNotEqual(self.leftovers(), [])
                # Offline the installed version still starts.
                res = self.sandbox.run(["--no-install", OFFLINE])
                self.assertEqual(res.returncode, 0, res.stdout + res.stderr)
                self.assertIn("started " + os.path.join(self.versions, "1.0", GAME), res.stdout)
                # The next install clears what the killed one left.
                res = self.sandbox.run(self.publish("2.0", harness.tar_gz(self.build_files(2))))
                self.assertEqual(res.returncode, 0, res.stdout + res.stderr)
                self.assertIn("started " + os.path.join(self.versions, "2.0", GAME), res.stdout)
                self.assertClean(["1.0", "2.0"])


if __name__ == "__main__":
    unittest.main()
