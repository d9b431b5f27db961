"""The channel a player chooses: names the command line refuses, and a
record in the data folder that is not a channel name."""

import json
import os
import unittest

import harness

RULE = 'a channel is 1 to 32 letters, digits, "-" or "_"'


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


if __name__ == "__main__":
    unittest.main()
