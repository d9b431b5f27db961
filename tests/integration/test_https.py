"""The launcher over HTTPS: its own TLS stack finds the certificates to trust
(SSL_CERT_FILE, SSL_CERT_DIR, or the system's), and refuses a server whose
certificate doesn't hold, installing nothing."""

import hashlib
import os
import shutil
import subprocess
import tempfile
import unittest

import harness

GAME = "Quillhaven.x86_64"


class HttpsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pki_dir = tempfile.mkdtemp(prefix="qh-pki-")
        cls.pki = harness.make_pki(cls.pki_dir)
        # A hashed folder holding the authority, as SSL_CERT_DIR expects.
        cls.ca_dir = os.path.join(cls.pki_dir, "certs")
        os.mkdir(cls.ca_dir)
        shutil.copy(cls.pki["ca"], cls.ca_dir)
        subprocess.run(["openssl", "rehash", cls.ca_dir], check=True, capture_output=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.pki_dir, ignore_errors=True)

    def setUp(self):
        self.sandbox = harness.Sandbox()
        self.addCleanup(self.sandbox.cleanup)

    def publish(self, certificate):
        """An HTTPS server with certificate serving a signed manifest and game
        1; returns the launcher's arguments."""
        server = harness.Server(tls=self.pki[certificate])
        self.addCleanup(server.stop)
        archive = harness.tar_gz({GAME: (harness.fake_game_script(self.sandbox.record_path), 0o755)})
        server.route("/game.tar.gz", archive)
        manifest = harness.manifest_bytes("1", url=server.url("/game.tar.gz"),
                                          sha256=hashlib.sha256(archive).hexdigest())
        return ["--no-install", "--manifest=" + harness.serve_manifest(server, manifest)]

    def test_installs_with_the_certificates_it_is_told_of(self):
        for name, env in (("bundle file", {"SSL_CERT_FILE": self.pki["ca"]}),
                          ("hashed folder", {"SSL_CERT_DIR": self.ca_dir})):
            with self.subTest(name):
                self.sandbox.cleanup()
                self.sandbox = harness.Sandbox()
                self.addCleanup(self.sandbox.cleanup)
                result = self.sandbox.run(self.publish("server"), env=env)
                self.assertEqual(result.returncode, 0, self.sandbox.log())
                self.assertIsNotNone(self.sandbox.game_record(), self.sandbox.log())
                with open(os.path.join(self.sandbox.data, "current")) as f:
                    self.assertEqual(f.read(), "1\n")

    def test_refuses_a_certificate_that_does_not_hold(self):
        cases = (
            ("another host name", "other", {"SSL_CERT_FILE": self.pki["ca"]}, "subject name"),
            ("an unknown authority", "rogue", {"SSL_CERT_FILE": self.pki["ca"]}, "certificate"),
            ("not among the system's", "server", {"SSL_CERT_FILE": None, "SSL_CERT_DIR": None}, "certificate"),
            ("a bundle file that isn't there", "server", {"SSL_CERT_FILE": "/nonexistent/ca.pem"}, "CA cert"),
        )
        for name, certificate, env, problem in cases:
            with self.subTest(name):
                self.sandbox.cleanup()
                self.sandbox = harness.Sandbox()
                self.addCleanup(self.sandbox.cleanup)
                box = harness.ErrorBox(self.sandbox.root)
                result = self.sandbox.run(self.publish(certificate), env={**env, **box.env()})
                log = self.sandbox.log()
                self.assertEqual(result.returncode, 1, log)
                self.assertTrue(box.text().endswith("\n\n" + harness.ADVICE_CERTIFICATE), box.text())
                self.assertIn("no usable manifest (manifest: GET https://127.0.0.1:", log)
                self.assertIn("SSL", log)
                self.assertIn(problem, log)
                self.assertIsNone(self.sandbox.game_record(timeout=0.2))
                self.assertFalse(os.path.exists(os.path.join(self.sandbox.data, "versions")), log)


if __name__ == "__main__":
    unittest.main()
