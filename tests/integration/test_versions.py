"""Making a game version from what is already on disk and what the servers
hold, through the real launcher and the real publisher: a damaged version
made whole around the player's own files, a kept version checked before it
is switched back to, leftover and linked staging folders, versions/ on
another file system, and a repair written into the damaged file itself."""

import hashlib
import json
import os
import random
import shlex
import shutil
import stat
import subprocess
import tempfile
import unittest
import urllib.parse

import harness

GAME = "Quillhaven.x86_64"


def publisher():
    return os.path.join(harness.BUILD, "quillhaven-publish")


def snapshot(root):
    """Everything below root, links not followed: {relative path: a file's
    mode and bytes, a link's target, or what else is there}."""
    found = {}
    for folder, dirs, names in os.walk(root):
        for name in dirs + names:
            path = os.path.join(folder, name)
            st = os.lstat(path)
            rel = os.path.relpath(path, root)
            if stat.S_ISLNK(st.st_mode):
                found[rel] = ("link", os.readlink(path))
            elif stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    found[rel] = ("file", stat.S_IMODE(st.st_mode), hashlib.sha256(f.read()).hexdigest())
            elif stat.S_ISFIFO(st.st_mode):
                found[rel] = ("fifo",)
            else:
                found[rel] = ("folder",)
    return found


def inodes(root):
    """{relative path: inode} of the regular files below root."""
    found = {}
    for folder, _, names in os.walk(root):
        for name in names:
            st = os.lstat(os.path.join(folder, name))
            if stat.S_ISREG(st.st_mode):
                found[os.path.relpath(os.path.join(folder, name), root)] = st.st_ino
    return found


