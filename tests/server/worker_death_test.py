#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""bgrm serve with workers that die or stall at every stage: before "ready"
(held there through the test builds' hook), while idle and mid-request.
/healthz and /metrics tell the workers really alive, requests fail with a
reason instead of hanging, and SIGTERM always ends the server. Every wait is
on something the server or a worker shows; every process is ended on every
path.

usage: worker_death_test.py BGRM MODELS_DIR
"""

import http.client
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zlib
import struct
from concurrent.futures import ThreadPoolExecutor

BGRM = MODELS = None

STALL = "stall_on_bright.onnx"  # red 0 is done at once; bright red never is
# A bound on waits for what must come, far above what it takes on a loaded
# machine; reaching it is a failure, never a guess that something is done.
PATIENCE = 120


def png(width, height, red):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\0" + bytes((red, 0, 0) * width) for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def wait_until(condition, what):
    deadline = time.monotonic() + PATIENCE
    while not (value := condition()):
        if time.monotonic() > deadline:
            raise AssertionError(f"still waiting for {what}")
        time.sleep(0.01)
    return value


def gone(pid):
    try:
        os.kill(pid, 0)
        return False
    except ProcessLookupError:
        return True


class Hold:
    """Holds the workers in their start-up: while hold() is on, a worker about
    to load the model writes DIR/PID.held and waits until that file is gone."""

    def __init__(self):
        self.dir = tempfile.TemporaryDirectory(prefix="bgrm-hold-")
        self.env = {"BGRM_TEST_WORKER_START": self.dir.name}
        self.seen = set()

    def hold(self):
        open(os.path.join(self.dir.name, "hold"), "w").close()

    def held(self):
        return sorted(int(f[:-5]) for f in os.listdir(self.dir.name) if f.endswith(".held"))

    def next(self):
        """The next worker to arrive at the hold."""
        def new():
            fresh = [p for p in self.held() if p not in self.seen]
            return fresh[0] if fresh else None
        pid = wait_until(new, "a worker at the hold")
        self.seen.add(pid)
        return pid

    def kill_next(self):
        pid = self.next()
        os.kill(pid, signal.SIGKILL)
        return pid

    def let_go(self, pid):
        os.remove(os.path.join(self.dir.name, f"{pid}.held"))

    def stop_holding(self):
        os.remove(os.path.join(self.dir.name, "hold"))
        for pid in self.held():
            self.let_go(pid)

    def close(self):
        if os.path.exists(os.path.join(self.dir.name, "hold")):
            self.stop_holding()
        self.dir.cleanup()


class Serve:
    """bgrm serve on a free loopback port; its standard error is collected
    line by line. Used with `with`, which ends it whatever happened."""

    def __init__(self, args, hold, model=STALL):
        self.tmp = tempfile.TemporaryDirectory(prefix="bgrm-death-test-")
        env = dict(os.environ, TMPDIR=self.tmp.name, **hold.env)
        self.process = subprocess.Popen(
            [BGRM, "serve", "-q", "--listen", "127.0.0.1:0", "-m", os.path.join(MODELS, model), *args],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
        self.lines = []
        self.changed = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.port = None

    def _read(self):
        for line in self.process.stderr:
            with self.changed:
                self.lines.append(line.decode(errors="replace"))
                self.changed.notify_all()
        with self.changed:
            self.lines.append(None)  # the end of standard error
            self.changed.notify_all()

    def text(self):
        return "".join(line for line in self.lines if line)

    def wait_listening(self):
        with self.changed:
            self.changed.wait_for(lambda: any(l is None or "listening on" in l for l in self.lines), PATIENCE)
        match = re.search(r"listening on http://127\.0\.0\.1:(\d+)/", self.text())
        if not match:
            raise AssertionError(f"bgrm serve did not start: {self.text()}")
        self.port = int(match.group(1))

    def wait_exit(self):
        """The exit status, once all of standard error has been read."""
        status = self.process.wait(timeout=PATIENCE)
        with self.changed:
            self.changed.wait_for(lambda: None in self.lines, PATIENCE)
        return status

    def request(self, method, path, body=None, headers=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=PATIENCE)
        try:
            connection.request(method, path, body=body, headers=headers or {})
            answer = connection.getresponse()
            return answer.status, answer.read()
        finally:
            connection.close()

    def remove(self, red):
        status, body = self.request("POST", "/v1/remove", png(8, 8, red), {"Content-Type": "image/png"})
        return status, body if status == 200 else json.loads(body)["error"]

    def health(self):
        status, body = self.request("GET", "/healthz")
        return status, json.loads(body)

    def metric(self, name):
        text = self.request("GET", "/metrics")[1].decode()
        return int(re.search(rf"^{name} (\d+)$", text, re.M).group(1))

    def workers(self):
        children = set()
        for task in os.listdir(f"/proc/{self.process.pid}/task"):
            with open(f"/proc/{self.process.pid}/task/{task}/children") as f:
                children.update(int(p) for p in f.read().split())
        return sorted(children)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.reader.join(timeout=PATIENCE)
        self.process.stderr.close()
        self.tmp.cleanup()


class DeathAtStartUp(unittest.TestCase):
    def setUp(self):
        self.hold = Hold()
        self.addCleanup(self.hold.close)
        self.hold.hold()

    def test_a_worker_killed_while_it_starts_is_replaced_and_the_server_serves(self):
        with Serve(["-j", "2"], self.hold) as serve:
            held = [self.hold.next(), self.hold.next()]
            os.kill(held[0], signal.SIGKILL)
            self.hold.next()  # its replacement
            self.hold.stop_holding()
            serve.wait_listening()
            wait_until(lambda: serve.health()[1]["workers_alive"] == 2, "both workers to be ready")
            self.assertEqual(serve.metric("bgrm_worker_restarts_total"), 1)
            self.assertEqual(serve.metric("bgrm_worker_start_failures_total"), 1)
            self.assertEqual(serve.remove(0)[0], 200)
            self.assertTrue(gone(held[0]))
            serve.process.send_signal(signal.SIGTERM)
            self.assertEqual(serve.wait_exit(), 0, serve.text())

    def test_three_deaths_in_a_row_at_start_end_the_start_with_the_signal(self):
        with Serve(["-j", "2"], self.hold) as serve:
            held = [self.hold.next(), self.hold.next()]
            os.kill(held[0], signal.SIGKILL)
            killed = [held[0], self.hold.kill_next(), self.hold.kill_next()]
            self.assertEqual(serve.wait_exit(), 3, serve.text())
            self.assertIn("cannot start the workers: no worker could be started (3 attempts in a row): "
                          "the worker process ended while it started (killed by signal 9", serve.text())
            self.assertNotIn("cannot load model", serve.text())
            for pid in killed + held[1:]:
                wait_until(lambda: gone(pid), f"worker {pid} to end")

    def test_a_start_past_the_deadline_ends_the_start(self):
        with Serve(["-j", "1", "--start-timeout", "0.5"], self.hold) as serve:
            self.assertEqual(serve.wait_exit(), 3, serve.text())
            self.assertIn("was not ready within 0.5 s", serve.text())

    def test_sigterm_while_the_workers_start_ends_the_server(self):
        with Serve(["-j", "2"], self.hold) as serve:
            held = [self.hold.next(), self.hold.next()]
            serve.process.send_signal(signal.SIGTERM)
            self.assertEqual(serve.wait_exit(), 0, serve.text())
            self.assertIn("stopped", serve.text())
            for pid in held:
                wait_until(lambda: gone(pid), f"worker {pid} to end")


    def test_the_start_deadline_takes_positive_seconds(self):
        for value in ("0", "-1", "soon"):
            with self.subTest(value=value):
                result = subprocess.run([BGRM, "serve", "--start-timeout", value], capture_output=True, text=True,
                                        timeout=PATIENCE)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn("bad value for --start-timeout", result.stderr)


class DeathWhileServing(unittest.TestCase):
    def setUp(self):
        self.hold = Hold()
        self.addCleanup(self.hold.close)

    def test_health_follows_an_idle_worker_that_dies_and_its_replacement(self):
        with Serve(["-j", "1"], self.hold) as serve:
            serve.wait_listening()
            self.assertEqual(serve.health()[0], 200)
            self.hold.hold()
            [worker] = serve.workers()
            os.kill(worker, signal.SIGKILL)
            # The replacement is loading: no worker is alive, and none is said to be.
            replacement = self.hold.next()
            status, health = serve.health()
            self.assertEqual((status, health["status"], health["workers_alive"]), (503, "no worker", 0))
            self.assertEqual(serve.metric("bgrm_workers_alive"), 0)
            self.hold.let_go(replacement)
            wait_until(lambda: serve.health()[0] == 200, "the replacement to be ready")
            self.assertEqual(serve.health()[1]["workers_alive"], 1)
            self.assertEqual(serve.metric("bgrm_worker_restarts_total"), 1)
            self.assertEqual(serve.metric("bgrm_worker_start_failures_total"), 0)
            self.assertEqual(serve.remove(0)[0], 200)

            # SIGTERM while the next replacement hangs in its start still ends it.
            [worker] = serve.workers()
            os.kill(worker, signal.SIGKILL)
            stalled = self.hold.next()
            serve.process.send_signal(signal.SIGTERM)
            self.assertEqual(serve.wait_exit(), 0, serve.text())
            wait_until(lambda: gone(stalled), "the stalled worker to end")

    def test_replacements_that_die_at_start_fail_the_waiting_request_then_recover(self):
        with Serve(["-j", "1"], self.hold) as serve, ThreadPoolExecutor(2) as pool:
            serve.wait_listening()
            running = pool.submit(serve.remove, 255)
            wait_until(lambda: serve.health()[1]["running"] == 1, "the stalling request to run")
            waiting = pool.submit(serve.remove, 0)
            wait_until(lambda: serve.health()[1]["queue_depth"] == 1, "the second request to wait")
            self.hold.hold()
            [worker] = serve.workers()
            os.kill(worker, signal.SIGKILL)
            status, reason = running.result()
            self.assertEqual(status, 500)
            self.assertIn("died while it ran the job (killed by signal 9", reason)

            for _ in range(3):
                self.hold.kill_next()
            status, reason = waiting.result()
            self.assertEqual(status, 503)
            self.assertIn("no worker could be started (3 attempts in a row)", reason)
            self.assertEqual(serve.health()[0], 503)
            self.assertEqual(serve.remove(0)[0], 503)
            self.assertEqual(serve.metric("bgrm_worker_start_failures_total"), 3)

            self.hold.next()
            self.hold.stop_holding()
            wait_until(lambda: serve.health()[0] == 200, "a worker to start again")
            self.assertEqual(serve.remove(0)[0], 200)
            serve.process.send_signal(signal.SIGTERM)
            self.assertEqual(serve.wait_exit(), 0, serve.text())


if __name__ == "__main__":
    BGRM, MODELS = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], "-v"])
