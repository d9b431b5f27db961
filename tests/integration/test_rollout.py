"""Staged rollouts and rolling back, through the real launcher and the real
publisher: which installs a rollout reaches, what the others are served, the
publisher's `rollout` command, and an older version published again."""

import hashlib
import json
import os
import shutil
import subprocess
import tempfile
import unittest

import harness

GAME = "Quillhaven.x86_64"
PERCENT_ERROR = "manifest: rollout.percent must be a whole number from 0 to 100"


def share_point(install_id, version):
    """Where an install falls for a version: in the first N percent when below N * 100."""
    digest = hashlib.sha256((install_id + version).encode()).digest()
    return int.from_bytes(digest[:8], "big") % 10000


def install_ids(version, low, high, count):
    """count fixed identifiers whose point for version lies in [low, high)."""
    found, i = [], 0
    while len(found) < count:
        ident = "%032x" % i
        i += 1
        if low <= share_point(ident, version) < high:
            found.append(ident)
    return found


def tool():
    return os.path.join(harness.BUILD, "quillhaven-publish")


class RolloutTest(harness.LauncherTest):
    def setUp(self):
        super().setUp()
        self.installs = os.path.join(self.sandbox.root, "installs")

    def game(self, version, run=GAME):
        """Serves an archive of the fake game for version, started as run; its build record."""
        archive = harness.tar_gz({run: (harness.fake_game_script(self.sandbox.record_path), 0o755),
                                  "version.txt": (version, 0o644)})
        path = "/game-" + version + ".tar.gz"
        self.server.route(path, archive)
        build = {"url": self.server.url(path), "sha256": hashlib.sha256(archive).hexdigest()}
        if run != GAME:
            build["run"] = run
        return build

    def serve(self, version, build, rollout=None):
        doc = {"version": version, "files": {"linux": build}}
        if rollout is not None:
            doc["rollout"] = rollout
        return harness.serve_manifest(self.server, json.dumps(doc).encode())

    def data_folder(self, name, install_id=None):
        folder = os.path.join(self.installs, name)
        os.makedirs(folder)
        if install_id:
            with open(os.path.join(folder, "install-id"), "w") as f:
                f.write(install_id + "\n")
        return folder

    def start(self, folder, url):
        result = self.sandbox.run(["--no-install", "--dir", folder, "--manifest", url])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIsNotNone(self.sandbox.game_record(), self.sandbox.log(folder))
        return self.sandbox.log(folder)

    def current(self, folder):
        with open(os.path.join(folder, "current")) as f:
            return f.read().strip()


