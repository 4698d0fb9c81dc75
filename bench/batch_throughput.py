#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Throughput of bgrm batches: images per second and peak summed memory for
-j 1, -j auto and fixed -j N on batches of small, 0.3, 2 and 12 MP photos, and
what each output kind costs per megapixel.

usage: batch_throughput.py --bgrm BIN --bench BGRM_BENCH --model MODEL --photos DIR
                           --work DIR --results DIR [--batches small,0.3,2,12]
                           [--workers 1,auto,2,3,4] [--rounds N] [--cpus LIST]
                           [--kinds-batch 12] [--kinds-images N] [--no-kinds]
(--batches "" runs only the output kinds.)

The batches are made from the sample photos (scripts/fetch_photos.sh) by
bgrm_bench --resize-photo, as quality-90 JPEGs: "small" is six photos of 0.25
to 1.2 MP; "0.3", "2" and "12" are twelve photos each, the nine samples at
that size plus three of them as stretched portraits. The samples are about
0.25 MP, so the larger ones are smooth upscales.

Each round runs every configuration once, in turn, so that a change of the
machine's load touches them all alike; figures are medians over the rounds.
The wall time of a batch includes the start-up of the tool and its workers.
Peak summed memory is the largest sum, over one run, of the resident sets of
bgrm and all its worker processes, sampled every 20 ms from /proc. The load
average (uptime) is recorded before each run. With --cpus the tool runs under
taskset -c LIST (for the figures of a smaller machine).

The output kinds (cut-out, --mask, --background white as PNG) run with -j 1
on one batch; their cost is the tool's own time per image (its progress line),
without the start-up, as milliseconds per megapixel and as a ratio to the
plain cut-out's call. Prints Markdown tables and writes them, with CSVs, into
the results directory.
"""

import argparse
import csv
import os
import re
import shutil
import statistics
import subprocess
import sys
import threading
import time

PHOTOS = ["astronaut.png", "chelsea.png", "coffee.png", "messi5.jpg", "apple.jpg", "orange.jpg",
          "fruits.jpg", "baboon.jpg", "butterfly.jpg"]
PORTRAITS = ["astronaut.png", "chelsea.png", "coffee.png"]
SMALL = [0.25, 0.4, 0.6, 0.8, 1.0, 1.2]
PAGE = os.sysconf("SC_PAGE_SIZE")
SECONDS = re.compile(r"\((\d+(?:\.\d+)?) s\)$")


def make_batch(bench, photos, work, name):
    folder = os.path.join(work, f"batch-{name}")
    os.makedirs(folder, exist_ok=True)
    wanted = []
    if name == "small":
        for photo, mp in zip(PHOTOS, SMALL):
            wanted.append((photo, f"{os.path.splitext(photo)[0]}-{mp}mp.jpg", mp, False))
    else:
        mp = float(name)
        wanted = [(p, f"{os.path.splitext(p)[0]}.jpg", mp, False) for p in PHOTOS]
        wanted += [(p, f"{os.path.splitext(p)[0]}-portrait.jpg", mp, True) for p in PORTRAITS]
    for photo, out, mp, portrait in wanted:
        command = [bench, "--resize-photo", os.path.join(photos, photo), os.path.join(folder, out), str(mp)]
        subprocess.run(command + (["portrait"] if portrait else []), check=True, stdout=subprocess.DEVNULL)
    megapixels = 0.0
    for _, out, mp, _ in wanted:
        megapixels += mp
    return folder, len(wanted), megapixels


def tree_rss(root):
    """The summed resident set of root and its descendants, in bytes."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            parents[int(entry)] = int(fields[1])
        except (OSError, IndexError):
            continue
    members, frontier = {root}, [root]
    while frontier:
        pid = frontier.pop()
        for child, parent in parents.items():
            if parent == pid and child not in members:
                members.add(child)
                frontier.append(child)
    total = 0
    for pid in members:
        try:
            with open(f"/proc/{pid}/statm") as f:
                total += int(f.read().split()[1]) * PAGE
        except (OSError, IndexError):
            pass
    return total, len(members)


def load_average():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def run_bgrm(args, inputs, out, extra):
    shutil.rmtree(out, ignore_errors=True)
    command = [args.bgrm, "-m", args.model, "-d", out] + extra + [inputs]
    if args.cpus:
        command = ["taskset", "-c", args.cpus] + command
    load = load_average()
    start = time.monotonic()
    child = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    peak = [0, 0]
    done = threading.Event()

    def sample():
        while not done.wait(0.02):
            rss, processes = tree_rss(child.pid)
            peak[0] = max(peak[0], rss)
            peak[1] = max(peak[1], processes)

    sampler = threading.Thread(target=sample)
    sampler.start()
    output = child.stdout.read().decode(errors="replace")
    child.wait()
    seconds = time.monotonic() - start
    done.set()
    sampler.join()
    if child.returncode != 0:
        sys.exit(f"batch_throughput: {' '.join(command)} failed:\n{output}")
    per_image = [float(m.group(1)) for line in output.splitlines() if (m := SECONDS.search(line)) and "->" in line]
    return {"seconds": seconds, "peak_mib": peak[0] / 2**20, "processes": peak[1], "load": load,
            "per_image": per_image}


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    return "\n".join(lines) + "\n"


