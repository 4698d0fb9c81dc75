#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""bgrm serve against hostile clients on loopback: pipelined requests, a body
that holds requests, refusals whose bodies are left unread, conflicting
lengths, header floods, slow clients in numbers, and too many connections
from one address. Every wait is on something the server does (a reply, a
closed connection), bounded by a generous cap that only a fault reaches.

usage: hostile_test.py BGRM MODELS_DIR
"""

import json
import os
import re
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import server_test  # noqa: E402
from server_test import Server, png  # noqa: E402

# Only a fault takes this long; no test waits for it otherwise.
CAP = 120


class Connection:
    """A raw connection that reads whole HTTP/1.1 responses back."""

    def __init__(self, port, source="127.0.0.1"):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=CAP, source_address=(source, 0))
        self.buffer = b""
        self.eof = False

    def send(self, data):
        self.sock.sendall(data)

    def _fill(self):
        try:
            chunk = self.sock.recv(65536)
        except ConnectionResetError:
            chunk = b""
        if not chunk:
            self.eof = True
        self.buffer += chunk

    def response(self):
        """(status, headers, body), or None when the server closed first."""
        while b"\r\n\r\n" not in self.buffer:
            if self.eof:
                return None
            self._fill()
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        headers = {k.strip().lower(): v.strip() for k, v in (line.split(":", 1) for line in lines[1:])}
        length = int(headers.get("content-length", "0"))
        while len(self.buffer) < length and not self.eof:
            self._fill()
        body, self.buffer = self.buffer[:length], self.buffer[length:]
        return status, headers, body

    def closed(self):
        """Whether the server ends the connection with nothing more to say."""
        while not self.eof:
            self._fill()
        return self.buffer == b""

    def close(self):
        self.sock.close()


def request(method, path, body=b"", headers=()):
    head = f"{method} {path} HTTP/1.1\r\nHost: test\r\n"
    head += "".join(f"{k}: {v}\r\n" for k, v in headers)
    if body or method == "POST":
        head += f"Content-Length: {len(body)}\r\n"
    return head.encode() + b"\r\n" + body


def counted(server, code):
    metrics = server.request("GET", "/metrics")[2].decode()
    match = re.search(r'bgrm_http_requests_total\{code="%d"\} (\d+)' % code, metrics)
    return int(match.group(1)) if match else 0


class Framing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server(args=["-j", "1", "--max-upload", "300k"])

    @classmethod
    def tearDownClass(cls):
        assert cls.server.stop() == 0

    def connect(self):
        connection = Connection(self.server.port)
        self.addCleanup(connection.close)
        return connection

    def test_pipelined_requests_are_each_answered_in_order(self):
        connection = self.connect()
        image = png(12, 10)
        connection.send(request("GET", "/healthz") + request("POST", "/v1/remove?mask=1", image,
                                                              [("Content-Type", "image/png")]) +
                        request("GET", "/nowhere") + request("GET", "/healthz"))
        answers = [connection.response() for _ in range(4)]
        self.assertEqual([a[0] for a in answers], [200, 200, 404, 200])
        self.assertEqual(answers[1][2][:8], b"\x89PNG\r\n\x1a\n")
        self.assertEqual(json.loads(answers[3][2])["status"], "ok")

    def test_requests_inside_a_body_are_never_routed(self):
        smuggled = b"".join(b"GET /smuggled-%d HTTP/1.1\r\nHost: x\r\n\r\n" % i for i in range(40))
        before = counted(self.server, 404)
        connection = self.connect()
        whole = request("POST", "/v1/remove", smuggled, [("Content-Type", "image/png")]) + request("GET", "/healthz")
        # In small pieces, so that reads end inside the smuggled heads.
        for at in range(0, len(whole), 7):
            connection.send(whole[at:at + 7])
        status, _, body = connection.response()
        self.assertEqual(status, 400, body)
        self.assertIn("not an image", json.loads(body)["error"])
        self.assertEqual(connection.response()[0], 200)
        self.assertEqual(counted(self.server, 404), before)
        self.assertFalse([line for line in self.server.log if "smuggled" in line])

    def test_a_refusal_discards_a_short_body_and_the_connection_goes_on(self):
        body = request("GET", "/nowhere") * 2000  # 80 kB of requests, as a body
        cases = [  # why it is refused, query, content type, status
            ("type", "", "text/plain", 415),
            ("query", "?size=3", "image/png", 400),
            ("options", "?mask=1&format=jpeg", "image/png", 400),
            ("method", None, "image/png", 405),
        ]
        for name, query, content_type, status in cases:
            with self.subTest(name):
                before = counted(self.server, 404)
                connection = self.connect()
                method, path = ("PUT", "/v1/remove") if query is None else ("POST", "/v1/remove" + query)
                connection.send(request(method, path, body, [("Content-Type", content_type)]) +
                                request("GET", "/healthz"))
                self.assertEqual(connection.response()[0], status)
                self.assertEqual(connection.response()[0], 200)
                self.assertEqual(counted(self.server, 404), before)

    def test_a_refusal_of_a_long_body_closes_without_reading_it(self):
        connection = self.connect()
        # Only the head is sent: the reply and the close must not wait for the body.
        connection.send(b"POST /v1/remove HTTP/1.1\r\nHost: x\r\nContent-Type: image/png\r\n"
                        b"Content-Length: 5000000\r\n\r\n")
        status, headers, body = connection.response()
        self.assertEqual(status, 413, body)
        self.assertEqual(headers.get("connection"), "close")
        self.assertTrue(connection.closed())

    def test_an_upload_past_the_limit_in_chunks_is_refused_and_closed(self):
        connection = self.connect()
        chunk = b"%x\r\n" % 65536 + b"\0" * 65536 + b"\r\n"
        connection.send(b"POST /v1/remove HTTP/1.1\r\nHost: x\r\nContent-Type: image/png\r\n"
                        b"Transfer-Encoding: chunked\r\n\r\n")
        status = None
        try:
            for _ in range(30):  # 2 MB: past the upload limit and what is discarded after it
                connection.send(chunk)
        except (BrokenPipeError, ConnectionResetError):
            pass
        answer = connection.response()
        status = answer[0] if answer else None
        self.assertIn(status, (413, None))
        self.assertTrue(connection.closed())

    def test_lengths_that_disagree_are_refused_and_the_connection_closed(self):
        cases = [  # name, framing headers
            ("two lengths", "Content-Length: 4\r\nContent-Length: 40\r\n"),
            ("length and chunked", "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n"),
            ("chunked twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"),
            ("another encoding", "Transfer-Encoding: gzip\r\n"),
        ]
        for name, framing in cases:
            with self.subTest(name):
                connection = self.connect()
                connection.send(("POST /v1/remove HTTP/1.1\r\nHost: x\r\nContent-Type: image/png\r\n" + framing +
                                 "\r\n0\r\n\r\n").encode() + request("GET", "/smuggled"))
                status, headers, body = connection.response()
                self.assertEqual(status, 400, body)
                self.assertTrue(connection.closed())
        self.assertFalse([line for line in self.server.log if "smuggled" in line])

    def test_header_floods_get_431_and_the_connection_closed(self):
        cases = [  # name, header lines
            ("many lines", "".join(f"X-{i}: {i}\r\n" for i in range(150))),
            ("ten thousand lines", "".join(f"X-{i}: {i}\r\n" for i in range(10000))),
            ("one long line", "X-Long: " + "a" * 100_000 + "\r\n"),
        ]
        for name, lines in cases:
            with self.subTest(name):
                connection = self.connect()
                try:
                    connection.send(("GET /healthz HTTP/1.1\r\nHost: x\r\n" + lines + "\r\n").encode())
                except (BrokenPipeError, ConnectionResetError):
                    pass
                answer = connection.response()
                self.assertEqual(answer[0] if answer else None, 431)
                self.assertTrue(connection.closed())
        self.assertEqual(self.server.health()["status"], "ok")


def replies_in(data):
    """The status codes of the replies in data, a connection's whole output,
    and whether each reply's body is exactly as long as its head says (a head
    written twice reads as a body of the wrong length)."""
    replies = []
    while data:
        head, _, rest = data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        status = lines[0].split()
        headers = {k.strip().lower(): v.strip() for k, v in (line.split(":", 1) for line in lines[1:] if ":" in line)}
        if len(status) < 2 or not status[1].isdigit() or not headers.get("content-length", "0").isdigit():
            return replies + [(None, False)]
        length = int(headers.get("content-length", "0"))
        body, data = rest[:length], rest[length:]
        whole = len(body) == length and length > 0 and not body.startswith(b"HTTP/")
        replies.append((int(status[1]), whole))
    return replies


class Heads(unittest.TestCase):
    """Each malformed head gets one reply with a body, and its connection
    ends there: the request pipelined behind it is never answered."""

    @classmethod
    def setUpClass(cls):
        cls.server = Server(args=["-j", "1"])

    @classmethod
    def tearDownClass(cls):
        assert cls.server.stop() == 0

    def test_each_bad_head_gets_one_reply_and_the_connection_closes(self):
        post = "POST /v1/remove HTTP/1.1\r\nHost: x\r\nContent-Type: image/png\r\n"
        arguments = "&".join(f"a{i}=1" for i in range(1000))  # about 7 kB
        flood = "&".join("a" * 8 for _ in range(3000))  # about 27 kB, past what a connection's memory parses
        cases = [  # name, request, status
            ("HTTP/1.1 without Host", "GET /healthz HTTP/1.1\r\n\r\n", 400),
            ("NUL in a value", "GET /healthz HTTP/1.1\r\nHost: x\r\nX-A: a\0b\r\n\r\n", 400),
            ("NUL in a name", "GET /healthz HTTP/1.1\r\nHost: x\r\nX\0A: b\r\n\r\n", 400),
            ("bare CR in a value", "GET /healthz HTTP/1.1\r\nHost: x\r\nX-A: a\rb\r\n\r\n", 400),
            ("bare LF between headers", "GET /healthz HTTP/1.1\r\nHost: x\r\nX-A: a\nX-B: b\r\n\r\n", 400),
            ("bare LF after the request line", "GET /healthz HTTP/1.1\nHost: x\r\n\r\n", 400),
            ("a control character in a value", "GET /healthz HTTP/1.1\r\nHost: x\r\nX-A: a\x01b\r\n\r\n", 400),
            ("DEL in a name", "GET /healthz HTTP/1.1\r\nHost: x\r\nX\x7fA: b\r\n\r\n", 400),
            ("a space before the colon", "GET /healthz HTTP/1.1\r\nHost : x\r\n\r\n", 400),
            ("two Host headers", "GET /healthz HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400),
            ("length with a sign", post + "Content-Length: +5\r\n\r\nabcde", 400),
            ("length as a list", post + "Content-Length: 5, 5\r\n\r\nabcde", 400),
            ("negative length", post + "Content-Length: -1\r\n\r\n", 400),
            ("length not a number", post + "Content-Length: abc\r\n\r\n", 400),
            ("length past 64 bits", post + "Content-Length: 99999999999999999999999\r\n\r\n", 413),
            ("1000 query arguments", f"GET /healthz?{arguments} HTTP/1.1\r\nHost: x\r\n\r\n", 400),
            ("3000 query arguments", f"POST /v1/remove?{flood} HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 431),
        ]
        for name, head, status in cases:
            with self.subTest(name):
                connection = Connection(self.server.port)
                self.addCleanup(connection.close)
                connection.send(head.encode("latin-1") + request("GET", "/smuggled"))
                connection.closed()
                self.assertEqual(replies_in(connection.buffer), [(status, True)], connection.buffer[:300])
        self.assertFalse([line for line in self.server.log if "smuggled" in line])
        self.assertEqual(self.server.health()["status"], "ok")

    def test_what_strictness_leaves_alone_is_served(self):
        cases = [  # name, request
            ("HTTP/1.0 without Host", "GET /healthz HTTP/1.0\r\n\r\n"),
            ("tabs and spaces around a value", "GET /healthz HTTP/1.1\r\nHost:\t x \t\r\n\r\n"),
            ("a tab and bytes past ASCII in a value", "GET /healthz HTTP/1.1\r\nHost: x\r\nX-A: a\tb\xff\r\n\r\n"),
            ("32 query arguments", "GET /healthz?" + "&".join(f"a{i}=1" for i in range(32)) +
             " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
        ]
        for name, head in cases:
            with self.subTest(name):
                connection = Connection(self.server.port)
                self.addCleanup(connection.close)
                connection.send(head.encode())
                connection.closed()
                self.assertEqual(replies_in(connection.buffer), [(200, True)], connection.buffer[:300])


class SlowClients(unittest.TestCase):
    def test_slow_heads_from_many_clients_are_cut_off_and_others_are_served(self):
        server = Server(args=["-j", "1", "--read-timeout", "2", "--max-client-connections", "20"])
        looms = []
        stop = threading.Event()
        try:
            # 200 connections from ten addresses, each sending its head a byte
            # at a time, often enough that it is never silent for the timeout.
            for i in range(200):
                looms.append(Connection(server.port, source=f"127.0.0.{10 + i % 10}"))

            def trickle():
                head = b"GET /healthz HTTP/1.1\r\nHost: x\r\n" + b"X-Slow: " + b"a" * 1000
                for byte in head:
                    if stop.is_set():
                        return
                    for loom in looms:
                        try:
                            loom.sock.send(bytes([byte]))
                        except OSError:
                            pass
                    stop.wait(0.3)

            sender = threading.Thread(target=trickle)
            sender.start()
            # Meanwhile others are answered, health and images alike.
            for _ in range(5):
                self.assertEqual(server.health()["status"], "ok")
                self.assertEqual(server.remove(png(8, 8))[0], 200)
                self.assertEqual(server.request("GET", "/metrics")[0], 200)
            # The head deadline ends every slow one.
            for loom in looms:
                self.assertTrue(loom.closed())
            stop.set()
            sender.join()
            self.assertEqual(server.health()["status"], "ok")
        finally:
            stop.set()
            for loom in looms:
                loom.close()
            self.assertEqual(server.stop(), 0)

    def test_a_slow_body_is_cut_off(self):
        server = Server(args=["-j", "1", "--read-timeout", "1"])
        try:
            connection = Connection(server.port)
            connection.send(b"POST /v1/remove HTTP/1.1\r\nHost: x\r\nContent-Type: image/png\r\n"
                            b"Content-Length: 100000\r\n\r\n")
            closed = False
            for _ in range(CAP * 4):
                try:
                    connection.send(b"\0")
                except OSError:
                    closed = True
                    break
                connection.sock.settimeout(0.25)
                try:
                    if connection.sock.recv(65536, socket.MSG_PEEK) is not None:
                        closed = True
                        break
                except socket.timeout:
                    pass
            self.assertTrue(closed)
            connection.sock.settimeout(CAP)
            answer = connection.response()
            self.assertIn(answer[0] if answer else None, (408, None))
            self.assertTrue(connection.closed())
            connection.close()
        finally:
            self.assertEqual(server.stop(), 0)

    def test_connections_are_bounded_per_address_not_for_others(self):
        server = Server(args=["-j", "1", "--max-client-connections", "5"])
        held = []
        try:
            held = [Connection(server.port, source="127.0.0.40") for _ in range(5)]
            # Each answered once: the server has counted all five.
            for connection in held:
                connection.send(request("GET", "/healthz"))
                self.assertEqual(connection.response()[0], 200)
            extra = Connection(server.port, source="127.0.0.40")
            held.append(extra)
            extra.send(request("GET", "/healthz"))
            self.assertIsNone(extra.response())
            other = Connection(server.port, source="127.0.0.41")
            held.append(other)
            other.send(request("GET", "/healthz"))
            self.assertEqual(other.response()[0], 200)
            # An idle one of the five still works.
            held[0].send(request("GET", "/healthz"))
            self.assertEqual(held[0].response()[0], 200)
        finally:
            for connection in held:
                connection.close()
            self.assertEqual(server.stop(), 0)


if __name__ == "__main__":
    server_test.BGRM, server_test.MODELS = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], "-v"])
