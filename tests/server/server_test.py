#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""bgrm serve over loopback: every endpoint and error status with a real
request, hostile clients, a worker killed mid-request, shutdown on SIGTERM,
and a bounded load run that prints its latencies and leaves no temporary file
or descriptor behind.

usage: server_test.py BGRM MODELS_DIR
"""

import http.client
import json
import os
import re
import resource
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zlib
from concurrent.futures import ThreadPoolExecutor

BGRM = MODELS = None


# Only a fault makes a test wait this long: every wait is for something the
# server does, and this cap is generous for a loaded machine.
CAP = 120

STALL = "stall_on_bright.onnx"  # red 0 is done at once; bright red never is


PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png(width, height, red=200):
    """An RGB PNG with a gradient in green and blue."""
    rows = b"".join(b"\0" + bytes(v for x in range(width) for v in (red, x * 255 // max(1, width - 1), y % 256))
                    for y in range(height))
    return (PNG_SIGNATURE + png_chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            png_chunk(b"IDAT", zlib.compress(rows)) + png_chunk(b"IEND", b""))


def png_header_only(width, height):
    """A PNG whose header claims the size; no pixel data follows."""
    return PNG_SIGNATURE + png_chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))


def bmp(width, height):
    """A 24-bit BMP, bottom row first."""
    stride = (width * 3 + 3) & ~3
    rows = b"".join(b"".join(bytes((y % 256, x % 256, 200)) for x in range(width)).ljust(stride, b"\0")
                    for y in range(height))
    return (b"BM" + struct.pack("<IHHI", 54 + len(rows), 0, 0, 54) +
            struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(rows), 2835, 2835, 0, 0) + rows)


def tiff(width, height):
    """A Deflate-compressed RGB TIFF of one colour: a few hundred bytes that
    the server hands to the library as a lossless copy of width x height x 3."""
    strip = zlib.compress(bytes((40, 120, 200)) * (width * height))
    tags = [(256, 4, 1, width), (257, 4, 1, height), (258, 3, 3, None), (259, 3, 1, 8), (262, 3, 1, 2),
            (273, 4, 1, None), (277, 3, 1, 3), (278, 4, 1, height), (279, 4, 1, len(strip)), (284, 3, 1, 1)]
    directory_size = 2 + 12 * len(tags) + 4
    bits_at = 8 + directory_size
    strip_at = bits_at + 6
    entries = b""
    for tag, kind, count, value in tags:
        value = {258: bits_at, 273: strip_at}.get(tag, value)
        packed = struct.pack("<HI", value, 0)[:4] if kind == 3 and count == 1 else struct.pack("<I", value)
        entries += struct.pack("<HHI", tag, kind, count) + packed
    return (b"II*\0" + struct.pack("<I", 8) + struct.pack("<H", len(tags)) + entries + struct.pack("<I", 0) +
            struct.pack("<HHH", 8, 8, 8) + strip)


def png_size(data):
    assert data[:8] == PNG_SIGNATURE, data[:16]
    width, height, depth, colour = struct.unpack(">IIBB", data[16:26])
    return width, height, colour


def multipart(fields, boundary="bgrm-test-boundary"):
    body = b""
    for name, filename, data in fields:
        body += (f"--{boundary}\r\nContent-Disposition: form-data; name=\"{name}\"; filename=\"{filename}\"\r\n"
                 f"Content-Type: application/octet-stream\r\n\r\n").encode() + data + b"\r\n"
    body += f"--{boundary}--\r\n".encode()
    return body, f"multipart/form-data; boundary={boundary}"


class Server:
    """bgrm serve on a free loopback port, with its own TMPDIR."""

    def __init__(self, model="red_plane.onnx", args=(), env=None, preexec=None, tmp=None):
        # tmp: the TemporaryDirectory of a server before this one, to start in its TMPDIR.
        self.tmp = tmp or tempfile.TemporaryDirectory(prefix="bgrm-server-test-")
        environment = dict(os.environ, TMPDIR=self.tmp.name, **(env or {}))
        # setpriv: the server is killed if this test dies first (its workers
        # follow it), so a test killed on a timeout leaves nothing running.
        self.process = subprocess.Popen(
            ["setpriv", "--pdeathsig", "KILL", "--",
             BGRM, "serve", "--listen", "127.0.0.1:0", "-m", os.path.join(MODELS, model), *args],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=environment, preexec_fn=preexec)
        line = self.process.stderr.readline().decode()
        match = re.search(r"listening on http://127\.0\.0\.1:(\d+)/", line)
        if not match:
            self.process.kill()
            self.process.wait()
            raise AssertionError(f"server did not start: {line}{self.process.stderr.read().decode()}")
        self.port = int(match.group(1))
        self.log = []
        self.reader = threading.Thread(target=self._read_log, daemon=True)
        self.reader.start()

    def _read_log(self):
        for line in self.process.stderr:
            self.log.append(line.decode(errors="replace"))

    def request(self, method, path, body=None, headers=None, timeout=120):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            connection.request(method, path, body=body, headers=headers or {})
            answer = connection.getresponse()
            return answer.status, dict(answer.getheaders()), answer.read()
        finally:
            connection.close()

    def remove(self, body, query="", content_type="image/png", headers=None, timeout=120):
        return self.request("POST", "/v1/remove" + query, body,
                            dict({"Content-Type": content_type}, **(headers or {})), timeout)

    def health(self):
        return json.loads(self.request("GET", "/healthz")[2])

    def metric(self, name):
        """A gauge or counter of /metrics, without labels."""
        text = self.request("GET", "/metrics")[2].decode()
        return float(re.search(r"^%s (\S+)$" % re.escape(name), text, re.M).group(1))

    def raw(self, data, wait=5.0, until_closed=False):
        """Sends bytes on a fresh connection and returns what comes back
        until the server closes it (or wait seconds, which fails the test
        when it must close)."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=wait) as s:
            s.sendall(data)
            received = b""
            try:
                while chunk := s.recv(65536):
                    received += chunk
            except socket.timeout:
                if until_closed:
                    raise AssertionError("the server did not close the connection")
            except ConnectionResetError:
                pass
            return received

    def workers(self):
        with open(f"/proc/{self.process.pid}/task/{self.process.pid}/children") as f:
            children = [int(p) for p in f.read().split()]
        for task in os.listdir(f"/proc/{self.process.pid}/task"):
            with open(f"/proc/{self.process.pid}/task/{task}/children") as f:
                children += [int(p) for p in f.read().split()]
        return sorted(set(children))

    def descriptors(self):
        return len(os.listdir(f"/proc/{self.process.pid}/fd"))

    def leftover_files(self):
        """What is under the server's TMPDIR besides its own private
        directory and the pool's (each with the mark that tells a later run
        whether it is still in use), with its workers' scratch directories,
        all empty."""
        left = []
        for root, directories, files in os.walk(self.tmp.name):
            within = os.path.relpath(root, self.tmp.name)
            pool = re.fullmatch(r"bgrm-pool-\w{6}", within)
            marked = pool or re.fullmatch(r"bgrm-serve-\w{6}", within)
            left += [os.path.join(root, f) for f in files if not (marked and f == ".bgrm-private")]
            if within == ".":
                left += [d for d in directories if not re.fullmatch(r"bgrm-(serve|pool)-\w{6}", d)]
            elif pool:
                left += [d for d in directories if not re.fullmatch(r"bgrm-worker-\w{6}", d)]
            else:
                left += [os.path.join(root, d) for d in directories]
        return left

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=CAP)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.reader.join(timeout=5)
        self.process.stderr.close()
        self.tmp.cleanup()
        return self.process.returncode


