"""The channel a player chooses: names the command line refuses, a record
in the data folder that is not a channel name or stands where a player's
things are, and a channel whose manifest is missing."""

import hashlib
import json
import os
import shutil
import unittest

import harness

RULE = 'a channel is 1 to 32 letters, digits, "-" or "_"'
GAME = "Quillhaven.x86_64"


def no_manifest_line(channel, url):
    return (f'the "{channel}" channel has no manifest ({url}: 404 Not Found): '
            "following the default channel this time (--channel default leaves it)\n")


class ChannelTest(harness.LauncherTest):
    def setUp(self):
        super().setUp()
        self.sandbox.install_game("1.0")
        self.record = os.path.join(self.sandbox.data, "channel")

    def test_a_name_that_is_no_channel_is_a_usage_error(self):
        for name in ("../x", "beta/../../x", "be ta", "beta?x=1", "", "b" * 33, "bêta"):
            with self.subTest(name=name):
                result = self.sandbox.run(["--no-install", "--channel", name])
                self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
                self.assertEqual(result.stderr.splitlines()[0],
                                 "invalid value " + json.dumps(name, ensure_ascii=False) + " for -channel: " + RULE)
                self.assertFalse(os.path.exists(self.record))
                self.assertEqual(self.server.paths(), [])

    def test_a_hostile_record_is_the_default_channel(self):
        cases = [
            ("a path", b"../../evil\n", '"../../evil" is no channel'),
            ("a query", b"beta?x=1\n", '"beta?x=1" is no channel'),
            ("two names", b"beta\nalpha\n", '"beta\\nalpha" is no channel'),
            ("a large file", b"b" * (1 << 20), "File too large"),
            ("a FIFO", None, "is not a regular file"),
        ]
        body = harness.manifest_bytes("1.0")
        harness.serve_manifest(self.server, body)
        for what, content, logged in cases:
            with self.subTest(what):
                if os.path.lexists(self.record):
                    os.remove(self.record)
                if content is None:
                    os.mkfifo(self.record)
                else:
                    with open(self.record, "wb") as f:
                        f.write(content)
                self.server.requests.clear()
                result = self.sandbox.run(["--no-install", "--manifest=" + self.server.url("/manifest.json")])
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertIsNotNone(self.sandbox.game_record(), "the installed game did not start")
                self.assertEqual(self.server.paths(), ["/manifest.json", "/manifest.json.sig"])
                log = self.sandbox.log()
                self.assertIn("ignoring " + self.record, log)
                self.assertIn(logged, log)
                self.assertIn("following the default channel\n", log)

        # Choosing the default channel clears the record.
        os.remove(self.record)
        with open(self.record, "wb") as f:
            f.write(b"../../evil\n")
        result = self.sandbox.run(["--no-install", "--channel=default",
                                   "--manifest=" + self.server.url("/manifest.json")])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertFalse(os.path.lexists(self.record))

    def test_a_record_in_the_way_never_stops_the_start(self):
        url = harness.serve_manifest(self.server, harness.manifest_bytes("1.0"))
        self.server.route("/manifest-beta.json", harness.manifest_bytes("1.0"))
        self.server.route("/manifest-beta.json.sig", harness.sign(harness.manifest_bytes("1.0")))
        for name, notes in (("an empty folder", None), ("a folder of the player's", b"mine")):
            with self.subTest(name):
                shutil.rmtree(self.record, ignore_errors=True)
                os.makedirs(self.record)
                if notes is not None:
                    with open(os.path.join(self.record, "notes.txt"), "wb") as f:
                        f.write(notes)
                self.server.requests.clear()
                result = self.sandbox.run(["--no-install", "--manifest=" + url, "--channel", "beta"])
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertIsNotNone(self.sandbox.game_record(), "the installed game did not start")
                # This start follows the channel chosen, remembered or not.
                self.assertEqual(self.server.paths(), ["/manifest-beta.json", "/manifest-beta.json.sig"])
                if notes is None:
                    with open(self.record) as f:
                        self.assertEqual(f.read(), "beta\n")
                    os.remove(self.record)
                else:
                    self.assertEqual(os.listdir(self.record), ["notes.txt"])
                    self.assertIn("couldn't remember the channel (" + self.record +
                                  " is a folder that isn't empty: left alone)\n", self.sandbox.log())


