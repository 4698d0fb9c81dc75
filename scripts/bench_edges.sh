#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The edge bench: boundary error and colour spill of each model plain, with
# --decontaminate and with --refine, beside closed-form matting on the peer's
# trimap and the peer itself (rembg, run as a user runs it, in a virtual
# environment of its own under build-bench/), and the cost of --refine on a
# 0.3 MP and a 12 MP photo. Writes its section of docs/quality.md and the
# contact sheets in docs/quality/edges/.
set -euo pipefail

usage() {
    cat <<'USAGE'
usage: scripts/bench_edges.sh [--models LIST] [--rounds N] [--big-rounds N] [--no-peer]
                              [--matting DIR | --no-matting]

  --models LIST    comma-separated model names (default: isnet,u2net,u2netp);
                   the first is the one timed on the 0.3 and 12 MP photos
  --rounds N       timing rounds over the sets (default 3; medians are quoted)
  --big-rounds N   runs of each 0.3 and 12 MP command (default 5)
  --no-peer        leave the peer and closed-form matting out (no virtual
                   environment is made)
  --matting DIR    the research subjects (elephant, troll: a foreground and its
                   alpha each, checked by SHA-256 here; benches and tests only,
                   never packages; default: ../shared/data/matting beside the
                   source tree, skipped with a note when it is not there)
  --no-matting     leave the research subjects out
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
MATTING=
WITH_MATTING=1
while (($#)); do
    case $1 in
        -h|--help) usage; exit 0 ;;
        --models) MODELS=${2:?--models needs a list}; shift ;;
        --rounds) ROUNDS=${2:?--rounds needs a number}; shift ;;
        --big-rounds) BIG_ROUNDS=${2:?--big-rounds needs a number}; shift ;;
        --no-peer) PEER=0 ;;
        --matting) MATTING=${2:?--matting needs a directory}; shift ;;
        --no-matting) WITH_MATTING=0 ;;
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

# The research subjects are not fetched: they are used where they are, once
# each file matches its pinned hash.
MATTING_FILES=(
    6de8079c715891edadbb2155e953c7f2ce877e49c3e78f98dcae22ae5fdb521a=elephant_alpha.png
    655581762f45804508af17d6bdbf9676474a07dc88eaf98e2040e571ee27b7af=elephant_foreground.png
    be260ac9e4ebe3b3d461863eacab31a74196fd5745454c26463746474f280ba2=troll_alpha.png
    eeed027db9185afb743de36c046a17ae7cdfa3b41e10a9be5b6e4210a89e36c6=troll_foreground.png)
matting=()
if ((WITH_MATTING)); then
    MATTING=${MATTING:-$ROOT/../shared/data/matting}
    if [[ -d $MATTING ]]; then
        for entry in "${MATTING_FILES[@]}"; do
            if ! echo "${entry%%=*}  $MATTING/${entry#*=}" | sha256sum --check --quiet --strict >/dev/null 2>&1; then
                echo "bench_edges: $MATTING/${entry#*=} is missing or does not match its SHA-256" >&2
                exit 1
            fi
        done
        matting=(--matting "$MATTING")
    else
        say "no research subjects at $MATTING: the elephant and troll sets are left out"
    fi
fi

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
    --doc docs/quality.md --sheets docs/quality/edges "${matting[@]}" "${peer[@]}" | tee "$WORK/tables.md"
say "tables in $WORK/tables.md; docs/quality.md's edge section written"

# What each step of --refine costs on the library's own cut-outs (the first
# model's, plain), apart from the model's run and the files.
say "the edge steps on the ${names[0]} cut-outs (bgrm_bench_edges)"
"$BUILD/bench/bgrm_bench_edges" 5 "$WORK/out/${names[0]}_plain"/*.png | tee "$WORK/steps.md"