def status_line(raw):
    return raw.split(b"\r\n", 1)[0].decode(errors="replace")


class Endpoints(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server(args=["-j", "2", "--max-upload", "300k", "--read-timeout", "1", "--max-pixels", "100000"])

    @classmethod
    def tearDownClass(cls):
        cls.assertEqual = unittest.TestCase.assertEqual
        assert cls.server.stop() == 0

    def test_cut_out_mask_colour_and_jpeg(self):
        image = png(40, 30)
        cases = [  # query, content type, expected colour type (PNG) or JPEG
            ("", "image/png", 6),
            ("?mask=1", "image/png", 0),
            ("?background=336699", "image/png", 2),
            ("?background=white&format=jpeg&jpeg-quality=50", "image/jpeg", None),
            ("?format=jpeg", "image/jpeg", None),
            ("?mask=1&format=png", "image/png", 0),
            ("?refine=1", "image/png", 6),
            ("?decontaminate=1&format=jpeg", "image/jpeg", None),
            ("?refine=1&background=336699", "image/png", 2),
        ]
        for query, answer_type, colour in cases:
            with self.subTest(query=query):
                status, headers, body = self.server.remove(image, query)
                self.assertEqual(status, 200, body)
                self.assertEqual(headers["Content-Type"], answer_type)
                if colour is None:
                    self.assertEqual(body[:3], b"\xff\xd8\xff")
                else:
                    self.assertEqual(png_size(body), (40, 30, colour))

    def test_a_truncated_file_is_processed_when_allowed(self):
        status, _, body = self.server.remove(bmp(32, 32)[:1500], "?allow_truncated=1", "application/octet-stream")
        self.assertEqual(status, 200, body)
        self.assertEqual(png_size(body), (32, 32, 6))

    def test_multipart_field_image(self):
        body, content_type = multipart([("note", "a.txt", b"hello"), ("image", "p.png", png(24, 16))])
        status, _, answer = self.server.remove(body, content_type=content_type)
        self.assertEqual(status, 200, answer)
        self.assertEqual(png_size(answer), (24, 16, 6))

    def test_error_statuses(self):
        body, form = multipart([("photo", "p.png", png(8, 8))])
        cases = [  # name, body, query, content type, status, words in the error
            ("text", b"just words", "", "image/png", 400, "not an image"),
            ("xcf", b"gimp xcf v011\0" + b"\0" * 40, "", "application/octet-stream", 400, "unsupported format"),
            ("no field", body, "", form, 400, "'image'"),
            ("empty", b"", "", "image/png", 400, "no image"),
            ("bad query", png(8, 8), "?size=3", "image/png", 400, "unknown parameter"),
            ("bad colour", png(8, 8), "?background=mauve", "image/png", 400, "background"),
            ("mask and colour", png(8, 8), "?mask=1&background=ffffff", "image/png", 400, "together"),
            ("bad format", png(8, 8), "?format=gif", "image/png", 400, "format"),
            ("bad refine", png(8, 8), "?refine=maybe", "image/png", 400, "refine takes 1 or 0"),
            ("bad decontaminate", png(8, 8), "?decontaminate=2", "image/png", 400, "decontaminate takes 1 or 0"),
            ("type", png(8, 8), "", "text/plain", 415, "image/*"),
            ("upload limit", b"\0" * 400_000, "", "image/png", 413, "upload limit"),
            ("pixel limit", png_header_only(400, 300), "", "image/png", 413, "larger than the limit of 100000"),
            ("mask as jpeg", png(8, 8), "?mask=1&format=jpeg", "image/png", 400, "mask writes a PNG"),
            ("bad quality", png(8, 8), "?format=jpeg&jpeg-quality=0", "image/png", 400, "jpeg-quality"),
            ("truncated", bmp(32, 32)[:1500], "", "application/octet-stream", 400, "truncated file"),
        ]
        for name, data, query, content_type, status, words in cases:
            with self.subTest(name):
                got, headers, answer = self.server.remove(data, query, content_type)
                self.assertEqual(got, status, answer)
                self.assertEqual(headers["Content-Type"], "application/json")
                self.assertIn(words, json.loads(answer)["error"])
        self.assertEqual(self.server.request("GET", "/nowhere")[0], 404)
        self.assertEqual(self.server.request("GET", "/v1/remove")[0], 405)

    def test_health_metrics_and_page(self):
        self.assertEqual(self.server.remove(png(8, 8))[0], 200)
        health = self.server.health()
        self.assertEqual((health["status"], health["workers"], health["workers_alive"]), ("ok", 2, 2))
        self.assertEqual(health["queue_depth"], 0)

        status, headers, text = self.server.request("GET", "/metrics")
        self.assertEqual(status, 200)
        self.assertTrue(headers["Content-Type"].startswith("text/plain; version=0.0.4"))
        metrics = text.decode()
        for pattern in [r'bgrm_http_requests_total\{code="200"\} [1-9]',
                        r'bgrm_image_request_duration_seconds_bucket\{le="\+Inf"\} [1-9]',
                        r"bgrm_queue_depth 0", r"bgrm_workers_alive 2", r"bgrm_worker_restarts_total 0"]:
            self.assertRegex(metrics, pattern)

        status, headers, page = self.server.request("GET", "/")
        self.assertEqual(status, 200)
        self.assertIn("text/html", headers["Content-Type"])
        self.assertIn("default-src 'none'", headers["Content-Security-Policy"])
        # Nothing is fetched from elsewhere.
        self.assertNotRegex(page.decode(), r"(src|href)=\"(https?:)?//")

    def test_hostile_requests_get_their_status_and_the_server_keeps_serving(self):
        head = "POST /v1/remove HTTP/1.1\r\nHost: x\r\nContent-Type: image/png\r\n"
        truncated = self.server.raw((head + "Content-Length: 5000\r\n\r\n").encode() + png(8, 8)[:60], wait=3)
        self.assertIn(status_line(truncated), ("", "HTTP/1.1 400 Bad Request"))

        # Claims more than it sends and then waits: cut off by the read
        # timeout (raw() would fail at the cap otherwise).
        lying = self.server.raw((head + "Content-Length: 200000\r\n\r\n").encode() + b"\x89PNG", wait=CAP,
                                until_closed=True)
        self.assertIn(status_line(lying), ("", "HTTP/1.1 400 Bad Request"))

        negative = self.server.raw((head + "Content-Length: -5\r\n\r\n").encode(), wait=3)
        self.assertTrue(status_line(negative).startswith("HTTP/1.1 4"), negative)

        big, form = multipart([("image", "p.png", b"\0" * 400_000)])
        status, _, answer = self.server.remove(big, content_type=form)
        self.assertEqual(status, 413, answer)

        # Chunked, so no Content-Length to refuse it early.
        chunks = b"".join(b"%x\r\n" % 65536 + b"\0" * 65536 + b"\r\n" for _ in range(6)) + b"0\r\n\r\n"
        chunked = self.server.raw((head + "Transfer-Encoding: chunked\r\n\r\n").encode() + chunks)
        self.assertTrue(status_line(chunked).startswith("HTTP/1.1 413 "), chunked[:80])

        # A slow loris: headers a byte at a time, slower than the read timeout.
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=10) as loris:
            start = time.monotonic()
            closed = False
            for byte in head.encode():
                try:
                    loris.sendall(bytes([byte]))
                    if loris.recv(1, socket.MSG_DONTWAIT) == b"":
                        closed = True
                        break
                except BlockingIOError:
                    pass
                except OSError:
                    closed = True
                    break
                time.sleep(0.4)
                self.assertEqual(self.server.remove(png(8, 8))[0], 200)
                if time.monotonic() - start > CAP:
                    break
            self.assertTrue(closed, "the slow client was not cut off")

        self.assertEqual(self.server.remove(png(16, 16))[0], 200)
        self.assertEqual(self.server.health()["workers_alive"], 2)


