"""A static file server for the patch and first-install benchmarks: one
token bucket shared by every connection, optionally one more per connection
(a far server, where each TCP connection is held back by its round trips),
a fixed delay before each answer, single byte ranges, and counts of the
requests and body bytes it served."""

import http.server
import os
import re
import threading
import time

BLOCK = 32 << 10


class Bucket:
    """rate bytes a second (0: unlimited): each block takes the next free
    slot of the line and waits for its end."""

    def __init__(self, rate):
        self.rate = rate
        self.lock = threading.Lock()
        self.free_at = 0.0


def take(n, buckets):
    """Sends n bytes through every bucket at once: the block starts when all
    are free and is done when the slowest is. Locks are taken in the order
    given, always the connection's before the line's."""
    buckets = [b for b in buckets if b.rate]
    if not buckets:
        return
    for b in buckets:
        b.lock.acquire()
    try:
        start = max([time.monotonic()] + [b.free_at for b in buckets])
        for b in buckets:
            b.free_at = start + n / b.rate
        until = max(b.free_at for b in buckets)
    finally:
        for b in reversed(buckets):
            b.lock.release()
    delay = until - time.monotonic()
    if delay > 0:
        time.sleep(delay)


class Counts:
    """Requests and body bytes since the last reset; waiters can block until
    the bytes pass a mark."""

    def __init__(self):
        self.changed = threading.Condition()
        self.requests = 0
        self.bytes = 0

    def reset(self):
        with self.changed:
            self.requests = self.bytes = 0

    def request(self):
        with self.changed:
            self.requests += 1

    def sent(self, n):
        with self.changed:
            self.bytes += n
            self.changed.notify_all()

    def wait_for_bytes(self, mark, timeout):
        with self.changed:
            return self.changed.wait_for(lambda: self.bytes >= mark, timeout)

    def snapshot(self):
        with self.changed:
            return self.bytes, self.requests


RANGE = re.compile(r"bytes=(\d+)-(\d*)$")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def setup(self):
        super().setup()
        self.own = Bucket(self.server.per_connection)

    def do_GET(self):
        srv = self.server
        srv.counts.request()
        if srv.delay:
            time.sleep(srv.delay)
        path = srv.lookup(self.path)
        if path is None:
            self.send_error(404)
            return
        size = os.path.getsize(path)
        start, end = 0, size
        wanted = self.headers.get("Range")
        match = RANGE.match(wanted or "")
        if match and int(match.group(1)) < size:
            start = int(match.group(1))
            end = min(size, int(match.group(2)) + 1) if match.group(2) else size
            self.send_response(206)
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end - 1, size))
        else:
            self.send_response(200)
        self.send_header("Content-Length", str(end - start))
        self.end_headers()
        with open(path, "rb") as f:
            f.seek(start)
            left = end - start
            while left > 0:
                block = f.read(min(BLOCK, left))
                if not block:
                    break
                take(len(block), (self.own, srv.bucket))
                try:
                    self.wfile.write(block)
                except (BrokenPipeError, ConnectionResetError):
                    return
                srv.counts.sent(len(block))
                left -= len(block)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, root, rate, delay, per_connection=0):
        super().__init__(("127.0.0.1", 0), Handler)
        self.root = os.path.realpath(root)
        self.bucket = Bucket(rate)
        self.per_connection = per_connection
        self.delay = delay
        self.counts = Counts()
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def handle_error(self, request, client_address):
        pass  # a client killed mid-answer is part of the benchmark

    def lookup(self, url_path):
        path = os.path.realpath(os.path.join(self.root, url_path.split("?")[0].lstrip("/")))
        if not path.startswith(self.root + os.sep) or not os.path.isfile(path):
            return None
        return path

    def url(self, relative):
        return "http://127.0.0.1:%d/%s" % (self.server_address[1], relative)

