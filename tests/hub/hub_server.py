#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A model hub on loopback, for the hub client's tests: Python's standard
library alone.

    hub_server.py CONFIG LOG

Serves GET and HEAD {hub}/ORG/NAME/resolve/REVISION/PATH as the model hub
does, and the bytes of redirected files from a second port (a blob store, as
the hub's CDN is another origin). Prints "HUB_PORT BLOB_PORT" once both
listen. Reads CONFIG (JSON) again at every request:

    {"repos": {"ORG/NAME": {"commit": "40 hex", "files": {"PATH": {
        "source": "file whose bytes are served",
        "answer": "direct" (200 with ETag) | "redirect" (302 to the blob
                  store with X-Linked-Etag and X-Linked-Size),
        "status": an HTTP status to answer instead, with no file,
        "etag": the SHA-256 announced instead of the true one,
        "commit": the X-Repo-Commit sent instead of the repository's,
        "extra_bytes": bytes sent beyond the file (a body longer than announced),
        "cut_at": [offsets]: the n-th GET of the file ends its connection at
                  the n-th offset (then the file is served whole),
        "ignore_range": true: a Range is answered with the whole file (200),
        "location": the redirect's target instead ("{self}" is the URL asked),
        "flood": bytes of headers sent beside the true ones,
        "stall_head": true: HEADs get no answer until "release",
        "drop_heads": n: the first n HEADs end their connection unanswered,
        "hold_at": offset: the first GET waits there until "release"}}}}}

Each request is appended to LOG as a line of tab-separated fields (port
"hub" or "blob", method, path, Range, Authorization) before it is answered. A line "release"
on standard input lets held requests go on; the end of standard input ends
the server, so it never outlives its test.
"""
import hashlib
import http.server
import json
import os
import socket
import sys
import threading
import urllib.parse

CONFIG, LOG = sys.argv[1], sys.argv[2]
RELEASED = threading.Event()
LOG_LOCK = threading.Lock()
COUNTS = {}
COUNT_LOCK = threading.Lock()
HOLD_LIMIT_SECONDS = 120  # a held request never outlives a hung test by much
PORTS = {}


def config():
    with open(CONFIG, encoding="utf-8") as f:
        return json.load(f)


def sha256_of(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def lookup(repo, revision, path):
    """(repo entry, file entry) or (status, error code)."""
    entry = config()["repos"].get(repo)
    if entry is None:
        return 404, "RepoNotFound"
    if revision not in ("main", entry["commit"]):
        return 404, "RevisionNotFound"
    served = entry["files"].get(path)
    if served is None:
        return 404, "EntryNotFound"
    return entry, served


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self):
        fields = [self.server.role, self.command, self.path, self.headers.get("Range", ""),
                  self.headers.get("Authorization", "")]
        line = "\t".join(f.replace("\t", " ").replace("\n", " ") for f in fields)
        with LOG_LOCK, open(LOG, "a", encoding="utf-8") as log:
            log.write(line + "\n")

    def do_HEAD(self):
        self.answer(head=True)

    def do_GET(self):
        self.answer(head=False)

    def plain(self, status, headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def answer(self, head):
        self.record()
        parts = urllib.parse.urlsplit(self.path).path.split("/")
        # /ORG/NAME/resolve/REVISION/PATH... on the hub, /blob/ORG/NAME/PATH... on the blob store
        if self.server.role == "hub" and len(parts) >= 6 and parts[3] == "resolve":
            repo, revision, path = parts[1] + "/" + parts[2], urllib.parse.unquote(parts[4]), "/".join(parts[5:])
        elif self.server.role == "blob" and len(parts) >= 5 and parts[1] == "blob":
            repo, revision, path = parts[2] + "/" + parts[3], "main", "/".join(parts[4:])
        else:
            return self.plain(404)
        found = lookup(repo, revision, urllib.parse.unquote(path))
        if isinstance(found[0], int):
            return self.plain(found[0], [("X-Error-Code", found[1])])
        entry, served = found
        if "status" in served:
            return self.plain(served["status"])
        if head and served.get("stall_head"):
            RELEASED.wait(HOLD_LIMIT_SECONDS)
        if head and self.nth("HEAD " + repo + "/" + path) < served.get("drop_heads", 0):
            self.connection.shutdown(socket.SHUT_RDWR)
            self.close_connection = True
            return
        sha = served.get("etag", sha256_of(served["source"]))
        commit = served.get("commit", entry["commit"])
        size = os.path.getsize(served["source"])
        flood = [("X-Flood-%d" % i, "x" * 1000) for i in range(served.get("flood", 0) // 1000)]
        if self.server.role == "hub" and served.get("answer") == "redirect":
            blob = "http://127.0.0.1:%d/blob/%s/%s" % (PORTS["blob"], repo, path)
            blob = served.get("location", blob).replace("{self}", self.path)
            return self.plain(302, [("Location", blob), ("X-Repo-Commit", commit), ("X-Linked-Etag", '"%s"' % sha),
                                    ("X-Linked-Size", str(size)), ("ETag", '"0123456789abcdef0123456789abcdef01234567"')]
                              + flood)
        headers = [("ETag", 'W/"%s"' % sha), ("X-Repo-Commit", commit), ("Accept-Ranges", "bytes")] + flood
        if head:
            return self.head_reply(headers, size)
        self.send_file(repo + "/" + path, served, headers)

    @staticmethod
    def nth(key):
        """How many requests of this kind came before this one."""
        with COUNT_LOCK:
            count = COUNTS.get(key, 0)
            COUNTS[key] = count + 1
        return count

    def head_reply(self, headers, size):
        self.send_response(200)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(size))
        self.end_headers()

    def send_file(self, key, served, headers):
        with open(served["source"], "rb") as f:
            data = f.read() + b"\0" * served.get("extra_bytes", 0)
        nth = self.nth("GET " + key)
        start = 0
        wanted = None if served.get("ignore_range") else self.headers.get("Range")
        if wanted and wanted.startswith("bytes=") and wanted.endswith("-"):
            start = int(wanted[6:-1])
            if start >= len(data):
                return self.plain(416)
            self.send_response(206)
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, len(data) - 1, len(data)))
        else:
            self.send_response(200)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data) - start))
        self.end_headers()
        cuts = served.get("cut_at", [])
        end = cuts[nth] if nth < len(cuts) else len(data)
        hold = served.get("hold_at") if nth == 0 else None
        try:
            if hold is not None:
                self.wfile.write(data[start:hold])
                self.wfile.flush()
                RELEASED.wait(HOLD_LIMIT_SECONDS)
                start = hold
            self.wfile.write(data[start:max(start, end)])
            self.wfile.flush()
        except OSError:
            return
        if end < len(data):
            self.connection.shutdown(socket.SHUT_RDWR)
            self.close_connection = True


def serve(role):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.role = role
    PORTS[role] = server.server_address[1]
    threading.Thread(target=server.serve_forever, daemon=True).start()


def main():
    serve("hub")
    serve("blob")
    print(PORTS["hub"], PORTS["blob"], flush=True)
    for line in sys.stdin:
        if line.strip() == "release":
            RELEASED.set()
    os._exit(0)


if __name__ == "__main__":
    main()
