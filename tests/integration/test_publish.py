"""The publisher's tool before upload: `check` on small published folders,
the same checks in `manifest`, the key commands, and `make release`'s
settings."""

import base64
import hashlib
import io
import json
import os
import shutil
import subprocess
import tempfile
import unittest
import zipfile

import harness

GAME = "#!/bin/sh\nexit 0\n"
# The start of the settings record a launcher carries in its file.
SETTINGS_MARKER = b"QUILLHAVEN-LAUNCHER-SETTINGS-2\0"
# A valid public key other than the test key.
OTHER_KEY = "jd3ZXhGuWZ4gLzLoUObjuuFf2lGHRS8kU7HS+VooqYg="


def built_launcher(variant):
    with open(harness.launcher(variant), "rb") as f:
        return f.read()


def with_settings_byte(launcher, offset, value):
    """The launcher file with one byte of its settings record (counted from
    the record's start) changed."""
    at = launcher.index(SETTINGS_MARKER) + offset
    return launcher[:at] + value + launcher[at + 1:]


def with_key(launcher, key):
    """The launcher file with another key in its settings record (after the
    marker and the 256 bytes of the version)."""
    at = launcher.index(SETTINGS_MARKER) + len(SETTINGS_MARKER) + 256
    return launcher[:at] + key.encode().ljust(384, b"\0") + launcher[at + 384:]


