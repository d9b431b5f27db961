"""QuillhavenLauncher.exe under Wine, the way a Windows player uses it: first
installs from a .zip and a .tar.gz, links where the system makes none, an
update with pruning, an update patched from chunks and a repair, the offline
start, the self-install with its shortcuts script, the self-update keeping
the previous launcher as .old.exe, a Ctrl-C during a download, and HTTPS."""

import base64
import hashlib
import json
import os
import random
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import wine
from wine import harness

GAME = "Quillhaven.exe"
DEFAULT_GAME = "Quillhaven.x86_64"
UNREACHABLE = "http://127.0.0.1:9/manifest.json"


def manifest(version, url, sha256, run=GAME, launcher=None, index=None):
    """A manifest with one windows build (and a linux one it must ignore)."""
    build = {"url": url, "sha256": sha256}
    if run is not None:
        build["run"] = run
    if index:
        build["index"] = index
    doc = {"version": version,
           "files": {"linux": {"url": "http://127.0.0.1:9/linux.tar.gz", "sha256": "0" * 64},
                     "windows": build}}
    if launcher:
        doc["launcher"] = launcher
    return json.dumps(doc, indent=2).encode()


def read(path):
    with open(path, "rb") as f:
        return f.read()


def publisher():
    """quillhaven-publish of the Linux build, which indexes the builds."""
    return os.environ.get("QH_PUBLISHER", "")


class WindowsTest(unittest.TestCase):
    def setUp(self):
        self.root = os.path.realpath(tempfile.mkdtemp(prefix="qh-wine-"))
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.data = os.path.join(self.root, "data")
        self.versions = os.path.join(self.data, "versions")
        self.record_path = os.path.join(self.root, "game-record.json")
        self.server = harness.Server()
        self.addCleanup(self.server.stop)
        self.game = read(wine.program("fake-game.exe"))

    def env(self, extra=None, search=None):
        base = {"QH_GAME_RECORD": wine.windows_path(self.record_path)}
        base.update(extra or {})
        return wine.wine_env(base, search)

    def run_launcher(self, args, exe=None, env=None, search=None, data_option=True):
        if os.path.exists(self.record_path):
            os.remove(self.record_path)
        options = ["-dir", wine.windows_path(self.data)] if data_option else []
        return wine.run(exe or wine.program("test-launcher.exe"), options + list(args),
                        env=self.env(env, search), cwd=self.root)

    def record(self):
        """The game's record, once the game has written it (the launcher
        doesn't wait for the game)."""
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if os.path.exists(self.record_path):
                with open(self.record_path, encoding="utf-8") as f:
                    return json.load(f)
            time.sleep(0.05)
        self.fail("the game did not start:\n" + self.log())

    def log(self):
        try:
            with open(os.path.join(self.data, "launcher.log"), encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def publish(self, version, archive, path="/game.zip", launcher=None, run=GAME, **route):
        self.server.route(path, archive, **route)
        body = manifest(version, self.server.url(path), hashlib.sha256(archive).hexdigest(), run=run,
                        launcher=launcher)
        return "-manifest=" + harness.serve_manifest(self.server, body)

    def game_files(self, marker=b"level"):
        return {GAME: (self.game, 0o755), "data/level.dat": (marker, 0o644)}

    def current(self):
        return read(os.path.join(self.data, "current")).decode()

    def assertSucceeded(self, result):
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr + self.log())


