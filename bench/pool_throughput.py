#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Throughput of bgrm -j: images per second over a whole batch, and the peak
memory of one worker, for several image sizes and worker counts.

usage: pool_throughput.py --bgrm BIN --bench BGRM_BENCH --model MODEL --photo PNG
                          --work DIR --results DIR [--sizes 0.3,2,12]
                          [--workers 1,2,4,8] [--placements shared] [--repeats N]

Inputs are the photo resized to each size and saved as JPEG (quality 90) by
bgrm_bench --inputs-only, copied as many times as the size's batch needs.
Each placement (shared, pinned, runtime: how the workers share the CPUs, see
tools/pool/cpu_list.h) is run through BGRM_POOL_PLACEMENT. Each figure is the median
over the repeats of the batch's wall time, start-up of the workers included;
the memory is the largest resident set of any process of the run (a worker,
or with -j 1 the tool itself), read from wait4. Prints a Markdown table and
writes it with a CSV beside it into the results directory.
"""

import argparse
import csv
import os
import shutil
import statistics
import subprocess
import sys
import time

# Enough images per batch that -j 8 has work for every worker at least twice.
BATCH = {"0.3": 32, "2": 24, "12": 16}


def bench_inputs(bench, photo, sizes, work):
    listing = subprocess.run([bench, "--inputs-only", "--photo", photo, "--work", work, "--sizes", ",".join(sizes)],
                             check=True, capture_output=True, text=True).stdout
    files = {}
    for line in listing.splitlines():
        if not line.startswith("bench:"):
            label, path = line.split(" ", 1)
            files[label] = path
    return files


def make_inputs(source, size_name, work, count):
    folder = os.path.join(work, f"in-{size_name}mp-{count}")
    if os.path.isdir(folder) and len(os.listdir(folder)) == count:
        return folder
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for i in range(count):
        shutil.copyfile(source, os.path.join(folder, f"img-{i:03d}.jpg"))
    return folder


def run_batch(bgrm, model, inputs, out, workers, placement):
    shutil.rmtree(out, ignore_errors=True)
    env = dict(os.environ, BGRM_POOL_PLACEMENT=placement)
    start = time.monotonic()
    child = subprocess.Popen([bgrm, "-q", "-m", model, "-j", str(workers), "-d", out, inputs],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    stderr = child.stderr.read()
    _, status, usage = os.wait4(child.pid, 0)
    seconds = time.monotonic() - start
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        sys.exit(f"pool_throughput: bgrm -j {workers} failed:\n{stderr.decode(errors='replace')}")
    return seconds, usage.ru_maxrss / 1024.0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bgrm", required=True)
    parser.add_argument("--bench", required=True)
    parser.add_argument("--model", required=True)
    parser.add_argument("--photo", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--results", required=True)
    parser.add_argument("--sizes", default="0.3,2,12")
    parser.add_argument("--workers", default="1,2,4,8")
    parser.add_argument("--placements", default="shared")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--images", type=int, help="images per batch, instead of each size's own count")
    args = parser.parse_args()
    sizes = args.sizes.split(",")
    worker_counts = [int(w) for w in args.workers.split(",")]
    for s in sizes:
        if s not in BATCH:
            sys.exit(f"pool_throughput: unknown size {s}; known: {', '.join(BATCH)}")

    placements = args.placements.split(",")
    os.makedirs(args.work, exist_ok=True)
    os.makedirs(args.results, exist_ok=True)
    sources = bench_inputs(args.bench, args.photo, sizes, args.work)
    counts = {size: args.images or BATCH[size] for size in sizes}
    rows = []
    for size in sizes:
        count = counts[size]
        inputs = make_inputs(sources[size], size, args.work, count)
        for placement in placements:
            for workers in worker_counts:
                runs = [run_batch(args.bgrm, args.model, inputs, os.path.join(args.work, "out"), workers, placement)
                        for _ in range(args.repeats)]
                seconds = statistics.median(r[0] for r in runs)
                memory = max(r[1] for r in runs)
                rows.append({"megapixels": size, "placement": placement, "workers": workers, "images": count,
                             "seconds": round(seconds, 2), "images_per_s": round(count / seconds, 2),
                             "peak_mib_per_worker": round(memory)})
                print(f"  {size} MP, {placement}, -j {workers}: {count / seconds:.2f} images/s, "
                      f"{memory:.0f} MiB", file=sys.stderr, flush=True)

    header = "| images/s (peak MiB per worker) | " + " | ".join(f"-j {w}" for w in worker_counts) + " |"
    lines = [header, "| --- |" + " ---: |" * len(worker_counts)]
    for size in sizes:
        for placement in placements:
            cells = [f"{r['images_per_s']:.2f} ({r['peak_mib_per_worker']})"
                     for r in rows if r["megapixels"] == size and r["placement"] == placement]
            lines.append(f"| {size} MP ({counts[size]} JPEG images), {placement} | " + " | ".join(cells) + " |")
    table = "\n".join(lines) + "\n"
    print(table, end="")
    with open(os.path.join(args.results, "pool.md"), "w") as f:
        f.write(table)
    with open(os.path.join(args.results, "pool.csv"), "w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=list(rows[0]))
        writer.writeheader()
        writer.writerows(rows)


if __name__ == "__main__":
    main()