def refused(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=CAP).close()
        return False
    except ConnectionRefusedError:
        return True


def wait_until(condition, seconds=CAP):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("the condition did not come true")
        time.sleep(0.01)


class Limits(unittest.TestCase):
    def test_a_full_queue_answers_503_with_retry_after(self):
        server = Server(STALL, ["-j", "1", "--queue", "1", "--timeout", "2"])
        try:
            with ThreadPoolExecutor(6) as pool:
                # One runs, one waits; the other four find no place.
                held = [pool.submit(server.remove, png(16, 16, red=255))]
                wait_until(lambda: server.health()["running"] == 1)
                held.append(pool.submit(server.remove, png(16, 16, red=255)))
                wait_until(lambda: server.health()["in_flight"] == 2)
                refused = list(pool.map(lambda _: server.remove(png(16, 16, red=0)), range(4)))
                held = [h.result() for h in held]
            for status, headers, answer in refused:
                self.assertEqual(status, 503, answer)
                self.assertGreaterEqual(int(headers["Retry-After"]), 1)
            self.assertEqual([h[0] for h in held], [504, 504])
            wait_until(lambda: server.health()["workers_alive"] == 1)
            self.assertEqual(server.remove(png(16, 16, red=0))[0], 200)
        finally:
            self.assertEqual(server.stop(), 0)

    def test_past_the_timeout_answers_504_and_the_worker_is_replaced(self):
        server = Server(STALL, ["-j", "1", "--timeout", "0.3"])
        try:
            status, _, answer = server.remove(png(16, 16, red=255))
            self.assertEqual(status, 504, answer)
            self.assertIn("timed out", json.loads(answer)["error"])
            wait_until(lambda: server.health()["workers_alive"] == 1)
            self.assertRegex(server.request("GET", "/metrics")[2].decode(), r"bgrm_worker_restarts_total 1")
            self.assertEqual(server.remove(png(16, 16, red=0))[0], 200)
            self.assertEqual(server.leftover_files(), [])
        finally:
            self.assertEqual(server.stop(), 0)

    def test_a_worker_killed_mid_request_answers_500_and_is_replaced(self):
        server = Server(STALL, ["-j", "1"])
        try:
            with ThreadPoolExecutor(1) as pool:
                # A JPEG result goes through the worker's temporary files.
                pending = pool.submit(server.remove, png(16, 16, red=255), "?format=jpeg")
                wait_until(lambda: server.health()["running"] == 1)
                [worker] = server.workers()
                os.kill(worker, signal.SIGKILL)
                status, _, answer = pending.result()
            self.assertEqual(status, 500, answer)
            self.assertIn("killed by signal 9", json.loads(answer)["error"])
            self.assertEqual(server.remove(png(16, 16, red=0))[0], 200)
            self.assertNotIn(worker, server.workers())
            self.assertEqual(server.leftover_files(), [])
        finally:
            self.assertEqual(server.stop(), 0)

    def test_sigterm_finishes_the_running_request_and_refuses_new_ones(self):
        server = Server(STALL, ["-j", "1", "--timeout", "1.5"])
        with ThreadPoolExecutor(1) as pool:
            pending = pool.submit(server.remove, png(16, 16, red=255))
            wait_until(lambda: server.health()["running"] == 1)
            server.process.send_signal(signal.SIGTERM)
            wait_until(lambda: any("refusing new ones" in line for line in server.log), CAP)
            # Once it stops listening, a new connection is refused.
            wait_until(lambda: refused(server.port), CAP)
            status, _, _ = pending.result()
        # It ran to its end: the timeout, since this model does not finish.
        self.assertEqual(status, 504)
        self.assertEqual(server.process.wait(timeout=CAP), 0)
        self.assertEqual(server.leftover_files(), [])
        server.stop()

    def test_a_token_is_required_when_one_is_set(self):
        with tempfile.NamedTemporaryFile("w", delete=False) as token:
            token.write("correct-horse-battery-staple\n")
        os.chmod(token.name, 0o600)
        server = Server(args=["--token-file", token.name])
        try:
            for header, status in [(None, 401), ("Bearer wrong-token-of-some-length", 401),
                                   ("Bearer correct-horse-battery-staple", 200),
                                   ("bearer correct-horse-battery-staple", 200)]:
                with self.subTest(header=header):
                    headers = {"Authorization": header} if header else {}
                    self.assertEqual(server.remove(png(8, 8), headers=headers)[0], status)
            self.assertEqual(server.request("GET", "/metrics")[0], 401)
            self.assertEqual(server.request("GET", "/healthz")[0], 200)
        finally:
            self.assertEqual(server.stop(), 0)
            os.unlink(token.name)

    def test_a_non_loopback_address_needs_a_token_or_no_auth(self):
        refused = subprocess.run([BGRM, "serve", "--listen", "0.0.0.0:0", "-m", os.path.join(MODELS, "red_plane.onnx")],
                                 capture_output=True, text=True, timeout=CAP)
        self.assertEqual(refused.returncode, 2)
        self.assertIn("--token-file", refused.stderr)


