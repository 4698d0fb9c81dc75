#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Ray throughput bench: a release build in build/ (scripts/test.sh makes
# it), the Python environment with Ray, then bench/ray_throughput.py on a
# two-node cluster inside a private loopback-only network namespace.
# Extra arguments go to ray_throughput.py (--copies N, --cpus-per-node N); the
# table also goes to BUILD/bench-results/ray_throughput.csv.
set -euo pipefail

if [[ ${1:-} == -h || ${1:-} == --help ]]; then
    echo "usage: bench/ray_bench.sh [--copies N] [--cpus-per-node N]"
    echo "Prints the table and writes it to build/bench-results/ray_throughput.csv."
    exit 0
fi

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${BGRM_BUILD_DIR:-$ROOT/build}
[[ -x $BUILD/tools/bgrm ]] || { echo "ray_bench: build $BUILD first (scripts/test.sh)" >&2; exit 1; }
MODEL=$(bash "$ROOT/scripts/prepare_model.sh" | tail -n 1)
PHOTOS=$(bash "$ROOT/scripts/fetch_photos.sh" | tail -n 1)
VENV=$(bash "$ROOT/scripts/python_env.sh" --ray "$BUILD" | tail -n 1)
exec bash "$ROOT/scripts/in_loopback_namespace.sh" "$VENV/bin/python" "$ROOT/bench/ray_throughput.py" \
    --bgrm "$BUILD/tools/bgrm" --model "$MODEL" --photos "$PHOTOS" \
    --csv "$BUILD/bench-results/ray_throughput.csv" "$@"