class InstallTest(WindowsTest):
    def test_first_install_of_each_archive_kind_starts_the_game(self):
        for path, pack in (("/game.zip", harness.zip_bytes), ("/game.tar.gz", harness.tar_gz)):
            with self.subTest(path=path):
                shutil.rmtree(self.data, ignore_errors=True)
                result = self.run_launcher(["-no-install", self.publish("1.0", pack(self.game_files()), path),
                                            "--", "-windowed", "two words", "ü\"q", ""])
                self.assertSucceeded(result)
                record = self.record()
                self.assertEqual(record["argv"][1:], ["-windowed", "two words", "ü\"q", ""])
                folder = os.path.join(self.versions, "1.0")
                self.assertEqual(record["cwd"].replace("\\", "/").lower(), wine.windows_path(folder).lower())
                self.assertEqual(self.current(), "1.0\n")
                self.assertEqual(read(os.path.join(folder, "data", "level.dat")), b"level")
                self.assertEqual(sorted(os.listdir(self.versions)), ["1.0"])
                self.assertIn("Downloading Quillhaven 1.0...", result.stdout)

    def test_updates_replace_the_version_and_prune_all_but_one_older(self):
        for number, version in enumerate(("1.0", "2.0", "3.0")):
            marker = version.encode()
            self.assertSucceeded(self.run_launcher(["-no-install", self.publish(version, harness.zip_bytes(
                self.game_files(marker)), f"/game-{number}.zip")]))
            self.record()
            self.assertEqual(self.current(), version + "\n")
        self.assertEqual(sorted(os.listdir(self.versions)), ["2.0", "3.0"])
        self.assertEqual(read(os.path.join(self.versions, "3.0", "data", "level.dat")), b"3.0")

    def test_offline_the_installed_version_starts_by_the_default_name(self):
        # Offline the run path is unknown: the game goes by the name every
        # system shares, which Windows starts whatever its extension.
        files = {DEFAULT_GAME: (self.game, 0o755)}
        self.assertSucceeded(self.run_launcher(["-no-install", self.publish("1.0", harness.zip_bytes(files),
                                                                            run=None)]))
        self.record()
        result = self.run_launcher(["-no-install", "-manifest", UNREACHABLE, "--", "offline"])
        self.assertSucceeded(result)
        self.assertEqual(self.record()["argv"][1:], ["offline"])
        self.assertIn("no usable manifest", self.log())

    def test_an_entry_leading_out_of_the_build_is_refused(self):
        for name in ("..\\..\\escaped.txt", "C:\\escaped.txt", "C:escaped.txt"):
            with self.subTest(name=name):
                shutil.rmtree(self.data, ignore_errors=True)
                files = self.game_files()
                files[name] = (b"outside", 0o644)
                result = self.run_launcher(["-no-install", self.publish("1.0", harness.zip_bytes(files))])
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                self.assertFalse(os.path.exists(os.path.join(self.root, "escaped.txt")))
                self.assertFalse(os.path.exists(os.path.join(self.versions, "1.0")))

    def test_links_become_copies_of_what_they_lead_to(self):
        # Wine makes no symbolic link, as Windows makes none without
        # developer mode: each link is a copy, inside the build.
        files = self.game_files()
        files.update({"lib/libfoo.1.dll": harness.Symlink("libfoo.dll"), "lib/libfoo.dll": (b"code", 0o644),
                      "bin/lib": harness.Symlink("../lib"), "bin/current.dll": harness.Symlink("lib/libfoo.1.dll"),
                      "later.dat": harness.Symlink("missing.dat"), "data/all": harness.Symlink("..")})
        for path, pack in (("/game.zip", harness.zip_bytes), ("/game.tar.gz", harness.tar_gz)):
            with self.subTest(path=path):
                shutil.rmtree(self.data, ignore_errors=True)
                self.assertSucceeded(self.run_launcher(["-no-install", self.publish("1.0", pack(files), path)]))
                self.record()
                folder = os.path.join(self.versions, "1.0")
                for name in ("lib/libfoo.1.dll", "bin/lib/libfoo.dll", "bin/lib/libfoo.1.dll", "bin/current.dll"):
                    self.assertFalse(os.path.islink(os.path.join(folder, name)), name)
                    self.assertEqual(read(os.path.join(folder, name)), b"code", name)
                self.assertEqual(sorted(os.listdir(os.path.join(folder, "bin", "lib"))),
                                 ["libfoo.1.dll", "libfoo.dll"])
                for name in ("later.dat", "data/all"):
                    self.assertFalse(os.path.lexists(os.path.join(folder, name)), name)
                log = self.log()
                self.assertIn("the system refuses symbolic links (on Windows, without developer mode): "
                              "copying what 5 links lead to\n", log)
                self.assertIn('skipped the link "later.dat" -> "missing.dat": its target is missing\n', log)
                self.assertIn('skipped the link "data/all" -> "..": it leads round in a loop\n', log)