def with_file_size_limit(limit):
    """A child's set-up: files it writes stop at limit bytes, and a write past
    it fails (EFBIG) instead of killing it, as a full disk fails a write."""
    def set_up():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return set_up


class PrivatePaths(unittest.TestCase):
    def test_a_full_disk_is_told_without_the_servers_paths(self):
        server = Server(args=["-j", "1", "--max-upload", "1M"], preexec=with_file_size_limit(256 * 1024))
        try:
            cases = [  # name, body, content type, words in the error, words in the server's log
                ("the upload", b"\0" * 300_000, "image/png", "cannot store the upload: File too large", None),
                ("the worker's copy", tiff(400, 400), "image/tiff", "cannot write a temporary file: File too large",
                 "upright.ppm"),
            ]
            for name, data, content_type, words, logged in cases:
                with self.subTest(name):
                    status, _, answer = server.remove(data, content_type=content_type)
                    self.assertEqual(status, 500, answer)
                    error = json.loads(answer)["error"]
                    self.assertIn(words, error)
                    self.assertNotIn("/", error)
                    if logged:
                        wait_until(lambda: any(logged in line and " 500 " in line for line in server.log))
            self.assertEqual(server.remove(png(8, 8))[0], 200)
            self.assertEqual(server.leftover_files(), [])
        finally:
            self.assertEqual(server.stop(), 0)