def windows_zip(files):
    """A zip as Windows tools make it: MS-DOS attributes, no Unix modes."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in files.items():
            info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
            info.create_system = 0
            info.external_attr = 0x20  # archive bit
            z.writestr(info, data)
    return out.getvalue()


def tree(folder):
    """Every file and link below folder (names as bytes), with its SHA-256 or
    its target."""
    found = {}
    for root, _, names in os.walk(os.fsencode(folder)):
        for name in names:
            path = os.path.join(root, name)
            if os.path.islink(path):
                found[path] = b"-> " + os.readlink(path)
            else:
                with open(path, "rb") as f:
                    found[path] = hashlib.sha256(f.read()).hexdigest()
    return found


class PublishToolTest(unittest.TestCase):
    def setUp(self):
        self.dir = os.path.realpath(tempfile.mkdtemp(prefix="qh-publish-"))
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.tool = os.path.join(harness.BUILD, "quillhaven-publish")
        with open(os.path.join(harness.SOURCE, "tests", "integration", "keys", "test.pub")) as f:
            self.public = f.read().strip()

    def publish(self, *args, cwd=None, env=None):
        # Unpacking goes below TMPDIR, which must be left clean.
        self.tmp = os.path.join(self.dir, "tmp")
        os.makedirs(self.tmp, exist_ok=True)
        env = dict(os.environ, TMPDIR=self.tmp, **(env or {}))
        # The limit only ends a command that hangs, a fault in itself.
        return subprocess.run([self.tool, *args], capture_output=True, text=True, cwd=cwd or self.dir, env=env,
                              timeout=300)


class CheckTest(PublishToolTest):
    """check: every mistake that would fail every player, found before upload."""

    def folder(self, files, manifest=None, sig=None, **build):
        """A published folder with the files {name: bytes} and a manifest whose
        linux build names game.tar.gz (overridable through build's keys)."""
        site = tempfile.mkdtemp(dir=self.dir, prefix="site-")
        for name, data in files.items():
            with open(os.path.join(site, name), "wb") as f:
                f.write(data)
        if manifest is None:
            name = build.pop("file", "game.tar.gz")
            entry = {"url": build.pop("url", "https://cdn.example/b/" + name),
                     "sha256": build.pop("sha256", None) or hashlib.sha256(files.get(name, b"")).hexdigest()}
            if "run" in build:
                entry["run"] = build.pop("run")
            doc = {"version": build.pop("version", "1.0"), "files": {build.pop("os", "linux"): entry}}
            doc.update(build)
            manifest = json.dumps(doc, indent=2).encode()
        with open(os.path.join(site, "manifest.json"), "wb") as f:
            f.write(manifest)
        with open(os.path.join(site, "manifest.json.sig"), "wb") as f:
            f.write(harness.sign(manifest) if sig is None else sig)
        return site

    def check(self, site, *extra, keys=None):
        result = self.publish("check", keys or self.public, site, *extra)
        self.assertEqual(os.listdir(self.tmp), [], "the unpacked build was left behind")
        return result

    def signed(self, site, key=None, manifest="manifest.json"):
        """The line that says which key signed the folder's manifest."""
        return os.path.join(site, manifest + ".sig") + ": signed with the key " + (key or self.public) + "\n"

    def test_a_sound_folder_is_ready_to_upload(self):
        game = harness.tar_gz({"Quillhaven.x86_64": (GAME, 0o755), "data/level.pak": (b"x", 0o644)})
        zipped = harness.zip_bytes({"Quillhaven.x86_64": (GAME, 0o755)})
        launcher_file = built_launcher("test-launcher-v3")
        for name, data in (("game.tar.gz", game), ("game.tgz", game), ("game.zip", zipped)):
            with self.subTest(name=name):
                site = self.folder({name: data, "quillhaven-launcher": launcher_file}, file=name, launcher={
                    "version": "3", "files": {"linux": {
                        "url": "http://cdn.example/launcher/quillhaven-launcher",
                        "sha256": hashlib.sha256(launcher_file).hexdigest()}}})
                result = self.check(site)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr, "")
                self.assertEqual(result.stdout, self.signed(site) + site + ": ready to upload\n")

    def test_mistakes_that_fail_every_player_are_errors(self):
        game = harness.tar_gz({"Quillhaven.x86_64": (GAME, 0o755)})
        plain_game = harness.tar_gz({"Quillhaven.x86_64": (GAME, 0o644)})
        sound = {"game.tar.gz": game}
        other_manifest = json.dumps({"version": "1.0"}).encode()
        cases = [
            # (what, files, folder arguments, file the line names, text in it)
            ("bad signature", sound, {"sig": harness.sign(other_manifest)}, "manifest.json.sig",
             "manifest refused: the manifest's signature is wrong"),
            ("no signature", sound, {"sig": b""}, "manifest.json.sig", "manifest refused: the manifest isn't signed"),
            ("version with a slash", sound, {"version": "1.0/beta"}, "manifest.json", 'version "1.0/beta"'),
            ("version with a line break", sound, {"version": "1.0\n"}, "manifest.json", 'version "1.0\\n"'),
            # The launcher trims what it reads back from current: it would reinstall on every start.
            ("version with a space at its end", sound, {"version": "1.0 "}, "manifest.json", 'version "1.0 "'),
            ("OS key in capitals", sound, {"os": "Linux"}, "manifest.json",
             'OS key "Linux" (game build) is not "linux"'),
            ("OS key with a space", sound, {"os": "windows "}, "manifest.json", 'is not "windows"'),
            ("file not in the folder", {}, {}, "game.tar.gz", "missing"),
            ("wrong hash", sound, {"sha256": "ab" * 32}, "game.tar.gz", "the download is damaged"),
            ("query after the name", sound, {"url": "https://cdn.example/b/game.tar.gz?v=3"}, "game.tar.gz",
             "unknown archive: https://cdn.example/b/game.tar.gz?v=3"),
            ("unknown archive kind", {"game.tar.xz": game}, {"file": "game.tar.xz"}, "game.tar.xz",
             "unknown archive"),
            ("not http", sound, {"url": "ftp://cdn.example/game.tar.gz"}, "manifest.json", "is not http or https"),
            ("url without a file", sound, {"url": "https://cdn.example/"}, "manifest.json", "names no file"),
            ("archive that doesn't unpack", {"game.tar.gz": b"not gzip at all"}, {}, "game.tar.gz", ""),
            ("run path not in the archive", sound, {"run": "bin/game"}, "game.tar.gz",
             'has no executable "bin/game" (the run path)'),
            ("run path leading out", sound, {"run": "../../bin/sh"}, "game.tar.gz", "leads outside the build"),
            ("executable without its execute bit", {"game.tar.gz": plain_game}, {}, "game.tar.gz",
             '"Quillhaven.x86_64" is not executable'),
            ("zip made on Windows", {"game.zip": windows_zip({"Quillhaven.x86_64": GAME})}, {"file": "game.zip"},
             "game.zip", "a zip made on Windows keeps no execute bits"),
            ("other run and no default executable",
             {"game.tar.gz": harness.tar_gz({"Folder/game.sh": (GAME, 0o755)})}, {"run": "Folder/game.sh"},
             "game.tar.gz", 'has no executable "Quillhaven.x86_64" (for starts without the manifest)'),
            ("launcher file missing", sound,
             {"launcher": {"version": "3", "files": {"linux": {"url": "https://cdn.example/quillhaven-launcher",
                                                              "sha256": "00" * 32}}}},
             "quillhaven-launcher", "missing"),
            ("no game build", sound, {"manifest": json.dumps({"version": "1.0", "files": {}}).encode()},
             "manifest.json", "names no game build"),
            ("a game build for no launcher's system", sound, {"os": "macos"}, "manifest.json",
             'names no game build for "linux" or "windows": every launcher would fail'),
        ]
        for what, files, args, named, text in cases:
            with self.subTest(what):
                site = self.folder(files, **args)
                result = self.check(site)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(result.stdout, "")
                errors = [line for line in result.stderr.splitlines() if ": warning: " not in line]
                self.assertTrue(errors, result.stderr)
                self.assertTrue(any(line.startswith(os.path.join(site, named) + ": ") and text in line
                                    for line in errors), result.stderr)

    def test_launcher_files_that_lock_players_out_are_errors(self):
        game = harness.tar_gz({"Quillhaven.x86_64": (GAME, 0o755)})
        v3 = built_launcher("test-launcher-v3")
        version_at = len(SETTINGS_MARKER)
        cases = [
            # (what, launcher file, announced version, its OS key, the line's text)
            ("an archive", game, "3", "linux", "the launcher file is not a Linux x86-64 executable"),
            ("a Linux launcher for Windows", v3, "3", "windows",
             "the launcher file is not a Windows x86-64 executable"),
            ("an older launcher", built_launcher("test-launcher"), "3", "linux",
             'the launcher file says it is version "2", the manifest announces "3"'),
            ("a development launcher", built_launcher("test-launcher-dev"), "3", "linux",
             'the launcher file says it is version "dev", the manifest announces "3"'),
            ("a launcher with another key", with_key(v3, OTHER_KEY), "3", "linux",
             "none of the launcher file's keys verifies this manifest's signature"),
            ("a launcher with a broken key", built_launcher("test-launcher-badkey"), "2", "linux",
             "the launcher file's key list: \"c2hvcnQ=\" is not base64 of 32 bytes: it would not start"),
            ("a launcher without settings", v3.replace(SETTINGS_MARKER, b"q" + SETTINGS_MARKER[1:]), "3", "linux",
             "the launcher file has no launcher settings"),
            ("a launcher with damaged settings", with_settings_byte(v3, version_at + 255, b"x"), "3", "linux",
             "the launcher file has damaged launcher settings"),
        ]
        for what, launcher_file, version, os_key, text in cases:
            with self.subTest(what):
                site = self.folder({"game.tar.gz": game, "quillhaven-launcher": launcher_file}, launcher={
                    "version": version, "files": {os_key: {
                        "url": "https://cdn.example/quillhaven-launcher",
                        "sha256": hashlib.sha256(launcher_file).hexdigest()}}})
                result = self.check(site)
                self.assertEqual(result.returncode, 1, result.stderr)
                expected = [os.path.join(site, "quillhaven-launcher") + ": " + text]
                if os_key != "linux":
                    expected.append(os.path.join(site, "manifest.json") + ': warning: launcher "3" has no file for '
                                    '"linux", which has a game build: those launchers log that at every start and '
                                    "are not updated")
                self.assertEqual(result.stderr.splitlines(), expected)

    def test_surprises_that_work_are_warnings(self):
        both = harness.tar_gz({"Quillhaven.x86_64": (GAME, 0o755), "Folder/game.sh": (GAME, 0o755)})
        site = self.folder({"game.tar.gz": both}, run="Folder/game.sh")
        result = self.check(site)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, os.path.join(site, "game.tar.gz") + ': warning: run is "Folder/game.sh": '
                         "starts without the manifest use Quillhaven.x86_64\n")

        game = harness.tar_gz({"Quillhaven.x86_64": (GAME, 0o755)})
        files = {"game.tar.gz": game}
        doc = {"version": "1.0", "files": {
            "linux": {"url": "https://cdn.example/game.tar.gz", "sha256": hashlib.sha256(game).hexdigest()},
            "macos": {"url": "https://cdn.example/game.tar.gz", "sha256": hashlib.sha256(game).hexdigest()}}}
        site = self.folder(files, manifest=json.dumps(doc).encode())
        result = self.check(site)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn('warning: OS key "macos" (game build) is neither "linux" nor "windows"', result.stderr)

    def test_links_a_launcher_skips_are_warnings(self):
        files = {"Quillhaven.x86_64": (GAME, 0o755), "lib/passwd": harness.Symlink("/etc/passwd"),
                 "lib/up": harness.Symlink("../../up"), "lib/self": harness.Symlink("self")}
        for name, pack in (("game.tar.gz", harness.tar_gz), ("game.zip", harness.zip_bytes)):
            with self.subTest(name=name):
                site = self.folder({name: pack(files)}, file=name)
                result = self.check(site)
                self.assertEqual(result.returncode, 0, result.stderr)
                archive = os.path.join(site, name)
                self.assertEqual(result.stderr,
                                 archive + ': warning: a launcher skips the link "lib/passwd" -> "/etc/passwd": '
                                 "it leads outside the build\n" +
                                 archive + ': warning: a launcher skips the link "lib/up" -> "../../up": '
                                 "it leads outside the build\n")
                self.assertEqual(result.stdout, self.signed(site) + site + ": ready to upload\n")

    def test_any_key_of_the_list_may_sign_and_is_named(self):
        game = harness.tar_gz({"Quillhaven.x86_64": (GAME, 0o755)})
        backup = harness.public_key("backup")
        launcher_file = built_launcher("test-launcher-backup")
        launcher = {"version": "2", "files": {"linux": {
            "url": "https://cdn.example/quillhaven-launcher", "sha256": hashlib.sha256(launcher_file).hexdigest()}}}
        doc = {"version": "1.0", "launcher": launcher, "files": {"linux": {
            "url": "https://cdn.example/game.tar.gz", "sha256": hashlib.sha256(game).hexdigest()}}}
        manifest = json.dumps(doc).encode()
        site = self.folder({"game.tar.gz": game, "quillhaven-launcher": launcher_file}, manifest=manifest,
                           sig=harness.sign(manifest, harness.BACKUP_KEY))
        for keys in (self.public + "," + backup, backup + "," + self.public, backup):
            with self.subTest(keys=keys):
                result = self.check(site, keys=keys)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout, self.signed(site, backup) + site + ": ready to upload\n")
        result = self.check(site)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, os.path.join(site, "manifest.json.sig") +
                         ": manifest refused: the manifest's signature is wrong\n")

    def test_a_channel_is_checked_by_its_manifest(self):
        game = harness.tar_gz({"Quillhaven.x86_64": (GAME, 0o755)})
        site = self.folder({"game.tar.gz": game}, version="2.0-beta")
        for name in ("manifest.json", "manifest.json.sig"):
            os.rename(os.path.join(site, name), os.path.join(site, name.replace("manifest", "manifest-beta")))
        for extra in (["--channel", "beta"], ["--channel=beta"]):
            result = self.check(site, *extra)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(result.stdout, self.signed(site, manifest="manifest-beta.json") + site +
                             ": ready to upload\n")
        result = self.check(site)
        self.assertEqual(result.returncode, 1)
        self.assertIn(os.path.join(site, "manifest.json"), result.stderr)

    def test_usage_mistakes(self):
        backup = harness.public_key("backup")
        cases = {
            "no arguments": (["check"], "check takes two arguments"),
            "no folder": (["check", self.public], "check takes two arguments"),
            "a short key": (["check", "short", self.dir], '"short" is not base64 of 32 bytes'),
            "a key twice": (["check", self.public + "," + self.public, self.dir], "is listed twice"),
            "an empty key": (["check", self.public + ",", self.dir], '"" is not base64 of 32 bytes'),
            "nine keys": (["check", ",".join(base64.b64encode(bytes([i]) * 32).decode() for i in range(9)), self.dir],
                          "more than 8 keys"),
            "a channel that is a path": (["check", self.public, self.dir, "--channel", "../x"],
                                         '--channel "../x": a channel is 1 to 32 letters'),
            "a channel without a name": (["check", self.public, self.dir, "--channel"], "check takes two arguments"),
        }
        for what, (args, text) in cases.items():
            with self.subTest(what):
                result = self.publish(*args)
                self.assertEqual(result.returncode, 2)
                self.assertIn(text, result.stderr.splitlines()[0])
                # The mistake and where the help is, not the whole usage
                # pushing the mistake off the screen.
                self.assertEqual(result.stderr.splitlines()[1:],
                                 ["quillhaven-publish --help lists the commands and their options"])


