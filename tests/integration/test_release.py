"""`quillhaven-publish release` from a build folder to an upload folder, a
launcher installing and patching from what it made, and `check` of an index
and its store."""

import hashlib
import json
import os
import random
import shutil
import socket
import subprocess
import tempfile
import unittest

import harness

GAME = "Quillhaven.x86_64"


def tool():
    return os.path.join(harness.BUILD, "quillhaven-publish")


def listing(folder):
    """Every file below folder, relative, with its SHA-256."""
    found = {}
    for root, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, folder)] = hashlib.sha256(f.read()).hexdigest()
    return found


class ReleaseTest(harness.LauncherTest):
    def setUp(self):
        super().setUp()
        self.work = tempfile.mkdtemp(prefix="qh-release-", dir=self.sandbox.root)
        self.out = os.path.join(self.work, "upload")
        self.tmp = os.path.join(self.work, "tmp")
        os.makedirs(self.tmp)
        with open(os.path.join(harness.SOURCE, "tests", "integration", "keys", "test.pub")) as f:
            self.public = f.read().strip()
        rng = random.Random(9)
        self.big = bytes(rng.getrandbits(8) for _ in range(3 << 20))

    def run_tool(self, *args):
        env = dict(os.environ, TMPDIR=self.tmp)
        # The limit only ends a command that hangs, a fault in itself.
        result = subprocess.run([tool(), *args], capture_output=True, text=True, cwd=self.work, env=env,
                                timeout=300)
        self.assertEqual(os.listdir(self.tmp), [], "the tool left files in TMPDIR")
        return result

    def build_folder(self, version, big, game=True):
        folder = os.path.join(self.work, "build-" + version)
        os.makedirs(os.path.join(folder, "data"))
        if game:
            with open(os.path.join(folder, GAME), "w") as f:
                f.write(harness.fake_game_script(self.sandbox.record_path))
            os.chmod(os.path.join(folder, GAME), 0o755)
        with open(os.path.join(folder, "data", "big.pak"), "wb") as f:
            f.write(big)
        os.symlink("big.pak", os.path.join(folder, "data", "latest.pak"))
        return folder

    def release(self, version, folder, *extra, os_key="linux", base=None):
        return self.run_tool("release", folder, "--version", version, "--os", os_key,
                             "--base-url", base or self.server.url("/"), "--key", harness.TEST_KEY,
                             "--out", self.out, *extra)

    def serve(self):
        """Serves the upload folder as it is now at the server's root."""
        for name in listing(self.out):
            with open(os.path.join(self.out, name), "rb") as f:
                self.server.route("/" + name, f.read())

    def check(self, target=None):
        return self.run_tool("check", self.public, target or self.out)

    def launch(self, *options):
        r = self.sandbox.run(["--no-install", "--manifest=" + self.server.url("/manifest.json"), *options])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIsNotNone(self.sandbox.game_record())

    def current(self):
        with open(os.path.join(self.sandbox.data, "current")) as f:
            return f.read()

    def installed_big(self, version):
        with open(os.path.join(self.sandbox.data, "versions", version, "data", "big.pak"), "rb") as f:
            return f.read()

    def test_a_launcher_ships_with_the_build_and_the_index_stays(self):
        launcher = os.path.join(harness.BUILD, "tests", "test-launcher-v3")
        r = self.release("1", self.build_folder("1", self.big), "--launcher-version", "3",
                         "--launcher-linux", launcher)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, "")
        listed = [line.strip() for line in r.stdout.splitlines()[2:]]
        self.assertEqual(listed[-5:], ["quillhaven-1-linux.index", "quillhaven-1-linux.tar.gz",
                                       "quillhaven-launcher-3", "manifest.json", "manifest.json.sig"])
        with open(os.path.join(self.out, "manifest.json")) as f:
            manifest = json.load(f)
        with open(launcher, "rb") as f:
            launcher_sha = hashlib.sha256(f.read()).hexdigest()
        self.assertEqual(manifest["launcher"], {"version": "3", "files": {"linux": {
            "url": self.server.url("/quillhaven-launcher-3"), "sha256": launcher_sha}}})
        self.assertIn("index", manifest["files"]["linux"])
        # verify shows what a launcher reads, the index and the store too.
        shown = self.run_tool("verify", self.public, os.path.join(self.out, "manifest.json")).stdout
        self.assertIn('    index: url "%s" sha256 "%s" store "%s"\n' % (
            self.server.url("/quillhaven-1-linux.index"), manifest["files"]["linux"]["index"]["sha256"],
            self.server.url("/store/")), shown)

        # The Windows build of the same version, without a Windows launcher:
        # Linux's stays, and the gap is named.
        r = self.release("1", self.build_folder("1w", self.big), os_key="windows")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, os.path.join(self.out, "manifest.json") +
                         ': warning: launcher "3" has no file for "windows", which has a game build: those '
                         "launchers log that at every start and are not updated\n")
        with open(os.path.join(self.out, "manifest.json")) as f:
            self.assertEqual(json.load(f)["launcher"], manifest["launcher"])

        # A launcher version and its files go together.
        build = self.build_folder("2", self.big)
        for extra in (["--launcher-version", "4"], ["--launcher-linux", launcher]):
            with self.subTest(extra=extra):
                r = self.release("2", build, *extra)
                self.assertEqual(r.returncode, 2)
                self.assertIn("--launcher-version goes with --launcher-linux or --launcher-windows", r.stderr)

    def test_two_versions_into_one_folder_install_then_patch(self):
        r = self.release("1", self.build_folder("1", self.big))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, "")
        self.serve()
        self.launch()
        # The first install comes from the store, the update patches.
        self.assertNotIn("/quillhaven-1-linux.tar.gz", self.server.paths())
        self.assertTrue(any(p.startswith("/store/") for p in self.server.paths()))
        self.assertEqual(self.installed_big("1"), self.big)

        before = listing(self.out)
        patched = self.big[:1 << 20] + b"a patch" + self.big[1 << 20:]
        r = self.release("2", self.build_folder("2", patched))
        self.assertEqual(r.returncode, 0, r.stderr)
        after = listing(self.out)
        new_chunks = sorted(n for n in after if n.startswith("store/") and n not in before)
        # Only the chunks around the change are new; no old one changed.
        self.assertIn(len(new_chunks), (1, 2, 3))
        self.assertTrue(all(after[n] == h for n, h in before.items() if n.startswith("store/")))
        lines = r.stdout.splitlines()
        self.assertEqual(lines[0], f'released "2" for linux in {self.out}: {len(new_chunks)} new chunks')
        self.assertEqual(lines[1], "upload, in this order (the manifest and its signature last, together):")
        listed = [line.strip() for line in lines[2:]]
        self.assertEqual(sorted(listed[:len(new_chunks)]), new_chunks)
        self.assertEqual(listed[len(new_chunks):], ["quillhaven-2-linux.index", "quillhaven-2-linux.tar.gz",
                                                    "manifest.json", "manifest.json.sig"])

        self.serve()
        self.server.requests.clear()
        self.launch()
        self.assertEqual(self.installed_big("2"), patched)
        self.assertNotIn("/quillhaven-2-linux.tar.gz", self.server.paths())
        fetched = sorted(p[1:] for p in self.server.paths() if p.startswith("/store/"))
        self.assertEqual(fetched, new_chunks)

        for target in (self.out, self.server.url("/manifest.json")):
            with self.subTest(target=target):
                r = self.check(target)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stderr, "")

    def test_a_beta_channel_beside_the_default(self):
        self.assertEqual(self.release("1", self.build_folder("1", self.big)).returncode, 0)
        with open(os.path.join(self.out, "manifest.json"), "rb") as f:
            default_manifest = f.read()
        beta = self.big[:1 << 20] + b"beta" + self.big[1 << 20:]
        r = self.release("2", self.build_folder("2", beta), "--channel", "beta")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.splitlines()[-2:], ["  manifest-beta.json", "  manifest-beta.json.sig"])
        with open(os.path.join(self.out, "manifest.json"), "rb") as f:
            self.assertEqual(f.read(), default_manifest, "the default channel's manifest changed")
        r = self.run_tool("check", self.public, self.out, "--channel", "beta")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(os.path.join(self.out, "manifest-beta.json.sig") + ": signed with the key", r.stdout)
        self.serve()
        beta_url = self.server.url("/manifest-beta.json")

        self.launch()
        self.assertEqual(self.current(), "1\n")
        self.assertNotIn("channel", self.sandbox.log())

        # Chosen once, the channel holds for the starts that don't name it.
        for options in (["--channel", "beta"], []):
            with self.subTest(options=options):
                self.launch(*options)
                self.assertEqual(self.current(), "2\n")
                self.assertEqual(self.installed_big("2"), beta)
                self.assertIn('following the "beta" channel: ' + beta_url + "\n", self.sandbox.log())
                with open(os.path.join(self.sandbox.data, "channel")) as f:
                    self.assertEqual(f.read(), "beta\n")

        # Back on the default channel its version is installed again, and
        # the beta build is kept as the older one.
        self.launch("-channel=default")
        self.assertEqual(self.current(), "1\n")
        self.assertEqual(self.installed_big("1"), self.big)
        self.assertEqual(sorted(os.listdir(os.path.join(self.sandbox.data, "versions"))), ["1", "2"])
        self.assertFalse(os.path.exists(os.path.join(self.sandbox.data, "channel")))
        # The log goes on from start to start: this start's lines.
        self.assertNotIn("channel", self.sandbox.log().split("Quillhaven launcher 2 (linux)")[-1])
        self.launch()
        self.assertEqual(self.current(), "1\n")

    def test_one_manifest_ships_linux_and_windows(self):
        folder = self.build_folder("1", self.big)
        self.assertEqual(self.release("1", folder).returncode, 0)
        r = self.release("1", folder, "--run", GAME, os_key="windows")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn("store/", r.stdout, "the second system's build adds no chunk")
        with open(os.path.join(self.out, "manifest.json")) as f:
            files = json.load(f)["files"]
        self.assertEqual(sorted(files), ["linux", "windows"])
        self.assertTrue(files["windows"]["url"].endswith("/quillhaven-1-windows.zip"))
        self.assertEqual(files["windows"]["run"], GAME)
        self.assertEqual(files["linux"]["index"]["store"], self.server.url("/store/"))
        self.assertEqual(self.check().returncode, 0)

        # The next version for one system drops the other's older build, saying so.
        r = self.release("2", self.build_folder("2", self.big))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(os.path.join(self.out, "manifest.json") + ': warning: its "windows" build was of version '
                      '"1": dropped (release "2" for "windows" too)', r.stderr)
        with open(os.path.join(self.out, "manifest.json")) as f:
            self.assertEqual(list(json.load(f)["files"]), ["linux"])

    def test_check_names_each_missing_or_damaged_chunk(self):
        self.assertEqual(self.release("1", self.build_folder("1", self.big)).returncode, 0)
        with open(os.path.join(self.out, "quillhaven-1-linux.index")) as f:
            chunks = [line.split() for line in f if line.startswith("chunk ")]
        gone, damaged = chunks[1][1], chunks[2][1]  # chunks of data/big.pak
        gone_path = os.path.join(self.out, "store", gone[:2], gone)
        damaged_path = os.path.join(self.out, "store", damaged[:2], damaged)
        os.remove(gone_path)
        with open(damaged_path, "r+b") as f:
            f.write(b"\0\0\0\0")
        index = os.path.join(self.out, "quillhaven-1-linux.index")
        r = self.check()
        self.assertEqual(r.returncode, 1)
        self.assertIn(f'{gone_path}: missing from the store (a chunk of "data/big.pak" in {index})\n', r.stderr)
        self.assertIn(f"{damaged_path}: damaged: it doesn't inflate to the bytes of its SHA-256 "
                      f'(a chunk of "data/big.pak" in {index})\n', r.stderr)

        # The same, fetched as launchers fetch it.
        self.serve()
        self.server.route("/store/" + gone[:2] + "/" + gone, b"", status=404, reason="Not Found")
        r = self.check(self.server.url("/manifest.json"))
        self.assertEqual(r.returncode, 1)
        self.assertIn(self.server.url(f"/store/{gone[:2]}/{gone}") + ": missing from the store", r.stderr)
        self.assertIn(self.server.url(f"/store/{damaged[:2]}/{damaged}") + ": damaged", r.stderr)

    def test_an_index_unlike_its_hash_fails_the_check(self):
        self.assertEqual(self.release("1", self.build_folder("1", self.big)).returncode, 0)
        index = os.path.join(self.out, "quillhaven-1-linux.index")
        with open(index, "a") as f:
            f.write("\n")
        r = self.check()
        self.assertEqual(r.returncode, 1)
        self.assertRegex(r.stderr, "^" + index + r": the download is damaged \(checksum [0-9a-f]{12}, expected "
                         r"[0-9a-f]{12}\): not the index the manifest names\n")

    def test_a_failing_release_leaves_the_folder_as_it_was(self):
        self.assertEqual(self.release("1", self.build_folder("1", self.big)).returncode, 0)
        before = listing(self.out)
        not_a_key = os.path.join(self.work, "not-a-key.pem")
        with open(not_a_key, "w") as f:
            f.write("hello\n")
        changed = self.big[:2 << 20] + b"more" + self.big[2 << 20:]
        sound = self.build_folder("2", changed)

        def spoiled(what, make):
            """The changed build with one more entry, made by make at the
            path given, that comes after data/big.pak in the order of names."""
            folder = self.build_folder("2-" + what, changed)
            make(os.path.join(folder, "zz"))
            return folder

        def socket_at(path):
            with socket.socket(socket.AF_UNIX) as s:
                s.bind(path)

        not_utf8 = spoiled("name", lambda path: open(os.fsencode(path) + b"-caf\xe9", "wb").close())
        cases = [
            (["--key", not_a_key], 1, "quillhaven-publish: " + not_a_key + ": not a PEM private key"),
            (["--base-url", "ftp://cdn.example/q/"], 2,
             'quillhaven-publish: --base-url "ftp://cdn.example/q/" is not an http or https URL'),
            (["--base-url", "https://cdn.example/q/?v=2"], 2,
             'quillhaven-publish: --base-url "https://cdn.example/q/?v=2" has a query or a fragment'),
            (["--build", os.path.join(self.work, "missing")], 1,
             "quillhaven-publish: " + os.path.join(self.work, "missing") + " is not a folder"),
            (["--version", "2 beta"], 1, 'quillhaven-publish: version "2 beta" names the release\'s files'),
            # Written, then refused by the checks: what was added goes again.
            (["--build", self.build_folder("2-broken", changed, game=False)], 1,
             os.path.join(self.out, "quillhaven-2-linux.tar.gz") + ': has no executable "Quillhaven.x86_64"'),
            # Refused before anything is written: libarchive would crash on the name.
            (["--build", not_utf8], 1,
             'quillhaven-publish: "' + not_utf8 + '/zz-caf\\xe9" is not named in UTF-8: archives and indexes '
             "hold UTF-8 names only"),
            (["--build", spoiled("fifo", os.mkfifo)], 1, "zz is neither a file, a folder nor a link"),
            (["--build", spoiled("socket", socket_at)], 1, "zz is neither a file, a folder nor a link"),
            # Found once big.pak's new chunks are in the store: they go again, the old ones stay.
            (["--build", spoiled("link", lambda path: os.symlink("/etc/passwd", path))], 1,
             'quillhaven-publish: the link "zz" -> "/etc/passwd" leads outside the build'),
            # The same name for other bytes.
            (["--version", "1", "--build", self.build_folder("1b", changed)], 1,
             "quillhaven-publish: " + os.path.join(self.out, "quillhaven-1-linux.index") +
             " exists with other content"),
        ]
        for extra, status, message in cases:
            with self.subTest(extra=extra):
                options = {"--version": "2", "--build": sound, "--base-url": self.server.url("/"),
                           "--key": harness.TEST_KEY}
                options.update(dict(zip(extra[::2], extra[1::2])))
                r = self.run_tool("release", options["--build"], "--version", options["--version"], "--os",
                                  "linux", "--base-url", options["--base-url"], "--key", options["--key"],
                                  "--out", self.out)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertIn(message, r.stderr)
                self.assertEqual(listing(self.out), before)
                self.assertEqual(sorted(os.listdir(os.path.join(self.out, "store"))),
                                 sorted({n.split("/")[1] for n in before if n.startswith("store/")}))

        fresh = os.path.join(self.work, "fresh", "upload")
        r = self.run_tool("release", self.build_folder("3", self.big, game=False), "--version", "3", "--os",
                          "linux", "--base-url", self.server.url("/"), "--key", harness.TEST_KEY, "--out", fresh)
        self.assertEqual(r.returncode, 1)
        self.assertFalse(os.path.exists(os.path.join(self.work, "fresh")), "a folder it made was left behind")

    def test_a_release_never_writes_into_its_build_or_over_its_key_nor_publishes_it(self):
        build = self.build_folder("1", self.big)
        os.symlink(build, os.path.join(self.work, "link-to-build"))
        self.assertEqual(self.release("1", self.build_folder("0", self.big)).returncode, 0)
        store = os.path.join(self.out, "store")
        shutil.copytree(build, os.path.join(store, "game"), symlinks=True)
        key = os.path.join(self.out, "manifest.json.sig")
        shutil.copy(harness.TEST_KEY, key)
        # Kept in the build, it would go out in the archive.
        inner = os.path.join(build, "data", "release.key")
        shutil.copy(harness.TEST_KEY, inner)
        cases = [
            # (build, upload folder, key, the message)
            (build, os.path.join(self.work, "link-to-build", "upload"), harness.TEST_KEY,
             "the upload folder " + os.path.join(self.work, "link-to-build", "upload") +
             " is inside the build folder " + build),
            (build, build + "/../build-1/upload", harness.TEST_KEY,
             "the upload folder " + build + "/../build-1/upload is inside the build folder " + build),
            (os.path.join(store, "game"), self.out, harness.TEST_KEY,
             "the build folder " + os.path.join(store, "game") + " is inside the store " + store),
            (build, self.out, key, "won't write over the input file " + key),
            (build, self.out, inner, "the private key " + inner + " is inside the build folder " + build +
             ": it would be published with the build"),
        ]
        for folder, out, key_file, message in cases:
            with self.subTest(out=out, folder=folder, key=key_file):
                before, built = listing(self.out), listing(build)
                r = self.run_tool("release", folder, "--version", "2", "--os", "linux", "--base-url",
                                  self.server.url("/"), "--key", key_file, "--out", out)
                self.assertEqual((r.returncode, r.stderr), (1, "quillhaven-publish: " + message + "\n"))
                self.assertEqual(listing(self.out), before)
                self.assertEqual(listing(build), built)
                self.assertEqual(sorted(os.listdir(build)), [GAME, "data"])


if __name__ == "__main__":
    unittest.main()
