"""The progress window and the error box on a real (virtual) X display."""

import hashlib
import os
import select
import shutil
import subprocess
import time
import unittest

import harness


class XDisplay:
    """An Xvfb server on a display number it picks itself."""

    def __init__(self):
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "800x600x24"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        ready, _, _ = select.select([self.proc.stdout], [], [], 15)
        number = self.proc.stdout.readline().strip() if ready else b""
        if not number:
            self.stop()
            raise OSError("Xvfb did not start")
        self.name = ":" + number.decode()

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


class WindowTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for tool in ("Xvfb", "xdotool", "zenity"):
            if not shutil.which(tool):
                raise unittest.SkipTest(f"{tool} is not installed")
        try:
            cls.display = XDisplay()
        except OSError as e:
            raise unittest.SkipTest(f"no virtual display: {e}")

    @classmethod
    def tearDownClass(cls):
        cls.display.stop()

    def setUp(self):
        self.sandbox = harness.Sandbox()
        self.addCleanup(self.sandbox.cleanup)
        self.server = harness.Server()
        self.addCleanup(self.server.stop)

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *args], env={**os.environ, "DISPLAY": self.display.name},
                              capture_output=True, text=True, timeout=10)

    def find_window(self, title, launcher):
        """Waits for a window with exactly this title while the launcher runs."""
        pattern = "^" + title.replace(".", r"\.") + "$"
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and launcher.poll() is None:
            ids = self.xdotool("search", "--name", pattern).stdout.split()
            if ids:
                return ids[0]
            time.sleep(0.1)
        self.fail(f"no window {title!r} appeared")

    def start(self, args):
        proc = subprocess.Popen([harness.launcher()] + args, env=self.sandbox.env({"DISPLAY": self.display.name}),
                                cwd=self.sandbox.root, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        return proc

    def test_progress_window_shows_during_install_and_is_gone_before_the_game(self):
        seen = os.path.join(self.sandbox.root, "windows-at-game-start")
        # The game looks for the progress window first thing.
        game = harness.fake_game_script(self.sandbox.record_path).replace(
            "#!/bin/sh\n", f"#!/bin/sh\nxdotool search --name '^Quillhaven 1\\.0$' > '{seen}'\n", 1)
        archive = harness.tar_gz({"Quillhaven.x86_64": (game, 0o755), "data.pak": (os.urandom(3 << 20), 0o644)})
        # Half the archive, then a pause that lasts until the window has been
        # seen (a loaded machine may take seconds to show it), then the rest.
        self.server.route("/game.tar.gz", archive, pause_after=len(archive) // 2, pause=30)
        manifest = harness.manifest_bytes("1.0", url=self.server.url("/game.tar.gz"),
                                          sha256=hashlib.sha256(archive).hexdigest())
        launcher = self.start(["--no-install", "--manifest=" + harness.serve_manifest(self.server, manifest)])
        self.find_window("Quillhaven 1.0", launcher)
        self.server.resume("/game.tar.gz")
        out, err = launcher.communicate(timeout=60)
        self.assertEqual(launcher.returncode, 0, out + err)
        self.assertIsNotNone(self.sandbox.game_record())
        with open(seen) as f:
            self.assertEqual(f.read(), "")
        # The window took the progress: none of it went to the terminal.
        self.assertNotIn("Downloading", out)

    def test_error_box_confirmed_with_return(self):
        launcher = self.start(["--no-install", "--manifest=" + self.server.url("/manifest.json")])
        box = self.find_window("Quillhaven", launcher)
        self.xdotool("windowfocus", "--sync", box)
        self.xdotool("key", "Return")
        out, err = launcher.communicate(timeout=30)
        self.assertEqual(launcher.returncode, 1)
        self.assertIn("Couldn't get the current version from the update server", self.sandbox.log())
        # Confirmed in the box, so not repeated on standard error.
        self.assertEqual(err, "")

    def test_error_box_closed_without_confirming_goes_to_stderr(self):
        launcher = self.start(["--no-install", "--manifest=" + self.server.url("/manifest.json")])
        box = self.find_window("Quillhaven", launcher)
        self.xdotool("windowkill", box)
        out, err = launcher.communicate(timeout=30)
        self.assertEqual(launcher.returncode, 1)
        self.assertTrue(err.startswith("Couldn't get the current version from the update server, and the game "
                                       "isn't installed yet.\n\n"), err)


if __name__ == "__main__":
    unittest.main()