class ServerCheckTest(PublishToolTest):
    """check on a manifest URL: the publication as launchers fetch it, over
    HTTPS with the certificates they trust."""

    @classmethod
    def setUpClass(cls):
        cls.pki_dir = tempfile.mkdtemp(prefix="qh-pki-")
        cls.pki = harness.make_pki(cls.pki_dir)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.pki_dir, ignore_errors=True)

    def setUp(self):
        super().setUp()
        self.server = harness.Server(tls=self.pki["server"])
        self.addCleanup(self.server.stop)
        self.game = harness.tar_gz({"Quillhaven.x86_64": (GAME, 0o755)})
        self.launcher_file = built_launcher("test-launcher-v3")

    def publish_on(self, server, launcher_version="3"):
        """Serves the game, the launcher file and a signed manifest naming
        them on server; returns the manifest's URL."""
        server.route("/b/game-1.0.tar.gz", self.game)
        server.route("/b/quillhaven-launcher", self.launcher_file)
        manifest = harness.manifest_bytes(
            "1.0", url=server.url("/b/game-1.0.tar.gz"), sha256=hashlib.sha256(self.game).hexdigest(),
            launcher={"version": launcher_version, "url": server.url("/b/quillhaven-launcher"),
                      "sha256": hashlib.sha256(self.launcher_file).hexdigest()})
        return harness.serve_manifest(server, manifest)

    def check_url(self, url, env=None):
        result = self.publish("check", self.public, url, env={"SSL_CERT_FILE": self.pki["ca"], **(env or {})})
        self.assertEqual(os.listdir(self.tmp), [], "a fetched file was left behind")
        return result

    def test_a_sound_publication_is_what_launchers_get(self):
        plain = harness.Server()
        self.addCleanup(plain.stop)
        for name, server in (("https", self.server), ("http, which launchers follow too", plain)):
            with self.subTest(name):
                url = self.publish_on(server)
                server.requests.clear()
                result = self.check_url(url)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr, "")
                self.assertIn("fetching " + server.url("/b/game-1.0.tar.gz") + "\n", result.stdout)
                # Into a pipe: the status lines, no progress line to overwrite.
                self.assertNotIn("\r", result.stdout)
                self.assertNotIn("Downloading...", result.stdout)
                self.assertTrue(result.stdout.endswith(url + ": launchers get what they should\n"), result.stdout)
                # Asked as a launcher asks: caches revalidate the manifest and its signature.
                self.assertEqual([(p, h.get("Cache-Control")) for _, p, h in server.requests],
                                 [("/manifest.json", "no-cache"), ("/manifest.json.sig", "no-cache"),
                                  ("/b/game-1.0.tar.gz", None), ("/b/quillhaven-launcher", None)])

    def test_each_failure_names_the_url_and_the_cause(self):
        url = self.server.url("/manifest.json")
        game_url = self.server.url("/b/game-1.0.tar.gz")
        launcher_url = self.server.url("/b/quillhaven-launcher")

        def serve(path, body):
            return lambda: self.server.route(path, body)

        cases = (
            ("no manifest", lambda: self.server.route("/manifest.json", status=404),
             url + ": manifest: 404 Not Found"),
            ("a manifest past the limit", serve("/manifest.json", b" " * ((1 << 20) + 1)),
             url + ": manifest: too big"),
            ("no signature", lambda: self.server.route("/manifest.json.sig", status=404),
             url + ".sig: manifest: no signature (404 Not Found)"),
            ("an old signature in a cache", serve("/manifest.json.sig", harness.sign(b"{}")),
             url + ".sig: manifest refused: the manifest's signature is wrong"),
            ("an archive not uploaded", lambda: self.server.route("/b/game-1.0.tar.gz", status=404),
             game_url + ": download: 404 Not Found"),
            ("an old archive under the same name", serve("/b/game-1.0.tar.gz", harness.tar_gz({})),
             game_url + ": the download is damaged (checksum "),
            ("a launcher of another version", lambda: self.publish_on(self.server, launcher_version="4"),
             launcher_url + ": the launcher file says it is version \"3\", the manifest announces \"4\""),
        )
        for name, spoil, problem in cases:
            with self.subTest(name):
                self.publish_on(self.server)
                spoil()
                result = self.check_url(url)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertTrue(result.stderr.startswith(problem), result.stderr)
                self.assertEqual(result.stderr.count("\n"), 1, result.stderr)

    def test_a_certificate_launchers_would_refuse(self):
        url = self.publish_on(self.server)
        result = self.check_url(url, env={"SSL_CERT_FILE": self.pki_dir + "/none.pem"})
        self.assertEqual(result.returncode, 1)
        self.assertTrue(result.stderr.startswith(url + ": manifest: GET " + url + ": "), result.stderr)
        self.assertIn("CA cert", result.stderr)
        self.assertEqual(self.server.requests, [])


