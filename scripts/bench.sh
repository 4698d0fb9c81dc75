#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The bench command: installs what is missing, prepares the default model and
# the sample photos, builds the bench into build-bench/ (Release) and runs it.
# Tables go to the terminal and to build-bench/bench-results/table.md, the same
# figures as CSV files beside it.
set -euo pipefail

usage() {
    cat <<'USAGE'
usage: scripts/bench.sh [--quick] [--kernels] [--writers] [--outputs] [--pool] [--throughput]
                       [--adaptation] [--first-cutout] [--sizes LIST] [--repeats N]

Measures where the time and memory of one bgrm_process call go, with the
default model and with a trivial probe model, on JPEG and PNG inputs of about
0.3, 2, 12 and 24 megapixels (about 10 minutes; the machine should be idle).
  --quick        0.3 and 2 megapixels only, 3 runs per figure (a few minutes)
  --kernels      only the library's own kernels (normalise, scan, quantise,
                 compose) on warm buffers, for judging a change to them (a minute)
  --outputs      only the bgrm tool's own steps on a 12-megapixel phone photo:
                 the --mask, --background, JPEG and --clear-transparent outputs made from the
                 library's cut-out, and the upright copy of a turned JPEG
                 (a minute; table in build-bench/bench-results/outputs.md)
  --writers      only the PNG writers: the library's own against stbi_write_png,
                 time and peak memory at each size (a few minutes)
  --pool         only bgrm -j: batches at 0.3, 2 and 12 megapixels with
                 -j 1, 2, 4 and 8, and -j 4 with each CPU placement, with the
                 peak memory per worker (about 10 minutes; table in
                 build-bench/bench-results/pool.md, with each run's CSV in
                 pool-workers/ and pool-placements/ beside it)
  --throughput   only bgrm batches made from the sample photos: images/s and
                 peak summed memory for -j 1, -j auto and -j 2, 3, 4 on six
                 small photos (0.25-1.2 MP) and twelve of 0.3, 2, 5 and 12 MP,
                 the same on two CPUs (taskset -c), and each output kind's
                 cost per megapixel; medians of --repeats rounds (default 3
                 here; about an hour on a busy machine; tables in
                 build-bench/bench-results/throughput.md, CSVs beside it)
  --adaptation   only the models' preparation: the adaptation of u2netp, u2net
                 and isnet from their sources by their recipes, and the
                 self-check of each, with the peak memory of each step
                 (a minute; table in build-bench/bench-results/adaptation.md)
  --first-cutout only the first cut-out with a model from the model hub on
                 empty caches (fetch, adaptation, self-check, image) against a
                 loopback hub serving u2netp, u2net and ISNet's source (under
                 ormbg's recipe, which is ISNet's), then cached and offline
                 (a minute; table in build-bench/bench-results/first-cutout.md)
  --sizes LIST   megapixel sizes to run, comma-separated, of 0.3,2,12,24
  --repeats N    timed runs per figure (default 5; medians are quoted)
Results: build-bench/bench-results/{table.md,stages.csv,kernels.csv,memory.csv,writer.csv,deflate.csv}
USAGE
}

SIZES=0.3,2,12,24
REPEATS=5
DEFLATE_SIZES=2,12
DEFLATE_REPEATS=3
ONLY=()
OUTPUTS=0
POOL=0
THROUGHPUT=0
ADAPTATION=0
FIRST_CUTOUT=0
REPEATS_GIVEN=0
while (($#)); do
    case $1 in
        -h|--help) usage; exit 0 ;;
        --quick) SIZES=0.3,2; REPEATS=3; DEFLATE_SIZES=2; DEFLATE_REPEATS=2 ;;
        --kernels) ONLY=(--kernels-only) ;;
        --outputs) OUTPUTS=1 ;;
        --writers) ONLY=(--writers-only) ;;
        --pool) POOL=1 ;;
        --throughput) THROUGHPUT=1 ;;
        --adaptation) ADAPTATION=1 ;;
        --first-cutout) FIRST_CUTOUT=1 ;;
        --sizes) SIZES=${2:?--sizes needs a list}; shift ;;
        --repeats) REPEATS=${2:?--repeats needs a number}; REPEATS_GIVEN=1; shift ;;
        *) echo "bench: unknown option: $1" >&2; usage >&2; exit 2 ;;
    esac
    shift
done

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
BUILD=$ROOT/build-bench
say() { echo "bench: $*"; }

bash scripts/bootstrap.sh
MODEL=$(bash scripts/prepare_model.sh --print-path | tail -n 1)
PHOTOS=$(bash scripts/fetch_photos.sh | tail -n 1)

say "building $BUILD"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBGRM_BUILD_BENCH=ON \
    -DBGRM_REAL_MODEL="$MODEL" -DBGRM_PHOTOS_DIR="$PHOTOS" >/dev/null
# The model is adapted and self-checked by bgrm.
cmake --build "$BUILD" --target bgrm
BGRM_TOOL=$BUILD/tools/bgrm bash scripts/prepare_model.sh >/dev/null
RESULTS=$BUILD/bench-results
mkdir -p "$BUILD/bench-work" "$RESULTS"

if ((ADAPTATION)); then
    cmake --build "$BUILD" --target bench_adaptation
    ((REPEATS_GIVEN)) || REPEATS=3
    SOURCES=$BUILD/bench-work/sources
    mkdir -p "$SOURCES"
    runs=()
    for name in u2netp u2net isnet; do
        [[ -f $SOURCES/$name.onnx ]] || bash scripts/prepare_model.sh --source "$name" "$SOURCES/$name.onnx"
        runs+=("$name=$SOURCES/$name.onnx")
    done
    say "adapting and self-checking each model ($REPEATS runs per figure)"
    "$BUILD/bench/bgrm_bench_adaptation" --repeats "$REPEATS" "${runs[@]}" | tee "$RESULTS/adaptation.md"
    say "results in $RESULTS/adaptation.md"
    exit 0
