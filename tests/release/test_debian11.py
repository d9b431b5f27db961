"""The release launcher where players are: inside a minimal Debian 11 root
(glibc 2.31, no libcurl, no CA certificates), fetching from a real HTTPS
server (nginx) on 127.0.0.1 with a test certificate authority.

Needs root (chroot and a private mount namespace) and nginx. Run by CTest in
the release test build with QH_RELEASE (the launcher), QH_SYSROOT (the
Debian 11 root) and QH_SOURCE (the repository) set."""

import hashlib
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE = os.environ.get("QH_SOURCE", "")
sys.path.insert(0, os.path.join(SOURCE, "tests", "integration"))
import harness  # noqa: E402

RELEASE = os.environ.get("QH_RELEASE", "")
ROOT = os.environ.get("QH_SYSROOT", "")
GAME = "Quillhaven.x86_64"
# Folders as the launcher sees them inside the root.
WORK = "/tmp/qh-release-test"
XDG = WORK + "/xdg"
DATA = XDG + "/quillhaven"
CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Nginx:
    """nginx serving folder over HTTPS on 127.0.0.1 with one certificate."""

    def __init__(self, folder, tls, port):
        self.dir = tempfile.mkdtemp(prefix="qh-nginx-")
        conf = os.path.join(self.dir, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""daemon off;
master_process off;
pid {self.dir}/nginx.pid;
error_log {self.dir}/error.log;
events {{ worker_connections 64; }}
http {{
    access_log off;
    client_body_temp_path {self.dir}/body;
    proxy_temp_path {self.dir}/proxy;
    fastcgi_temp_path {self.dir}/fastcgi;
    uwsgi_temp_path {self.dir}/uwsgi;
    scgi_temp_path {self.dir}/scgi;
    types {{ application/json json; }}
    default_type application/octet-stream;
    server {{
        listen 127.0.0.1:{port} ssl;
        ssl_certificate {tls[0]};
        ssl_certificate_key {tls[1]};
        root {folder};
    }}
}}
""")
        self.process = subprocess.Popen(["nginx", "-c", conf, "-p", self.dir], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return
            except OSError:
                if self.process.poll() is not None:
                    break
                time.sleep(0.05)
        self.stop()
        raise RuntimeError("nginx did not start: " + self.process.stderr.read().decode())

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            self.process.wait(timeout=10)
        self.process.stderr.close()
        shutil.rmtree(self.dir, ignore_errors=True)


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("nginx") and shutil.which("unshare"),
                     "needs root, nginx and unshare")
class Debian11Test(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pki_dir = tempfile.mkdtemp(prefix="qh-pki-")
        cls.pki = harness.make_pki(cls.pki_dir)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.pki_dir, ignore_errors=True)

    def setUp(self):
        self.assertTrue(os.path.isfile(os.path.join(ROOT, ".complete")), "no Debian 11 root at " + ROOT)
        self.work = self.host(WORK)
        self.clean_root()
        self.addCleanup(self.clean_root)
        os.makedirs(self.host(WORK + "/download"))
        shutil.copy(RELEASE, self.host(WORK + "/download/quillhaven-launcher"))
        self.site = tempfile.mkdtemp(prefix="qh-site-")
        os.chmod(self.site, 0o755)
        self.addCleanup(shutil.rmtree, self.site, True)
        self.port = free_port()
        self.manifest_url = f"https://127.0.0.1:{self.port}/manifest.json"
        self.nginx = None
        self.addCleanup(self.stop_server)

    def host(self, path):
        """The host's path of a path inside the root."""
        return ROOT + path

    def clean_root(self):
        shutil.rmtree(self.work, ignore_errors=True)
        for path in (CA_BUNDLE, os.path.dirname(CA_BUNDLE), "/etc/ssl"):
            full = self.host(path)
            if os.path.isfile(full):
                os.remove(full)
            elif os.path.isdir(full) and not os.listdir(full):
                os.rmdir(full)

    def serve(self, certificate="server"):
        self.stop_server()
        self.nginx = Nginx(self.site, self.pki[certificate], self.port)

    def stop_server(self):
        if self.nginx:
            self.nginx.stop()
            self.nginx = None

    def publish(self, version, launcher=None):
        """Puts game <version> and a signed manifest naming it on the site;
        launcher=(version, bytes) also announces a launcher."""
        game = f'#!/bin/sh\necho "{version} $PWD" "$@" >> {WORK}/game.log\n'
        archive = harness.tar_gz({GAME: (game, 0o755), "data/level.dat": (b"level " + version.encode(), 0o644)})
        name = f"game-{version}.tar.gz"
        with open(os.path.join(self.site, name), "wb") as f:
            f.write(archive)
        announce = None
        if launcher:
            with open(os.path.join(self.site, "quillhaven-launcher"), "wb") as f:
                f.write(launcher[1])
            announce = {"version": launcher[0], "url": f"https://127.0.0.1:{self.port}/quillhaven-launcher",
                        "sha256": hashlib.sha256(launcher[1]).hexdigest()}
        manifest = harness.manifest_bytes(version, url=f"https://127.0.0.1:{self.port}/{name}",
                                          sha256=hashlib.sha256(archive).hexdigest(), launcher=announce)
        with open(os.path.join(self.site, "manifest.json"), "wb") as f:
            f.write(manifest)
        with open(os.path.join(self.site, "manifest.json.sig"), "wb") as f:
            f.write(harness.sign(manifest))

    def trust_in_root(self):
        os.makedirs(os.path.dirname(self.host(CA_BUNDLE)), exist_ok=True)
        shutil.copy(self.pki["ca"], self.host(CA_BUNDLE))

    def launch(self, *args, exe=DATA + "/quillhaven-launcher", env=None):
        """Runs a launcher inside the root, with /dev and /proc mounted in a
        private mount namespace that ends with it."""
        variables = [f"HOME={WORK}/home", f"XDG_DATA_HOME={XDG}", "PATH=/usr/bin:/bin"]
        variables += [f"{k}={v}" for k, v in (env or {}).items()]
        script = 'mount --bind /dev "$1/dev" && mount -t proc proc "$1/proc" && root=$1 && shift && ' \
                 'exec chroot "$root" /usr/bin/env -i "$@"'
        command = ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh", ROOT,
                   *variables, exe, "--console", "--manifest", self.manifest_url, *args]
        return subprocess.run(command, capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)

    def read(self, path):
        try:
            with open(self.host(path), "rb") as f:
                return f.read().decode(errors="replace")
        except FileNotFoundError:
            return ""

    def game_starts(self):
        """The game's start lines so far (it runs detached: wait a little)."""
        time.sleep(0.3)
        return self.read(WORK + "/game.log").splitlines()

    def assertRan(self, result):
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_install_offline_update_and_self_update(self):
        self.publish("1")
        self.serve()
        # Nothing to trust yet: the root has no certificates at all.
        result = self.launch("--no-install", exe=WORK + "/download/quillhaven-launcher")
        self.assertEqual(result.returncode, 1, result.stdout)
        self.assertIn("no CA certificates found", result.stdout)

        self.trust_in_root()
        self.assertRan(self.launch(exe=WORK + "/download/quillhaven-launcher"))
        self.assertEqual(self.game_starts(), [f"1 {DATA}/versions/1"])
        self.assertEqual(self.read(DATA + "/current"), "1\n")
        self.assertTrue(os.path.isfile(self.host(XDG + "/applications/quillhaven.desktop")))

        self.stop_server()
        result = self.launch()
        self.assertRan(result)
        self.assertIn("no usable manifest", result.stdout)
        self.assertEqual(self.game_starts()[-1], f"1 {DATA}/versions/1")

        self.publish("2")
        self.serve()
        self.assertRan(self.launch())
        self.assertEqual(self.game_starts()[-1], f"2 {DATA}/versions/2")
        self.assertEqual(sorted(os.listdir(self.host(DATA + "/versions"))), ["1", "2"])

        # The same program with the version in its settings record made 3,
        # which is what it answers to --version before it is let in.
        with open(RELEASE, "rb") as f:
            newer = f.read()
        record = newer.find(b"QUILLHAVEN-LAUNCHER-SETTINGS-2\0") + len(b"QUILLHAVEN-LAUNCHER-SETTINGS-2\0")
        self.assertEqual(newer[record:record + 2], b"2\0")
        newer = newer[:record] + b"3" + newer[record + 1:]
        self.publish("2", launcher=("3", newer))
        result = self.launch("--", "after-update")
        self.assertRan(result)
        with open(self.host(DATA + "/quillhaven-launcher"), "rb") as f:
            self.assertEqual(f.read(), newer)
        self.assertEqual(self.game_starts()[-1], f"2 {DATA}/versions/2 after-update")

    def test_refused_certificates_and_a_bundle_elsewhere(self):
        self.publish("1")
        self.trust_in_root()
        for certificate, problem in (("other", "subject name"), ("rogue", "certificate")):
            with self.subTest(certificate):
                self.serve(certificate)
                result = self.launch("--no-install", exe=WORK + "/download/quillhaven-launcher")
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn("SSL", result.stdout)
                self.assertIn(problem, result.stdout)
                self.assertFalse(os.path.exists(self.host(DATA + "/versions")))

        self.clean_root()
        os.makedirs(self.host(WORK + "/download"))
        shutil.copy(RELEASE, self.host(WORK + "/download/quillhaven-launcher"))
        shutil.copy(self.pki["ca"], self.host(WORK + "/ca.pem"))
        self.serve()
        result = self.launch("--no-install", exe=WORK + "/download/quillhaven-launcher",
                             env={"SSL_CERT_FILE": WORK + "/ca.pem"})
        self.assertRan(result)
        self.assertEqual(self.game_starts(), [f"1 {DATA}/versions/1"])


if __name__ == "__main__":
    unittest.main()