class Usage(unittest.TestCase):
    def test_help_covers_every_option_within_80_columns(self):
        result = subprocess.run([BGRM, "serve", "--help"], capture_output=True, text=True, timeout=CAP)
        self.assertEqual(result.returncode, 0, result.stderr)
        for option in ["--listen", "-m, --model", "-j, --jobs", "--queue", "--max-upload", "--max-pixels",
                       "--max-connections", "--max-client-connections", "--timeout",
                       "--read-timeout", "--upload-timeout", "--upload-space", "--client-upload-space",
                       "--token-file", "--no-auth", "-q, --quiet", "-h, --help"]:
            self.assertRegex(result.stdout, r"\n +" + re.escape(option) + r"( |\n)")
        for line in result.stdout.splitlines():
            self.assertLessEqual(len(line), 80, line)

    def test_bad_options_are_refused_before_anything_starts(self):
        for args in (["--listen", "nowhere"], ["--listen", "127.0.0.1:70000"], ["--queue", "0"],
                     ["--max-upload", "lots"], ["--timeout", "-1"], ["-j", "0"], ["--colour"],
                     ["--token-file", "x", "--no-auth"], ["--upload-timeout", "0"],
                     ["--client-upload-space", "10M"], ["--max-upload", "1M", "--upload-space", "2M"]):
            with self.subTest(args=args):
                result = subprocess.run([BGRM, "serve", *args], capture_output=True, text=True, timeout=CAP)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn("Try 'bgrm serve --help'.", result.stderr)


