"""Updates that fetch only what changed, through the real launcher and the
real publisher: a build indexed into a chunk store, patched from the
installed version, repaired, and the archive as the fallback."""

import hashlib
import json
import os
import random
import subprocess
import tempfile
import unittest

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

    def build_folder(self, version, big):
        folder = os.path.join(self.work, "build-" + version)
        os.makedirs(os.path.join(folder, "data"))
        with open(os.path.join(folder, GAME), "w") as f:
            f.write(harness.fake_game_script(self.sandbox.record_path))
        os.chmod(os.path.join(folder, GAME), 0o755)
        with open(os.path.join(folder, "data", "big.pak"), "wb") as f:
            f.write(big)
        os.symlink("big.pak", os.path.join(folder, "data", "latest.pak"))
        return folder

    def publish(self, version, big, index_sha256=None):
        """Indexes the build into the store, serves the store's chunks, the
        index, the archive and a signed manifest; returns the launcher's
        arguments and what `index` printed."""
        folder = self.build_folder(version, big)
        index = os.path.join(self.work, version + ".index")
        out = subprocess.run([publisher(), "index", folder, "--store", self.store, "-o", index],
                             capture_output=True, text=True, check=True).stdout
        for root, _, names in os.walk(self.store):
            for name in names:
                with open(os.path.join(root, name), "rb") as f:
                    self.server.route("/store/" + os.path.relpath(os.path.join(root, name), self.store), f.read())
        with open(index, "rb") as f:
            index_bytes = f.read()
        self.server.route("/" + version + ".index", index_bytes)
        files = {GAME: (harness.fake_game_script(self.sandbox.record_path), 0o755),
                 "data/big.pak": (big, 0o644), "data/latest.pak": harness.Symlink("big.pak")}
        archive = harness.tar_gz(files)
        self.server.route("/game-" + version + ".tar.gz", archive)
        manifest = json.dumps({"version": version, "files": {"linux": {
            "url": self.server.url("/game-" + version + ".tar.gz"),
            "sha256": hashlib.sha256(archive).hexdigest(),
            "index": {"url": self.server.url("/" + version + ".index"),
                      "sha256": index_sha256 or hashlib.sha256(index_bytes).hexdigest(),
                      "store": self.server.url("/store/")}}}}).encode()
        return ["--no-install", "--manifest=" + harness.serve_manifest(self.server, manifest)], out

    def installed_big(self, version):
        with open(os.path.join(self.sandbox.data, "versions", version, "data", "big.pak"), "rb") as f:
            return f.read()

    def chunk_gets(self):
        return [p for p in self.server.paths() if p.startswith("/store/")]

    def install_first(self):
        args, _ = self.publish("1", self.big)
        r = self.sandbox.run(args)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIsNotNone(self.sandbox.game_record())
        self.assertIn("/game-1.tar.gz", self.server.paths())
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
        before = set()
        with open(os.path.join(self.work, "1.index")) as f:
            before = {line.split()[1] for line in f if line.startswith("chunk ")}
        with open(os.path.join(self.work, "2.index")) as f:
            new = sorted({line.split()[1] for line in f if line.startswith("chunk ")} - before)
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


if __name__ == "__main__":
    unittest.main()