@unittest.skipUnless(os.path.exists(publisher()), "needs quillhaven-publish of the Linux build (make build)")
class PatchTest(WindowsTest):
    """Updates that fetch only the changed chunks, and a repair, with the
    index and the store made by the real publisher."""

    def setUp(self):
        super().setUp()
        self.work = os.path.join(self.root, "publish")
        self.store = os.path.join(self.work, "store")
        self.big = random.Random(5).randbytes(3 << 20)

    def build_files(self, big, links):
        files = {GAME: (self.game, 0o755), "data/big.pak": (big, 0o644)}
        if links:
            files["data/latest.pak"] = harness.Symlink("big.pak")
        return files

    def publish_indexed(self, version, big, links=True):
        """Indexes the build into the store; serves the store, the index, the
        build's .zip and a manifest naming them all; returns the manifest
        option."""
        files = self.build_files(big, links)
        folder = os.path.join(self.work, "build-" + version)
        for name, value in files.items():
            path = os.path.join(folder, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            if isinstance(value, harness.Symlink):
                os.symlink(value.target, path)
                continue
            with open(path, "wb") as f:
                f.write(value[0])
            os.chmod(path, value[1])
        index = os.path.join(self.work, version + ".index")
        subprocess.run([publisher(), "index", folder, "--store", self.store, "-o", index], check=True,
                       capture_output=True)
        for root, _, names in os.walk(self.store):
            for name in names:
                path = os.path.join(root, name)
                self.server.route("/store/" + os.path.relpath(path, self.store), read(path))
        index_bytes = read(index)
        self.server.route("/" + version + ".index", index_bytes)
        archive = harness.zip_bytes(files)
        self.server.route("/game-" + version + ".zip", archive)
        body = manifest(version, self.server.url("/game-" + version + ".zip"), hashlib.sha256(archive).hexdigest(),
                        index={"url": self.server.url("/" + version + ".index"),
                               "sha256": hashlib.sha256(index_bytes).hexdigest(),
                               "store": self.server.url("/store/")})
        return "-manifest=" + harness.serve_manifest(self.server, body)

    def chunk_gets(self):
        return [p for p in self.server.paths() if p.startswith("/store/")]

    def installed(self, version, name):
        return read(os.path.join(self.versions, version, name))

    def install_first(self, links=True):
        option = self.publish_indexed("1", self.big, links)
        self.assertSucceeded(self.run_launcher(["-no-install", option]))
        self.record()
        # A first install with an index comes from the store.
        self.assertNotIn("/game-1.zip", self.server.paths())
        self.assertTrue(self.chunk_gets())
        self.server.requests.clear()
        return option

    def test_an_update_fetches_only_the_changed_chunks(self):
        self.install_first()
        patched = self.big[:1 << 20] + b"a patch" + self.big[1 << 20:]
        self.assertSucceeded(self.run_launcher(["-no-install", self.publish_indexed("2", patched)]))
        self.assertEqual(self.record()["cwd"].replace("\\", "/").lower(),
                         wine.windows_path(os.path.join(self.versions, "2")).lower())
        self.assertEqual(self.installed("2", "data/big.pak"), patched)
        self.assertEqual(self.installed("2", "data/latest.pak"), patched)
        self.assertEqual(self.installed("2", GAME), self.game)
        self.assertNotIn("/game-2.zip", self.server.paths())
        self.assertLessEqual(len(self.chunk_gets()), 3)
        self.assertRegex(self.log(), r"patching: fetching [123] chunks")
        self.assertTrue(os.path.exists(os.path.join(self.data, "indexes", "2")))
        self.assertFalse(os.path.exists(os.path.join(self.data, "chunks", "2")))

    def test_repair_puts_back_a_damaged_file_fetching_only_what_differs(self):
        option = self.install_first(links=False)
        with open(os.path.join(self.versions, "1", "data", "big.pak"), "r+b") as f:
            f.seek(2 << 20)
            f.write(b"damaged")
        self.assertSucceeded(self.run_launcher(["--repair", option]))
        self.record()
        log = self.log()
        self.assertNotIn("repair failed", log)
        self.assertIn("repaired data/big.pak\n", log)
        self.assertNotIn("repaired " + GAME, log)
        self.assertEqual(self.installed("1", "data/big.pak"), self.big)
        self.assertEqual(len(self.chunk_gets()), 1)

    def test_repair_keeps_the_copy_a_refused_link_became(self):
        option = self.install_first()
        self.assertSucceeded(self.run_launcher(["--repair", option]))
        self.record()
        self.assertNotIn("failed", self.log())
        self.assertEqual(self.installed("1", "data/latest.pak"), self.big)


class StopTest(WindowsTest):
    def test_ctrl_c_during_a_download_keeps_what_came_and_the_next_start_continues(self):
        files = self.game_files()
        files["data/noise.pak"] = (os.urandom(3 << 20), 0o644)
        archive = harness.zip_bytes(files)
        args = ["-no-install", self.publish("1.0", archive, rate=512 << 10)]
        partial = os.path.join(self.versions, f"download-{hashlib.sha256(archive).hexdigest()}.part")

        def had():
            return os.path.getsize(partial) if os.path.exists(partial) else 0

        proc = subprocess.Popen(wine.command(wine.program("test-launcher.exe"),
                                             ["-dir", wine.windows_path(self.data)] + args),
                                env=self.env(), cwd=self.root, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, errors="replace")
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        deadline = time.monotonic() + 60
        while had() < 512 << 10 and time.monotonic() < deadline and proc.poll() is None:
            time.sleep(0.05)
        # Wine turns the interrupt into the console's Ctrl-C.
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=60)
        self.assertNotEqual(proc.returncode, 0, out + err)
        self.assertFalse(os.path.exists(os.path.join(self.data, "current")))
        kept = had()
        self.assertGreater(kept, 0)
        self.assertLess(kept, len(archive))
        self.assertEqual(read(partial), archive[:kept])

        self.server.route("/game.zip", archive, rate=64 << 20)
        result = self.run_launcher(args)
        self.assertSucceeded(result)
        self.record()
        self.assertIn(f"continuing the download at byte {kept}", self.log())
        self.assertEqual(self.server.sent("/game.zip"), len(archive) - kept)