class RolloutGroupsTest(RolloutTest):
    def test_installs_in_the_share_take_the_new_version_and_the_others_the_previous_one(self):
        previous = {"version": "1.0.3", "files": {"linux": self.game("1.0.3", run="bin/old-game")}}
        new = self.game("1.0.4")
        url = self.serve("1.0.4", new, {"percent": 30, "previous": previous})
        groups = {"in": install_ids("1.0.4", 0, 3000, 2), "joins": install_ids("1.0.4", 3000, 6000, 1),
                  "out": install_ids("1.0.4", 6000, 10000, 2)}
        folders = {}
        for group, ids in groups.items():
            for n, ident in enumerate(ids):
                folder = folders[group, n] = self.data_folder(f"{group}-{n}", ident)
                log = self.start(folder, url)
                record = self.sandbox.game_record()
                if group == "in":
                    self.assertIn("the rollout of 1.0.4 reaches 30% of installs: this one takes it\n", log)
                    self.assertEqual(self.current(folder), "1.0.4")
                    self.assertEqual(record["argv"][0], os.path.join(folder, "versions", "1.0.4", GAME))
                else:
                    # The previous build as its own manifest would serve it: its archive and run path.
                    self.assertIn("the rollout of 1.0.4 reaches 30% of installs: this one stays on 1.0.3\n", log)
                    self.assertEqual(self.current(folder), "1.0.3")
                    self.assertEqual(record["argv"][0], os.path.join(folder, "versions", "1.0.3", "bin/old-game"))

        # Growing the share keeps every install that took the new version.
        url = self.serve("1.0.4", new, {"percent": 60, "previous": previous})
        for (group, n), folder in folders.items():
            log = self.start(folder, url)
            self.assertEqual(self.current(folder), "1.0.3" if group == "out" else "1.0.4", (group, log))

    def test_an_install_without_an_identifier_gets_one_that_places_it(self):
        previous = {"version": "1.0.3", "files": {"linux": self.game("1.0.3")}}
        url = self.serve("1.0.4", self.game("1.0.4"), {"percent": 50, "previous": previous})
        folder = self.data_folder("fresh")
        self.start(folder, url)
        with open(os.path.join(folder, "install-id")) as f:
            ident = f.read()
        self.assertRegex(ident, r"^[0-9a-f]{32}\n$")
        self.assertEqual(self.current(folder), "1.0.4" if share_point(ident.strip(), "1.0.4") < 5000 else "1.0.3")
        # The same identifier at the next start, and the same decision.
        self.start(folder, url)
        with open(os.path.join(folder, "install-id")) as f:
            self.assertEqual(f.read(), ident)

    def test_the_edges_of_the_share_need_no_identifier(self):
        previous = {"version": "1.0.3", "files": {"linux": self.game("1.0.3")}}
        new = self.game("1.0.4")
        for percent, version in ((0, "1.0.3"), (100, "1.0.4")):
            folder = self.data_folder(f"edge-{percent}")
            self.start(folder, self.serve("1.0.4", new, {"percent": percent, "previous": previous}))
            self.assertEqual(self.current(folder), version)
            self.assertFalse(os.path.exists(os.path.join(folder, "install-id")))

    def test_a_hostile_rollout_starts_the_installed_game(self):
        outside = install_ids("1.0.4", 1000, 10000, 1)[0]
        new = self.game("1.0.4")
        good = {"version": "1.0.3", "files": {"linux": self.game("1.0.3")}}
        cases = [
            ({"percent": 150, "previous": good}, f"no usable manifest ({PERCENT_ERROR})"),
            ({"percent": -5, "previous": good}, f"no usable manifest ({PERCENT_ERROR})"),
            ({"percent": 10.5, "previous": good}, f"no usable manifest ({PERCENT_ERROR})"),
            ({"previous": good}, f"no usable manifest ({PERCENT_ERROR})"),
            ({"percent": "10", "previous": good},
             "no usable manifest (manifest: rollout.percent: expected a number, got a string)"),
            ({"percent": 10, "previous": ["1.0.3"]},
             "no usable manifest (manifest: rollout.previous: expected an object, got an array)"),
            ({"percent": 10, "previous": {"version": "1.0.4", "files": good["files"]}},
             "no usable manifest (manifest: the rollout's previous version is \"1.0.4\", the version it rolls out)"),
            ({"percent": 10, "previous": {"version": "", "files": good["files"]}},
             "no usable manifest (manifest: the rollout names no previous version)"),
            ({"percent": 10, "previous": {"version": "1.0.3", "files": {"windows": good["files"]["linux"]}}},
             "the rollout of 1.0.4 reaches 10% of installs, and 1.0.3, which this one stays on, "
             "has no build for linux: starting 1.0.2"),
        ]
        for n, (rollout, line) in enumerate(cases):
            with self.subTest(line=line, n=n):
                folder = self.data_folder(f"hostile-{n}", outside)
                self.sandbox.install_game("1.0.2", dir=folder)
                self.server.requests.clear()
                log = self.start(folder, self.serve("1.0.4", new, rollout))
                self.assertIn(line + "\n", log)
                self.assertEqual(self.sandbox.game_record()["argv"][0],
                                 os.path.join(folder, "versions", "1.0.2", GAME))
                self.assertEqual(self.current(folder), "1.0.2")
                self.assertEqual(self.server.paths(), ["/manifest.json", "/manifest.json.sig"])

    def test_an_install_id_in_the_way_never_stops_an_install(self):
        previous = {"version": "1.0.3", "files": {"linux": self.game("1.0.3")}}
        url = self.serve("1.0.4", self.game("1.0.4"), {"percent": 50, "previous": previous})
        for name, notes in (("an empty folder", None), ("a folder of the player's", b"mine")):
            with self.subTest(name):
                folder = self.data_folder(name)
                record = os.path.join(folder, "install-id")
                os.makedirs(record)
                if notes is not None:
                    with open(os.path.join(record, "notes.txt"), "wb") as f:
                        f.write(notes)
                log = self.start(folder, url)
                self.assertIn(self.current(folder), ("1.0.3", "1.0.4"))
                if notes is None:
                    # Nothing but a damaged record could be there: it is replaced.
                    with open(record) as f:
                        self.assertRegex(f.read(), r"^[0-9a-f]{32}\n$")
                    self.assertIn("replaced the damaged install-id\n", log)
                else:
                    self.assertEqual(os.listdir(record), ["notes.txt"])
                    self.assertIn("can't keep install-id (" + record + " is a folder that isn't empty: left alone): "
                                  "using a random identifier for this start\n", log)

    def test_nothing_installed_and_no_build_to_stay_on_is_an_error(self):
        outside = install_ids("1.0.4", 1000, 10000, 1)[0]
        previous = {"version": "1.0.3", "files": {"windows": self.game("1.0.3")}}
        folder = self.data_folder("bare", outside)
        url = self.serve("1.0.4", self.game("1.0.4"), {"percent": 10, "previous": previous})
        result = self.sandbox.run(["--no-install", "--dir", folder, "--manifest", url])
        self.assertEqual(result.returncode, 1)
        self.assertIn("Couldn't install Quillhaven:\n\nthe rollout of 1.0.4 reaches 10% of installs, and 1.0.3, "
                      "which this one stays on, has no build for linux", result.stderr)


