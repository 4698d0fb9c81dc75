#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The edge bench: boundary error and colour spill of each model plain, with
# --decontaminate and with --refine, beside the peer (rembg, run as a user
# runs it, in a virtual environment of its own under build-bench/), and the
# cost of --refine on a 12 MP photo. Writes its section of docs/quality.md
# and the contact sheets in docs/quality/edges/.
set -euo pipefail

usage() {
    cat <<'USAGE'
usage: scripts/bench_edges.sh [--models LIST] [--rounds N] [--big-rounds N] [--no-peer]

  --models LIST    comma-separated model names (default: isnet,u2net,u2netp);
                   the first is the one timed on the 12 MP photo
  --rounds N       timing rounds over the sets (default 3; medians are quoted)
  --big-rounds N   runs of each 12 MP command (default 5)
  --no-peer        leave the peer out (no virtual environment is made)
Working files: build-bench/edges/ (composites, cut-outs, edges.csv, steps.md); the peer's
environment: build-bench/peer-venv (rembg 2.0.86 from PyPI and the packages it
needs, pinned with their hashes in bench/peer-requirements.txt; with the u2net
weights this project prepares, so nothing is fetched at run time).
USAGE
}

MODELS=isnet,u2net,u2netp
ROUNDS=3
BIG_ROUNDS=5
PEER=1
while (($#)); do
    case $1 in
        -h|--help) usage; exit 0 ;;
        --models) MODELS=${2:?--models needs a list}; shift ;;
        --rounds) ROUNDS=${2:?--rounds needs a number}; shift ;;
        --big-rounds) BIG_ROUNDS=${2:?--big-rounds needs a number}; shift ;;
        --no-peer) PEER=0 ;;
        *) echo "bench_edges: unknown option: $1" >&2; usage >&2; exit 2 ;;
    esac
    shift
done

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
BUILD=$ROOT/build-bench
WORK=$BUILD/edges
PEER_VERSION=2.0.86
say() { echo "bench_edges: $*"; }

bash scripts/bootstrap.sh
IFS=, read -ra names <<<"$MODELS"
PHOTOS=$(bash scripts/fetch_photos.sh)
EDGES=$(bash scripts/fetch_edge_data.sh)

say "building $BUILD"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBGRM_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" --target bgrm bench_edge_steps
# The models are adapted and self-checked by that bgrm.
MODEL_DIR=$(dirname "$(BGRM_TOOL=$BUILD/tools/bgrm bash scripts/prepare_model.sh "${names[@]}" u2net | tail -n 1)")

peer=()
if ((PEER)); then
    VENV=$BUILD/peer-venv
    # Every package of the peer's is pinned with its hash; an environment that
    # differs from the list in any of them is made again.
    REQUIREMENTS=$ROOT/bench/peer-requirements.txt
    if ! cmp -s <(grep -v '^#' "$REQUIREMENTS" | cut -d' ' -f1 | sort -f) \
        <("$VENV/bin/pip" freeze 2>/dev/null | sort -f); then
        say "installing the peer (rembg $PEER_VERSION, bench/peer-requirements.txt) into $VENV"
        rm -rf "$VENV"
        python3 -m venv "$VENV"
        "$VENV/bin/pip" install -q --disable-pip-version-check --require-hashes --no-deps -r "$REQUIREMENTS"
    fi
    # The peer looks for its u2net weights here; they are the same file.
    mkdir -p "$BUILD/peer-models"
    ln -sf "$MODEL_DIR/u2net.onnx" "$BUILD/peer-models/u2net.onnx"
    export U2NET_HOME=$BUILD/peer-models
    peer=(--peer-python "$VENV/bin/python")
fi
mkdir -p "$WORK"
/usr/bin/python3 bench/edge_quality.py --bgrm "$BUILD/tools/bgrm" --models-dir "$MODEL_DIR" --models "$MODELS" \
    --photos "$PHOTOS" --stamps "$EDGES/stamps" --work "$WORK" --rounds "$ROUNDS" --big-rounds "$BIG_ROUNDS" \
    --doc docs/quality.md --sheets docs/quality/edges "${peer[@]}" | tee "$WORK/tables.md"
say "tables in $WORK/tables.md; docs/quality.md's edge section written"

# What each step of --refine costs on the library's own cut-outs (the first
# model's, plain), apart from the model's run and the files.
say "the edge steps on the ${names[0]} cut-outs (bgrm_bench_edges)"
"$BUILD/bench/bgrm_bench_edges" 5 "$WORK/out/${names[0]}_plain"/*.png | tee "$WORK/steps.md"
