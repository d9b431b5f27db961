"""The update-and-launch decision through the real launcher: every outcome of
manifest, build entry, installed version and install result, with exit
statuses and the texts in the log and on the terminal."""

import hashlib
import json
import os
import re
import subprocess
import unittest

import harness

NO_MANIFEST = "Couldn't get the current version from the update server, and the game isn't installed yet.\n\n"
STAMP = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "


def game_archive(sandbox, run_name="Quillhaven.x86_64"):
    return harness.tar_gz({run_name: (harness.fake_game_script(sandbox.record_path), 0o755)})


class RunTest(harness.LauncherTest):
    def publish(self, version, run=None, sha256=None, archive=None):
        """Serves a build of version and its signed manifest; returns the
        launcher arguments that point at it."""
        if archive is None:
            archive = game_archive(self.sandbox, run or "Quillhaven.x86_64")
        self.server.route("/game.tar.gz", archive)
        manifest = harness.manifest_bytes(version, url=self.server.url("/game.tar.gz"),
                                          sha256=sha256 or hashlib.sha256(archive).hexdigest(), run=run)
        return ["--no-install", "--manifest=" + harness.serve_manifest(self.server, manifest)]

    def offline(self):
        # Nothing is routed: the manifest request gets a 404.
        return ["--no-install", "--manifest=" + self.server.url("/manifest.json")]

    def started(self):
        record = self.sandbox.game_record()
        self.assertIsNotNone(record, "the game did not start")
        return os.path.relpath(record["argv"][0], self.sandbox.data), record["argv"][1:]

    def assertNoGame(self):
        self.assertIsNone(self.sandbox.game_record(timeout=0.5))

    def assertFailedWith(self, result, prefix):
        """Exit status 1; the message (a prefix of it) on standard error and
        as a log line of its own."""
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertTrue(result.stderr.startswith(prefix), result.stderr)
        self.assertTrue(result.stderr.endswith("\n"))
        self.assertRegex(self.sandbox.log(), re.compile("^" + STAMP + re.escape(result.stderr), re.M))

    def test_offline_starts_the_installed_version_by_its_default_name(self):
        self.sandbox.install_game("1.0")
        result = self.sandbox.run(self.offline() + ["a", "b"])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.started(), ("versions/1.0/Quillhaven.x86_64", ["a", "b"]))
        log = self.sandbox.log()
        self.assertEqual(len(re.findall("^" + STAMP + r"no usable manifest \(.+\)$", log, re.M)), 1, log)
        self.assertNotIn("installing", log)
        self.assertEqual(result.stderr, "")

    def test_offline_with_nothing_installed_fails(self):
        result = self.sandbox.run(self.offline())
        self.assertFailedWith(result, NO_MANIFEST)
        # The fetch error's own text follows the empty line.
        cause = result.stderr[len(NO_MANIFEST):-1]
        self.assertIn("no usable manifest (" + cause + ")", self.sandbox.log())
        self.assertNoGame()

    def test_same_version_starts_with_the_build_run_path(self):
        self.sandbox.install_game("1.0", run_name="bin/game")
        result = self.sandbox.run(self.publish("1.0", run="bin/game") + ["x"])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.started(), ("versions/1.0/bin/game", ["x"]))
        self.assertNotIn("installing", self.sandbox.log())
        self.assertNotIn("/game.tar.gz", self.server.paths())
        self.assertNotIn("Downloading", result.stdout)

    def test_no_build_for_this_system_starts_what_is_installed(self):
        # A typo in the manifest's system name must not lock installed players out.
        manifest = json.dumps({"version": "2.0", "files": {"linux64": {"url": "http://x/g.zip", "sha256": "00"}}})
        url = harness.serve_manifest(self.server, manifest.encode())
        self.sandbox.install_game("1.0")
        result = self.sandbox.run(["--no-install", "--manifest=" + url, "a"])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.started(), ("versions/1.0/Quillhaven.x86_64", ["a"]))
        self.assertIn("There's no build of Quillhaven for linux yet. Starting 1.0.", self.sandbox.log())
        self.assertEqual(result.stderr, "")

        self.sandbox = harness.Sandbox()
        self.addCleanup(self.sandbox.cleanup)
        result = self.sandbox.run(["--no-install", "--manifest=" + url])
        self.assertFailedWith(result, "There's no build of Quillhaven for linux yet.\n")
        self.assertEqual(result.stderr, "There's no build of Quillhaven for linux yet.\n")
        self.assertNoGame()

    def test_install_starts_the_new_version(self):
        cases = [
            # (installed, manifest version, run path)
            (None, "1.0", None),
            ("2.0", "1.0", "bin/game"),   # older counts as different
            ("1.0-RC", "1.0-rc", None),   # so does letter case
        ]
        for had, version, run in cases:
            with self.subTest(had=had, version=version):
                self.sandbox = harness.Sandbox()
                self.addCleanup(self.sandbox.cleanup)
                if had:
                    self.sandbox.install_game(had)
                result = self.sandbox.run(self.publish(version, run=run) + ["arg"])
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(self.started(),
                                 (f"versions/{version}/{run or 'Quillhaven.x86_64'}", ["arg"]))
                self.assertIn(f"installing {version} (had \"{had or ''}\")\n", self.sandbox.log())
                # No display: the window falls back to the terminal.
                self.assertIn(f"Downloading Quillhaven {version}...\n", result.stdout)
                with open(os.path.join(self.sandbox.data, "current")) as f:
                    self.assertEqual(f.read().strip(), version)

    def test_console_shows_status_and_progress_on_stdout(self):
        args = ["--console"] + self.publish("1.0")
        # Bytes, not text: universal newlines would turn the progress line's \r into \n.
        result = subprocess.run([harness.launcher()] + args, env=self.sandbox.env(), cwd=self.sandbox.root,
                                capture_output=True, stdin=subprocess.DEVNULL, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        out = result.stdout.decode()
        self.assertIn("Downloading Quillhaven 1.0...\n", out)
        self.assertIn("\rDownloading... 100% (0 of 0 MB)\n", out)
        # The status line comes after the log line that announced the install.
        self.assertLess(out.index("installing 1.0"), out.index("Downloading Quillhaven"))
        self.started()

    def test_the_error_box_adds_advice_that_the_log_and_stderr_leave_out(self):
        self.server.route("/down/manifest.json", status=503, reason="Service Unavailable")
        manifest = harness.manifest_bytes("2.0", url=self.server.url("/game.tar.gz"), sha256="ab" * 32)
        forged = harness.serve_manifest(self.server, manifest, sig=b"AAAA")
        cases = (
            ("no server", "http://127.0.0.1:9/manifest.json", "\n\n" + harness.ADVICE_NETWORK),
            ("a failing server", self.server.url("/down/manifest.json"), "\n\n" + harness.ADVICE_SERVER),
            ("nothing the player can do", forged, ""),
        )
        for name, url, advice in cases:
            with self.subTest(name):
                box = harness.ErrorBox(self.sandbox.root)
                result = self.sandbox.run(["--no-install", "--manifest=" + url], env=box.env())
                self.assertEqual((result.returncode, result.stderr), (1, ""))
                text = box.text()
                self.assertIsNotNone(text)
                self.assertTrue(text.startswith(NO_MANIFEST) and text.endswith(advice), text)
                message = text[:len(text) - len(advice)]
                self.assertRegex(self.sandbox.log(), re.compile("^" + STAMP + re.escape(message) + "\n\\Z", re.M))

    def test_failed_install_falls_back_to_the_installed_version(self):
        self.sandbox.install_game("1.0")
        result = self.sandbox.run(self.publish("2.0", sha256="ab" * 32) + ["x"])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "")
        self.assertEqual(self.started(), ("versions/1.0/Quillhaven.x86_64", ["x"]))
        self.assertRegex(self.sandbox.log(), r"update failed \(.*damaged.*\): starting 1\.0\n")
        self.assertFalse(os.path.exists(os.path.join(self.sandbox.data, "versions", "2.0")))

    def test_failed_install_with_nothing_installed_fails(self):
        result = self.sandbox.run(self.publish("2.0", sha256="ab" * 32))
        self.assertFailedWith(result, "Couldn't install Quillhaven 2.0:\n\n")
        self.assertIn("damaged", result.stderr)
        self.assertNoGame()


if __name__ == "__main__":
    unittest.main()