class ManifestChecksTest(PublishToolTest):
    """manifest runs the same checks on the files it is given, before writing."""

    def make(self, os_key="linux", *extra, archive=None, url="https://cdn.example/game.tar.gz"):
        game = os.path.join(self.dir, "build.tar.gz")
        with open(game, "wb") as f:
            f.write(archive or harness.tar_gz({"Quillhaven.x86_64": (GAME, 0o755)}))
        out = os.path.join(self.dir, "manifest.json")
        if os.path.exists(out):
            os.remove(out)
        result = self.publish("manifest", "--version", "1.0", "--os", os_key, "--url", url, "--file", game, *extra,
                              "-o", out)
        return result, out

    def test_a_failing_publication_is_not_written(self):
        for extra, url, text in ((["Linux"], "https://cdn.example/game.tar.gz", 'OS key "Linux"'),
                                 (["linux"], "https://cdn.example/game.tar.gz?v=3", "unknown archive"),
                                 (["linux", "--run", "Folder/game.sh"], "https://cdn.example/game.tar.gz",
                                  'has no executable "Folder/game.sh"')):
            with self.subTest(extra=extra, url=url):
                result, out = self.make(*extra, url=url)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(text, result.stderr)
                self.assertFalse(os.path.exists(out))
                self.assertEqual(result.stdout, "")

    def test_a_launcher_file_that_would_lock_players_out_is_not_written(self):
        game = os.path.join(self.dir, "build.tar.gz")
        huge = os.path.join(self.dir, "huge-launcher")
        with open(huge, "wb") as f:
            f.truncate((128 << 20) + 1)
        for launcher_file, version, text in (
                (game, "3", "the launcher file is not a Linux x86-64 executable"),
                (huge, "3", "the launcher file is larger than 128 MiB, which no launcher is"),
                (harness.launcher("test-launcher"), "3",
                 'the launcher file says it is version "2", the manifest announces "3"'),
                (harness.launcher("test-launcher-badkey"), "2",
                 "the launcher file's key list: \"c2hvcnQ=\" is not base64 of 32 bytes: it would not start")):
            with self.subTest(launcher_file=launcher_file, version=version):
                result, out = self.make("linux", "--launcher-version", version, "--launcher-url",
                                        "https://cdn.example/quillhaven-launcher", "--launcher-file", launcher_file)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(launcher_file + ": " + text, result.stderr)
                self.assertFalse(os.path.exists(out))
        result, out = self.make("linux", "--launcher-version", "3", "--launcher-url",
                                "https://cdn.example/quillhaven-launcher", "--launcher-file",
                                harness.launcher("test-launcher-v3"))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "")
        self.assertEqual(result.stdout, f"wrote {out}\n")

    def test_a_warning_still_writes_the_manifest(self):
        both = harness.tar_gz({"Quillhaven.x86_64": (GAME, 0o755), "Folder/game.sh": (GAME, 0o755)})
        result, out = self.make("linux", "--run", "Folder/game.sh", archive=both)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("starts without the manifest use Quillhaven.x86_64", result.stderr)
        with open(out) as f:
            self.assertEqual(json.load(f)["files"]["linux"]["run"], "Folder/game.sh")


