"""Self-install: a launcher started from outside the data folder copies
itself there, writes the icon and the desktop entry, and hands over to the
copy, which runs the game."""

import hashlib
import os
import shutil
import signal
import stat
import subprocess
import unittest

import harness

BANNER = "Quillhaven launcher 2 (linux)"
UNREACHABLE = "http://127.0.0.1:9/manifest.json"


def messages(log):
    """The log's lines without their date and time."""
    return [line[20:] for line in log.splitlines()]


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


class SelfInstallTest(harness.LauncherTest):
    def setUp(self):
        super().setUp()
        self.manifest = harness.serve_manifest(self.server, harness.manifest_bytes("1.0"))
        # Where a player would have downloaded it.
        self.exe = os.path.join(self.sandbox.root, "Downloads", "quillhaven-launcher")
        os.makedirs(os.path.dirname(self.exe))
        shutil.copy2(harness.launcher(), self.exe)

    def temporaries(self, folder):
        return [n for n in os.listdir(folder) if n.startswith("launcher-")]

    def entry(self):
        path = os.path.join(self.sandbox.xdg, "applications", "quillhaven.desktop")
        with open(path) as f:
            return f.read()

    def test_first_start_installs_and_hands_over(self):
        s = self.sandbox
        s.install_game("1.0")
        result = s.run(["--manifest", self.manifest, "--", "-windowed", "two words"], exe=self.exe)
        self.assertEqual(result.returncode, 0, result.stderr)

        record = s.game_record()
        self.assertIsNotNone(record, s.log())
        self.assertEqual(record["argv"][1:], ["-windowed", "two words"])

        installed = os.path.join(s.data, "quillhaven-launcher")
        with open(installed, "rb") as a, open(self.exe, "rb") as b:
            self.assertTrue(a.read() == b.read(), "the installed launcher differs from the original")
        self.assertEqual(mode(installed), 0o755)
        icon = os.path.join(s.data, "quillhaven.svg")
        self.assertEqual(mode(icon), 0o644)
        with open(icon) as f:
            self.assertTrue(f.read().startswith("<svg"))
        self.assertEqual(self.temporaries(s.data), [])

        entry = self.entry()
        self.assertIn(f'\nExec="{installed}"\n', entry)
        self.assertIn(f"\nIcon={icon}\n", entry)

        # The copy appends to the log (it was given --no-install) after the
        # original's lines, and it alone starts the game.
        lines = messages(s.log())
        installed_at = lines.index(f"installed the launcher: {installed}")
        self.assertEqual([i for i, m in enumerate(lines) if m == BANNER], [0, installed_at + 1], lines)
        self.assertEqual(len([m for m in lines if m.startswith("started ")]), 1, lines)

    def test_relative_dir_reaches_the_shortcut_as_an_absolute_path(self):
        s = self.sandbox
        data = os.path.join(s.root, "games", "qh")
        s.install_game("1.0", dir=data)
        result = s.run(["--dir", "games/qh", f"--manifest={self.manifest}"], exe=self.exe, cwd=s.root)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIsNotNone(s.game_record(), s.log(data))

        installed = os.path.join(data, "quillhaven-launcher")
        self.assertEqual(mode(installed), 0o755)
        self.assertIn(f'\nExec="{installed}" "--dir={data}"\n', self.entry())
        self.assertFalse(os.path.exists(os.path.join(s.data, "quillhaven-launcher")))

    def test_a_data_folder_name_with_a_line_break_stays_in_its_value(self):
        s = self.sandbox
        data = os.path.join(s.root, "x\nExec=/bin/false")
        s.install_game("1.0", dir=data)
        result = s.run(["--dir", data, f"--manifest={self.manifest}"], exe=self.exe)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIsNotNone(s.game_record(), s.log(data))
        escaped = data.replace("\n", "\\n")
        lines = self.entry().splitlines()
        self.assertEqual([line for line in lines if line.startswith("Exec")],
                         [f'Exec="{escaped}/quillhaven-launcher" "--dir={escaped}"'])
        self.assertIn(f"Icon={escaped}/quillhaven.svg", lines)

    def test_a_data_folder_name_that_is_not_utf8_gives_no_entry(self):
        s = self.sandbox
        data = os.path.join(s.root, "caf\udce9")  # the byte 0xe9 alone
        s.install_game("1.0", dir=data)
        result = s.run(["--dir", data, f"--manifest={self.manifest}"], exe=self.exe)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIsNotNone(s.game_record(), s.log(data))
        self.assertIn('no shortcut (the desktop entry can\'t hold "' + s.root + '/caf\\xe9/quillhaven-launcher": '
                      "not UTF-8)", s.log(data))
        self.assertFalse(os.path.exists(os.path.join(s.xdg, "applications", "quillhaven.desktop")))

    def test_failed_install_runs_from_where_it_is(self):
        s = self.sandbox
        s.install_game("1.0")
        # A folder in the launcher's place makes the final rename fail, even for root.
        blocker = os.path.join(s.data, "quillhaven-launcher")
        os.makedirs(os.path.join(blocker, "in-the-way"))
        result = s.run([f"--manifest={self.manifest}"], exe=self.exe)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIsNotNone(s.game_record(), s.log())

        lines = messages(s.log())
        failed = [m for m in lines if m.startswith("couldn't put the launcher in ")]
        self.assertEqual(len(failed), 1, lines)
        self.assertTrue(failed[0].startswith(f"couldn't put the launcher in {s.data} (rename {s.data}/launcher-"),
                        failed[0])
        self.assertTrue(failed[0].endswith(f"{blocker}: Is a directory): running from {self.exe}"), failed[0])
        self.assertEqual(lines.count(BANNER), 1, lines)
        self.assertEqual(self.temporaries(s.data), [])
        self.assertEqual(os.listdir(blocker), ["in-the-way"])
        self.assertFalse(os.path.exists(os.path.join(s.xdg, "applications")))

    def test_the_installed_copys_failure_is_the_originals(self):
        s = self.sandbox
        # Nothing installed and no manifest: the copy fails, and so does the original.
        result = s.run([f"--manifest={UNREACHABLE}"], exe=self.exe)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertTrue(result.stderr.startswith("Couldn't get the current version from the update server"),
                        result.stderr)
        lines = messages(s.log())
        self.assertEqual(lines.count(BANNER), 2, lines)
        self.assertTrue(os.path.exists(os.path.join(s.data, "quillhaven-launcher")))

    def test_a_stop_reaches_the_installed_copy_and_ends_both_alike(self):
        s = self.sandbox
        archive = harness.tar_gz({"Quillhaven.x86_64": (harness.fake_game_script(s.record_path), 0o755),
                                  "data.pak": (os.urandom(1 << 20), 0o644)})
        body = harness.manifest_bytes("1.0", url=self.server.url("/game.tar.gz"),
                                      sha256=hashlib.sha256(archive).hexdigest())
        manifest = harness.serve_manifest(self.server, body)
        cases = [
            ("SIGTERM to the original alone", signal.SIGTERM, lambda p: p.send_signal(signal.SIGTERM)),
            ("SIGHUP to the original alone", signal.SIGHUP, lambda p: p.send_signal(signal.SIGHUP)),
            # A Ctrl-C in the terminal reaches both.
            ("SIGINT to the process group", signal.SIGINT, lambda p: os.killpg(p.pid, signal.SIGINT)),
        ]
        for name, sig, stop in cases:
            with self.subTest(name):
                shutil.rmtree(s.data, ignore_errors=True)
                self.server.route("/game.tar.gz", archive, rate=64 << 10)
                original = subprocess.Popen([self.exe, "--manifest", manifest], env=s.env(), cwd=s.root,
                                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                            stderr=subprocess.PIPE, text=True, start_new_session=True)
                self.addCleanup(lambda p=original: p.poll() is None and os.killpg(p.pid, signal.SIGKILL))
                # The installed copy is downloading.
                self.assertTrue(self.server.wait_sending("/game.tar.gz"), s.log())
                stop(original)
                out, err = original.communicate(timeout=60)
                self.assertEqual(original.returncode, 128 + sig, out + err)
                # The copy stopped, as it says last, before the original ended.
                lines = messages(s.log())
                self.assertEqual(lines.count(BANNER), 2, lines)
                self.assertEqual(lines[-1], "stopped by " + sig.name, lines)
                self.assertLess(self.server.sent("/game.tar.gz"), len(archive))
                self.assertFalse(os.path.exists(s.record_path))

    def test_no_self_install_from_the_data_folder_or_with_no_install(self):
        s = self.sandbox
        s.install_game("1.0")
        in_data = os.path.join(s.data, "quillhaven-launcher")
        shutil.copy2(harness.launcher(), in_data)
        via_dots = os.path.join(s.data, "versions", "..", "quillhaven-launcher")
        cases = [
            ("from the data folder", in_data, []),
            ("through .. elements", via_dots, []),
            ("with --no-install", self.exe, ["--no-install"]),
        ]
        for name, exe, extra in cases:
            with self.subTest(name):
                # --no-install appends to the log, so each case starts afresh.
                if os.path.exists(os.path.join(s.data, "launcher.log")):
                    os.remove(os.path.join(s.data, "launcher.log"))
                result = s.run(extra + [f"--manifest={self.manifest}"], exe=exe)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIsNotNone(s.game_record(), s.log())
                lines = messages(s.log())
                self.assertFalse([m for m in lines if "the launcher" in m and m != BANNER], lines)
                self.assertEqual(lines.count(BANNER), 1, lines)
                self.assertFalse(os.path.exists(os.path.join(s.xdg, "applications")))
                self.assertFalse(os.path.exists(os.path.join(s.data, "quillhaven.svg")))


if __name__ == "__main__":
    unittest.main()
