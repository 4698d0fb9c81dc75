#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""bgrm serve's request bodies on loopback: slow uploads against other
clients, the bounds of the upload space (per address, in all, in time), and
uploads that end early in every way a client can end them. Every wait is on
something the server reports (its /healthz, a reply, a closed connection),
bounded by a cap that only a fault reaches.

usage: uploads_test.py BGRM MODELS_DIR
"""

import json
import os
import socket
import struct
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import server_test  # noqa: E402
from hostile_test import Connection, request  # noqa: E402
from server_test import CAP, Server, multipart, png, wait_until  # noqa: E402


def upload_head(length, source_type="image/png", extra=""):
    return (f"POST /v1/remove HTTP/1.1\r\nHost: x\r\nContent-Type: {source_type}\r\n"
            f"Content-Length: {length}\r\n{extra}\r\n").encode()


class Trickle:
    """Sends a few bytes to each of its connections ten times a second, as a
    slow uplink does, until stopped."""

    def __init__(self, connections, bytes_per_tick):
        self.connections, self.step = connections, bytes_per_tick
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run)
        self.thread.start()

    def _run(self):
        while not self.stop.wait(0.1):
            for connection in self.connections:
                try:
                    connection.send(b"\0" * self.step)
                except OSError:
                    pass

    def end(self):
        self.stop.set()
        self.thread.join()


def held_uploads(server, count, length, source):
    """count uploads from one address that have sent all of their body but
    its last byte and then wait, once the server has counted those bytes."""
    before = server.metric("bgrm_upload_bytes")
    held = []
    for _ in range(count):
        connection = Connection(server.port, source=source)
        connection.send(upload_head(length) + b"\0" * (length - 1))
        held.append(connection)
    wait_until(lambda: server.metric("bgrm_upload_bytes") == before + count * (length - 1))
    return held


def close_all(connections):
    for connection in connections:
        connection.close()


class SlowUploads(unittest.TestCase):
    def test_slow_uploads_hold_no_place_that_others_need(self):
        # One worker and one queued image: before, any two uploads on their
        # way in got everyone else a 503.
        # The read timeout past any length of this test on a loaded machine:
        # the uploads' rate and silence are not what is tested here.
        server = Server(args=["-j", "1", "--queue", "1", "--max-upload", "300k", "--read-timeout", "60", "-q"])
        slow = []
        try:
            slow = [Connection(server.port, source=f"127.0.0.{20 + i}") for i in range(10)]
            for connection in slow:
                connection.send(upload_head(300_000) + b"\x89PNG")
            # And one that stops at its last byte.
            image = png(32, 32)
            last = Connection(server.port, source="127.0.0.30")
            last.send(upload_head(len(image)) + image[:-1])
            slow.append(last)
            trickle = Trickle(slow[:10], 120)  # 1.2 kB/s each
            try:
                wait_until(lambda: server.health()["uploading"] == 11)
                for _ in range(5):
                    status, _, body = server.remove(png(16, 16))
                    self.assertEqual(status, 200, body)
                # Answered ones let go of their place as the server notices
                # the reply sent; the slow ones never took one.
                wait_until(lambda: server.health()["in_flight"] == 0)
                self.assertEqual(server.health()["uploading"], 11)
            finally:
                trickle.end()
            # The last byte completes it: then it takes a place and is answered.
            last.send(image[-1:])
            self.assertEqual(last.response()[0], 200)
            close_all(slow)
            wait_until(lambda: server.health()["uploading"] == 0)
            wait_until(lambda: server.leftover_files() == [])
        finally:
            close_all(slow)
            self.assertEqual(server.stop(), 0)

    def test_the_upload_space_is_bounded_per_address_and_in_all(self):
        # Room for two whole uploads per address and four in all.
        server = Server(args=["-j", "1", "--max-upload", "100k", "--client-upload-space", "200k",
                              "--upload-space", "400k", "--read-timeout", "60", "-q"])
        held = []
        try:
            # Declared lengths hold nothing: ten uploads that have sent a
            # byte each leave the room to others.
            promises = [Connection(server.port, source="127.0.0.39") for _ in range(10)]
            held += promises
            for connection in promises:
                connection.send(upload_head(100_000) + b"\x89")
            wait_until(lambda: server.health()["uploading"] == 10)
            wait_until(lambda: server.metric("bgrm_upload_bytes") == 10)
            held += held_uploads(server, 2, 100_000, "127.0.0.40")
            image = png(8, 8)
            cases = [  # name, address, status, words in the error
                ("the same address, past its share", "127.0.0.40", 503, "this address's uploads"),
                ("another address", "127.0.0.41", 200, None),
            ]
            for name, address, status, words in cases:
                with self.subTest(name):
                    connection = Connection(server.port, source=address)
                    self.addCleanup(connection.close)
                    connection.send(upload_head(len(image)) + image)
                    got, headers, body = connection.response()
                    self.assertEqual(got, status, body)
                    if words:
                        self.assertIn(words, json.loads(body)["error"])
                        self.assertGreaterEqual(int(headers["retry-after"]), 1)
            # A body that fitted when it began and outgrows the room that
            # others took meanwhile is cut off where it passes it.
            late = Connection(server.port, source="127.0.0.44")
            held.append(late)
            before_late = server.metric("bgrm_upload_bytes")
            late.send(upload_head(100_000) + b"\0" * 1000)
            # Counted before the next uploads read the figure they add to.
            wait_until(lambda: server.metric("bgrm_upload_bytes") == before_late + 1000)
            held += held_uploads(server, 2, 95_000, "127.0.0.42")
            late.send(b"\0" * 98_000)
            status, _, body = late.response()
            self.assertEqual(status, 503, body)
            self.assertTrue(late.closed())
            # What is left of the space is less than 10 kB: such an upload from
            # anyone waits. Refused before its body, which is short: read,
            # thrown away, and the request pipelined behind it is answered.
            refused = Connection(server.port, source="127.0.0.43")
            self.addCleanup(refused.close)
            refused.send(upload_head(10_000) + b"\0" * 10_000 + request("GET", "/healthz"))
            status, _, body = refused.response()
            self.assertEqual(status, 503, body)
            self.assertIn("server's upload space", json.loads(body)["error"])
            self.assertEqual(refused.response()[0], 200)
            close_all(held)
            wait_until(lambda: server.health()["uploading"] == 0)
            self.assertEqual(server.metric("bgrm_upload_bytes"), 0)
            self.assertEqual(server.remove(image)[0], 200)
        finally:
            close_all(held)
            self.assertEqual(server.stop(), 0)

    def test_a_body_that_takes_past_the_upload_deadline_is_cut_off(self):
        server = Server(args=["-j", "1", "--max-upload", "300k", "--upload-timeout", "1", "-q"])
        connection = Connection(server.port)
        try:
            connection.send(upload_head(300_000) + b"\x89PNG")
            trickle = Trickle([connection], 1000)  # 10 kB/s: 30 s for the body
            try:
                answer = connection.response()
            finally:
                trickle.end()
            self.assertIsNotNone(answer)
            status, headers, body = answer
            self.assertEqual(status, 408, body)
            self.assertIn("within 1 s", json.loads(body)["error"])
            self.assertTrue(connection.closed())
            wait_until(lambda: server.health()["uploading"] == 0)
            self.assertEqual(server.leftover_files(), [])
        finally:
            connection.close()
            self.assertEqual(server.stop(), 0)


def reset(connection):
    connection.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    connection.sock.close()


class AbortedUploads(unittest.TestCase):
    """Each way an upload can end early frees its share of the upload space
    and its file at once: the read timeout here is longer than the wait."""

    @classmethod
    def setUpClass(cls):
        cls.server = Server(args=["-j", "1", "--max-upload", "300k", "--read-timeout", "100",
                                  "--upload-space", "200M", "--client-upload-space", "20M", "-q"])

    @classmethod
    def tearDownClass(cls):
        assert cls.server.stop() == 0

    def test_every_way_of_ending_an_upload_early_frees_it_at_once(self):
        image = png(64, 64)
        form, form_type = multipart([("image", "p.png", image)])
        chunked = (b"POST /v1/remove HTTP/1.1\r\nHost: x\r\nContent-Type: image/png\r\n"
                   b"Transfer-Encoding: chunked\r\n\r\n")
        cases = [  # name, connections, what each sends, how it ends
            ("closed after the head", 10, upload_head(len(image)), Connection.close),
            ("closed in the body", 10, upload_head(300_000) + image, Connection.close),
            ("closed one byte short", 10, upload_head(len(image)) + image[:-1], Connection.close),
            ("half-closed in the body", 10, upload_head(300_000) + image,
             lambda c: c.sock.shutdown(socket.SHUT_WR)),
            ("reset in the body", 10, upload_head(300_000) + image, reset),
            ("closed in a chunk", 10, chunked + b"%x\r\n" % 5000 + image[:3000], Connection.close),
            ("closed in a form's part", 10, upload_head(len(form), form_type) + form[:len(form) // 2],
             Connection.close),
            ("500 closed in the body", 500, upload_head(300_000) + image, Connection.close),
        ]
        for name, count, sent, end in cases:
            with self.subTest(name):
                uploads = [Connection(self.server.port, source=f"127.0.0.{50 + i % 10}") for i in range(count)]
                self.addCleanup(close_all, uploads)
                for connection in uploads:
                    connection.send(sent)
                wait_until(lambda: self.server.health()["uploading"] == count)
                for connection in uploads:
                    end(connection)
                # Well before the read timeout would end them.
                wait_until(lambda: self.server.health()["uploading"] == 0, CAP / 3)
                wait_until(lambda: self.server.leftover_files() == [], CAP / 3)
                self.assertEqual(self.server.remove(png(8, 8))[0], 200)


class KilledServer(unittest.TestCase):
    def test_the_next_start_sweeps_what_a_killed_server_left(self):
        server = Server(args=["-j", "1", "--read-timeout", "60", "-q"])
        upload = Connection(server.port, source="127.0.0.60")
        try:
            upload.send(upload_head(300_000) + b"\x89PNG" + b"\0" * 1000)
            wait_until(lambda: server.metric("bgrm_upload_bytes") == 1004)
            server.process.kill()
            server.process.wait()
        finally:
            upload.close()
        left = [d for d in os.listdir(server.tmp.name) if d.startswith("bgrm-")]
        self.assertTrue(any(d.startswith("bgrm-serve-") for d in left), left)
        # A user's file that merely looks like one of the server's is kept.
        os.makedirs(os.path.join(server.tmp.name, "bgrm-serve-Ab12Cd"))
        again = Server(args=["-j", "1", "-q"], tmp=server.tmp)
        try:
            kept = sorted(d for d in os.listdir(again.tmp.name) if d.startswith("bgrm-"))
            for directory in left:
                self.assertNotIn(directory, kept)
            self.assertIn("bgrm-serve-Ab12Cd", kept)
            os.rmdir(os.path.join(again.tmp.name, "bgrm-serve-Ab12Cd"))
            self.assertEqual(again.leftover_files(), [])
        finally:
            self.assertEqual(again.stop(), 0)


if __name__ == "__main__":
    server_test.BGRM, server_test.MODELS = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], "-v"])
