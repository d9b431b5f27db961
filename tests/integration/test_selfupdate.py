"""The launcher replacing its own executable with the one the manifest
announces, and handing over to it."""

import hashlib
import os
import re
import shutil
import signal
import stat
import unittest

import harness

STAMP = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "


def read(path):
    with open(path, "rb") as f:
        return f.read()


class SelfUpdateTest(harness.LauncherTest):
    def setUp(self):
        super().setUp()
        self.game = harness.tar_gz({"Quillhaven.x86_64": (harness.fake_game_script(self.sandbox.record_path), 0o755)})
        self.server.route("/game.tar.gz", self.game)
        self.v3 = read(harness.launcher("test-launcher-v3"))
        self.server.route("/launcher", self.v3)
        # The running launcher lives in a folder of its own, outside the data folder.
        self.folder = os.path.join(self.sandbox.root, "bin")
        os.makedirs(self.folder)

    def place(self, variant="test-launcher"):
        """Copies a built launcher into the folder; returns its path."""
        path = os.path.join(self.folder, "quillhaven-launcher")
        shutil.copy2(harness.launcher(variant), path)
        return path

    def manifest(self, launcher):
        body = harness.manifest_bytes("1.0", url=self.server.url("/game.tar.gz"),
                                      sha256=hashlib.sha256(self.game).hexdigest(), launcher=launcher)
        return "--manifest=" + harness.serve_manifest(self.server, body)

    def announce(self, version="3", sha256=None, path="/launcher"):
        return self.manifest({"version": version, "url": self.server.url(path),
                              "sha256": sha256 or hashlib.sha256(self.v3).hexdigest()})

    def run_launcher(self, exe, args, env=None, status=0):
        # Runs with --no-install append to the log; each run is judged on its own lines.
        log = os.path.join(self.sandbox.data, "launcher.log")
        if os.path.exists(log):
            os.remove(log)
        result = self.sandbox.run(args, exe=exe, env=env)
        self.assertEqual(result.returncode, status, result.stdout + result.stderr)
        if status != 0:
            return result, None
        record = self.sandbox.game_record()
        self.assertIsNotNone(record, "the game did not start")
        return result, record

    def assertNoLeftovers(self):
        self.assertEqual([n for n in os.listdir(self.folder) if n.startswith("download-")], [])

    def test_swaps_in_the_new_launcher_and_hands_over(self):
        exe = self.place()
        args = ["--no-install", self.announce(), "--", "--game-arg"]
        result, record = self.run_launcher(exe, args)
        self.assertEqual(read(exe), self.v3)
        self.assertEqual(stat.S_IMODE(os.stat(exe).st_mode), 0o755)
        self.assertNoLeftovers()
        self.assertEqual(record["argv"][1:], ["--game-arg"])

        log = self.sandbox.log()
        lines = [re.sub("^" + STAMP, "", l) for l in log.splitlines() if re.match(STAMP, l)]
        expected_order = [
            "Quillhaven launcher 2 (linux)",
            "updating the launcher: 2 -> 3",
            "the launcher is now 3: starting it",
            "Quillhaven launcher 3 (linux)",
            'installing 1.0 (had "")',
        ]
        self.assertEqual([l for l in lines if l in expected_order], expected_order, log)
        self.assertEqual(sum(l.startswith("started ") for l in lines), 1, log)
        # The new launcher kept --no-install and the manifest option: it did
        # not copy itself into the data folder and reached the same server.
        self.assertNotIn("no usable manifest", log)
        self.assertFalse(os.path.exists(os.path.join(self.sandbox.data, "quillhaven-launcher")))
        self.assertEqual(self.server.paths().count("/launcher"), 1)
        # Without a display the download shows in the terminal, as a game's does.
        # (Text mode reads each "\r" as a line break.)
        shown = re.search(r"Updating the launcher\.\.\.\n(\s*Downloading\.\.\. \d+% \(\d+ of \d+ MB\))*"
                          r"\s*Downloading\.\.\. 100% \(\d+ of \d+ MB\)\n", result.stdout)
        self.assertIsNotNone(shown, result.stdout)
        self.assertLess(shown.end(), result.stdout.index("the launcher is now 3"))

    def test_the_new_launcher_follows_the_remembered_channel(self):
        exe = self.place()
        default = self.manifest(None)

        def serve_beta(launcher):
            body = harness.manifest_bytes("1.1-beta", url=self.server.url("/game.tar.gz"),
                                          sha256=hashlib.sha256(self.game).hexdigest(), launcher=launcher)
            self.server.route("/manifest-beta.json", body)
            self.server.route("/manifest-beta.json.sig", harness.sign(body))

        serve_beta(None)
        self.run_launcher(exe, ["--no-install", default, "--channel", "beta"])
        # Started without the option, as the desktop entry starts it: the
        # channel comes from the data folder, for the new launcher too.
        serve_beta({"version": "3", "url": self.server.url("/launcher"),
                    "sha256": hashlib.sha256(self.v3).hexdigest()})
        self.run_launcher(exe, ["--no-install", default])
        self.assertEqual(read(exe), self.v3)
        log = self.sandbox.log()
        lines = [re.sub("^" + STAMP, "", l) for l in log.splitlines() if re.match(STAMP, l)]
        beta = 'following the "beta" channel: ' + self.server.url("/manifest-beta.json")
        expected_order = ["Quillhaven launcher 2 (linux)", beta, "updating the launcher: 2 -> 3",
                          "Quillhaven launcher 3 (linux)", beta]
        self.assertEqual([l for l in lines if l in expected_order], expected_order, log)
        with open(os.path.join(self.sandbox.data, "current")) as f:
            self.assertEqual(f.read(), "1.1-beta\n")
        # Neither start asked for the default channel's manifest.
        self.assertNotIn("/manifest.json", self.server.paths())

    def test_failed_update_goes_on_with_the_old_launcher(self):
        exe = self.place()
        original = read(exe)
        # Each case serves its own manifest when it runs.
        cases = [
            ("checksum mismatch", lambda: self.announce(sha256="ab" * 32), r"the download is damaged .*"),
            ("download fails", lambda: self.announce(path="/missing"), re.escape("download: 404 Not Found")),
            ("no linux entry",
             lambda: self.manifest({"version": "3", "files": {"windows": {"url": "x", "sha256": "y"}}}),
             re.escape("the manifest has no launcher for linux")),
            ("empty sha256", lambda: self.manifest({"version": "3", "url": self.server.url("/launcher")}),
             re.escape("the manifest has no launcher for linux")),
        ]
        for name, manifest, cause in cases:
            with self.subTest(name):
                self.run_launcher(exe, ["--no-install", manifest()])
                log = self.sandbox.log()
                self.assertRegex(log, "\n" + STAMP + r"the launcher couldn't update itself \(" + cause +
                                 r"\): going on with 2\n")
                self.assertNotIn("the launcher is now", log)
                self.assertIn("started ", log)
                self.assertEqual(read(exe), original)
                self.assertNoLeftovers()

    def test_a_new_launcher_must_answer_its_version_before_it_takes_the_place(self):
        exe = self.place()
        original = read(exe)
        broken = read(harness.launcher("test-broken-launcher"))
        refused = "the launcher couldn't update itself \\(the new launcher "
        cases = [
            # (what, the file served, how it breaks, the version announced, why it is refused)
            ("traps", broken, "trap", "3", r"failed to answer --version: signal: Illegal instruction"),
            ("segfaults", broken, "segfault", "3", r"failed to answer --version: signal: Segmentation fault"),
            ("prints no version", broken, "silent", "3", r'says it is version "", not "3"'),
            # Its headers whole, its code gone: the loader ends it, or it crashes.
            ("cut short", self.v3[:64 << 10], "", "3",
             r"failed to answer --version: (signal: .*|exit status 127)"),
            ("another version", self.v3, "", "4", r'says it is version "3", not "4"'),
        ]
        for name, served, how, version, cause in cases:
            with self.subTest(name):
                self.server.route("/launcher", served)
                manifest = self.announce(version=version, sha256=hashlib.sha256(served).hexdigest())
                self.run_launcher(exe, ["--no-install", manifest], env={"QH_BROKEN": how or None})
                log = self.sandbox.log()
                self.assertRegex(log, "\n" + STAMP + refused + cause + r"\): going on with 2\n")
                self.assertNotIn("the launcher is now", log)
                self.assertEqual(read(exe), original)
                self.assertFalse(os.path.exists(exe + ".old"))
                self.assertNoLeftovers()

    def test_a_new_launcher_that_crashes_once_started_is_put_back(self):
        exe = self.place()
        original = read(exe)
        broken = read(harness.launcher("test-broken-launcher"))
        self.server.route("/launcher", broken)
        args = ["--no-install", self.announce(sha256=hashlib.sha256(broken).hexdigest())]
        # It answers --version as launcher 3, and crashes when handed over to.
        self.run_launcher(exe, args, env={"QH_BROKEN": "after-version"})
        lines = [re.sub("^" + STAMP, "", l) for l in self.sandbox.log().splitlines()]
        self.assertIn("the launcher is now 3: starting it", lines)
        self.assertIn(f"the new launcher didn't start ({exe} couldn't run (signal: Illegal instruction)): "
                      "going on with 2", lines)
        self.assertIn("put launcher 2 back in place", lines)
        self.assertEqual(read(exe), original)
        self.assertFalse(os.path.exists(exe + ".old"))

    def test_the_new_launchers_status_is_passed_on(self):
        exe = self.place()
        # Launcher 3 can't install the game: it fails, and so does launcher 2.
        body = harness.manifest_bytes("1.0", url=self.server.url("/missing"), sha256="ab" * 32,
                                      launcher={"version": "3", "url": self.server.url("/launcher"),
                                                "sha256": hashlib.sha256(self.v3).hexdigest()})
        result, _ = self.run_launcher(exe, ["--no-install", "--manifest=" + harness.serve_manifest(self.server, body)],
                                      status=1)
        self.assertTrue(result.stderr.startswith("Couldn't install Quillhaven 1.0:"), result.stderr)
        self.assertEqual(read(exe), self.v3)

    def test_a_stop_during_the_download_keeps_the_old_launcher(self):
        exe = self.place()
        original = read(exe)
        self.server.route("/launcher", self.v3, rate=256 << 10)
        proc = self.sandbox.start(["--no-install", self.announce()], exe=exe)
        self.assertTrue(self.server.wait_sending("/launcher"), self.sandbox.log())
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=20)
        self.assertEqual(proc.returncode, 128 + signal.SIGTERM, out + err)
        self.assertTrue(out.endswith(" stopped by SIGTERM\n"), out)
        self.assertNotIn("couldn't update itself", out)
        self.assertNotIn("started", out)
        self.assertEqual(read(exe), original)
        self.assertNoLeftovers()
        self.assertLess(self.server.sent("/launcher"), len(self.v3))

    def test_no_update_without_a_different_announced_version(self):
        cases = [
            ("no launcher section", "test-launcher", [], None),
            ("empty version", "test-launcher", [], {"version": ""}),
            ("same version", "test-launcher", [], {"version": "2"}),
            ("dev build", "test-launcher-dev", [], {"version": "3"}),
            ("started by a self-update", "test-launcher", ["--updated"], {"version": "3"}),
        ]
        for name, variant, extra, launcher in cases:
            with self.subTest(name):
                exe = self.place(variant)
                original = read(exe)
                manifest = self.manifest(None) if launcher is None else self.announce(version=launcher["version"])
                self.server.requests.clear()
                self.run_launcher(exe, ["--no-install"] + extra + [manifest])
                self.assertNotIn("launcher", self.sandbox.log().replace("Quillhaven launcher", ""))
                self.assertNotIn("/launcher", self.server.paths())
                self.assertEqual(read(exe), original)


if __name__ == "__main__":
    unittest.main()
