"""Shared pieces of the integration tests: a scriptable HTTP server, a
sandboxed data folder with a fake game, and manifest/archive builders.

Standard library only. The tests run from tests/integration with QH_BUILD
(the build folder) and QH_SOURCE (the repository root) set by CTest.
"""

import base64
import hashlib
import http.server
import io
import json
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tarfile
import tempfile
import threading
import time
import unittest
import zipfile

BUILD = os.environ.get("QH_BUILD", "")
SOURCE = os.environ.get("QH_SOURCE", "")

TEST_KEY = os.path.join(SOURCE or os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "tests", "integration", "keys", "test.key.pem")


# The backup key that test-launcher-backup trusts beside the test key.
BACKUP_KEY = os.path.join(os.path.dirname(TEST_KEY), "backup.key.pem")


def public_key(name):
    """The base64 public key of keys/<name>.pub."""
    with open(os.path.join(os.path.dirname(TEST_KEY), name + ".pub")) as f:
        return f.read().strip()


def launcher(variant="test-launcher"):
    """Path of a launcher built for the tests."""
    path = os.path.join(BUILD, "tests", variant)
    if not os.path.exists(path):
        raise FileNotFoundError(f"{path} is not built (is QH_BUILD set?)")
    return path


# --- HTTP server -----------------------------------------------------------

