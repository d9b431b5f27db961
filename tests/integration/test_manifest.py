"""Fetching and checking the signed manifest through the real launcher: the
size limit, the status rule, every signature-file form, the request header,
the error texts in the log, and the broken built-in key. A refused manifest
always falls back to the installed version, so each case also checks that
the game still starts."""

import base64
import json
import os
import subprocess
import tempfile
import unittest

import harness

LIMIT = 1 << 20


def manifest(version="1.0", **members):
    doc = {"version": version, "files": {"linux": {"url": "http://127.0.0.1:9/game.tar.gz", "sha256": "0" * 64}}}
    doc.update(members)
    return json.dumps(doc).encode()


class ManifestTest(harness.LauncherTest):
    def setUp(self):
        super().setUp()
        # The same version as the manifests below: an accepted manifest
        # starts it without downloading anything.
        self.sandbox.install_game("1.0")

    def launch(self, url=None, variant="test-launcher"):
        result = self.sandbox.run(["--no-install", "--manifest=" + (url or self.server.url("/manifest.json"))],
                                  variant=variant)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIsNotNone(self.sandbox.game_record(), "the installed game did not start")
        return self.sandbox.log()

    def assertAccepted(self, url=None):
        log = self.launch(url)
        self.assertNotIn("no usable manifest", log)

    def assertRefused(self, cause, url=None):
        log = self.launch(url)
        self.assertIn("no usable manifest (" + cause + ")\n", log)

    def sig_requested(self):
        return any(p.endswith(".sig") for p in self.server.paths())

    def test_the_backup_key_signs_for_launchers_that_trust_it(self):
        # A launcher built with the signing key and a backup accepts either's
        # signature in the one signature file; one built with the signing
        # key alone refuses the backup's.
        body = manifest()
        cases = [
            ("the signing key, trusted by both", harness.TEST_KEY, "test-launcher-backup", None),
            ("the backup key, trusted beside it", harness.BACKUP_KEY, "test-launcher-backup", None),
            ("the backup key, on a launcher without it", harness.BACKUP_KEY, "test-launcher",
             "manifest refused: the manifest's signature is wrong"),
        ]
        for what, key, variant, refused in cases:
            with self.subTest(what):
                harness.serve_manifest(self.server, body, sig=harness.sign(body, key))
                log = self.launch(variant=variant)
                if refused:
                    self.assertIn("no usable manifest (" + refused + ")\n", log)
                else:
                    self.assertNotIn("no usable manifest", log)

    def test_missing_manifest_or_signature_gives_the_status_text(self):
        self.assertRefused("manifest: 404 Not Found")
        self.assertFalse(self.sig_requested())

        self.server.route("/manifest.json", manifest())
        self.assertRefused("manifest: no signature (404 Not Found)")

    def test_only_status_200_is_accepted(self):
        cases = [
            (dict(status=204), "204 No Content"),
            (dict(status=304), "304 Not Modified"),
            (dict(status=206, body=manifest()), "206 Partial Content"),
            (dict(status=500, reason="Kaputt", body=b"oops"), "500 Kaputt"),
            # The status text is taken as sent: an empty reason phrase stays empty.
            (dict(status=404, reason=""), "404 "),
            (dict(status=299, body=manifest()), "299 "),
        ]
        for route, status_text in cases:
            with self.subTest(status_text):
                self.server.route("/manifest.json", **route)
                self.assertRefused("manifest: " + status_text)
                self.server.route("/manifest.json", manifest())
                self.server.route("/manifest.json.sig", **route)
                self.assertRefused("manifest: no signature (" + status_text + ")")

    def test_size_limit(self):
        body = manifest()
        exact = body + b" " * (LIMIT - len(body))
        harness.serve_manifest(self.server, exact)
        self.assertAccepted()

        over = exact + b"\n"
        self.server.requests.clear()
        harness.serve_manifest(self.server, over)
        self.assertRefused("manifest: too big")
        self.assertFalse(self.sig_requested(), "the signature was fetched for a refused manifest")

        harness.serve_manifest(self.server, body, sig=harness.sign(body) + b" " * LIMIT)
        self.assertRefused("manifest: no signature (too big)")

    def test_an_endless_body_is_cut_off(self):
        # No declared length: the launcher must stop reading on its own.
        self.server.route("/manifest.json", b"[" * (64 * LIMIT), no_length=True)
        self.assertRefused("manifest: too big")

    def test_the_overall_limit_covers_a_stalled_body(self):
        self.server.route("/manifest.json", manifest(), stall_after=5)
        log = self.launch()
        self.assertIn("no usable manifest (manifest: GET " + self.server.url("/manifest.json") + ": Timeout was reached",
                      log)

    def test_signature_file_forms(self):
        body = manifest()
        sig = harness.sign(body).strip()
        self.assertEqual(len(sig), 88)
        cases = [
            ("88 characters and a line break", sig + b"\n", None),
            ("split over two lines", sig[:44] + b"\n" + sig[44:] + b"\n", None),
            ("CRLF and surrounding blanks", b" \t" + sig[:50] + b"\r\n" + sig[50:] + b"\r\n\r\n", None),
            ("86 characters without padding", sig[:86] + b"\n", "the manifest's signature is malformed"),
            ("63 bytes", base64.b64encode(base64.b64decode(sig)[:63]), "the manifest's signature is malformed"),
            ("65 bytes", base64.b64encode(base64.b64decode(sig) + b"x"), "the manifest's signature is malformed"),
            ("empty", b"", "the manifest isn't signed"),
            ("only a line break", b"\n", "the manifest isn't signed"),
            ("another manifest's signature", harness.sign(manifest("1.1")), "the manifest's signature is wrong"),
        ]
        for name, sig_file, error in cases:
            with self.subTest(name):
                harness.serve_manifest(self.server, body, sig=sig_file)
                if error is None:
                    self.assertAccepted()
                else:
                    self.assertRefused("manifest refused: " + error)

    def test_changed_manifest_bytes_are_refused(self):
        body = manifest()
        for changed in (body + b"\n", body.replace(b"1.0", b"1.1"), b" " + body):
            with self.subTest(changed=changed[:20]):
                harness.serve_manifest(self.server, changed, sig=harness.sign(body))
                self.assertRefused("manifest refused: the manifest's signature is wrong")

    def test_both_requests_ask_caches_to_revalidate(self):
        harness.serve_manifest(self.server, manifest())
        self.assertAccepted()
        self.assertEqual([p for _, p, _ in self.server.requests], ["/manifest.json", "/manifest.json.sig"])
        for method, path, headers in self.server.requests:
            self.assertEqual(method, "GET")
            self.assertEqual(headers.get("Cache-Control"), "no-cache", path)
            self.assertNotIn("Accept-Encoding", headers, path)

    def test_signature_url_keeps_the_query_part(self):
        body = manifest()
        self.server.route("/manifest.json", body)
        self.server.route("/manifest.json?channel=beta.sig", harness.sign(body))
        self.assertAccepted(self.server.url("/manifest.json?channel=beta"))
        self.assertEqual(self.server.paths(), ["/manifest.json?channel=beta", "/manifest.json?channel=beta.sig"])

    def test_redirects_are_followed_for_http_only(self):
        body = manifest()
        harness.serve_manifest(self.server, body)
        self.server.route("/old.json", status=302, headers={"Location": "/manifest.json"})
        self.server.route("/old.json.sig", status=301, headers={"Location": "/manifest.json.sig"})
        self.assertAccepted(self.server.url("/old.json"))

        with tempfile.NamedTemporaryFile(suffix=".json") as local:
            local.write(body)
            local.flush()
            self.server.route("/manifest.json", status=302, headers={"Location": "file://" + local.name})
            log = self.launch()
        self.assertIn("no usable manifest (manifest: GET ", log)

        self.assertIn("no usable manifest (manifest: GET ", self.launch("file:///etc/hostname"))

    def test_a_body_cut_short_is_a_read_error(self):
        body = manifest()
        self.server.route("/manifest.json", body, drop_after=10)
        log = self.launch()
        self.assertIn("no usable manifest (manifest: GET " + self.server.url("/manifest.json") + ": ", log)
        self.assertFalse(self.sig_requested())

    def test_signed_bytes_that_are_no_manifest(self):
        cases = [
            (b"<html>not json</html>", None),
            (b"\xef\xbb\xbf" + manifest(), None),
            (manifest() + b" trailing", None),
            (b"null", "manifest: no version"),
            (manifest(version=""), "manifest: no version"),
            (json.dumps({"files": {}}).encode(), "manifest: no version"),
            (json.dumps({"version": 1}).encode(), "manifest: version: expected a string, got a number"),
        ]
        for body, error in cases:
            with self.subTest(body=body[:30]):
                harness.serve_manifest(self.server, body)
                log = self.launch()
                if error is not None:
                    self.assertIn("no usable manifest (" + error + ")\n", log)
                else:
                    self.assertIn("no usable manifest (manifest: ", log)
                    self.assertNotIn("manifest refused", log)
                    self.assertNotIn("no version", log)

    def test_lenient_reading_through_the_launcher(self):
        # Folded member names, unknown members, a duplicate version and
        # invalid UTF-8 in an unknown member all still read as version 1.0.
        body = (b'{"notes": {"text": "caf\xe9", "deep": ' + b"[" * 1000 + b"]" * 1000 + b'},'
                b' "VERSION": "0.1", "Ver\xc5\xbfion": "1.0", "FILES": {"linux": {"URL": "x", "Sha256": "y"}}}')
        harness.serve_manifest(self.server, body)
        self.assertAccepted()