class RollbackTest(RolloutTest):
    def test_a_kept_version_published_again_is_switched_back_to_without_a_download(self):
        old, new = self.game("1.0.3"), self.game("1.0.4")
        folder = self.data_folder("rollback")
        self.start(folder, self.serve("1.0.3", old))
        self.start(folder, self.serve("1.0.4", new))
        self.server.requests.clear()
        log = self.start(folder, self.serve("1.0.3", old))
        self.assertIn("Quillhaven 1.0.3 is still installed: switching back to it\n", log)
        self.assertEqual(self.server.paths(), ["/manifest.json", "/manifest.json.sig"])
        self.assertEqual(self.current(folder), "1.0.3")
        self.assertEqual(self.sandbox.game_record()["argv"][0], os.path.join(folder, "versions", "1.0.3", GAME))
        # 1.0.4 stays as the one older version.
        self.assertEqual(sorted(os.listdir(os.path.join(folder, "versions"))), ["1.0.3", "1.0.4"])

    def test_a_kept_version_that_cant_start_is_repaired_from_what_is_installed(self):
        old, new = self.game("1.0.3"), self.game("1.0.4")
        folder = self.data_folder("damaged")
        self.start(folder, self.serve("1.0.3", old))
        self.start(folder, self.serve("1.0.4", new))
        os.remove(os.path.join(folder, "versions", "1.0.3", GAME))
        self.server.requests.clear()
        self.start(folder, self.serve("1.0.3", old))
        # 1.0.4 holds the same executable, checked against 1.0.3's record.
        self.assertEqual(self.server.paths(), ["/manifest.json", "/manifest.json.sig"])
        self.assertEqual(self.current(folder), "1.0.3")
        self.assertTrue(os.access(os.path.join(folder, "versions", "1.0.3", GAME), os.X_OK))

    def test_a_kept_version_missing_what_no_other_holds_is_repaired_from_its_archive(self):
        old, new = self.game("1.0.3"), self.game("1.0.4")
        folder = self.data_folder("damaged")
        self.start(folder, self.serve("1.0.3", old))
        self.start(folder, self.serve("1.0.4", new))
        os.remove(os.path.join(folder, "versions", "1.0.3", "version.txt"))
        self.server.requests.clear()
        self.start(folder, self.serve("1.0.3", old))
        self.assertEqual(self.server.paths(), ["/manifest.json", "/manifest.json.sig", "/game-1.0.3.tar.gz"])
        self.assertEqual(self.current(folder), "1.0.3")
        with open(os.path.join(folder, "versions", "1.0.3", "version.txt")) as f:
            self.assertEqual(f.read(), "1.0.3")


