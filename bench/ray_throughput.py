# SPDX-License-Identifier: MIT
"""Throughput of tavrimel_bgrm.ray.remove_backgrounds with 1, 2 and 4 actors on a
two-node loopback cluster, against the bgrm tool with 1, 2 and 4 workers on the same images.

Run through bench/ray_bench.sh, which makes the environment and the private
network namespace. Prints a Markdown table.
"""

import argparse
import csv
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))
from loopback_cluster import loopback_cluster  # noqa: E402  (the tests' cluster, shared)

from tavrimel_bgrm.ray import remove_backgrounds  # noqa: E402


def image_set(photos: Path, copies: int, root: Path) -> int:
    """``copies`` renamed copies of each sample photo under ``root``; returns the count."""
    names = sorted(p.name for p in photos.glob("*.png"))
    for n in range(copies):
        for name in names:
            shutil.copyfile(photos / name, root / f"{n:02d}-{name}")
    return copies * len(names)


def time_bgrm(tool: Path, model: Path, images: Path, output: Path, workers: int) -> float:
    files = sorted(str(p) for p in images.iterdir())
    started = time.perf_counter()
    subprocess.run([str(tool), "-q", "-j", str(workers), "-m", str(model), "-d", str(output), *files],
                   check=True, capture_output=True, timeout=1800)
    return time.perf_counter() - started


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--bgrm", type=Path, required=True)
    parser.add_argument("--model", type=Path, required=True)
    parser.add_argument("--photos", type=Path, required=True)
    parser.add_argument("--copies", type=int, default=8, help="copies of each sample photo (default 8)")
    parser.add_argument("--cpus-per-node", type=int, default=4)
    parser.add_argument("--csv", type=Path, help="also write the table here")
    arguments = parser.parse_args()
    load = os.getloadavg()[0]

    scratch = Path(tempfile.mkdtemp(prefix="bgrm-rb.", dir="/tmp"))
    try:
        images = scratch / "images"
        images.mkdir()
        count = image_set(arguments.photos, arguments.copies, images)
        one = scratch / "one"
        one.mkdir()
        shutil.copyfile(next(images.iterdir()), one / "a.png")
        rows = [(f"bgrm -j {workers}" + (" (one process, sequential)" if workers == 1 else " (worker processes)"),
                 workers, "-", time_bgrm(arguments.bgrm, arguments.model, images, scratch / f"out-bgrm-{workers}",
                                         workers), "-")
                for workers in (1, 2, 4)]
        cpus = arguments.cpus_per_node
        ray_dir = scratch / "ray"
        ray_dir.mkdir()
        with loopback_cluster([cpus, cpus], ray_dir):
            # One throw-away job, so that no row pays for Ray's first start of worker processes.
            remove_backgrounds(one, scratch / "out-warm", model=arguments.model, num_workers=1)
            for workers, per_worker in ((1, cpus), (2, cpus), (4, cpus / 2)):
                fixed = remove_backgrounds(one, scratch / f"out-one-{workers}", model=arguments.model,
                                           num_workers=workers, cpus_per_worker=per_worker).seconds
                summary = remove_backgrounds(images, scratch / f"out-{workers}", model=arguments.model,
                                             num_workers=workers, cpus_per_worker=per_worker, batch_size=1)
                assert summary.succeeded == count, summary.failures
                rows.append((f"Ray, {workers} actor(s) of {per_worker:g} CPUs on {len(summary.images_by_node)} "
                             f"node(s)", workers, f"{fixed:.1f}", summary.seconds, f"{summary.busy_seconds:.1f}"))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    print(f"{count} images ({arguments.copies} copies of each sample photo), model {arguments.model.name}, "
          f"two nodes of {arguments.cpus_per_node} Ray CPUs, {os.cpu_count()} cores on the machine, "
          f"load average at the start: {load:.1f}\n")
    print("| run | sessions | 1-image job (s) | wall (s) | actors busy (s) | images/s |")
    print("|---|---:|---:|---:|---:|---:|")
    for name, sessions, fixed, seconds, busy in rows:
        print(f"| {name} | {sessions} | {fixed} | {seconds:.1f} | {busy} | {count / seconds:.2f} |")
    if arguments.csv:
        arguments.csv.parent.mkdir(parents=True, exist_ok=True)
        with open(arguments.csv, "w", newline="") as file:
            writer = csv.writer(file)
            writer.writerow(["run", "sessions", "one_image_job_s", "wall_s", "actors_busy_s", "images_per_s", "images"])
            for name, sessions, fixed, seconds, busy in rows:
                writer.writerow([name, sessions, fixed, f"{seconds:.2f}", busy, f"{count / seconds:.3f}", count])


if __name__ == "__main__":
    main()