class SelfManagementTest(WindowsTest):
    def stand_in(self):
        """A folder holding the PowerShell stand-in, and where it records."""
        folder = os.path.join(self.root, "bin")
        os.makedirs(folder, exist_ok=True)
        shutil.copy(wine.program("powershell.exe"), os.path.join(folder, "powershell.exe"))
        return folder, os.path.join(self.root, "powershell.json")

    def downloaded(self):
        """The launcher where a player downloaded it, outside the data folder."""
        downloads = os.path.join(self.root, "Downloads")
        os.makedirs(downloads)
        exe = os.path.join(downloads, "QuillhavenLauncher.exe")
        shutil.copy(wine.program("test-launcher.exe"), exe)
        return exe

    def test_self_install_copies_itself_makes_shortcuts_and_hands_over(self):
        exe = self.downloaded()
        folder, record = self.stand_in()
        archive = harness.zip_bytes(self.game_files())
        result = self.run_launcher([self.publish("1.0", archive), "--", "arg"], exe=exe, search=[folder],
                                   env={"QH_POWERSHELL_RECORD": wine.windows_path(record)})
        self.assertSucceeded(result)
        self.assertEqual(self.record()["argv"][1:], ["arg"])
        installed = os.path.join(self.data, "QuillhavenLauncher.exe")
        self.assertEqual(read(installed), read(exe))
        self.assertEqual([n for n in os.listdir(self.data) if n.startswith("launcher-")], [])

        with open(record, encoding="utf-8") as f:
            argv = json.load(f)["argv"]
        self.assertEqual(argv[1:6], ["-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                                     "-EncodedCommand"])
        self.assertEqual(len(argv), 7)
        script = base64.b64decode(argv[6]).decode("utf-16-le")
        data = wine.windows_path(self.data)
        self.assertIn("'" + data + "/QuillhavenLauncher.exe'", script.replace("\\", "/"))
        self.assertIn("'--dir=" + data + "'", script.replace("\\", "/"))
        for folder_name in ("'Programs'", "'Desktop'"):
            self.assertIn(folder_name, script)
        self.assertIn("Quillhaven.lnk", script)

    def test_a_failing_powershell_is_logged_and_the_game_still_starts(self):
        exe = self.downloaded()
        folder, record = self.stand_in()
        result = self.run_launcher([self.publish("1.0", harness.zip_bytes(self.game_files()))], exe=exe,
                                   search=[folder], env={"QH_POWERSHELL_RECORD": wine.windows_path(record),
                                                         "QH_POWERSHELL_EXIT": "3",
                                                         "QH_POWERSHELL_OUTPUT": "  no shell here \r\n"})
        self.assertSucceeded(result)
        self.record()
        self.assertIn("powershell: exit status 3: no shell here", self.log())

    def test_self_update_keeps_the_previous_launcher_as_old_exe(self):
        os.makedirs(self.data)
        exe = os.path.join(self.data, "QuillhavenLauncher.exe")
        shutil.copy(wine.program("test-launcher.exe"), exe)
        v3 = read(wine.program("test-launcher-v3.exe"))
        self.server.route("/QuillhavenLauncher.exe", v3)
        launcher = {"version": "3", "files": {"windows": {"url": self.server.url("/QuillhavenLauncher.exe"),
                                                          "sha256": hashlib.sha256(v3).hexdigest()}}}
        archive = harness.zip_bytes(self.game_files())
        result = self.run_launcher([self.publish("1.0", archive, launcher=launcher), "--", "after"], exe=exe)
        self.assertSucceeded(result)
        self.assertEqual(self.record()["argv"][1:], ["after"])
        self.assertEqual(read(exe), v3)
        self.assertEqual(read(os.path.join(self.data, "QuillhavenLauncher.old.exe")),
                         read(wine.program("test-launcher.exe")))
        log = self.log()
        self.assertIn("the launcher is now 3: starting it", log)
        self.assertIn("Quillhaven launcher 3 (windows)", log)


@unittest.skipUnless(shutil.which("Xvfb") and shutil.which("import") and shutil.which("xdotool"),
                     "needs Xvfb, ImageMagick's import and xdotool")
class WindowTest(WindowsTest):
    """The native windows on a virtual screen; each screenshot is kept in
    QH_SCREENSHOTS, when set, for a person to look at."""

    def setUp(self):
        super().setUp()
        # Wine's desktop takes the display of the process that starts the
        # prefix's server: a server left by a test without one would keep
        # every window off the screen. So each test starts a server of its own
        # and waits for it to end before its screen goes.
        self.wait_for_wineserver()
        self.display = ":%d" % (90 + os.getpid() % 500)
        xvfb = subprocess.Popen(["Xvfb", self.display, "-screen", "0", "800x600x24", "-nolisten", "tcp"],
                                stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (xvfb.kill(), xvfb.wait()))
        self.addCleanup(self.wait_for_wineserver)
        self.wait_for(lambda: subprocess.run(["xdpyinfo", "-display", self.display],
                                             capture_output=True).returncode == 0, "the virtual screen")

    def wait_for_wineserver(self):
        subprocess.run(["wineserver", "-w"], env=wine.wine_env(), timeout=300, check=True)

    def wait_for(self, condition, what, timeout=180, proc=None):
        """Waits for condition; a generous bound, as Wine's first window on a
        busy machine takes long. With proc, its end is a failure at once."""
        deadline = time.monotonic() + timeout
        while not condition():
            if proc is not None and proc.poll() is not None:
                out, err = proc.communicate()
                self.fail(f"no {what}: the launcher ended with {proc.returncode}\n{out}{err}{self.log()}")
            if time.monotonic() > deadline:
                self.fail("no " + what)
            time.sleep(0.1)

    def start(self, args):
        env = self.env({"DISPLAY": self.display})
        proc = subprocess.Popen(wine.command(wine.program("test-launcher.exe"),
                                             ["-dir", wine.windows_path(self.data)] + args),
                                env=env, cwd=self.root, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, errors="replace")
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        return proc

    def window(self, title):
        found = subprocess.run(["xdotool", "search", "--name", "^" + re.escape(title) + "$"], capture_output=True,
                               text=True, env={**os.environ, "DISPLAY": self.display})
        return found.stdout.split()

    def screenshot(self, name):
        """The screen's colours, counted; the picture kept when asked for."""
        folder = os.environ.get("QH_SCREENSHOTS") or self.root
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, name + ".png")
        subprocess.run(["import", "-display", self.display, "-window", "root", path], check=True)
        colours = subprocess.run(["convert", path, "-format", "%k", "info:"], capture_output=True, text=True)
        return int(colours.stdout.strip() or 0)

    def test_the_progress_window_shows_the_download_and_the_game_starts(self):
        files = self.game_files()
        files["data/noise.pak"] = (os.urandom(6 << 20), 0o644)
        proc = self.start(["-no-install", self.publish("1.0", harness.zip_bytes(files), rate=1 << 20)])
        self.wait_for(lambda: self.window("Quillhaven 1.0"), "progress window titled \"Quillhaven 1.0\"", proc=proc)
        self.wait_for(lambda: self.server.sent("/game.zip") > 2 << 20, "download under way")
        # The window, its text and its bar: more than the empty screen's one
        # colour, once Wine has drawn them.
        self.wait_for(lambda: self.screenshot("progress-window") > 8, "progress window drawn", proc=proc)
        out, err = proc.communicate(timeout=120)
        self.assertEqual(proc.returncode, 0, out + err + self.log())
        self.record()
        self.assertEqual(self.window("Quillhaven 1.0"), [])

    def test_the_error_box_waits_for_the_player_and_the_launcher_ends_with_status_1(self):
        body = manifest("1.0", "http://127.0.0.1:9/game.zip", "0" * 64)
        self.server.route("/manifest.json", body)
        self.server.route("/manifest.json.sig", b"not a signature\n")
        proc = self.start(["-no-install", "-manifest=" + self.server.url("/manifest.json")])
        self.wait_for(lambda: self.window("Quillhaven"), "error box titled \"Quillhaven\"", proc=proc)
        self.wait_for(lambda: self.screenshot("error-box") > 8, "error box drawn", proc=proc)
        box = self.window("Quillhaven")[0]
        subprocess.run(["xdotool", "windowfocus", "--sync", box, "key", "Return"],
                       env={**os.environ, "DISPLAY": self.display}, capture_output=True)
        out, err = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 1, out + err)
        self.assertIn("manifest refused", self.log())