class PublishRolloutTest(RolloutTest):
    """release --rollout, the rollout command and check, on an upload folder
    that a launcher then installs from."""

    def setUp(self):
        super().setUp()
        self.work = tempfile.mkdtemp(prefix="qh-rollout-", dir=self.sandbox.root)
        self.out = os.path.join(self.work, "upload")
        self.tmp = os.path.join(self.work, "tmp")
        os.makedirs(self.tmp)
        with open(os.path.join(harness.SOURCE, "tests", "integration", "keys", "test.pub")) as f:
            self.public = f.read().strip()

    def run_tool(self, *args):
        env = dict(os.environ, TMPDIR=self.tmp)
        result = subprocess.run([tool(), *args], capture_output=True, text=True, cwd=self.work, env=env,
                                timeout=300)
        self.assertEqual(os.listdir(self.tmp), [], "the tool left files in TMPDIR")
        return result

    def build_folder(self, version):
        folder = os.path.join(self.work, "build-" + version)
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(os.path.join(folder, "data"))
        with open(os.path.join(folder, GAME), "w") as f:
            f.write(harness.fake_game_script(self.sandbox.record_path))
        os.chmod(os.path.join(folder, GAME), 0o755)
        with open(os.path.join(folder, "data", "level.pak"), "wb") as f:
            f.write(hashlib.sha256(version.encode()).digest() * 4096)
        return folder

    def release(self, version, *extra):
        return self.run_tool("release", self.build_folder(version), "--version", version, "--os", "linux",
                             "--base-url", self.server.url("/"), "--key", harness.TEST_KEY, "--out", self.out, *extra)

    def rollout(self, *args):
        return self.run_tool("rollout", self.out, "--key", harness.TEST_KEY, *args)

    def manifest(self):
        with open(os.path.join(self.out, "manifest.json")) as f:
            return json.load(f)

    def serve_upload(self):
        for root, _, names in os.walk(self.out):
            for name in names:
                path = os.path.join(root, name)
                with open(path, "rb") as f:
                    self.server.route("/" + os.path.relpath(path, self.out), f.read())
        return self.server.url("/manifest.json")

    def assert_ready(self):
        checked = self.run_tool("check", self.public, self.out)
        self.assertEqual((checked.returncode, checked.stderr), (0, ""))

    def test_release_rollout_and_check(self):
        self.assertEqual(self.release("1.0.3").returncode, 0)
        first = self.manifest()
        released = self.release("1.0.4", "--rollout", "10")
        self.assertEqual(released.returncode, 0, released.stderr)
        doc = self.manifest()
        self.assertEqual(doc["rollout"], {"percent": 10, "previous": {"version": "1.0.3", "files": first["files"]}})
        self.assert_ready()

        outside = install_ids("1.0.4", 5000, 10000, 1)[0]
        inside = install_ids("1.0.4", 1000, 5000, 1)[0]
        out_folder, in_folder = self.data_folder("out", outside), self.data_folder("in", inside)
        url = self.serve_upload()
        for folder in (out_folder, in_folder):
            self.start(folder, url)
            self.assertEqual(self.current(folder), "1.0.3")

        changed = self.rollout("--percent", "50")
        self.assertEqual((changed.returncode, changed.stderr), (0, ""))
        self.assertEqual(changed.stdout.splitlines()[0],
                         os.path.join(self.out, "manifest.json") + ': "1.0.4" reaches 50% of installs, "1.0.3" the others')
        self.assertEqual(self.manifest()["rollout"]["percent"], 50)
        self.assert_ready()
        url = self.serve_upload()
        self.start(in_folder, url)
        self.start(out_folder, url)
        self.assertEqual((self.current(in_folder), self.current(out_folder)), ("1.0.4", "1.0.3"))

        # check reads the previous version's files as well.
        archive = os.path.join(self.out, "quillhaven-1.0.3-linux.tar.gz")
        os.rename(archive, archive + ".away")
        checked = self.run_tool("check", self.public, self.out)
        self.assertEqual(checked.returncode, 1)
        self.assertIn(archive + ": missing (named by the url of previous game build \"linux\")", checked.stderr)
        os.rename(archive + ".away", archive)

        everyone = self.rollout("--percent=100")
        self.assertEqual(everyone.returncode, 0, everyone.stderr)
        self.assertNotIn("rollout", self.manifest())
        self.assert_ready()
        self.start(out_folder, self.serve_upload())
        self.assertEqual(self.current(out_folder), "1.0.4")

        plain = self.rollout("--percent", "20")
        self.assertEqual(plain.returncode, 1)
        self.assertEqual(plain.stderr, "quillhaven-publish: " + os.path.join(self.out, "manifest.json") +
                         ' ships "1.0.4" to every install: release a new version with --rollout to roll it out\n')

    def test_rollout_usage_mistakes(self):
        for args in (["--percent", "101"], ["--percent", "ten"], ["--percent", "-1"], ["--percent", "5.5"]):
            result = self.rollout(*args)
            self.assertEqual(result.returncode, 2, args)
            self.assertTrue(result.stderr.startswith("quillhaven-publish: --percent must be a whole number from 0 to 100\n"))
        first = self.release("1.0.3", "--rollout", "10")
        self.assertEqual(first.returncode, 1)
        self.assertIn("a rollout keeps the version the upload folder's manifest names, and there is none", first.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.out, "quillhaven-1.0.3-linux.tar.gz")))

    def test_zero_halts_the_new_version(self):
        self.assertEqual(self.release("1.0.3").returncode, 0)
        self.assertEqual(self.release("1.0.4", "--rollout", "0").returncode, 0)
        folder = self.data_folder("halted")
        log = self.start(folder, self.serve_upload())
        self.assertIn("the rollout of 1.0.4 reaches 0% of installs: this one stays on 1.0.3\n", log)
        self.assertEqual(self.current(folder), "1.0.3")

    def test_an_older_version_released_again_comes_back_from_what_is_installed(self):
        self.assertEqual(self.release("1.0.3").returncode, 0)
        folder = self.data_folder("rollback")
        self.start(folder, self.serve_upload())
        self.assertEqual(self.release("1.0.4").returncode, 0)
        self.start(folder, self.serve_upload())
        self.assertEqual(self.current(folder), "1.0.4")

        again = self.release("1.0.3")
        self.assertEqual(again.returncode, 0, again.stderr)
        # Its archive, index and chunks are published already, unchanged.
        self.assertEqual(again.stdout, f'released "1.0.3" for linux in {self.out}: 0 new chunks\n'
                                       "upload, in this order (the manifest and its signature last, together):\n"
                                       "  manifest.json\n  manifest.json.sig\n")
        self.server.requests.clear()
        self.start(folder, self.serve_upload())
        self.assertEqual(self.current(folder), "1.0.3")
        # The kept folder came from that very index: checked where it is, nothing fetched.
        self.assertEqual(self.server.paths(), ["/manifest.json", "/manifest.json.sig"])


if __name__ == "__main__":
    unittest.main()