def throughput(args, batches):
    workers = args.workers.split(",")
    runs = {}
    for round_number in range(args.rounds):
        for name, (folder, count, _) in batches.items():
            for w in workers:
                r = run_bgrm(args, folder, os.path.join(args.work, "out"), ["-j", w])
                runs.setdefault((name, w), []).append(r)
                print(f"  round {round_number + 1}, {name}, -j {w}: {count / r['seconds']:.3f} images/s, "
                      f"{r['peak_mib']:.0f} MiB, {r['processes'] - 1} workers, load {r['load']:.0f}",
                      file=sys.stderr, flush=True)
    rows, records = [], []
    for name, (folder, count, mp) in batches.items():
        base = count / statistics.median(r["seconds"] for r in runs[(name, "1")]) if "1" in workers else None
        cells = []
        for w in workers:
            rs = runs[(name, w)]
            rate = count / statistics.median(r["seconds"] for r in rs)
            memory = max(r["peak_mib"] for r in rs)
            used = max(r["processes"] for r in rs) - 1
            loads = f"{min(r['load'] for r in rs):.0f}-{max(r['load'] for r in rs):.0f}"
            ratio = f", {rate / base:.2f}x" if base else ""
            shown = f" ({used} workers)" if w == "auto" else ""
            cells.append(f"{rate:.2f}{ratio}; {memory:.0f} MiB{shown}")
            records.append({"batch": name, "images": count, "megapixels": round(mp, 1), "workers": w,
                            "workers_seen": used, "images_per_s": round(rate, 3), "vs_j1": round(rate / base, 3) if base else "",
                            "peak_summed_mib": round(memory), "load_min": min(r["load"] for r in rs),
                            "load_max": max(r["load"] for r in rs), "rounds": len(rs)})
        label = "six photos, 0.25-1.2 MP" if name == "small" else f"{count} photos of {name} MP"
        rows.append([label] + cells + [loads])
    header = ["images/s, vs -j 1; peak summed memory"] + [f"-j {w}" for w in workers] + ["load"]
    return table(header, rows), records


def output_costs(args, batches):
    folder, count, mp = batches[args.kinds_batch]
    per_mp = mp / count
    if args.kinds_images and args.kinds_images < count:
        # The first photos of the batch, linked into a folder of their own.
        subset = f"{folder}-first{args.kinds_images}"
        os.makedirs(subset, exist_ok=True)
        for name in sorted(os.listdir(folder))[:args.kinds_images]:
            if not os.path.exists(os.path.join(subset, name)):
                os.symlink(os.path.join(folder, name), os.path.join(subset, name))
        folder, count = subset, args.kinds_images
    kinds = [("cut-out", []), ("--mask", ["--mask"]), ("--background white, PNG", ["--background", "white"])]
    times = {k: [] for k, _ in kinds}
    loads = []
    for round_number in range(args.rounds):
        for kind, extra in kinds:
            r = run_bgrm(args, folder, os.path.join(args.work, "out"), ["-j", "1"] + extra)
            times[kind] += r["per_image"]
            loads.append(r["load"])
            print(f"  round {round_number + 1}, {kind}: {statistics.median(r['per_image']):.3f} s/image, "
                  f"load {r['load']:.0f}", file=sys.stderr, flush=True)
    base = statistics.median(times["cut-out"])
    rows, records = [], []
    for kind, _ in kinds:
        s = statistics.median(times[kind])
        rows.append([kind, f"{1000 * s:.0f}", f"{1000 * s / per_mp:.1f}", f"{s / base:.2f}"])
        records.append({"output": kind, "ms_per_image": round(1000 * s), "ms_per_mp": round(1000 * s / per_mp, 1),
                        "vs_cutout": round(s / base, 3)})
    header = [f"output ({count} photos of {args.kinds_batch} MP, -j 1; load {min(loads):.0f}-{max(loads):.0f})",
              "ms per image", "ms/MP", "vs the cut-out"]
    return table(header, rows), records


def write_csv(path, records):
    with open(path, "w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=list(records[0]))
        writer.writeheader()
        writer.writerows(records)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    for name in ("--bgrm", "--bench", "--model", "--photos", "--work", "--results"):
        parser.add_argument(name, required=True)
    parser.add_argument("--batches", default="small,0.3,2,12")
    parser.add_argument("--workers", default="1,auto,2,3,4")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--cpus", help="run bgrm under taskset -c CPUS")
    parser.add_argument("--kinds-batch", default="12")
    parser.add_argument("--kinds-images", type=int, help="time the output kinds on this many of the batch's photos")
    parser.add_argument("--no-kinds", action="store_true")
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)
    os.makedirs(args.results, exist_ok=True)
    names = [n for n in args.batches.split(",") if n]
    if not args.no_kinds and args.kinds_batch not in names:
        names.append(args.kinds_batch)
    batches = {n: make_batch(args.bench, args.photos, args.work, n) for n in names}
    where = f"taskset -c {args.cpus}" if args.cpus else f"{os.cpu_count()} CPUs"
    text = f"bgrm batches, {where}, median of {args.rounds} rounds\n\n"
    run_names = [n for n in args.batches.split(",") if n]
    if run_names:
        shown, records = throughput(args, {n: batches[n] for n in run_names})
        text += shown
        write_csv(os.path.join(args.results, "throughput.csv"), records)
    if not args.no_kinds:
        shown, records = output_costs(args, batches)
        text += "\n" + shown
        write_csv(os.path.join(args.results, "output_kinds.csv"), records)
    print(text, end="")
    with open(os.path.join(args.results, "throughput.md"), "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
