#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The quality bench: installs what is missing, prepares the models, fetches
# the photos and the labelled images, builds bgrm and bgrm_bench into
# build-bench/ (Release) and runs bench/quality.py, which scores every model's
# masks, times each model with bgrm_bench and writes docs/quality.md with its
# contact sheets in docs/quality/.
set -euo pipefail

usage() {
    cat <<'USAGE'
usage: scripts/bench_quality.sh [--models LIST] [--no-timing] [--repeats N] [--rounds N]

Scores the masks of the named models on a handful of labelled images and
photos, prints one table per model and writes docs/quality.md with contact
sheets in docs/quality/ (a few minutes with all four models; timing wants an
idle machine).
  --models LIST  comma-separated model names (default: isnet,isnet-quantised,u2net,u2netp)
  --no-timing    skip the Run time and peak memory figures (bgrm_bench)
  --repeats N    timed runs per figure (default 5; medians are quoted)
  --rounds N     timing rounds, the models in turn (default 3; the median is quoted)
Working files: build-bench/quality/ (cut-outs, bgrm_bench's CSV files, quality.csv)
USAGE
}

MODELS=isnet,isnet-quantised,u2net,u2netp
TIMING=1
REPEATS=5
ROUNDS=3
while (($#)); do
    case $1 in
        -h|--help) usage; exit 0 ;;
        --models) MODELS=${2:?--models needs a list}; shift ;;
        --no-timing) TIMING=0 ;;
        --repeats) REPEATS=${2:?--repeats needs a number}; shift ;;
        --rounds) ROUNDS=${2:?--rounds needs a number}; shift ;;
        *) echo "bench_quality: unknown option: $1" >&2; usage >&2; exit 2 ;;
    esac
    shift
done

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
BUILD=$ROOT/build-bench
WORK=$BUILD/quality
say() { echo "bench_quality: $*"; }

bash scripts/bootstrap.sh
IFS=, read -ra names <<<"$MODELS"
PHOTOS=$(bash scripts/fetch_photos.sh)
DATA=$(bash scripts/fetch_quality_data.sh)

say "building $BUILD"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBGRM_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" --target bgrm bench bgrm_test_models
# The models are adapted and self-checked by that bgrm.
MODEL_DIR=$(dirname "$(BGRM_TOOL=$BUILD/tools/bgrm bash scripts/prepare_model.sh "${names[@]}" | tail -n 1)")

timing=()
((TIMING)) && timing=(--bench "$BUILD/bench/bgrm_bench" --probe "$BUILD/tests/models/red_plane.onnx" --repeats "$REPEATS" --rounds "$ROUNDS")
rm -rf "$WORK"
mkdir -p "$WORK"
/usr/bin/python3 bench/quality.py --bgrm "$BUILD/tools/bgrm" --models-dir "$MODEL_DIR" --models "$MODELS" \
    --photos "$PHOTOS" --data "$DATA" --work "$WORK" --doc docs/quality.md --sheets docs/quality "${timing[@]}" |
    tee "$WORK/tables.md"
say "tables in $WORK/tables.md; docs/quality.md written"