class PublishersFilesTest(PublishToolTest):
    """The tool reads only regular files and never writes over its inputs."""

    def setUp(self):
        super().setUp()
        self.game = os.path.join(self.dir, "game.tar.gz")
        with open(self.game, "wb") as f:
            f.write(harness.tar_gz({"Quillhaven.x86_64": (GAME, 0o755)}))
        self.manifest = os.path.join(self.dir, "manifest.json")
        self.fifo = os.path.join(self.dir, "fifo")
        os.mkfifo(self.fifo)

    def manifest_args(self, *files):
        return ["manifest", "--version", "1.0", "--os", "linux", "--url", "https://cdn.example/game.tar.gz",
                "--file", *files]

    def test_only_regular_files_are_read(self):
        fifo_sig = os.path.join(self.dir, "fifo-sig")
        os.makedirs(fifo_sig)
        with open(os.path.join(fifo_sig, "manifest.json"), "wb") as f:
            f.write(json.dumps({"version": "1.0", "files": {}}).encode())
        os.mkfifo(os.path.join(fifo_sig, "manifest.json.sig"))
        fifo_manifest = os.path.join(self.dir, "fifo-manifest")
        os.makedirs(fifo_manifest)
        os.mkfifo(os.path.join(fifo_manifest, "manifest.json"))
        fifo_game = os.path.join(self.dir, "fifo-game")
        os.makedirs(fifo_game)
        doc = json.dumps({"version": "1.0", "files": {"linux": {
            "url": "https://cdn.example/game.tar.gz", "sha256": "00" * 32}}}).encode()
        for name, data in (("manifest.json", doc), ("manifest.json.sig", harness.sign(doc))):
            with open(os.path.join(fifo_game, name), "wb") as f:
                f.write(data)
        os.mkfifo(os.path.join(fifo_game, "game.tar.gz"))
        launcher_args = ["--launcher-version", "3", "--launcher-url", "https://cdn.example/quillhaven-launcher",
                         "--launcher-file"]
        cases = [
            # (arguments, the file refused)
            (["pubkey", self.fifo], self.fifo),
            (["pubkey", "/dev/zero"], "/dev/zero"),
            (["sign", self.fifo, self.game], self.fifo),
            (["sign", harness.TEST_KEY, self.fifo], self.fifo),
            (["verify", self.public, self.fifo], self.fifo),
            (["verify", self.public, os.path.join(fifo_sig, "manifest.json")],
             os.path.join(fifo_sig, "manifest.json.sig")),
            (self.manifest_args(self.fifo), self.fifo),
            (self.manifest_args("/dev/zero"), "/dev/zero"),
            (self.manifest_args(self.game, *launcher_args, self.fifo), self.fifo),
            (["check", self.public, fifo_manifest], os.path.join(fifo_manifest, "manifest.json")),
            (["check", self.public, fifo_sig], os.path.join(fifo_sig, "manifest.json.sig")),
            (["check", self.public, fifo_game], os.path.join(fifo_game, "game.tar.gz")),
        ]
        for args, refused in cases:
            with self.subTest(args=args):
                result = self.publish(*args)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(refused + " is not a regular file", result.stderr)

    def test_manifest_never_writes_over_its_inputs(self):
        launcher_file = os.path.join(self.dir, "quillhaven-launcher")
        shutil.copy(harness.launcher("test-launcher-v3"), launcher_file)
        os.link(self.game, os.path.join(self.dir, "hard-link"))
        os.symlink(launcher_file, os.path.join(self.dir, "symlink"))
        with open(self.game, "rb") as f:
            game_bytes = f.read()
        launcher = ["--launcher-version", "3", "--launcher-url", "https://cdn.example/quillhaven-launcher",
                    "--launcher-file", launcher_file]
        for output, named in ((self.game, self.game), ("./game.tar.gz", self.game), ("hard-link", self.game),
                              ("symlink", launcher_file), (launcher_file, launcher_file)):
            with self.subTest(output=output):
                result = self.publish(*self.manifest_args(self.game), *launcher, "-o", output)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn("won't write over the input file " + named, result.stderr)
                with open(self.game, "rb") as f:
                    self.assertEqual(f.read(), game_bytes)
                with open(launcher_file, "rb") as f:
                    self.assertEqual(f.read(), built_launcher("test-launcher-v3"))
                self.assertTrue(os.path.islink(os.path.join(self.dir, "symlink")))
        written = self.publish(*self.manifest_args(self.game), *launcher, "-o", self.manifest)
        self.assertEqual(written.returncode, 0, written.stderr)

    def test_sign_never_writes_over_its_key(self):
        key = os.path.join(self.dir, "manifest.json.sig")
        shutil.copy(harness.TEST_KEY, key)
        with open(self.manifest, "wb") as f:
            f.write(json.dumps({"version": "1.0"}).encode())
        result = self.publish("sign", key, self.manifest)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("won't write over the input file " + key, result.stderr)
        with open(key) as f, open(harness.TEST_KEY) as original:
            self.assertEqual(f.read(), original.read())

    def test_sign_signs_only_what_launchers_accept(self):
        for what, doc, reason in (
                ("a byte-order mark", b"\xef\xbb\xbf" + json.dumps({"version": "1.0"}).encode(),
                 "manifest: invalid byte-order mark before the value"),
                ("not JSON", b"version: 1.0\n", "manifest: "),
                ("no version", json.dumps({"files": {}}).encode(), "manifest: no version")):
            with self.subTest(what):
                with open(self.manifest, "wb") as f:
                    f.write(doc)
                result = self.publish("sign", harness.TEST_KEY, self.manifest)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertTrue(result.stderr.startswith(
                    f"quillhaven-publish: won't sign {self.manifest}, launchers would refuse it: {reason}"),
                    result.stderr)
                self.assertFalse(os.path.exists(self.manifest + ".sig"))