class ChannelWithoutManifestTest(harness.LauncherTest):
    """A channel whose manifest the server doesn't have: not published yet,
    taken down, or a name mistyped."""

    def publish(self, version, manifest="/manifest.json"):
        """Serves a build of version and a signed manifest naming it at manifest."""
        archive = harness.tar_gz({GAME: (harness.fake_game_script(self.sandbox.record_path), 0o755)})
        self.server.route("/game-" + version + ".tar.gz", archive)
        body = harness.manifest_bytes(version, url=self.server.url("/game-" + version + ".tar.gz"),
                                      sha256=hashlib.sha256(archive).hexdigest())
        self.server.route(manifest, body)
        self.server.route(manifest + ".sig", harness.sign(body))

    def launch(self, folder, *options):
        self.server.requests.clear()
        result = self.sandbox.run(["--no-install", "--dir", folder, "--manifest",
                                   self.server.url("/manifest.json"), *options])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        record = self.sandbox.game_record()
        self.assertIsNotNone(record, self.sandbox.log(folder))
        # A launcher run with --no-install adds to the log: this start's part of it.
        return record["argv"][0], self.sandbox.log(folder).split("Quillhaven launcher 2 (linux)\n")[-1]

    def test_the_default_channel_stands_in_until_the_channels_manifest_is_back(self):
        self.publish("2.0")
        for installed in (None, "1.0"):
            with self.subTest(installed=installed):
                self.server.route("/manifest-beta.json", status=404)
                folder = os.path.join(self.sandbox.root, "data-" + str(installed))
                if installed:
                    self.sandbox.install_game(installed, dir=folder)
                game, log = self.launch(folder, "--channel", "beta")
                self.assertEqual(game, os.path.join(folder, "versions", "2.0", GAME))
                self.assertIn(no_manifest_line("beta", self.server.url("/manifest-beta.json")), log)
                self.assertEqual(self.server.paths(), ["/manifest-beta.json", "/manifest.json", "/manifest.json.sig",
                                                       "/game-2.0.tar.gz"])
                with open(os.path.join(folder, "channel")) as f:
                    self.assertEqual(f.read(), "beta\n")

                # Published again, the channel's manifest is followed at once.
                self.publish("3.0", "/manifest-beta.json")
                game, log = self.launch(folder)
                self.assertEqual(game, os.path.join(folder, "versions", "3.0", GAME))
                self.assertNotIn("has no manifest", log)
                self.assertEqual(self.server.paths(), ["/manifest-beta.json", "/manifest-beta.json.sig",
                                                       "/game-3.0.tar.gz"])

    def test_a_mistyped_channel_takes_the_default_version_and_says_how_to_leave(self):
        self.publish("2.0")
        folder = os.path.join(self.sandbox.root, "data")
        self.sandbox.install_game("1.0", dir=folder)
        game, log = self.launch(folder, "--channel", "bta")
        self.assertEqual(game, os.path.join(folder, "versions", "2.0", GAME))
        self.assertIn(no_manifest_line("bta", self.server.url("/manifest-bta.json")), log)
        game, log = self.launch(folder, "--channel", "default")
        self.assertNotIn("has no manifest", log)
        self.assertFalse(os.path.exists(os.path.join(folder, "channel")))
        self.assertEqual(self.server.paths(), ["/manifest.json", "/manifest.json.sig"])

    def test_with_nothing_installed_and_no_manifest_at_all_the_error_names_the_channel(self):
        box = harness.ErrorBox(self.sandbox.root)
        result = self.sandbox.run(["--no-install", "--manifest", self.server.url("/manifest.json"),
                                   "--channel", "beta"], env=box.env())
        self.assertEqual((result.returncode, result.stderr), (1, ""))
        message = ("Couldn't get the current version from the update server, and the game isn't installed yet.\n\n"
                   'manifest: 404 Not Found\n\n(on the "beta" channel, which has no manifest: '
                   "following the default channel this time; --channel default leaves it)")
        self.assertEqual(box.text(), message + "\n\n" + harness.ADVICE_SERVER)
        self.assertIn(message + "\n", self.sandbox.log())
        self.assertEqual(self.server.paths(), ["/manifest-beta.json", "/manifest.json"])

    def test_only_a_missing_manifest_sends_a_channel_to_the_default_one(self):
        self.publish("2.0")
        beta = harness.manifest_bytes("3.0")
        cases = (
            ("a failing server", lambda: self.server.route("/manifest-beta.json", status=503),
             "manifest: 503 Service Unavailable"),
            ("no signature", lambda: self.server.route("/manifest-beta.json", beta),
             "manifest: no signature (404 Not Found)"),
            ("a bad signature", lambda: self.server.route("/manifest-beta.json.sig", b"AAAA\n"),
             "manifest refused: "),
        )
        folder = os.path.join(self.sandbox.root, "data")
        self.sandbox.install_game("1.0", dir=folder)
        for name, serve, why in cases:
            with self.subTest(name):
                serve()
                game, log = self.launch(folder, "--channel", "beta")
                self.assertEqual(game, os.path.join(folder, "versions", "1.0", GAME))
                self.assertIn("no usable manifest (" + why, log)
                self.assertNotIn("has no manifest", log)
                self.assertNotIn("/manifest.json", self.server.paths())


if __name__ == "__main__":
    unittest.main()