class _Route:
    def __init__(self, body, status, reason, headers, no_length, drop_after, stall_after,
                 pause_after=None, pause=0.0, rate=None, ranges=True):
        self.body = body
        self.ranges = ranges
        self.rate = rate
        self.sent = 0
        self.sending = threading.Event()
        self.status = status
        self.reason = reason
        self.headers = headers or {}
        self.no_length = no_length
        self.drop_after = drop_after
        self.stall_after = stall_after
        self.pause_after = pause_after
        self.pause = pause
        self.resumed = threading.Event()


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self._answer(send_body=True)

    def do_HEAD(self):
        self._answer(send_body=False)

    def _answer(self, send_body):
        srv = self.server.owner
        srv.requests.append((self.command, self.path, dict(self.headers.items())))
        route = srv.lookup(self.path)
        if route is None:
            route = _Route(b"404 page not found\n", 404, None, None, False, None, None)
        body, status, reason, headers = route.body, route.status, route.reason, dict(route.headers)
        wanted = re.fullmatch(r"bytes=(\d+)-", self.headers.get("Range", ""))
        if route.ranges and status == 200 and wanted:
            start = int(wanted.group(1))
            if start < len(body):
                status, reason = 206, None
                headers["Content-Range"] = f"bytes {start}-{len(body) - 1}/{len(body)}"
                body = body[start:]
            else:
                status, reason, body = 416, None, b""
                headers["Content-Range"] = f"bytes */{len(body)}"
        self.send_response(status, reason)
        for name, value in headers.items():
            self.send_header(name, value)
        if route.no_length:
            # The body ends when the connection closes.
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if not send_body:
            return
        if route.rate is not None:
            self._trickle(srv, route, body)
            return
        cut = route.drop_after if route.drop_after is not None else route.stall_after
        first = cut if cut is not None else route.pause_after
        try:
            self.wfile.write(body if first is None else body[:first])
            self.wfile.flush()
            if route.pause_after is not None and cut is None:
                # A slow body that still finishes.
                deadline = time.monotonic() + route.pause
                while not (srv.stopping.is_set() or route.resumed.is_set()) and time.monotonic() < deadline:
                    route.resumed.wait(0.05)
                self.wfile.write(body[route.pause_after:])
                self.wfile.flush()
            elif route.drop_after is not None:
                self.close_connection = True
                self.connection.shutdown(socket.SHUT_RDWR)
            elif route.stall_after is not None:
                srv.stopping.wait()
                self.close_connection = True
        except OSError:
            self.close_connection = True


    def _trickle(self, srv, route, body):
        """Sends body at route.rate bytes a second, in tenths of a second."""
        step = max(1, route.rate // 10)
        try:
            for at in range(0, len(body), step):
                if srv.stopping.is_set():
                    break
                self.wfile.write(body[at:at + step])
                self.wfile.flush()
                route.sent += len(body[at:at + step])
                route.sending.set()
                time.sleep(0.1)
        except OSError:
            pass
        self.close_connection = True


class _ThreadingServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False

    def handle_error(self, request, client_address):
        # A client refusing the certificate is what some tests expect.
        if not isinstance(sys.exc_info()[1], ssl.SSLError):
            super().handle_error(request, client_address)


class Server:
    """A threaded HTTP/1.1 server on 127.0.0.1 with routes set by the test.

    route(path, ...) answers GET path with the given status, reason phrase,
    body and extra headers; no_length leaves out Content-Length and closes
    the connection after the body; drop_after=N declares the full length but
    closes after N body bytes; stall_after=N sends N bytes, then nothing more
    until the server stops; pause_after=N with pause=S sends N bytes, waits S
    seconds (or until resume(path)), then sends the rest; rate=B sends the body at B bytes a second
    (wait_sending(path) returns once the first bytes are out). A request for "Range: bytes=N-" of a
    route with status 200 gets the body from N on in a 206 (a 416 past its end) unless ranges=False.
    Unknown paths get 404. requests lists every (method, path, headers) received, in order.
    """

    def __init__(self, tls=None):
        """tls: (certificate file, key file) to serve HTTPS instead of HTTP."""
        self.requests = []
        self.stopping = threading.Event()
        self._routes = {}
        self._lock = threading.Lock()
        self._httpd = _ThreadingServer(("127.0.0.1", 0), _Handler)
        self._httpd.owner = self
        self.scheme = "http"
        if tls:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(*tls)
            # The handshake happens in the request's thread, so a client that
            # refuses the certificate can't block the server.
            self._httpd.socket = context.wrap_socket(self._httpd.socket, server_side=True,
                                                     do_handshake_on_connect=False)
            self.scheme = "https"
        self.port = self._httpd.server_address[1]
        self._thread = threading.Thread(target=self._httpd.serve_forever, daemon=True)
        self._thread.start()

    def url(self, path):
        if not path.startswith("/"):
            path = "/" + path
        return f"{self.scheme}://127.0.0.1:{self.port}{path}"

    def route(self, path, body=b"", status=200, reason=None, headers=None, no_length=False,
              drop_after=None, stall_after=None, pause_after=None, pause=0.0, rate=None, ranges=True):
        if isinstance(body, str):
            body = body.encode()
        with self._lock:
            self._routes[path] = _Route(body, status, reason, headers, no_length, drop_after, stall_after,
                                        pause_after, pause, rate, ranges)

    def wait_sending(self, path, timeout=30):
        """Waits until a rate-limited body of path has begun to go out;
        False when it has not in time."""
        with self._lock:
            route = self._routes[path]
        return route.sending.wait(timeout)

    def sent(self, path):
        """Body bytes of a rate-limited path sent so far."""
        with self._lock:
            return self._routes[path].sent

    def resume(self, path):
        """Ends the pause of path's route now."""
        with self._lock:
            self._routes[path].resumed.set()

    def lookup(self, path):
        with self._lock:
            route = self._routes.get(path)
            if route is None:
                route = self._routes.get(path.split("?", 1)[0])
            return route

    def paths(self):
        """The paths requested so far, in order."""
        return [p for _, p, _ in self.requests]

    def stop(self):
        self.stopping.set()
        self._httpd.shutdown()
        self._httpd.server_close()
        self._thread.join(timeout=5)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def make_pki(folder, rsa=False):
    """A test certificate authority and certificates, made with openssl in
    folder; returns {name: path}: "ca" (the authority's certificate), and
    "server", "other" and "rogue" as (certificate, key) pairs: server for
    127.0.0.1 and localhost, other for another host name, both signed by the
    authority, and rogue for 127.0.0.1, signed by itself. EC keys, or RSA
    ones with rsa."""
    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=folder, check=True, capture_output=True)

    key = (["-newkey", "rsa:2048", "-nodes"] if rsa else
           ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"])
    openssl("req", "-x509", *key, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=Quillhaven Test CA")
    paths = {"ca": os.path.join(folder, "ca.pem")}
    for name, names in (("server", "IP:127.0.0.1,DNS:localhost"), ("other", "DNS:other.example")):
        openssl("req", *key, "-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + name)
        with open(os.path.join(folder, name + ".ext"), "w") as f:
            f.write(f"subjectAltName={names}\n")
        openssl("x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                "-days", "2", "-extfile", name + ".ext", "-out", name + ".pem")
        paths[name] = (os.path.join(folder, name + ".pem"), os.path.join(folder, name + ".key"))
    openssl("req", "-x509", *key, "-keyout", "rogue.key", "-out", "rogue.pem", "-days", "2",
            "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1")
    paths["rogue"] = (os.path.join(folder, "rogue.pem"), os.path.join(folder, "rogue.key"))
    return paths


# --- Sandbox and fake game -------------------------------------------------

def fake_game_script(record_path):
    """A /bin/sh game that writes {"argv", "cwd", "env", "environ"} as JSON to
    record_path (through a temporary file and a rename). argv[0] is the path
    the game was started by. env is read from /proc because the shell itself
    rewrites PWD; environ is the same environment as a list of NAME=value
    entries in order, duplicates included."""
    code = f"""
import json, os, sys
pid, argv = sys.argv[1], sys.argv[2:]
with open("/proc/%s/environ" % pid, "rb") as f:
    raw = f.read()
environ = [e.decode("utf-8", "surrogateescape") for e in raw.split(b"\\0") if e]
env = {{}}
for entry in environ:
    name, _, value = entry.partition("=")
    env[name] = value
record = {{"argv": argv, "cwd": os.getcwd(), "env": env, "environ": environ}}
path = {json.dumps(record_path)}
with open(path + ".tmp", "w") as f:
    json.dump(record, f)
os.replace(path + ".tmp", path)
"""
    return "#!/bin/sh\npython3 - \"$$\" \"$0\" \"$@\" <<'QH_GAME_EOF'\n" + code + "QH_GAME_EOF\n"


class Sandbox:
    """A temporary home (removed afterwards): home, xdg (XDG_DATA_HOME) and
    data (the default data folder, xdg/quillhaven)."""

    def __init__(self):
        self.root = os.path.realpath(tempfile.mkdtemp(prefix="qh-test-"))
        self.home = os.path.join(self.root, "home")
        self.xdg = os.path.join(self.root, "xdg")
        self.data = os.path.join(self.xdg, "quillhaven")
        self.record_path = os.path.join(self.root, "game-record.json")
        os.makedirs(self.home)
        os.makedirs(self.xdg)

    def env(self, extra=None):
        env = dict(os.environ)
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "GPU"):
            env.pop(name, None)
        env["HOME"] = self.home
        env["XDG_DATA_HOME"] = self.xdg
        for name, value in (extra or {}).items():
            if value is None:
                env.pop(name, None)
            else:
                env[name] = value
        return env

    def run(self, args, variant="test-launcher", env=None, cwd=None, exe=None, timeout=60):
        """Runs the launcher. env entries override the sandbox's; a None value
        removes the variable. A game record left by an earlier run is removed
        first."""
        if os.path.exists(self.record_path):
            os.remove(self.record_path)
        cmd = [exe or launcher(variant)] + list(args)
        return subprocess.run(cmd, env=self.env(env), cwd=cwd or self.root, capture_output=True,
                              text=True, errors="surrogateescape", timeout=timeout,
                              stdin=subprocess.DEVNULL)

    def start(self, args, variant="test-launcher", env=None, exe=None):
        """Starts the launcher without waiting for it, its output piped; like
        run otherwise."""
        if os.path.exists(self.record_path):
            os.remove(self.record_path)
        return subprocess.Popen([exe or launcher(variant)] + list(args), env=self.env(env), cwd=self.root,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                stdin=subprocess.DEVNULL)

    def log(self, dir=None):
        """The text of launcher.log in the data folder (or dir); "" when missing."""
        path = os.path.join(dir or self.data, "launcher.log")
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def install_game(self, version, run_name="Quillhaven.x86_64", current=True, dir=None):
        """Writes the fake game as versions/<version>/<run_name> and, when
        current, names the version in current. Returns the game's path."""
        data = dir or self.data
        path = os.path.join(data, "versions", version, run_name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(fake_game_script(self.record_path))
        os.chmod(path, 0o755)
        if current:
            with open(os.path.join(data, "current"), "w") as f:
                f.write(version + "\n")
        return path

    def game_record(self, timeout=10):
        """Waits for the fake game's record; None when none comes in time."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if os.path.exists(self.record_path):
                with open(self.record_path) as f:
                    return json.load(f)
            time.sleep(0.05)
        return None

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.cleanup()


# --- Manifests, signatures, archives ---------------------------------------

# The advice the error box adds after the message, by the failure's cause.
ADVICE_NETWORK = ("Check that this computer is connected to the internet; if it is, the update server may be "
                  "down, so try again later.")
ADVICE_CERTIFICATE = ("This computer doesn't trust the update server's certificate: check that the date and "
                      "time are set correctly and that the system's updates are installed.")
ADVICE_SERVER = "The update server isn't working properly right now: try again later."


class ErrorBox:
    """A stand-in zenity that confirms the error box it is asked to show and
    keeps the box's text; env() puts it first on PATH, with a display."""

    def __init__(self, folder):
        self.folder = tempfile.mkdtemp(prefix="error-box-", dir=folder)
        script = os.path.join(self.folder, "zenity")
        with open(script, "w") as f:
            f.write('#!/bin/sh\nfor a in "$@"; do\n'
                    '  case "$a" in --text=*) printf %s "${a#--text=}" > "$(dirname "$0")/text";; esac\n'
                    'done\n')
        os.chmod(script, 0o755)

    def env(self):
        return {"DISPLAY": ":99", "PATH": self.folder + os.pathsep + os.environ.get("PATH", "")}

    def text(self):
        """The text of the last box shown, or None."""
        try:
            with open(os.path.join(self.folder, "text"), encoding="utf-8", errors="surrogateescape") as f:
                return f.read()
        except FileNotFoundError:
            return None


def sign(data, key=TEST_KEY):
    """The base64 Ed25519 signature of data with the test key (or the private
    key file key), plus "\\n"."""
    with tempfile.NamedTemporaryFile() as f:
        f.write(data)
        f.flush()
        raw = subprocess.run(["openssl", "pkeyutl", "-sign", "-inkey", key, "-rawin", "-in", f.name],
                             check=True, capture_output=True).stdout
    return base64.b64encode(raw) + b"\n"


def manifest_bytes(version, url=None, sha256=None, run=None, launcher=None):
    """A manifest for one linux build. launcher is None, a full launcher
    section (a dict with "files"), or {"version", "url", "sha256"} for a
    linux launcher file."""
    build = {"url": url or "http://127.0.0.1:9/game.tar.gz", "sha256": sha256 or "0" * 64}
    if run is not None:
        build["run"] = run
    doc = {"version": version, "files": {"linux": build}}
    if launcher is not None:
        if "files" not in launcher:
            launcher = {"version": launcher.get("version", ""),
                        "files": {"linux": {"url": launcher.get("url", ""),
                                            "sha256": launcher.get("sha256", "")}}}
        doc["launcher"] = launcher
    return json.dumps(doc, indent=2).encode()


def serve_manifest(server, manifest_bytes, sig=None):
    """Routes /manifest.json and /manifest.json.sig (signed with the test key
    unless sig is given). Returns the manifest URL."""
    server.route("/manifest.json", manifest_bytes)
    server.route("/manifest.json.sig", sign(manifest_bytes) if sig is None else sig)
    return server.url("/manifest.json")


class Symlink:
    """An archive entry that is a symbolic link to target."""

    def __init__(self, target):
        self.target = target


class Hardlink:
    """A tar entry that is a hard link to the entry named target."""

    def __init__(self, target):
        self.target = target


def _content(value):
    data, mode = value
    return (data.encode() if isinstance(data, str) else data), mode


def serve_indexed(server, publisher, folder, store, index, name):
    """Indexes the build in folder into the chunk store with `publisher
    index`, the index written to the file index; serves each chunk of the
    store under /store/ and the index as /<name>.index. Returns the build's
    "index" member for a manifest and what `index` printed."""
    out = subprocess.run([publisher, "index", folder, "--store", store, "-o", index],
                         capture_output=True, text=True, check=True).stdout
    for top, _, names in os.walk(store):
        for n in names:
            with open(os.path.join(top, n), "rb") as f:
                server.route("/store/" + os.path.relpath(os.path.join(top, n), store), f.read())
    with open(index, "rb") as f:
        text = f.read()
    server.route("/" + name + ".index", text)
    return {"url": server.url("/" + name + ".index"), "sha256": hashlib.sha256(text).hexdigest(),
            "store": server.url("/store/")}, out


def tar_gz(files):
    """A gzip-compressed tar of {name: (bytes, mode) or a link}, in the order given."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz") as tar:
        for name, value in files.items():
            info = tarfile.TarInfo(name)
            info.mtime = int(time.time())
            if isinstance(value, (Symlink, Hardlink)):
                info.type = tarfile.SYMTYPE if isinstance(value, Symlink) else tarfile.LNKTYPE
                info.linkname = value.target
                info.mode = 0o777
                tar.addfile(info)
                continue
            data, mode = _content(value)
            info.size = len(data)
            info.mode = mode
            tar.addfile(info, io.BytesIO(data))
    return out.getvalue()


def zip_bytes(files):
    """A zip of {name: (bytes, mode) or a Symlink} with Unix modes, in the order given."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for name, value in files.items():
            if isinstance(value, Symlink):
                data, mode = value.target.encode(), 0o120777
            else:
                data, mode = _content(value)
                mode |= 0o100000
            info = zipfile.ZipInfo(name, date_time=time.localtime()[:6])
            info.create_system = 3
            info.external_attr = mode << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, data)
    return out.getvalue()


class LauncherTest(unittest.TestCase):
    """A test with its own sandbox and local server, both gone afterwards."""

    def setUp(self):
        self.sandbox = Sandbox()
        self.addCleanup(self.sandbox.cleanup)
        self.server = Server()
        self.addCleanup(self.server.stop)
