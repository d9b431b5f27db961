"""The progress window and the error box on a real (virtual) X display."""

import hashlib
import os
import select
import shutil
import subprocess
import sys
import tempfile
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

        # A window manager, as on a desktop, when one is installed.
        self.wm = None
        if shutil.which("openbox"):
            self.wm = subprocess.Popen(["openbox"], env={**os.environ, "DISPLAY": self.name},
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop(self):
        for proc in (self.wm, self.proc):
            if proc:
                proc.terminate()
                proc.wait(timeout=10)


class SessionBus:
    """A private D-Bus session bus, as a desktop session has."""

    def __init__(self):
        out = subprocess.run(["dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"],
                             capture_output=True, text=True, timeout=15, check=True).stdout.split()
        self.address, self.pid = out[0], int(out[1])

    def stop(self):
        os.kill(self.pid, 15)


class DisplayTest(unittest.TestCase):
    """Tests on one virtual display, with the helpers the tests can install."""

    helpers = ("zenity",)

    @classmethod
    def setUpClass(cls):
        for tool in ("Xvfb", "xdotool") + cls.helpers:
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

    def confirm_error_box(self, launcher, title):
        """Confirms the error box with Return; confirmed there, the error is
        not repeated on standard error."""
        box = self.find_window(title, launcher)
        deadline = time.monotonic() + 60
        # A busy machine may show the box's title before the box takes keys:
        # Return again until it goes (once gone, a key reaches nothing).
        while True:
            self.xdotool("windowfocus", "--sync", box)
            self.xdotool("key", "Return")
            try:
                out, err = launcher.communicate(timeout=2)
                break
            except subprocess.TimeoutExpired:
                self.assertLess(time.monotonic(), deadline, "the error box never took the Return key")
        self.assertEqual(launcher.returncode, 1)
        self.assertIn("Couldn't get the current version from the update server", self.sandbox.log())
        self.assertEqual(err, "")

    def find_window(self, pattern, launcher):
        """Waits for a window whose title matches the pattern while the launcher runs."""
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and launcher.poll() is None:
            ids = self.xdotool("search", "--name", pattern).stdout.split()
            if ids:
                return ids[0]
            time.sleep(0.1)
        self.fail(f"no window {pattern!r} appeared")

    def window_width(self, window):
        out = self.xdotool("getwindowgeometry", window).stdout
        return int(out.split("Geometry: ")[1].split("x")[0])

    def start(self, args, env=None, exe=None):
        proc = subprocess.Popen([exe or harness.launcher()] + args,
                                env=self.sandbox.env({"DISPLAY": self.display.name, **(env or {})}),
                                cwd=self.sandbox.root, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        return proc

    def install_in_a_window(self, pattern, env=None, terminal=False):
        """Installs game 1.0 while a window whose title matches the pattern
        shows, and checks that the window is gone before the game starts and
        that progress went to the terminal only when terminal is set (a
        window without a bar). Returns the window's width."""
        seen = os.path.join(self.sandbox.root, "windows-at-game-start")
        launcher = self.start(self.publish_slow_game(seen), env)
        width = self.window_width(self.find_window(pattern, launcher))
        self.server.resume("/game.tar.gz")
        out, err = launcher.communicate(timeout=60)
        self.assertEqual(launcher.returncode, 0, out + err)
        self.assertIsNotNone(self.sandbox.game_record())
        with open(seen) as f:
            self.assertEqual(f.read(), "")
        if terminal:
            self.assertIn("Downloading Quillhaven 1.0...\n", out)
            self.assertIn("Downloading... 100%", out)
        else:
            self.assertNotIn("Downloading", out)
        return width

    def update_launcher_in_a_window(self, pattern, env=None):
        """Launcher 2 replaces itself with launcher 3 while a window whose
        title matches the pattern shows; launcher 3 then installs game 1.0.
        Checks that the window is gone before launcher 3 shows its own."""
        folder = os.path.join(self.sandbox.root, "bin")
        os.makedirs(folder)
        exe = os.path.join(folder, "quillhaven-launcher")
        shutil.copy2(harness.launcher(), exe)
        with open(harness.launcher("test-launcher-v3"), "rb") as f:
            v3 = f.read()
        self.server.route("/launcher", v3, pause_after=len(v3) // 2, pause=30)
        archive = harness.tar_gz({"Quillhaven.x86_64": (harness.fake_game_script(self.sandbox.record_path), 0o755),
                                  "data.pak": (os.urandom(1 << 20), 0o644)})
        self.server.route("/game.tar.gz", archive, pause_after=len(archive) // 2, pause=30)
        manifest = harness.manifest_bytes("1.0", url=self.server.url("/game.tar.gz"),
                                          sha256=hashlib.sha256(archive).hexdigest(),
                                          launcher={"version": "3", "url": self.server.url("/launcher"),
                                                    "sha256": hashlib.sha256(v3).hexdigest()})
        args = ["--no-install", "--manifest=" + harness.serve_manifest(self.server, manifest)]
        launcher = self.start(args, env, exe=exe)
        self.find_window(pattern, launcher)
        self.server.resume("/launcher")
        self.find_window(r"^Quillhaven 1\.0", launcher)
        self.assertEqual(self.xdotool("search", "--name", pattern).stdout, "")
        self.server.resume("/game.tar.gz")
        out, err = launcher.communicate(timeout=60)
        self.assertEqual(launcher.returncode, 0, out + err)
        self.assertIn("the launcher is now 3: starting it", self.sandbox.log())
        self.assertIsNotNone(self.sandbox.game_record())

    def publish_slow_game(self, seen):
        """Serves game 1.0, whose download pauses halfway until resumed (or
        for 30 seconds); the game writes to seen the progress windows still
        there when it starts. Returns the launcher's arguments."""
        game = harness.fake_game_script(self.sandbox.record_path).replace(
            "#!/bin/sh\n", f"#!/bin/sh\nxdotool search --name '^Quillhaven 1\\.0' > '{seen}'\n", 1)
        archive = harness.tar_gz({"Quillhaven.x86_64": (game, 0o755), "data.pak": (os.urandom(3 << 20), 0o644)})
        # A loaded machine may take seconds to show the window.
        self.server.route("/game.tar.gz", archive, pause_after=len(archive) // 2, pause=30)
        manifest = harness.manifest_bytes("1.0", url=self.server.url("/game.tar.gz"),
                                          sha256=hashlib.sha256(archive).hexdigest())
        return ["--no-install", "--manifest=" + harness.serve_manifest(self.server, manifest)]


class WindowTest(DisplayTest):
    def test_progress_window_shows_during_install_and_is_gone_before_the_game(self):
        width = self.install_in_a_window(r"^Quillhaven 1\.0$")
        # Wide enough for the title and "Downloading... 13 of 300 MB" on one line.
        self.assertGreaterEqual(width, 420)

    def test_the_launchers_own_update_shows_in_a_window(self):
        self.update_launcher_in_a_window(r"^Quillhaven launcher 3$")

    def test_error_box_confirmed_with_return(self):
        launcher = self.start(["--no-install", "--manifest=" + self.server.url("/manifest.json")])
        self.confirm_error_box(launcher, "^Quillhaven$")

    def test_error_box_closed_without_confirming_goes_to_stderr(self):
        launcher = self.start(["--no-install", "--manifest=" + self.server.url("/manifest.json")])
        box = self.find_window("^Quillhaven$", launcher)
        self.xdotool("windowkill", box)
        out, err = launcher.communicate(timeout=30)
        self.assertEqual(launcher.returncode, 1)
        self.assertTrue(err.startswith("Couldn't get the current version from the update server, and the game "
                                       "isn't installed yet.\n\n"), err)



def path_without(*missing):
    """A folder for PATH with the programs these tests run, but not missing."""
    folder = tempfile.mkdtemp(prefix="qh-path-")
    os.symlink(sys.executable, os.path.join(folder, "python3"))
    for name in ("sh", "cat", "xdotool", "zenity", "kdialog", "kdialog_progress_helper", "dbus-send", "xmessage"):
        found = shutil.which(name)
        if found and name not in missing:
            os.symlink(found, os.path.join(folder, name))
    return folder


class NoZenityTest(DisplayTest):
    """A desktop without zenity: kdialog where it is, else xmessage."""

    helpers = ("xmessage",)

    def without(self, *missing):
        folder = path_without("zenity", *missing)
        self.addCleanup(shutil.rmtree, folder, True)
        return {"PATH": folder}

    def test_error_box_through_xmessage(self):
        launcher = self.start(["--no-install", "--manifest=" + self.server.url("/manifest.json")],
                              env=self.without("kdialog"))
        self.confirm_error_box(launcher, "^Quillhaven$")

    def test_error_box_through_xmessage_closed_goes_to_stderr(self):
        launcher = self.start(["--no-install", "--manifest=" + self.server.url("/manifest.json")],
                              env=self.without("kdialog"))
        self.xdotool("windowkill", self.find_window("^Quillhaven$", launcher))
        out, err = launcher.communicate(timeout=30)
        self.assertEqual(launcher.returncode, 1)
        self.assertTrue(err.startswith("Couldn't get the current version"), err)

    def kdialog_session(self):
        if not shutil.which("kdialog") or not shutil.which("dbus-daemon"):
            self.skipTest("kdialog or dbus-daemon is not installed")
        bus = SessionBus()
        self.addCleanup(bus.stop)
        return {**self.without(), "DBUS_SESSION_BUS_ADDRESS": bus.address}

    def test_error_box_through_kdialog(self):
        launcher = self.start(["--no-install", "--manifest=" + self.server.url("/manifest.json")],
                              env=self.kdialog_session())
        # KDE adds its own name after the title.
        self.confirm_error_box(launcher, "^Quillhaven( |$)")

    def test_progress_window_through_kdialog(self):
        self.install_in_a_window(r"^Quillhaven 1\.0( |$)", env=self.kdialog_session())

    def test_a_notice_and_the_terminal_without_kdialog(self):
        self.install_in_a_window(r"^Quillhaven 1\.0$", env=self.without("kdialog"), terminal=True)

    def test_a_notice_and_the_terminal_without_a_session_bus(self):
        env = {**self.without(), "DBUS_SESSION_BUS_ADDRESS": None, "XDG_RUNTIME_DIR": self.sandbox.root}
        self.install_in_a_window(r"^Quillhaven 1\.0$", env=env, terminal=True)

    def test_the_launchers_own_update_in_a_notice(self):
        self.update_launcher_in_a_window(r"^Quillhaven launcher 3$", env=self.without("kdialog"))

    def test_terminal_progress_alone_without_any_helper(self):
        env = self.without("kdialog", "xmessage")
        seen = os.path.join(self.sandbox.root, "windows-at-game-start")
        args = self.publish_slow_game(seen)
        self.server.resume("/game.tar.gz")
        launcher = self.start(args, env=env)
        out, err = launcher.communicate(timeout=60)
        self.assertEqual(launcher.returncode, 0, out + err)
        self.assertIn("Downloading Quillhaven 1.0...\n", out)
        self.assertIn("Downloading... 100%", out)


if __name__ == "__main__":
    unittest.main()