class Load(unittest.TestCase):
    def test_400_requests_at_concurrency_32(self):
        server = Server(args=["-j", "2", "--queue", "32", "-q"])
        try:
            image = png(64, 48)
            self.assertEqual(server.remove(image)[0], 200)
            descriptors = server.descriptors()

            def one(_):
                start = time.monotonic()
                status, _, body = server.remove(image)
                return status, time.monotonic() - start, len(body)

            start = time.monotonic()
            with ThreadPoolExecutor(32) as pool:
                results = list(pool.map(one, range(400)))
            wall = time.monotonic() - start
            statuses = [r[0] for r in results]
            self.assertEqual(statuses.count(200), 400, sorted(set(statuses)))
            latencies = sorted(r[1] for r in results)
            p50, p99 = latencies[len(latencies) // 2], latencies[int(len(latencies) * 0.99) - 1]
            print(f"\nload: 400 requests at concurrency 32, 2 workers, probe model: "
                  f"p50 {p50 * 1000:.0f} ms, p99 {p99 * 1000:.0f} ms, {400 / wall:.0f} requests/s",
                  file=sys.stderr)
            self.assertEqual(server.leftover_files(), [])
            # The clients have closed; the server lets go of each as it notices.
            wait_until(lambda: server.descriptors() <= descriptors)
        finally:
            self.assertEqual(server.stop(), 0)


if __name__ == "__main__":
    BGRM, MODELS = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], "-v"])