class BuildFolderTest(PublishToolTest):
    """index and release read a build without writing into it, and refuse what
    no archive or index can hold before they write anything."""

    def setUp(self):
        super().setUp()
        self.build = os.path.join(self.dir, "build")
        self.make_build()

    def make_build(self):
        shutil.rmtree(self.build, ignore_errors=True)
        os.makedirs(os.path.join(self.build, "data"))
        with open(os.path.join(self.build, "Quillhaven.x86_64"), "w") as f:
            f.write(GAME)
        os.chmod(os.path.join(self.build, "Quillhaven.x86_64"), 0o755)
        with open(os.path.join(self.build, "data", "level.pak"), "wb") as f:
            f.write(os.urandom(200 << 10))

    def test_names_that_are_not_utf8_are_refused_before_anything_is_written(self):
        build = os.fsencode(self.build)
        cases = [
            # (what, making it, the entry the message names, how)
            ("a file", lambda: open(build + b"/data/caf\xe9.pak", "wb").close(),
             '"build/data/caf\\xe9.pak" is not named in UTF-8'),
            ("a folder", lambda: os.renames(build + b"/data", build + b"/caf\xe9"),
             '"build/caf\\xe9" is not named in UTF-8'),
            ("a link's target", lambda: os.symlink(b"caf\xe9.pak", build + b"/data/latest.pak"),
             'the link "build/data/latest.pak" -> "caf\\xe9.pak" is not UTF-8'),
        ]
        commands = {
            "index": ["index", "build", "--store", "store", "-o", "build.index"],
            "release": ["release", "build", "--version", "1", "--os", "linux", "--base-url", "https://cdn.example/q/",
                        "--key", harness.TEST_KEY, "--out", "upload"],
        }
        for what, make, message in cases:
            self.make_build()
            make()
            for command, args in commands.items():
                with self.subTest(what, command=command):
                    result = self.publish(*args)
                    self.assertEqual((result.returncode, result.stdout, result.stderr),
                                     (1, "", "quillhaven-publish: " + message +
                                      ": archives and indexes hold UTF-8 names only\n"))
                    self.assertEqual(sorted(os.listdir(self.dir)), ["build", "tmp"])
                    self.assertEqual(os.listdir(self.tmp), [])

    def test_index_never_writes_into_its_build_or_its_store(self):
        made = self.publish("index", "build", "--store", "store", "-o", "build.index")
        self.assertEqual(made.returncode, 0, made.stderr)
        chunk = os.path.relpath(next(iter(tree(os.path.join(self.dir, "store")))), os.fsencode(self.dir)).decode()
        os.symlink("build", os.path.join(self.dir, "link-to-build"))
        os.symlink("build/data/level.pak", os.path.join(self.dir, "link-to-level.pak"))
        into_build = "won't write the index {} into the build folder build"
        into_store = "won't write the index {} into the store store: it holds chunks only"
        cases = [
            # (--store, -o, the message)
            ("store", "build/Quillhaven.x86_64", into_build),
            ("store", "store/../build/data/level.pak", into_build),
            ("store", "link-to-build/data/level.pak", into_build),
            ("store", "link-to-level.pak", into_build),
            ("store", "build/data/new.index", into_build),
            ("store", chunk, into_store),
            ("store", "store/new.index", into_store),
            ("link-to-build/store", "new.index", "the store link-to-build/store is inside the build folder build"),
        ]
        for store, output, message in cases:
            with self.subTest(output=output, store=store):
                before = tree(self.dir)
                result = self.publish("index", "build", "--store", store, "-o", output)
                self.assertEqual((result.returncode, result.stderr),
                                 (1, "quillhaven-publish: " + message.format(output) + "\n"))
                self.assertEqual(tree(self.dir), before)