class BadKeyTest(unittest.TestCase):
    def test_a_broken_built_in_key_stops_before_anything_else(self):
        with harness.Sandbox() as sandbox:
            for args in (["--help"], ["--no-install"], ["--bogus-option"]):
                with self.subTest(args=args):
                    result = sandbox.run(args, variant="test-launcher-badkey")
                    self.assertEqual(result.returncode, 2)
                    self.assertIn("launcher: bad manifestPublicKey", result.stderr)
                    self.assertEqual(result.stdout, "")
                    self.assertFalse(os.path.exists(sandbox.data), "the data folder was touched")


class PublishTest(unittest.TestCase):
    """The publisher's tool: what it signs the launcher accepts."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qh-publish-")
        self.addCleanup(subprocess.run, ["rm", "-rf", self.dir])
        self.tool = os.path.join(harness.BUILD, "quillhaven-publish")

    def publish(self, *args):
        return subprocess.run([self.tool, *args], capture_output=True, text=True, cwd=self.dir)

    def test_a_manifest_signed_by_the_tool_is_accepted_by_the_launcher(self):
        game = os.path.join(self.dir, "game.tar.gz")
        with open(game, "wb") as f:
            f.write(harness.tar_gz({"Quillhaven.x86_64": ("#!/bin/sh\n", 0o755)}))
        out = os.path.join(self.dir, "manifest.json")
        made = self.publish("manifest", "--version", "1.0", "--os", "linux", "--url", "http://h/game.tar.gz",
                            "--file", game, "-o", out)
        self.assertEqual(made.returncode, 0, made.stderr)
        signed = self.publish("sign", harness.TEST_KEY, out)
        self.assertEqual(signed.returncode, 0, signed.stderr)
        with open(out + ".sig", "rb") as f:
            sig = f.read()
        self.assertRegex(sig, rb"^[A-Za-z0-9+/]{86}==\n$")
        with open(os.path.join(harness.SOURCE, "tests", "integration", "keys", "test.pub")) as f:
            test_pub = f.read().strip()
        checked = self.publish("verify", test_pub, out)
        self.assertEqual(checked.returncode, 0, checked.stderr)
        self.assertIn('"1.0"', checked.stdout)

        with open(out, "rb") as f:
            body = f.read()
        with harness.Sandbox() as sandbox, harness.Server() as server:
            sandbox.install_game("1.0")
            url = harness.serve_manifest(server, body, sig=sig)
            result = sandbox.run(["--no-install", "--manifest=" + url])
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertIsNotNone(sandbox.game_record())
            self.assertNotIn("no usable manifest", sandbox.log())

    def test_keygen_makes_a_private_file_and_never_overwrites_it(self):
        key = os.path.join(self.dir, "publisher.pem")
        made = self.publish("keygen", key)
        self.assertEqual(made.returncode, 0, made.stderr)
        public = made.stdout.strip()
        self.assertEqual(len(base64.b64decode(public, validate=True)), 32)
        self.assertEqual(os.stat(key).st_mode & 0o777, 0o600)
        with open(key) as f:
            pem = f.read()
        self.assertTrue(pem.startswith("-----BEGIN PRIVATE KEY-----\n"))

        again = self.publish("keygen", key)
        self.assertEqual(again.returncode, 1)
        with open(key) as f:
            self.assertEqual(f.read(), pem)

        # Its own key pair round-trips; another key is told apart.
        doc = os.path.join(self.dir, "m.json")
        with open(doc, "wb") as f:
            f.write(manifest())
        self.assertEqual(self.publish("sign", key, doc).returncode, 0)
        self.assertEqual(self.publish("verify", public, doc).returncode, 0)
        with open(os.path.join(harness.SOURCE, "tests", "integration", "keys", "test.pub")) as f:
            refused = self.publish("verify", f.read().strip(), doc)
        self.assertEqual(refused.returncode, 1)
        self.assertIn("manifest refused: the manifest's signature is wrong", refused.stderr)

    def test_usage_mistakes_exit_with_status_2(self):
        for args in ([], ["frobnicate"], ["keygen"], ["sign", "only-one"], ["verify", "short", "m.json"],
                     ["manifest", "--version", "1"], ["manifest", "--url", "u", "--os", "linux"]):
            with self.subTest(args=args):
                result = self.publish(*args)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertTrue(result.stderr.endswith(
                    "\nquillhaven-publish --help lists the commands and their options\n"), result.stderr)


if __name__ == "__main__":
    unittest.main()
