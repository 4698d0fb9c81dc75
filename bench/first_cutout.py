#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The first cut-out with a model from the model hub, on empty caches: the
fetch, the adaptation, the self-check and the image, as `bgrm -m REFERENCE`
does them, against a loopback hub (tests/hub/hub_server.py) serving real
model bytes; then the same run with everything cached (the hub is asked
about the file, nothing more), and offline (HF_HUB_OFFLINE=1).

    first_cutout.py --bgrm BGRM --photo IMAGE --work DIR --results DIR [--rounds N]
                    --model NAME REFERENCE REPO FILE SOURCE ...

Each --model serves the bytes of SOURCE as the file FILE of the repository
REPO, which REFERENCE (a catalogue name or an hf: reference) fetches; a
catalogue name's recipe adapts it.
Each run is a process of its own: its wall time and peak resident size are
its own (wait4), and its phases are read from what bgrm prints. Prints a
Markdown table and writes it, with the same figures as CSV, to
DIR/first-cutout.{md,csv}.
"""

import argparse
import csv
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

HUB_SERVER = Path(__file__).resolve().parents[1] / "tests" / "hub" / "hub_server.py"
COMMIT = "0123456789abcdef0123456789abcdef01234567"


def start_hub(work, served):
    config = {"repos": {}}
    for repo, file, source in served:
        config["repos"].setdefault(repo, {"commit": COMMIT, "files": {}})["files"][file] = {
            "source": str(source), "answer": "redirect"}
    (work / "hub-config.json").write_text(json.dumps(config))
    hub = subprocess.Popen(["/usr/bin/python3", str(HUB_SERVER), str(work / "hub-config.json"),
                            str(work / "hub-requests.log")], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    port = int(hub.stdout.readline().split()[0])
    return hub, f"http://127.0.0.1:{port}"


def timed_run(command, env):
    """Wall seconds, peak resident MiB, standard error."""
    started = time.perf_counter()
    child = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    err = child.stderr.read()
    _, status, usage = os.wait4(child.pid, 0)
    child.returncode = os.waitstatus_to_exitcode(status)
    seconds = time.perf_counter() - started
    if child.returncode != 0:
        sys.exit(f"first_cutout: {' '.join(command)} failed:\n{err}")
    return seconds, usage.ru_maxrss / 1024, err


def phase(pattern, err):
    match = re.search(pattern, err)
    return float(match.group(1)) if match else 0.0


def phases(err):
    """The fetch, the adaptation, the self-check and the image, in seconds, as bgrm reports them."""
    return {"fetch": phase(r": [0-9.]+ MB in ([0-9.]+) s", err),
            "adapt": phase(r"bgrm: adapted [^\n]*; ([0-9.]+) s\n", err),
            "check": phase(r"bgrm: self-check passed: [^\n]*; ([0-9.]+) s\n", err),
            "image": phase(r"-> [^\n]* \(([0-9.]+) s\)\n", err)}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bgrm", required=True)
    parser.add_argument("--photo", required=True)
    parser.add_argument("--work", required=True, type=Path)
    parser.add_argument("--results", required=True, type=Path)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--model", nargs=5, action="append", required=True,
                        metavar=("NAME", "REFERENCE", "REPO", "FILE", "SOURCE"))
    args = parser.parse_args()
    models = [(name, reference, repo, file, Path(source)) for name, reference, repo, file, source in args.model]
    args.work.mkdir(parents=True, exist_ok=True)
    args.results.mkdir(parents=True, exist_ok=True)
    hub, endpoint = start_hub(args.work, [(repo, file, source) for _, _, repo, file, source in models])
    rows = []
    try:
        for name, reference, _, _, source in models:
            first, cached, offline = [], [], []
            for _ in range(args.rounds):
                caches = args.work / "caches"
                shutil.rmtree(caches, ignore_errors=True)
                env = {**os.environ, "HF_ENDPOINT": endpoint, "HF_HUB_CACHE": str(caches / "hub"),
                       "XDG_CACHE_HOME": str(caches / "xdg")}
                for unset in ("HF_HOME", "HF_HUB_OFFLINE", "HF_TOKEN", "BGRM_MODEL", "BGRM_MODELS"):
                    env.pop(unset, None)
                command = [args.bgrm, "-m", reference, "-o", str(args.work / "out.png"), args.photo]
                seconds, peak, err = timed_run(command, env)
                first.append({"total": seconds, "peak": peak, **phases(err)})
                cached.append(timed_run(command, env)[0])
                offline.append(timed_run(command, {**env, "HF_HUB_OFFLINE": "1"})[0])
            median = {key: statistics.median(run[key] for run in first) for key in first[0]}
            rows.append([name, f"{source.stat().st_size / 1e6:.1f}", f"{median['total']:.2f}",
                         f"{median['fetch']:.2f}", f"{median['adapt']:.2f}", f"{median['check']:.2f}",
                         f"{median['image']:.2f}", f"{max(run['peak'] for run in first):.0f}",
                         f"{statistics.median(cached):.2f}", f"{statistics.median(offline):.2f}"])
    finally:
        hub.stdin.close()
        hub.wait(timeout=60)
    header = ["model", "file MB", "first cut-out s", "fetch s", "adapt s", "self-check s", "image s",
              "peak RSS MiB", "cached s", "offline s"]
    table = ["| " + " | ".join(header) + " |", "|---|" + "---:|" * (len(header) - 1)]
    table += ["| " + " | ".join(row) + " |" for row in rows]
    text = (f"First cut-out of {Path(args.photo).name} on empty caches against a loopback hub, medians of "
            f"{args.rounds} rounds (peak: the largest)\n\n" + "\n".join(table) + "\n")
    print(text)
    (args.results / "first-cutout.md").write_text(text)
    with open(args.results / "first-cutout.csv", "w", newline="") as out:
        writer = csv.writer(out)
        writer.writerow(header)
        writer.writerows(rows)


if __name__ == "__main__":
    main()