class HttpsTest(WindowsTest):
    def test_installs_over_https_with_the_test_authority(self):
        # Wine 8's Schannel finds the test authority's ECDSA signatures not
        # valid (CERT_TRUST_IS_NOT_SIGNATURE_VALID); RSA ones it verifies.
        pki = harness.make_pki(self.root, rsa=True)
        with harness.Server(tls=pki["server"]) as server:
            archive = harness.zip_bytes(self.game_files())
            server.route("/game.zip", archive)
            url = server.url("/game.zip").replace("127.0.0.1", "localhost")
            body = manifest("1.0", url, hashlib.sha256(archive).hexdigest())
            server.route("/manifest.json", body)
            server.route("/manifest.json.sig", harness.sign(body))
            where = server.url("/manifest.json").replace("127.0.0.1", "localhost")
            ca = {"SSL_CERT_FILE": wine.windows_path(pki["ca"])}
            self.assertSucceeded(self.run_launcher(["-no-install", "-manifest", where], env=ca))
            self.record()
            self.assertEqual(self.current(), "1.0\n")

            # Without the authority the server isn't trusted: nothing installs.
            shutil.rmtree(self.data)
            other = os.path.join(self.root, "other")
            os.makedirs(other)
            rogue = harness.make_pki(other)
            result = self.run_launcher(["-no-install", "-manifest", where],
                                       env={"SSL_CERT_FILE": wine.windows_path(rogue["ca"])})
            self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
            self.assertFalse(os.path.exists(os.path.join(self.data, "current")))


if __name__ == "__main__":
    unittest.main()