class KeysTest(PublishToolTest):
    def test_keygen_writes_no_file_named_like_an_option(self):
        for args, status in ((["keygen", "--help"], 0), (["keygen", "-h"], 0), (["keygen", "-k"], 2),
                             (["keygen", "--out=key.pem"], 2)):
            with self.subTest(args=args):
                result = self.publish(*args)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertEqual(sorted(os.listdir(self.dir)), ["tmp"])
        self.assertIn("usage:", self.publish("keygen", "--help").stdout)

    def test_slips_with_keys_and_urls_are_named_plainly(self):
        key = os.path.join(self.dir, "publisher.pem")
        self.assertEqual(self.publish("keygen", key).returncode, 0)
        with open(key, "rb") as f:
            secret = f.read()
        public = os.path.join(self.dir, "publisher.pub")
        with open(public, "w") as f:
            f.write(self.public + "\n")
        manifest = os.path.join(self.dir, "manifest.json")
        with open(manifest, "w") as f:
            f.write('{"version": "1"}')
        cases = [
            (["keygen", key], 1,
             "quillhaven-publish: " + key + " exists: keygen never writes over a file, so name a new one\n"),
            (["sign", public, manifest], 1,
             "quillhaven-publish: " + public + " holds a public key: give the private key file that keygen wrote\n"),
            (["check", self.public, "https://cdn.example/quillhaven/"], 2,
             'quillhaven-publish: check: "https://cdn.example/quillhaven/" names no file: give the manifest\'s URL, '
             "as in https://.../manifest.json\nquillhaven-publish --help lists the commands and their options\n"),
            (["check", self.public, "https://cdn.example"], 2, None),
        ]
        for args, status, stderr in cases:
            with self.subTest(args=args):
                result = self.publish(*args)
                self.assertEqual(result.returncode, status, result.stderr)
                if stderr is not None:
                    self.assertEqual(result.stderr, stderr)
        with open(key, "rb") as f:
            self.assertEqual(f.read(), secret)
        self.assertFalse(os.path.exists(manifest + ".sig"))

    def test_keygen_makes_missing_folders_readable_by_the_owner_only(self):
        key = os.path.join(self.dir, "secrets", "quillhaven", "publisher.pem")
        made = self.publish("keygen", key)
        self.assertEqual(made.returncode, 0, made.stderr)
        for folder in ("secrets", "secrets/quillhaven"):
            self.assertEqual(os.stat(os.path.join(self.dir, folder)).st_mode & 0o777, 0o700, folder)
        self.assertEqual(os.stat(key).st_mode & 0o777, 0o600)
        self.assertEqual(self.publish("pubkey", key).stdout, made.stdout)
        # A folder that is there keeps its mode.
        os.chmod(os.path.join(self.dir, "secrets"), 0o750)
        self.assertEqual(self.publish("keygen", "secrets/second.pem").returncode, 0)
        self.assertEqual(os.stat(os.path.join(self.dir, "secrets")).st_mode & 0o777, 0o750)
        # A file where the folder would be fails, writing nothing.
        with open(os.path.join(self.dir, "plain"), "w"):
            pass
        blocked = self.publish("keygen", "plain/publisher.pem")
        self.assertEqual((blocked.returncode, blocked.stdout), (1, ""))
        self.assertEqual(blocked.stderr, "quillhaven-publish: mkdir plain: Not a directory\n")

    def test_pubkey_prints_the_public_key_again(self):
        made = self.publish("keygen", "publisher.pem")
        self.assertEqual(made.returncode, 0, made.stderr)
        again = self.publish("pubkey", "publisher.pem")
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertEqual(again.stdout, made.stdout)
        self.assertEqual(self.publish("pubkey", harness.TEST_KEY).stdout.strip(), self.public)
        self.assertEqual(self.publish("pubkey", "missing.pem").returncode, 1)
        self.assertEqual(self.publish("pubkey").returncode, 2)


