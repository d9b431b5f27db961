"""Installing a build through the real launcher: the archive kinds, every way
an install can fail (and what it leaves behind), replacing a version and
pruning old ones."""

import hashlib
import os
import stat
import subprocess
import unittest

import harness

GAME = "Quillhaven.x86_64"


class InstallTest(harness.LauncherTest):
    def setUp(self):
        super().setUp()
        self.versions = os.path.join(self.sandbox.data, "versions")

    def fresh(self):
        """A new, empty sandbox, for each case of a table."""
        self.sandbox = harness.Sandbox()
        self.addCleanup(self.sandbox.cleanup)
        self.versions = os.path.join(self.sandbox.data, "versions")

    def game_files(self, extra=None):
        files = {GAME: (harness.fake_game_script(self.sandbox.record_path), 0o755),
                 "data/level.dat": (b"level", 0o600)}
        files.update(extra or {})
        return files

    def publish(self, version, archive, path="/game.tar.gz", run=None, sha256=None, **route):
        """Serves archive at path and a signed manifest naming it; returns the
        launcher arguments."""
        self.server.route(path.split("?")[0], archive, **route)
        url = self.server.url(path)
        manifest = harness.manifest_bytes(version, url=url, run=run,
                                          sha256=sha256 or hashlib.sha256(archive).hexdigest())
        return ["--no-install", "--manifest=" + harness.serve_manifest(self.server, manifest)]

    def install(self, version, archive, **kw):
        result = self.sandbox.run(self.publish(version, archive, **kw))
        self.assertEqual(result.returncode, 0, result.stderr + self.sandbox.log())
        return result

    def started(self):
        record = self.sandbox.game_record()
        self.assertIsNotNone(record, "the game did not start:\n" + self.sandbox.log())
        return os.path.relpath(record["argv"][0], self.versions)

    def current(self):
        with open(os.path.join(self.sandbox.data, "current")) as f:
            return f.read()

    def listing(self):
        return sorted(os.listdir(self.versions))

    def assertFallsBack(self, version, archive, reason, **kw):
        """With 1.0 installed, installing version fails for reason: 1.0
        starts, and nothing of the failed install is left."""
        self.sandbox.install_game("1.0")
        self.install(version, archive, **kw)
        self.assertEqual(self.started(), "1.0/" + GAME)
        self.assertIn(f"update failed ({reason}): starting 1.0\n", self.sandbox.log())
        self.assertEqual(self.listing(), ["1.0"])
        self.assertEqual(self.current(), "1.0\n")

    def test_each_archive_kind_is_installed_and_started(self):
        kinds = [("/b/game.tar.gz", harness.tar_gz), ("/b/game.tgz", harness.tar_gz),
                 ("/b/game.zip", harness.zip_bytes)]
        for path, pack in kinds:
            with self.subTest(path=path):
                self.fresh()
                self.install("1.0", pack(self.game_files()), path=path)
                self.assertEqual(self.started(), "1.0/" + GAME)
                self.assertEqual(self.current(), "1.0\n")
                self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.sandbox.data, "current")).st_mode), 0o644)
                game = os.path.join(self.versions, "1.0")
                self.assertEqual(stat.S_IMODE(os.stat(os.path.join(game, GAME)).st_mode), 0o755)
                self.assertEqual(stat.S_IMODE(os.stat(os.path.join(game, "data/level.dat")).st_mode), 0o644)
                self.assertEqual(stat.S_IMODE(os.stat(os.path.join(game, "data")).st_mode), 0o755)
                # No archive, staging folder or temporary record is left.
                self.assertEqual(self.listing(), ["1.0"])
                self.assertEqual(sorted(os.listdir(self.sandbox.data)), ["current", "indexes", "launcher.log", "versions"])

    def test_links_inside_the_build_are_installed_and_those_leading_out_skipped(self):
        links = {"lib/libfoo.so.1.2": (b"library", 0o644), "lib/libfoo.so.1": harness.Symlink("libfoo.so.1.2"),
                 "lib/passwd": harness.Symlink("/etc/passwd")}
        kinds = [("/game.tar.gz", harness.tar_gz, {"lib/libfoo.so": harness.Hardlink("lib/libfoo.so.1.2")}),
                 ("/game.zip", harness.zip_bytes, {})]
        for path, pack, more in kinds:
            with self.subTest(path=path):
                self.fresh()
                self.install("1.0", pack(self.game_files({**links, **more})), path=path)
                self.assertEqual(self.started(), "1.0/" + GAME)
                lib = os.path.join(self.versions, "1.0", "lib")
                self.assertEqual(os.readlink(os.path.join(lib, "libfoo.so.1")), "libfoo.so.1.2")
                self.assertFalse(os.path.lexists(os.path.join(lib, "passwd")))
                if more:
                    self.assertTrue(os.path.samefile(os.path.join(lib, "libfoo.so"),
                                                     os.path.join(lib, "libfoo.so.1.2")))
                self.assertIn('skipped the link "lib/passwd" -> "/etc/passwd": it leads outside the build\n',
                              self.sandbox.log())

    def test_a_build_installs_where_it_and_its_whole_archive_would_not_fit_together(self):
        # The download's unpacked parts go back to the file system as the
        # unpacking goes: 30 MiB of build from a 30 MiB archive on 50 MiB.
        pak = os.urandom(30 << 20)
        for path, pack in [("/game.tar.gz", harness.tar_gz), ("/game.zip", harness.zip_bytes)]:
            with self.subTest(path=path):
                self.fresh()
                files = self.game_files({"data/pak0": (pak, 0o644)})
                mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=50m", "tmpfs", self.sandbox.xdg],
                                         capture_output=True)
                if mounted.returncode != 0:
                    self.skipTest("can't mount a small file system here")
                self.addCleanup(subprocess.run, ["umount", "-l", self.sandbox.xdg])
                self.install("1.0", pack(files), path=path)
                self.assertEqual(self.started(), "1.0/" + GAME)
                self.assertEqual(self.listing(), ["1.0"])

    def test_failures_leave_the_installed_version_alone(self):
        good = harness.tar_gz(self.game_files())
        cases = [
            ("damaged", dict(archive=good, sha256="AB" * 32),
             "the download is damaged (checksum " + hashlib.sha256(good).hexdigest()[:12] + ", expected ABABABABABAB)"),
            ("no run file", dict(archive=good, run="bin/game"), "the download has no bin/game"),
            ("escaping entry", dict(archive=harness.tar_gz({"ok": (b"", 0o644), "../x": (b"", 0o644)})),
             "bad entry in the download: ../x"),
            ("dropped", dict(archive=good, drop_after=100), None),
        ]
        for what, kw, reason in cases:
            with self.subTest(what):
                self.fresh()
                if reason is None:
                    self.sandbox.install_game("1.0")
                    self.install("2.0", **kw)
                    self.assertEqual(self.started(), "1.0/" + GAME)
                    self.assertRegex(self.sandbox.log(), r"update failed \(GET .*\): starting 1\.0\n")
                    # What came is kept for the next start to continue.
                    partial = "download-" + hashlib.sha256(good).hexdigest() + ".part"
                    self.assertEqual(self.listing(), ["1.0", partial])
                    with open(os.path.join(self.versions, partial), "rb") as f:
                        self.assertEqual(f.read(), good[:100])
                else:
                    self.assertFallsBack("2.0", reason=reason, **kw)
                self.assertFalse(os.path.exists(os.path.join(self.sandbox.data, "x")))

    def test_unknown_archive_kinds_and_missing_builds(self):
        archive = harness.zip_bytes(self.game_files())
        for path in ["/game.ZIP", "/game.zip?v=2"]:
            with self.subTest(path=path):
                self.fresh()
                self.assertFallsBack("2.0", archive, "unknown archive: " + self.server.url(path), path=path)
        self.fresh()
        self.sandbox.install_game("1.0")
        manifest = harness.manifest_bytes("2.0", url=self.server.url("/missing.tar.gz"))
        self.sandbox.run(["--no-install", "--manifest=" + harness.serve_manifest(self.server, manifest)])
        self.assertEqual(self.started(), "1.0/" + GAME)
        self.assertIn("update failed (download: 404 Not Found): starting 1.0\n", self.sandbox.log())

    def test_a_version_that_is_not_one_plain_name_is_refused_before_downloading(self):
        cases = [("../x", r'"../x"'), ("..", r'".."'), ("2 ", r'"2 "'), (" 2", r'" 2"'),
                 ("\u00a02", r'"\u00a02"'), ("2\n", r'"2\n"'), ("2\r", r'"2\r"'), ("2\t1", r'"2\t1"'),
                 ("a\x01b", r'"a\x01b"'), ("2\x7f", r'"2\x7f"')]
        for version, quoted in cases:
            with self.subTest(version=version):
                self.fresh()
                self.sandbox.install_game("1.0")
                before = self.server.paths().count("/game.tar.gz")
                self.install(version, harness.tar_gz(self.game_files()))
                self.assertEqual(self.started(), "1.0/" + GAME)
                self.assertIn("update failed (bad version in the manifest: " + quoted + "): starting 1.0\n",
                              self.sandbox.log())
                self.assertEqual(self.server.paths().count("/game.tar.gz"), before)
                self.assertEqual(self.listing(), ["1.0"])
                self.assertFalse(os.path.exists(os.path.join(self.sandbox.data, "x")))
                self.assertEqual(self.current(), "1.0\n")
        # With nothing installed the player is told.
        self.fresh()
        res = self.sandbox.run(self.publish("2 ", harness.tar_gz(self.game_files())))
        self.assertEqual(res.returncode, 1)
        self.assertIn('Couldn\'t install Quillhaven 2 :\n\nbad version in the manifest: "2 "\n', res.stderr)

    def test_reinstalling_replaces_the_folder_and_clears_stale_staging(self):
        self.sandbox.install_game("1.0")
        stale = os.path.join(self.versions, "2.0", "stale.txt")
        os.makedirs(os.path.dirname(stale))
        open(stale, "w").close()
        os.makedirs(os.path.join(self.versions, "2.0.partial", "junk"))
        self.install("2.0", harness.tar_gz(self.game_files()), no_length=True)
        self.assertEqual(self.started(), "2.0/" + GAME)
        self.assertEqual(sorted(os.listdir(os.path.join(self.versions, "2.0"))), [GAME, "data"])
        self.assertEqual(self.listing(), ["1.0", "2.0"])
        self.assertEqual(self.current(), "2.0\n")

    def test_three_installs_keep_the_last_two(self):
        for version in ["1", "2", "3"]:
            self.install(version, harness.zip_bytes(self.game_files()), path="/game.zip")
            self.assertEqual(self.started(), version + "/" + GAME)
        self.assertEqual(self.listing(), ["2", "3"])


if __name__ == "__main__":
    unittest.main()
