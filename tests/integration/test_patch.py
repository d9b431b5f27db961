"""Updates that fetch only what changed, through the real launcher and the
real publisher: a build indexed into a chunk store, patched from the
installed version, repaired, and the archive as the fallback."""

import hashlib
import json
import os
import random
import re
import select
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
import zlib

import harness

GAME = "Quillhaven.x86_64"


def publisher():
    return os.path.join(harness.BUILD, "quillhaven-publish")


class PatchTest(harness.LauncherTest):
    def setUp(self):
        super().setUp()
        self.work = tempfile.mkdtemp(prefix="qh-publish-", dir=self.sandbox.root)
        self.store = os.path.join(self.work, "store")
        rng = random.Random(5)
        self.big = bytes(rng.getrandbits(8) for _ in range(3 << 20))
        self.builds = {}

    def build_folder(self, version, big):
        folder = os.path.join(self.work, "build-" + version)
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(os.path.join(folder, "data"))
        with open(os.path.join(folder, GAME), "w") as f:
            f.write(harness.fake_game_script(self.sandbox.record_path))
        os.chmod(os.path.join(folder, GAME), 0o755)
        with open(os.path.join(folder, "data", "big.pak"), "wb") as f:
            f.write(big)
        os.symlink("big.pak", os.path.join(folder, "data", "latest.pak"))
        return folder

    def publish(self, version, big, index_sha256=None, pak_mode=None, with_index=True, with_archive=True):
        """Indexes the build into the store, serves the store's chunks, the
        index, the archive and a signed manifest (naming the index unless
        with_index is false); returns the launcher's arguments and what
        `index` printed. pak_mode: big.pak's mode in the build folder.
        Without the archive its route serves a stand-in, for large builds
        whose archive no test reaches."""
        folder = self.build_folder(version, big)
        if pak_mode is not None:
            os.chmod(os.path.join(folder, "data", "big.pak"), pak_mode)
        served, out = harness.serve_indexed(self.server, publisher(), folder, self.store,
                                            os.path.join(self.work, version + ".index"), version)
        files = {GAME: (harness.fake_game_script(self.sandbox.record_path), 0o755),
                 "data/big.pak": (big, 0o644), "data/latest.pak": harness.Symlink("big.pak")}
        archive = harness.tar_gz(files) if with_archive else b"no archive"
        self.server.route("/game-" + version + ".tar.gz", archive)
        build = {"url": self.server.url("/game-" + version + ".tar.gz"), "sha256": hashlib.sha256(archive).hexdigest()}
        if with_index:
            build["index"] = dict(served, sha256=index_sha256 or served["sha256"])
        self.builds[version] = build
        return self.serve(version, build), out

    def serve(self, version, build):
        """Serves a signed manifest naming build as version; returns the launcher's arguments."""
        manifest = json.dumps({"version": version, "files": {"linux": build}}).encode()
        return ["--no-install", "--manifest=" + harness.serve_manifest(self.server, manifest)]

    def installed_big(self, version):
        with open(os.path.join(self.sandbox.data, "versions", version, "data", "big.pak"), "rb") as f:
            return f.read()

    def version_path(self, version, *names):
        return os.path.join(self.sandbox.data, "versions", version, *names)

    def assert_started(self, r, version="1"):
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        record = self.sandbox.game_record()
        self.assertIsNotNone(record, self.sandbox.log())
        self.assertEqual(record["cwd"], self.version_path(version))

    def new_chunks(self, old, new):
        """The chunks of the index new that the index old lacks."""
        def chunks(version):
            with open(os.path.join(self.work, version + ".index")) as f:
                return {line.split()[1] for line in f if line.startswith("chunk ")}
        return sorted(chunks(new) - chunks(old))

    def chunk_gets(self):
        return [p for p in self.server.paths() if p.startswith("/store/")]

    def install_first(self):
        args, _ = self.publish("1", self.big)
        r = self.sandbox.run(args)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIsNotNone(self.sandbox.game_record())
        # A first install with an index comes from the store.
        self.assertNotIn("/game-1.tar.gz", self.server.paths())
        self.assertTrue(self.chunk_gets())
        self.server.requests.clear()
        return args

    def test_an_update_fetches_only_the_changed_chunks(self):
        self.install_first()
        patched = self.big[:1 << 20] + b"a patch" + self.big[1 << 20:]
        args, printed = self.publish("2", patched)
        # The store took the chunks around the change only.
        self.assertRegex(printed, r", [123] new in the store")
        r = self.sandbox.run(args)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        record = self.sandbox.game_record()
        self.assertEqual(record["cwd"], os.path.join(self.sandbox.data, "versions", "2"))
        self.assertEqual(self.installed_big("2"), patched)
        self.assertEqual(os.readlink(os.path.join(self.sandbox.data, "versions", "2", "data", "latest.pak")),
                         "big.pak")
        self.assertNotIn("/game-2.tar.gz", self.server.paths())
        self.assertLessEqual(len(self.chunk_gets()), 3)
        self.assertTrue(os.path.exists(os.path.join(self.sandbox.data, "indexes", "2")))
        self.assertFalse(os.path.exists(os.path.join(self.sandbox.data, "chunks", "2")))

    def store_paths(self, version):
        """The store's paths of the index's chunks, each once, in the build's order."""
        paths = []
        with open(os.path.join(self.work, version + ".index")) as f:
            for line in f:
                if line.startswith("chunk "):
                    digest = line.split()[1]
                    path = "/store/" + digest[:2] + "/" + digest
                    if path not in paths:
                        paths.append(path)
        return paths

    def assert_same_tree(self, built, installed):
        def tree(root):
            found = {}
            for folder, dirs, names in os.walk(root):
                for name in dirs + names:
                    path = os.path.join(folder, name)
                    rel = os.path.relpath(path, root)
                    if os.path.islink(path):
                        found[rel] = ("link", os.readlink(path))
                    elif os.path.isfile(path):
                        # Files are installed readable by everyone.
                        mode = os.stat(path).st_mode & 0o777 | 0o644
                        with open(path, "rb") as f:
                            found[rel] = ("file", mode, hashlib.sha256(f.read()).hexdigest())
                    else:
                        found[rel] = ("folder",)
            return found
        self.assertEqual(tree(installed), tree(built))

    def test_a_first_install_comes_from_the_store_with_the_exact_tree(self):
        args, _ = self.publish("1", self.big, with_archive=False, pak_mode=0o600)
        r = self.sandbox.run(args)
        self.assert_started(r)
        self.assert_same_tree(os.path.join(self.work, "build-1"), self.version_path("1"))
        self.assertEqual(sorted(self.chunk_gets()), sorted(self.store_paths("1")))
        self.assertIn("installing from the chunk store: fetching", self.sandbox.log())
        self.assertFalse(os.path.exists(os.path.join(self.sandbox.data, "chunks")))
        self.assertEqual(os.listdir(os.path.join(self.sandbox.data, "versions")), ["1"])
        self.assertTrue(os.path.exists(os.path.join(self.sandbox.data, "indexes", "1")))

    def test_a_first_install_killed_anywhere_goes_on_to_the_exact_build(self):
        rng = random.Random(11)
        big = rng.randbytes(12 << 20)
        args, _ = self.publish("1", big, with_archive=False)
        paths = self.store_paths("1")
        size = {p: len(self.server.lookup(p).body) for p in paths}
        clean = sum(size.values())
        for trial in range(3):
            with self.subTest(trial=trial):
                shutil.rmtree(self.sandbox.data, ignore_errors=True)
                self.server.requests.clear()
                # One chunk held half-sent, and the kill once a random number
                # of the others have been asked for.
                held = rng.randrange(1, len(paths) - 1)
                body = self.server.lookup(paths[held]).body
                self.server.route(paths[held], body, stall_after=len(body) // 2)
                kill_after = rng.randrange(held + 1, len(paths))
                proc = self.sandbox.start(args)
                self.addCleanup(lambda p=proc: p.poll() is None and p.kill())
                deadline = time.monotonic() + 60
                while len(self.chunk_gets()) < kill_after and proc.poll() is None:
                    self.assertLess(time.monotonic(), deadline, "the launcher asked for too few chunks")
                    time.sleep(0.01)
                proc.kill()
                proc.communicate()
                self.server.route(paths[held], body)
                r = self.sandbox.run(args)
                self.assert_started(r)
                self.assertIn("going on with the install of 1 from the chunk store", self.sandbox.log())
                self.assert_same_tree(os.path.join(self.work, "build-1"), self.version_path("1"))
                self.assertFalse(os.path.exists(os.path.join(self.sandbox.data, "chunks")))
                self.assertEqual(os.listdir(os.path.join(self.sandbox.data, "versions")), ["1"])
                fetched = sum(size[p] for p in self.chunk_gets())
                self.assertLessEqual(fetched, clean * 1.1 + 4 * (1 << 20), (fetched, clean))

    def test_repair_fetches_only_what_differs_then_starts_the_game(self):
        args = self.install_first()
        path = os.path.join(self.sandbox.data, "versions", "1", "data", "big.pak")
        with open(path, "r+b") as f:
            f.seek(2 << 20)
            f.write(b"damaged")
        os.remove(os.path.join(self.sandbox.data, "versions", "1", "data", "latest.pak"))
        r = self.sandbox.run(["--repair"] + args)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIsNotNone(self.sandbox.game_record())
        log = self.sandbox.log()
        self.assertIn("repaired data/big.pak\n", log)
        self.assertIn("repaired data/latest.pak\n", log)
        self.assertNotIn("repaired " + GAME, log)
        self.assertEqual(self.installed_big("1"), self.big)
        self.assertEqual(len(self.chunk_gets()), 1)

    def test_a_store_missing_a_chunk_falls_back_to_the_archive(self):
        self.install_first()
        patched = self.big[:1 << 20] + b"a patch" + self.big[1 << 20:]
        args, _ = self.publish("2", patched)
        new = self.new_chunks("1", "2")
        self.server.route("/store/" + new[0][:2] + "/" + new[0], b"gone", status=404, reason="Not Found")
        r = self.sandbox.run(args)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("patching failed (chunk " + self.server.url("/store/" + new[0][:2] + "/" + new[0]) +
                      ": 404 Not Found): downloading the whole build", self.sandbox.log())
        self.assertIn("/game-2.tar.gz", self.server.paths())
        self.assertEqual(self.installed_big("2"), patched)

    def test_an_index_unlike_its_hash_is_refused(self):
        self.install_first()
        patched = self.big[:1 << 20] + b"a patch" + self.big[1 << 20:]
        args, _ = self.publish("2", patched, index_sha256="0" * 64)
        r = self.sandbox.run(args)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertRegex(self.sandbox.log(), r"patching failed \(index: the download is damaged \(checksum "
                                             r"[0-9a-f]{12}, expected 000000000000\)\)")
        self.assertEqual(self.chunk_gets(), [])
        self.assertEqual(self.installed_big("2"), patched)

    def test_the_first_failed_chunk_ends_the_other_transfers(self):
        self.install_first()
        patched = self.big[:1 << 20] + b"one" + self.big[1 << 20:(5 << 19)] + b"two" + self.big[5 << 19:]
        args, _ = self.publish("2", patched)
        new = self.new_chunks("1", "2")
        self.assertGreaterEqual(len(new), 2)
        self.server.route("/store/" + new[0][:2] + "/" + new[0], b"gone", status=404, reason="Not Found")
        # Would hold its transfer for the minute a stalled one is given.
        self.server.route("/store/" + new[1][:2] + "/" + new[1], b"x" * 100, stall_after=1)
        r = self.sandbox.run(args, timeout=40)
        self.assert_started(r, "2")
        self.assertIn("patching failed (chunk " + self.server.url("/store/" + new[0][:2] + "/" + new[0]) +
                      ": 404 Not Found): downloading the whole build", self.sandbox.log())
        self.assertEqual(self.installed_big("2"), patched)

    def test_repair_rewrites_nothing_when_only_the_umask_made_the_modes(self):
        # The player's umask, and big.pak's mode in the publisher's build folder.
        for umask, pak_mode in ((0o077, 0o644), (0o027, 0o644), (0o022, 0o664)):
            with self.subTest(umask=oct(umask), pak_mode=oct(pak_mode)):
                args, _ = self.publish("1", self.big, pak_mode=pak_mode)
                args += ["--dir=" + os.path.join(self.sandbox.root, "data-" + oct(umask) + oct(pak_mode))]
                before = os.umask(umask)
                try:
                    self.assert_started_anywhere(self.sandbox.run(args))
                    self.server.requests.clear()
                    r = self.sandbox.run(["--repair"] + args)
                finally:
                    os.umask(before)
                self.assert_started_anywhere(r)
                self.assertNotIn("repaired", r.stdout)
                self.assertEqual(self.chunk_gets(), [])

    def assert_started_anywhere(self, r):
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIsNotNone(self.sandbox.game_record(), r.stdout)

    def test_repair_never_deletes_through_a_linked_folder(self):
        args = self.install_first()
        # The player moved data/ to another disk, and keeps things of their
        # own there, one of them where the build has a file.
        moved = os.path.join(self.sandbox.root, "other-disk", "data")
        shutil.move(self.version_path("1", "data"), moved)
        os.symlink(moved, self.version_path("1", "data"))
        os.remove(os.path.join(moved, "big.pak"))
        os.makedirs(os.path.join(moved, "big.pak"))
        for name in ("big.pak/save.dat", "notes.txt"):
            with open(os.path.join(moved, name), "w") as f:
                f.write("the player's own")
        r = self.sandbox.run(["--repair"] + args)
        self.assert_started(r)
        self.assertIn("its folder is a link", self.sandbox.log())
        for name in ("big.pak/save.dat", "notes.txt"):
            with open(os.path.join(moved, name)) as f:
                self.assertEqual(f.read(), "the player's own")

    def test_an_update_never_empties_a_folder_linked_into_the_data_folder(self):
        for name in ("chunks", "indexes"):
            with self.subTest(name):
                data = os.path.join(self.sandbox.root, "data-" + name)
                mine = os.path.join(self.sandbox.root, "mine-" + name)
                os.makedirs(os.path.join(mine, "1"))
                for f in ("1/save.dat", "notes.txt"):
                    with open(os.path.join(mine, f), "w") as out:
                        out.write("the player's own")
                os.makedirs(data)
                os.symlink(mine, os.path.join(data, name))
                args, _ = self.publish("1", self.big)
                self.assert_started_anywhere(self.sandbox.run(args + ["--dir=" + data]))
                patched = self.big[:1 << 20] + b"a patch" + self.big[1 << 20:]
                args, _ = self.publish("2", patched)
                r = self.sandbox.run(args + ["--dir=" + data])
                self.assert_started_anywhere(r)
                self.assertEqual(self.sandbox.game_record()["cwd"], os.path.join(data, "versions", "2"))
                self.assertEqual(sorted(os.listdir(mine)), ["1", "notes.txt"])
                self.assertEqual(os.listdir(os.path.join(mine, "1")), ["save.dat"])
                # chunks/ is no folder of this launcher's any more: a link there is the player's.
                if name == "indexes":
                    self.assertIn(os.path.join(data, name) + " is not a folder of the launcher's: left alone", r.stdout)

    def test_a_fifo_never_holds_up_a_repair_or_a_patch(self):
        args = self.install_first()
        os.remove(self.version_path("1", "data", "big.pak"))
        os.mkfifo(self.version_path("1", "data", "big.pak"))
        self.assert_started(self.sandbox.run(["--repair"] + args))
        self.assertEqual(self.installed_big("1"), self.big)

        patched = self.big[:1 << 20] + b"a patch" + self.big[1 << 20:]
        args, _ = self.publish("2", patched)
        new = self.new_chunks("1", "2")
        os.makedirs(os.path.join(self.sandbox.data, "chunks", "2"))
        os.mkfifo(os.path.join(self.sandbox.data, "chunks", "2", new[0]))
        self.assert_started(self.sandbox.run(args), "2")
        self.assertEqual(self.installed_big("2"), patched)

    def test_a_signed_index_naming_the_version_folder_is_refused(self):
        args = self.install_first()
        chunk = b"hello"
        sha = hashlib.sha256(chunk).hexdigest()
        deflate = zlib.compressobj(9, zlib.DEFLATED, -15)
        stored = deflate.compress(chunk) + deflate.flush()
        self.server.route("/store/" + sha[:2] + "/" + sha, stored)
        for path in (".", "data/.."):
            with self.subTest(path):
                index = f"quillhaven-index 1\nfile 644 5 {path}\nchunk {sha} 5 {len(stored)}\n".encode()
                self.server.route("/evil.index", index)
                build = dict(self.builds["1"], index={"url": self.server.url("/evil.index"),
                                                      "sha256": hashlib.sha256(index).hexdigest(),
                                                      "store": self.server.url("/store/")})
                r = self.sandbox.run(["--repair"] + self.serve("1", build))
                self.assert_started(r)
                self.assertIn('(bad index: line 2: "' + path + "\" names the build's folder itself)", self.sandbox.log())
                self.assertEqual(self.installed_big("1"), self.big)

    def test_repair_without_an_index_puts_back_the_archive_keeping_the_players_files(self):
        args, _ = self.publish("1", self.big, with_index=False)
        self.assert_started(self.sandbox.run(args))
        os.remove(self.version_path("1", "data", "big.pak"))
        os.makedirs(self.version_path("1", "mods"))
        with open(self.version_path("1", "mods", "mine.pak"), "w") as f:
            f.write("the player's own")
        r = self.sandbox.run(["--repair"] + args)
        self.assert_started(r)
        self.assertIn("the manifest gives Quillhaven 1 no index: using the archive", self.sandbox.log())
        self.assertEqual(self.installed_big("1"), self.big)
        with open(self.version_path("1", "mods", "mine.pak")) as f:
            self.assertEqual(f.read(), "the player's own")

    def test_a_start_clears_what_an_update_killed_after_current_left(self):
        args = self.install_first()
        for name in ("chunks/1/" + "ab" * 32, "chunks/0.9/" + "cd" * 32, "indexes/.1-1234567"):
            os.makedirs(os.path.dirname(os.path.join(self.sandbox.data, name)), exist_ok=True)
            with open(os.path.join(self.sandbox.data, name), "w") as f:
                f.write("left behind")
        self.assert_started(self.sandbox.run(args))
        self.assertFalse(os.path.exists(os.path.join(self.sandbox.data, "chunks")))
        self.assertEqual(os.listdir(os.path.join(self.sandbox.data, "indexes")), ["1"])


    def test_writing_and_checking_show_their_progress(self):
        args = self.install_first()
        patched = self.big[:1 << 20] + b"a patch" + self.big[1 << 20:]
        args, _ = self.publish("2", patched)
        r = self.sandbox.run(args)
        self.assert_started(r, "2")
        self.assertIn("Putting Quillhaven 2 together...\n", r.stdout)
        self.assert_moving(r.stdout, "Writing")

        with open(self.version_path("2", "data", "big.pak"), "r+b") as f:
            f.seek(2 << 20)
            f.write(b"damaged")
        r = self.sandbox.run(["--repair"] + args)
        self.assert_started(r, "2")
        self.assertIn("Checking Quillhaven 2...\n", r.stdout)
        self.assert_moving(r.stdout, "Checking")
        # Only the damaged chunk is written, where it belongs.
        self.assertIn("repaired data/big.pak\n", r.stdout)

    def assert_moving(self, out, doing):
        """The terminal showed doing's percentage climb to 100 in several steps."""
        # Read as text, the terminal's "\r" comes as a line break.
        shown = [int(p) for p in re.findall("\n" + doing + r"\.\.\. (\d+)% ", out)]
        self.assertGreaterEqual(len(set(shown)), 3, out)
        self.assertEqual(shown, sorted(shown), out)
        self.assertEqual(shown[-1], 100, out)

    def install_large(self, big):
        """Version 1 with big as data/big.pak, installed as an update from
        the archive leaves it, with its kept index; returns the data folder's
        path."""
        folder = self.build_folder("1", big)
        index = os.path.join(self.work, "1.index")
        subprocess.run([publisher(), "index", folder, "--store", self.store, "-o", index],
                       capture_output=True, check=True)
        os.makedirs(os.path.join(self.sandbox.data, "indexes"))
        shutil.copyfile(index, os.path.join(self.sandbox.data, "indexes", "1"))
        os.makedirs(os.path.join(self.sandbox.data, "versions"))
        shutil.move(folder, self.version_path("1"))
        with open(os.path.join(self.sandbox.data, "current"), "w") as f:
            f.write("1\n")

    def wait_for_output(self, proc, pattern, timeout=120):
        """What proc wrote to its standard output up to the first match of
        pattern; fails when it ends or the time runs out first."""
        seen = b""
        deadline = time.monotonic() + timeout
        while not re.search(pattern, seen):
            left = deadline - time.monotonic()
            self.assertGreater(left, 0, seen[-2000:])
            ready, _, _ = select.select([proc.stdout], [], [], left)
            if ready:
                data = os.read(proc.stdout.fileno(), 65536)
                self.assertNotEqual(data, b"", "ended before showing " + pattern.decode() + ": " + seen.decode()[-2000:])
                seen += data
        return seen.decode()

    def test_a_stop_while_writing_a_large_file_keeps_the_installed_version(self):
        # 256 MiB, a random MiB over and over: every chunk is at hand in version 1.
        big = random.Random(7).randbytes(1 << 20) * 256
        self.install_large(big)
        args, _ = self.publish("2", b"a patch" + big, with_archive=False)
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(sig.name):
                proc = self.sandbox.start(args)
                self.addCleanup(lambda p=proc: p.poll() is None and p.kill())
                # Well inside the large file, neither at its start nor at its end.
                seen = self.wait_for_output(proc, rb"\rWriting\.\.\. ([1-8]\d)% ")
                proc.send_signal(sig)
                out, err = proc.communicate(timeout=30)
                shown = seen + out
                self.assertEqual(proc.returncode, 128 + sig, shown[-2000:] + err)
                self.assertTrue(out.endswith(f" stopped by {sig.name}\n"), out)
                # Stopped where it was, not once the file was written.
                self.assertFalse("Writing... 100%" in shown, shown[-2000:])
                self.assertIsNone(self.sandbox.game_record(timeout=0.5))
                with open(os.path.join(self.sandbox.data, "current")) as f:
                    self.assertEqual(f.read(), "1\n")
                # What was written so far stays for the next start to go on with.
                self.assertEqual(sorted(os.listdir(os.path.join(self.sandbox.data, "versions"))), ["1", "2.partial"])
                self.assertEqual(os.listdir(os.path.join(self.sandbox.data, "indexes")), ["1"])
                self.assertEqual(self.installed_big("1"), big)

    def test_a_stop_while_checking_a_large_file_ends_the_repair(self):
        big = random.Random(7).randbytes(1 << 20) * 256
        self.install_large(big)
        args, _ = self.publish("1", big, with_archive=False)
        proc = self.sandbox.start(["--repair"] + args)
        self.addCleanup(lambda p=proc: p.poll() is None and p.kill())
        seen = self.wait_for_output(proc, rb"\rChecking\.\.\. ([1-8]\d)% ")
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=30)
        shown = seen + out
        self.assertEqual(proc.returncode, 128 + signal.SIGTERM, shown[-2000:] + err)
        self.assertTrue(out.endswith(" stopped by SIGTERM\n"), out)
        self.assertFalse("Checking... 100%" in shown, shown[-2000:])
        self.assertIsNone(self.sandbox.game_record(timeout=0.5))
        self.assertEqual(os.listdir(os.path.join(self.sandbox.data, "versions")), ["1"])
        self.assertEqual(self.installed_big("1"), big)

if __name__ == "__main__":
    unittest.main()
