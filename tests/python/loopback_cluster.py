# SPDX-License-Identifier: MIT
"""A real multi-node Ray cluster on this machine, bound to 127.0.0.1 only.

Each node is started with `ray start` as its own set of processes, with its
own slice of the CPUs: a head (no dashboard) and further nodes that join it
at 127.0.0.1:PORT. Token authentication is on, with a fresh token readable by
this user only. The cluster is stopped on every way out of the block.

Run inside scripts/in_loopback_namespace.sh, which gives the processes a
network namespace with only the loopback device (nothing can leave
127.0.0.1) and a process namespace of their own (`ray stop` then reaches
this cluster's processes only, and whatever is left ends with the namespace).
"""

import contextlib
import os
import socket
import subprocess
import sys
import time
from pathlib import Path
from typing import Iterator, List, Sequence

import ray

RAY_CLI = Path(sys.executable).with_name("ray")


def in_private_network() -> bool:
    """Whether this process sees the loopback device alone."""
    return [name for _, name in socket.if_nameindex()] == ["lo"]


def _free_loopback_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def _ray(arguments: Sequence[str], env: dict) -> None:
    result = subprocess.run([str(RAY_CLI), *arguments], env=env, capture_output=True, text=True, timeout=180)
    if result.returncode != 0:
        raise RuntimeError(f"ray {' '.join(arguments)} failed:\n{result.stdout}{result.stderr}")


@contextlib.contextmanager
def _environment(values: dict) -> Iterator[None]:
    saved = {key: os.environ.get(key) for key in values}
    os.environ.update(values)
    try:
        yield
    finally:
        for key, value in saved.items():
            if value is None:
                os.environ.pop(key, None)
            else:
                os.environ[key] = value


@contextlib.contextmanager
def loopback_cluster(node_cpus: Sequence[int], private_dir: Path) -> Iterator[List[str]]:
    """Starts one node per entry of ``node_cpus`` (the first is the head) and
    connects this driver; yields the node ids. ``private_dir`` holds the token
    and Ray's sockets and logs; its path must be short (socket paths)."""
    if not in_private_network():
        raise RuntimeError("a test cluster runs only in a private network namespace: "
                           "start it through scripts/in_loopback_namespace.sh")
    token = private_dir / "auth_token"
    token.touch(mode=0o600)
    token.write_text(os.urandom(32).hex())
    settings = {"RAY_AUTH_MODE": "token", "RAY_AUTH_TOKEN_PATH": str(token), "RAY_USAGE_STATS_ENABLED": "0"}
    env = {**os.environ, **settings}
    port = _free_loopback_port()
    common = [f"--temp-dir={private_dir / 'ray'}", "--disable-usage-stats", "--node-ip-address=127.0.0.1"]
    try:
        _ray(["start", "--head", f"--port={port}", "--include-dashboard=false",
              f"--num-cpus={node_cpus[0]}", *common], env)
        for cpus in node_cpus[1:]:
            _ray(["start", f"--address=127.0.0.1:{port}", f"--num-cpus={cpus}", *common], env)
        with _environment(settings):
            ray.init(address=f"127.0.0.1:{port}", log_to_driver=False)
            try:
                deadline = time.monotonic() + 60
                while len(nodes := [n for n in ray.nodes() if n["Alive"]]) < len(node_cpus):
                    if time.monotonic() > deadline:
                        raise RuntimeError("not every node joined the cluster within a minute")
                    time.sleep(0.5)
                if {n["NodeManagerAddress"] for n in nodes} != {"127.0.0.1"}:
                    raise RuntimeError(f"a node is not on 127.0.0.1: {[n['NodeManagerAddress'] for n in nodes]}")
                yield [n["NodeID"] for n in nodes]
            finally:
                ray.shutdown()
    finally:
        subprocess.run([str(RAY_CLI), "stop", "--force"], env=env, capture_output=True, timeout=120)