class ReleaseSettingsTest(unittest.TestCase):
    """make release takes every build setting from its own command line."""

    def test_missing_settings_are_named_before_anything_is_built(self):
        settings = {"QUILLHAVEN_MANIFEST_URL": "https://downloads.example/manifest.json",
                    "QUILLHAVEN_MANIFEST_KEY": "6okUqyiyT73H5Q7KXhzzkBtuB7v/ufSIQnfS25DxTCY=",
                    "QUILLHAVEN_LAUNCHER_VERSION": "3"}
        with tempfile.TemporaryDirectory() as scratch:
            for given in ([], ["QUILLHAVEN_LAUNCHER_VERSION"], ["QUILLHAVEN_MANIFEST_URL", "QUILLHAVEN_MANIFEST_KEY"]):
                with self.subTest(given=given):
                    build = os.path.join(scratch, "release")
                    # A setting in the environment is not one given on the command.
                    env = dict(os.environ, **{n: v for n, v in settings.items() if n not in given})
                    result = subprocess.run(["make", "-C", harness.SOURCE, "--no-print-directory", "release",
                                             "RELEASE_BUILD=" + build] + [f"{n}={settings[n]}" for n in given],
                                            capture_output=True, text=True, env=env, timeout=60)
                    self.assertNotEqual(result.returncode, 0)
                    missing = [n for n in settings if n not in given]
                    self.assertIn("missing: " + " ".join(missing), result.stderr)
                    self.assertFalse(os.path.exists(build))


if __name__ == "__main__":
    unittest.main()