class VersionsTest(harness.LauncherTest):
    def setUp(self):
        super().setUp()
        self.work = tempfile.mkdtemp(prefix="qh-publish-", dir=self.sandbox.root)
        self.store = os.path.join(self.work, "store")
        # About eight chunks: enough for a damage to touch only some.
        self.big = random.Random(3).randbytes(1 << 20)
        self.folders = {}
        self.indexes = {}

    def files(self, big=None, level=b"level one"):
        """A build: {name: (bytes, mode) or a link}."""
        return {GAME: (harness.fake_game_script(self.sandbox.record_path).encode(), 0o755),
                "data/big.pak": (self.big if big is None else big, 0o644),
                "data/level.dat": (level, 0o644),
                "data/latest.pak": harness.Symlink("big.pak")}

    def publish(self, version, files=None, with_index=True, name=None):
        """Serves the build of files as version: its archive and, with_index,
        its index and the store's chunks, made by the real publisher. name
        tells a release apart from another of the same version. Returns the
        manifest's build record."""
        name = name or version
        files = files or self.files()
        folder = os.path.join(self.work, "build-" + name)
        shutil.rmtree(folder, ignore_errors=True)
        for rel, value in files.items():
            path = os.path.join(folder, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            if isinstance(value, harness.Symlink):
                os.symlink(value.target, path)
            else:
                with open(path, "wb") as f:
                    f.write(value[0])
                os.chmod(path, value[1])
        self.folders[name] = folder
        archive = harness.tar_gz(files)
        self.server.route("/game-" + name + ".tar.gz", archive)
        build = {"url": self.server.url("/game-" + name + ".tar.gz"), "sha256": hashlib.sha256(archive).hexdigest()}
        if with_index:
            index = os.path.join(self.work, name + ".index")
            build["index"], _ = harness.serve_indexed(self.server, publisher(), folder, self.store, index, name)
            self.indexes[name] = index
        return build

    def serve(self, version, build):
        """Serves a signed manifest naming build as version; returns the launcher's arguments."""
        manifest = json.dumps({"version": version, "files": {"linux": build}}).encode()
        return ["--no-install", "--manifest=" + harness.serve_manifest(self.server, manifest)]

    def data_folder(self, name):
        """A data folder of its own, for each case of a table."""
        folder = os.path.join(self.sandbox.root, "data-" + name)
        os.makedirs(folder)
        return folder

    def run_launcher(self, args, data=None):
        # Far past what a small build takes on a busy machine; only a launcher stuck on a FIFO reaches it.
        return self.sandbox.run(args + (["--dir=" + data] if data else []), timeout=120)

    def version_path(self, version, *names, data=None):
        return os.path.join(data or self.sandbox.data, "versions", version, *names)

    def assert_started(self, r, version, data=None):
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        record = self.sandbox.game_record(timeout=120)
        self.assertIsNotNone(record, self.sandbox.log(data))
        self.assertEqual(os.path.realpath(record["cwd"]), os.path.realpath(self.version_path(version, data=data)),
                         self.sandbox.log(data))

    def install(self, version, build, data=None, repair=False):
        """Starts the launcher on a manifest naming build as version; the
        game must start from that version."""
        r = self.run_launcher((["--repair"] if repair else []) + self.serve(version, build), data)
        self.assert_started(r, version, data)
        return r

    def assert_build(self, folder, files, exact=False):
        """folder holds the build of files (and, unless exact, maybe the player's own files too)."""
        for name, value in files.items():
            path = os.path.join(folder, name)
            self.assertTrue(os.path.lexists(path), name + " is missing")
            if isinstance(value, harness.Symlink):
                self.assertEqual(os.readlink(path), value.target, name)
                continue
            st = os.lstat(path)
            self.assertTrue(stat.S_ISREG(st.st_mode), name)
            with open(path, "rb") as f:
                self.assertTrue(f.read() == value[0], name + " differs from the build's")
            self.assertEqual(bool(st.st_mode & 0o100), bool(value[1] & 0o100), name)
        if exact:
            found = {rel for rel, what in snapshot(folder).items() if what[0] != "folder"}
            self.assertEqual(found, set(files))

    def chunk_gets(self):
        return [p for p in self.server.paths() if p.startswith("/store/")]

    def chunks_over(self, name, path, start, end):
        """The store paths of the chunks of path, in the index of release
        name, that hold any byte of [start, end)."""
        found, current, offset = [], None, 0
        with open(self.indexes[name]) as f:
            for line in f:
                words = line.split()
                if words[0] == "file":
                    current, offset = urllib.parse.unquote(words[3]), 0
                elif words[0] == "chunk" and current is not None:
                    size = int(words[2])
                    if current == path and offset < end and start < offset + size:
                        found.append("/store/" + words[1][:2] + "/" + words[1])
                    offset += size
                else:
                    current = None
        return found


class DamagedVersionTest(VersionsTest):
    def test_a_missing_executable_is_put_back_around_the_players_files(self):
        """A version whose executable was deleted is made whole again at a
        plain start and at --repair, from the archive or from the chunk
        store, and the mods and saves beside it stay."""
        for with_index in (False, True):
            build = self.publish("1", with_index=with_index, name="1-" + str(with_index))
            for repair in (False, True):
                with self.subTest(index=with_index, repair=repair):
                    data = self.data_folder(f"index-{with_index}-repair-{repair}")
                    self.install("1", build, data)
                    os.remove(self.version_path("1", GAME, data=data))
                    os.makedirs(self.version_path("1", "mods", data=data))
                    for name in ("mods/mine.pak", "save.dat"):
                        with open(self.version_path("1", name, data=data), "w") as f:
                            f.write("the player's own " + name)
                    self.server.requests.clear()
                    self.install("1", build, data, repair=repair)
                    self.assert_build(self.version_path("1", data=data), self.files())
                    for name in ("mods/mine.pak", "save.dat"):
                        path = self.version_path("1", name, data=data)
                        self.assertTrue(os.path.exists(path), "the player's " + name + " is gone")
                        with open(path) as f:
                            self.assertEqual(f.read(), "the player's own " + name)
                    log = self.sandbox.log(data)
                    self.assertIn(GAME + " is missing", log)
                    self.assertNotIn("the download has no", log)
                    if with_index:
                        # The store has every byte: the archive is the last resort.
                        self.assertNotIn("/game-1-True.tar.gz", self.server.paths())

    def test_repair_writes_a_small_damage_in_place_from_the_chunks_around_it(self):
        """--repair of a large file damaged in a few bytes rewrites those
        bytes in the file itself, from the chunks that hold them only."""
        build = self.publish("1")
        self.install("1", build)
        path = self.version_path("1", "data", "big.pak")
        inode = os.stat(path).st_ino
        at = 600_000
        with open(path, "r+b") as f:
            f.seek(at)
            f.write(b"damaged")
        wanted = self.chunks_over("1", "data/big.pak", at, at + len(b"damaged"))
        self.assertTrue(wanted)
        self.server.requests.clear()
        self.install("1", build, repair=True)
        self.assertEqual(os.stat(path).st_ino, inode)
        with open(path, "rb") as f:
            self.assertTrue(f.read() == self.big, "big.pak was not repaired")
        self.assertEqual(sorted(self.chunk_gets()), sorted(wanted))


class KeptVersionTest(VersionsTest):
    def test_a_kept_version_missing_a_file_gets_it_back_when_named_again(self):
        """Going back to a kept version installed from an archive puts back a
        data file deleted from it."""
        one = self.publish("1.0", with_index=False)
        self.install("1.0", one)
        self.install("2.0", self.publish("2.0", self.files(level=b"level two"), with_index=False))
        os.remove(self.version_path("1.0", "data", "level.dat"))
        self.install("1.0", one)
        self.assert_build(self.version_path("1.0"), self.files())

    def test_a_version_released_again_with_other_content_is_installed_anew(self):
        """A version name published again with another archive after a
        rollback gets the new archive's content, not the kept folder's."""
        self.install("1.0", self.publish("1.0", with_index=False))
        self.install("2.0", self.publish("2.0", self.files(level=b"level two"), with_index=False))
        again = self.files(level=b"level one, released again")
        self.install("1.0", self.publish("1.0", again, with_index=False, name="1.0-again"))
        self.assert_build(self.version_path("1.0"), again, exact=True)

    def test_switching_back_to_a_kept_version_with_its_index_fetches_and_copies_nothing(self):
        """A kept version whose index was kept is switched back to with no
        index, chunk or archive fetched, its files left where they are."""
        one = self.publish("1.0")
        self.install("1.0", one)
        before = inodes(self.version_path("1.0"))
        patched = self.big[:500_000] + b"a patch" + self.big[500_000:]
        self.install("2.0", self.publish("2.0", self.files(big=patched)))
        self.server.requests.clear()
        self.install("1.0", one)
        self.assertEqual(self.server.paths(), ["/manifest.json", "/manifest.json.sig"])
        self.assertEqual(inodes(self.version_path("1.0")), before)
        self.assert_build(self.version_path("1.0"), self.files())


class StagingTest(VersionsTest):
    def test_a_leftover_folder_of_the_version_is_replaced(self):
        """A folder named as the version being installed, which the launcher
        never recorded, gives way to the build: its junk goes and the right
        executable comes."""
        # Runs, and says so in the record, so a start of it shows.
        record = shlex.quote(self.sandbox.record_path)
        wrong_game = f"#!/bin/sh\necho '{{\"cwd\": \"/the wrong game\"}}' > {record}.tmp && mv {record}.tmp {record}\n"
        two = self.files(level=b"level two")
        for with_index in (False, True):
            with self.subTest(index=with_index):
                data = self.data_folder(f"index-{with_index}")
                self.install("1.0", self.publish("1.0", with_index=with_index, name=f"1.0-{with_index}"), data)
                leftover = self.version_path("2.0", data=data)
                os.makedirs(leftover)
                with open(os.path.join(leftover, "junk.txt"), "w") as f:
                    f.write("of unknown origin")
                with open(os.path.join(leftover, GAME), "w") as f:
                    f.write(wrong_game)
                os.chmod(os.path.join(leftover, GAME), 0o755)
                self.install("2.0", self.publish("2.0", two, with_index=with_index, name=f"2.0-{with_index}"), data)
                self.assert_build(leftover, two, exact=True)

    def test_a_linked_or_hard_linked_staging_folder_never_writes_into_the_players_files(self):
        """A first install from the chunk store whose staging folder is a link
        to a folder of the player's, or holds a file hard-linked to one
        outside, installs and leaves the player's files as they were."""
        build = self.publish("1")

        with self.subTest("linked staging folder"):
            data = self.data_folder("linked")
            mine = os.path.join(self.sandbox.root, "mine")
            other = os.path.join(self.sandbox.root, "mine-too")
            os.makedirs(mine)
            os.makedirs(other)
            # Where the build has an executable and a data folder.
            with open(os.path.join(mine, GAME), "w") as f:
                f.write("the player's own")
            with open(os.path.join(other, "big.pak"), "w") as f:
                f.write("the player's own too")
            os.mkfifo(os.path.join(mine, "pipe"))
            os.symlink(other, os.path.join(mine, "data"))
            before = (snapshot(mine), snapshot(other))
            os.makedirs(os.path.join(data, "versions"))
            os.symlink(mine, os.path.join(data, "versions", "1.partial"))
            self.server.requests.clear()
            self.install("1", build, data)
            self.assertEqual((snapshot(mine), snapshot(other)), before)
            self.assertFalse(os.path.islink(self.version_path("1", data=data)))
            self.assert_build(self.version_path("1", data=data), self.files(), exact=True)
            self.assertEqual(os.listdir(os.path.join(data, "versions")), ["1"])
            self.assertNotIn("/game-1.tar.gz", self.server.paths())

        with self.subTest("hard-linked staged file"):
            data = self.data_folder("hard-linked")
            # Nearly the build's file: finishing it where it lies would write into the outside one.
            outside = os.path.join(self.sandbox.root, "outside.pak")
            damaged = self.big[:300_000] + b"X" * 64 + self.big[300_064:]
            with open(outside, "wb") as f:
                f.write(damaged)
            staged = os.path.join(data, "versions", "1.partial", "data", "big.pak")
            os.makedirs(os.path.dirname(staged))
            os.link(outside, staged)
            self.server.requests.clear()
            self.install("1", build, data)
            with open(outside, "rb") as f:
                self.assertTrue(f.read() == damaged, "the outside file was written")
            self.assert_build(self.version_path("1", data=data), self.files(), exact=True)
            self.assertNotIn("/game-1.tar.gz", self.server.paths())

    def test_a_complete_staging_folder_is_finished_with_its_modes_and_no_download(self):
        """A staging folder that already holds the whole build, its executable
        not marked runnable, becomes the version with the index's modes and
        nothing fetched but the index."""
        build = self.publish("2.0")
        staging = os.path.join(self.sandbox.data, "versions", "2.0.partial")
        shutil.copytree(self.folders["2.0"], staging, symlinks=True)
        os.chmod(os.path.join(staging, GAME), 0o644)
        self.install("2.0", build)
        self.assertEqual(stat.S_IMODE(os.stat(self.version_path("2.0", GAME)).st_mode), 0o755)
        self.assert_build(self.version_path("2.0"), self.files(), exact=True)
        self.assertEqual(self.chunk_gets(), [])
        self.assertNotIn("/game-2.0.tar.gz", self.server.paths())

    def test_versions_on_another_file_system_install_from_the_store(self):
        """With versions/ a link to a folder on another file system, a first
        install from the chunk store installs without the archive."""
        if os.geteuid() != 0:
            self.skipTest("mounting a file system needs root")
        disk = os.path.join(self.sandbox.root, "other-disk")
        os.makedirs(disk)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=32m", "tmpfs", disk],
                                 capture_output=True, text=True)
        if mounted.returncode != 0:
            self.skipTest("can't mount a file system here: " + mounted.stderr.strip())
        self.addCleanup(subprocess.run, ["umount", "-l", disk], capture_output=True)
        os.makedirs(os.path.join(disk, "versions"))
        os.makedirs(self.sandbox.data)
        os.symlink(os.path.join(disk, "versions"), os.path.join(self.sandbox.data, "versions"))
        self.install("1", self.publish("1"))
        self.assertNotIn("/game-1.tar.gz", self.server.paths())
        self.assertTrue(self.chunk_gets())
        self.assertTrue(os.path.islink(os.path.join(self.sandbox.data, "versions")))
        self.assertEqual(os.listdir(os.path.join(disk, "versions")), ["1"])
        self.assert_build(os.path.join(disk, "versions", "1"), self.files(), exact=True)


if __name__ == "__main__":
    unittest.main()
