#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Measures bgrm serve's HTTP layer on loopback and prints a table (and the
same rows as CSV with --csv FILE):

- idle connections held: how many idle connections are open at once, spread
  over a few loopback source addresses, and how long /healthz then takes;
- latency at concurrency 64 of a cheap endpoint (/healthz) and of real
  images through the model.

Bounded: a fixed number of connections and requests, each with a timeout,
every one to 127.0.0.0/8.

usage: serve_bench.py BGRM MODEL PHOTO [--label NAME] [--csv FILE]
       [--idle N] [--requests N] [--images N] [--jobs N] [--server-arg=ARG]...
"""

import argparse
import csv
import http.client
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor


def start_server(bgrm, model, jobs, extra):
    tmp = tempfile.TemporaryDirectory(prefix="bgrm-serve-bench-")
    process = subprocess.Popen([bgrm, "serve", "--listen", "127.0.0.1:0", "-m", model, "-j", str(jobs), "-q",
                                "--queue", "256", "--timeout", "600", *extra], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                               env=dict(os.environ, TMPDIR=tmp.name))
    line = process.stderr.readline().decode()
    match = re.search(r"listening on http://127\.0\.0\.1:(\d+)/", line)
    if not match:
        process.kill()
        process.wait()
        raise SystemExit(f"serve_bench: the server did not start: {line}")
    threading.Thread(target=lambda: process.stderr.read(), daemon=True).start()
    return process, int(match.group(1)), tmp


def stop_server(process, tmp):
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    tmp.cleanup()


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * fraction))]


def timed_health(port, timeout):
    start = time.monotonic()
    try:
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
        connection.request("GET", "/healthz")
        status = connection.getresponse().status
        connection.close()
    except OSError:
        return None
    return time.monotonic() - start if status in (200, 503) else None


def idle_connections(port, count, addresses=40):
    """Opens count idle connections from 127.0.1.1... and reports how many
    are still open once /healthz has been asked, and its time."""
    sockets = []
    for i in range(count):
        s = socket.socket()
        s.settimeout(5)
        s.bind((f"127.0.1.{1 + i % addresses}", 0))
        try:
            s.connect(("127.0.0.1", port))
        except OSError:
            s.close()
            continue
        sockets.append(s)
    health = timed_health(port, timeout=30)
    held = 0
    for s in sockets:
        s.setblocking(False)
        try:
            held += s.recv(1, socket.MSG_DONTWAIT) != b""
        except BlockingIOError:
            held += 1
        except OSError:
            pass
        s.close()
    return held, health


def latency(port, path, body, count, concurrency=64, timeout=300):
    """count requests from concurrency clients, each on its own kept-alive
    connection; returns the latencies of the ones answered 200."""
    per_client = [count // concurrency + (i < count % concurrency) for i in range(concurrency)]

    def client(n):
        times, connection = [], http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
        for _ in range(n):
            start = time.monotonic()
            try:
                if body is None:
                    connection.request("GET", path)
                else:
                    connection.request("POST", path, body=body, headers={"Content-Type": "image/png"})
                answer = connection.getresponse()
                answer.read()
                if answer.status == 200:
                    times.append(time.monotonic() - start)
            except OSError:
                connection.close()
                connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
        connection.close()
        return times

    start = time.monotonic()
    with ThreadPoolExecutor(concurrency) as pool:
        times = [t for part in pool.map(client, per_client) for t in part]
    return times, time.monotonic() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("bgrm")
    parser.add_argument("model")
    parser.add_argument("photo")
    parser.add_argument("--label", default="bgrm serve")
    parser.add_argument("--csv")
    parser.add_argument("--idle", type=int, default=2000)
    parser.add_argument("--requests", type=int, default=3000)
    parser.add_argument("--images", type=int, default=128)
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--server-arg", action="append", default=[],
                        help="passed to bgrm serve (e.g. --server-arg=--max-connections=4000)")
    args = parser.parse_args()
    with open(args.photo, "rb") as f:
        photo = f.read()

    process, port, tmp = start_server(args.bgrm, args.model, args.jobs, args.server_arg)
    rows = []
    try:
        held, health = idle_connections(port, args.idle)
        rows.append(("idle connections held", f"{held} of {args.idle}",
                     "healthz " + (f"{health * 1000:.0f} ms" if health is not None else "not answered")))
        times, wall = latency(port, "/healthz", None, args.requests)
        rows.append(("GET /healthz, c64", f"p50 {percentile(times, .5) * 1000:.1f} ms, p99 {percentile(times, .99) * 1000:.1f} ms",
                     f"{len(times)} of {args.requests} answered 200, {len(times) / wall:.0f}/s"))
        times, wall = latency(port, "/v1/remove", photo, args.images) if args.images else ([], 1)
        if times:
            rows.append((f"POST /v1/remove {os.path.basename(args.photo)}, c64",
                         f"p50 {percentile(times, .5):.2f} s, p99 {percentile(times, .99):.2f} s",
                         f"{len(times)} of {args.images} answered 200, {len(times) / wall:.1f}/s, {args.jobs} workers"))
    finally:
        stop_server(process, tmp)

    print(f"{args.label}")
    for what, figure, detail in rows:
        print(f"  {what:<40} {figure:<34} {detail}")
    if args.csv:
        with open(args.csv, "a", newline="") as f:
            writer = csv.writer(f)
            for row in rows:
                writer.writerow((args.label, *row))


if __name__ == "__main__":
    sys.exit(main())