fi

if ((FIRST_CUTOUT)); then
    ((REPEATS_GIVEN)) || REPEATS=3
    SOURCES=$BUILD/bench-work/sources
    mkdir -p "$SOURCES"
    [[ -f $SOURCES/isnet.onnx ]] || bash scripts/prepare_model.sh --source isnet "$SOURCES/isnet.onnx"
    PREPARED=$(dirname "$MODEL")
    BGRM_TOOL=$BUILD/tools/bgrm bash scripts/prepare_model.sh u2netp u2net >/dev/null
    say "first cut-outs from a loopback hub ($REPEATS rounds)"
    python3 bench/first_cutout.py --bgrm "$BUILD/tools/bgrm" --photo "$PHOTOS/astronaut.png" \
        --work "$BUILD/bench-work/first-cutout" --results "$RESULTS" --rounds "$REPEATS" \
        --model "u2netp (hf: reference)" hf:test/u2netp/u2netp.onnx test/u2netp u2netp.onnx "$PREPARED/u2netp.onnx" \
        --model "u2net (hf: reference)" hf:test/u2net/u2net.onnx test/u2net u2net.onnx "$PREPARED/u2net.onnx" \
        --model "ISNet's source as ormbg" ormbg schirrmacher/ormbg ormbg.onnx "$SOURCES/isnet.onnx"
    say "results in $RESULTS/first-cutout.md"
    exit 0
fi

if ((OUTPUTS)); then
    cmake --build "$BUILD" --target bench_tool_outputs bgrm
    TURNED=$(bash scripts/format_photos.sh | head -n 1)
    CUTOUT=$BUILD/bench-work/phone-cutout.png
    say "the library's cut-out of $TURNED"
    "$BUILD/tools/bgrm" -q -m "$MODEL" -o "$CUTOUT" "$TURNED"
    say "running the tool's steps ($REPEATS runs per figure)"
    "$BUILD/bench/bgrm_bench_outputs" "$CUTOUT" "$TURNED" "$BUILD/bench-work" "$REPEATS" | tee "$RESULTS/outputs.md"
    say "results in $RESULTS/outputs.md"
    exit 0
fi

if ((THROUGHPUT)); then
    cmake --build "$BUILD" --target bench bgrm
    ((REPEATS_GIVEN)) || REPEATS=3
    # Two CPUs of this machine's, for the figures of a small one.
    TWO=$(python3 -c 'import os; print(",".join(map(str, sorted(os.sched_getaffinity(0))[:2])))')
    run=(python3 bench/batch_throughput.py --bgrm "$BUILD/tools/bgrm" --bench "$BUILD/bench/bgrm_bench"
        --model "$MODEL" --photos "$PHOTOS" --work "$BUILD/bench-work" --rounds "$REPEATS")
    say "bgrm batches on every CPU ($REPEATS rounds)"
    "${run[@]}" --results "$RESULTS/throughput-all" --batches small,0.3,2,5,12 --workers 1,auto,2,3,4
    say "bgrm batches on CPUs $TWO ($REPEATS rounds)"
    "${run[@]}" --results "$RESULTS/throughput-two" --cpus "$TWO" --batches small,12 --workers 1,auto,2 --no-kinds
    cat "$RESULTS/throughput-all/throughput.md" - "$RESULTS/throughput-two/throughput.md" <<<"" >"$RESULTS/throughput.md"
    say "results in $RESULTS/throughput.md"
    exit 0
fi

if ((POOL)); then
    cmake --build "$BUILD" --target bench bgrm
    say "running bgrm -j batches (one run per figure)"
    # Each run writes its own pool.md and pool.csv, so each gets a directory.
    pool=(python3 bench/pool_throughput.py --bgrm "$BUILD/tools/bgrm" --bench "$BUILD/bench/bgrm_bench"
        --model "$MODEL" --photo "$PHOTOS/astronaut.png" --work "$BUILD/bench-work"
        --sizes 0.3,2,12 --images 16 --repeats 1)
    "${pool[@]}" --results "$RESULTS/pool-workers" --workers 1,2,4,8 --placements shared
    "${pool[@]}" --results "$RESULTS/pool-placements" --workers 4 --placements shared,pinned,runtime
    cat "$RESULTS/pool-placements/pool.md" "$RESULTS/pool-workers/pool.md" >"$RESULTS/pool.md"
    say "results in $RESULTS/pool.md"
    exit 0
fi

cmake --build "$BUILD" --target bench

# Only the sizes asked for take part in the deflate comparison.
keep=()
IFS=, read -ra wanted <<<"$SIZES"
IFS=, read -ra deflate <<<"$DEFLATE_SIZES"
for d in "${deflate[@]}"; do
    for w in "${wanted[@]}"; do [[ $d == "$w" ]] && keep+=("$d"); done
done
DEFLATE_SIZES=$(IFS=,; echo "${keep[*]:-none}")

say "running (sizes $SIZES MP, $REPEATS runs per figure)"
"$BUILD/bench/bgrm_bench" --model "$MODEL" --probe "$BUILD/tests/models/red_plane.onnx" \
    --photo "$PHOTOS/astronaut.png" --work "$BUILD/bench-work" --results "$RESULTS" \
    --sizes "$SIZES" --repeats "$REPEATS" \
    --deflate-sizes "$DEFLATE_SIZES" --deflate-repeats "$DEFLATE_REPEATS" "${ONLY[@]}" |
    tee "$RESULTS/table.md"
say "results in $RESULTS"
