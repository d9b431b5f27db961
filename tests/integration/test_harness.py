"""Smoke test of the test harness itself: the server's answer shapes and
the fake game's record."""

import http.client
import os
import subprocess
import unittest

import harness


class ServerTest(unittest.TestCase):
    def test_routes_status_reason_headers_and_requests(self):
        with harness.Server() as server:
            server.route("/a", b"hello", status=418, reason="Teapot Here", headers={"X-Test": "1"})
            conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=5)
            conn.request("GET", "/a?x=1", headers={"Cache-Control": "no-cache"})
            resp = conn.getresponse()
            self.assertEqual((resp.status, resp.reason, resp.read()), (418, "Teapot Here", b"hello"))
            self.assertEqual(resp.getheader("X-Test"), "1")
            conn.request("GET", "/missing")
            resp = conn.getresponse()
            self.assertEqual(resp.status, 404)
            resp.read()
            self.assertEqual(server.paths(), ["/a?x=1", "/missing"])
            self.assertEqual(server.requests[0][2].get("Cache-Control"), "no-cache")
            conn.close()

    def test_no_length_drop_and_stall(self):
        with harness.Server() as server:
            server.route("/nolen", b"x" * 1000, no_length=True)
            server.route("/drop", b"y" * 1000, drop_after=10)
            server.route("/stall", b"z" * 1000, stall_after=5)
            conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=5)
            conn.request("GET", "/nolen")
            resp = conn.getresponse()
            self.assertIsNone(resp.getheader("Content-Length"))
            self.assertEqual(resp.read(), b"x" * 1000)
            conn.close()

            conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=5)
            conn.request("GET", "/drop")
            resp = conn.getresponse()
            self.assertEqual(resp.getheader("Content-Length"), "1000")
            with self.assertRaises(http.client.IncompleteRead):
                resp.read()
            conn.close()

            conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=0.5)
            conn.request("GET", "/stall")
            resp = conn.getresponse()
            self.assertEqual(resp.read(5), b"zzzzz")
            with self.assertRaises(TimeoutError):
                resp.read(1)
            conn.close()
        # Leaving the block with a stalled connection must not hang.


class SandboxTest(unittest.TestCase):
    def test_fake_game_records_argv_cwd_env(self):
        with harness.Sandbox() as box:
            game = box.install_game("1.0")
            with open(os.path.join(box.data, "current")) as f:
                self.assertEqual(f.read(), "1.0\n")
            cwd = os.path.dirname(game)
            subprocess.run([game, "a b", "-x", ""], cwd=cwd, env={"PWD": "/elsewhere", "K": "v"},
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, check=True)
            rec = box.game_record()
            self.assertEqual(rec["argv"], [game, "a b", "-x", ""])
            self.assertEqual(rec["cwd"], cwd)
            self.assertEqual(rec["env"], {"PWD": "/elsewhere", "K": "v"})

    def test_signature_shape(self):
        sig = harness.sign(b"{}")
        self.assertEqual(len(sig), 89)
        self.assertTrue(sig.endswith(b"\n"))


if __name__ == "__main__":
    unittest.main()
