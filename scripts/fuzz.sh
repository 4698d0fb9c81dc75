#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the libFuzzer targets with clang and runs one of them: open-ended on
# demand, or the fixed run that the test command makes (--check).
set -euo pipefail

usage() {
    cat <<'USAGE'
usage: scripts/fuzz.sh [--check] [--time SECONDS] [--jobs N] [--target process|decode|orientation|png|recipe] [--msan]

Builds the fuzz targets into build-fuzz/ (clang, AddressSanitizer and
UndefinedBehaviorSanitizer) and runs one; findings go to build-fuzz/findings/.
  (no option)      fuzz bgrm_process until interrupted; at the end the inputs
                   that reach new code are merged into fuzz/corpus/
  --time SECONDS   stop after SECONDS (default: no limit)
  --jobs N         N fuzzing processes side by side (default 1)
  --target T       process: bgrm_process with a probe model (default);
                   decode: stbi_load and the 320x320 resize alone, no runtime;
                   orientation: the tool's own parsers (EXIF Orientation, format sniffer,
                   truncation walks, HEIF coded size);
                   png: the library's PNG writer against stbi_write_png, byte
                   for byte, on small images made from the input;
                   recipe: the strict reading of a model's recipe (no corpus
                   is kept; fuzz/recipe.dict gives it the words)
  --msan           the decode target under MemorySanitizer, which sees reads of
                   bytes never written (built without the runtime, in build-fuzz/msan)
  --check          the test command's run: for the process and the orientation
                   targets every file of fuzz/corpus once, then a fixed number of
                   executions from seed 1 (BGRM_FUZZ_RUNS, default 6000, and
                   BGRM_FUZZ_ORIENTATION_RUNS, default 200000, a few seconds);
                   then BGRM_FUZZ_PNG_RUNS (default 20000) of the png target and
                   BGRM_FUZZ_RECIPE_RUNS (default 100000) of the recipe target from
                   seed 1 and an empty corpus; fails on any crash, sanitizer
                   report or leak, and changes no file outside build-fuzz/
USAGE
}

CHECK=0
TIME=0
JOBS=1
TARGET=process
MSAN=0
while (($#)); do
    case $1 in
        -h|--help) usage; exit 0 ;;
        --check) CHECK=1 ;;
        --time) TIME=${2:?--time needs SECONDS}; shift ;;
        --jobs) JOBS=${2:?--jobs needs N}; shift ;;
        --target) TARGET=${2:?--target needs process, decode, orientation, png or recipe}; shift ;;
        --msan) MSAN=1; TARGET=decode ;;
        *) echo "fuzz: unknown option: $1" >&2; usage >&2; exit 2 ;;
    esac
    shift
done
[[ $TARGET == process || $TARGET == decode || $TARGET == orientation || $TARGET == png || $TARGET == recipe ]] ||
    { echo "fuzz: unknown target: $TARGET" >&2; exit 2; }
if ((MSAN)) && [[ $TARGET != decode ]]; then
    echo "fuzz: --msan fuzzes the decode target only" >&2
    exit 2
fi

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
say() { echo "fuzz: $*"; }
# The png target tests the PNG writer, so its binary is named after the writer.
fuzzer_name() {
    if [[ $1 == png ]]; then echo bgrm_png_writer_fuzz; else echo "bgrm_$1_fuzz"; fi
}
RUNS=${BGRM_FUZZ_RUNS:-6000}
ORIENTATION_RUNS=${BGRM_FUZZ_ORIENTATION_RUNS:-200000}
PNG_RUNS=${BGRM_FUZZ_PNG_RUNS:-20000}
RECIPE_RUNS=${BGRM_FUZZ_RECIPE_RUNS:-100000}
CORPUS=$ROOT/fuzz/corpus
FINDINGS=$ROOT/build-fuzz/findings

bash scripts/bootstrap.sh >/dev/null

# ---- build ---------------------------------------------------------------------
if ((MSAN)); then
    DIR=build-fuzz/msan
    say "building the decode target with MemorySanitizer in $DIR"
    cmake -S . -B "$DIR" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBGRM_FUZZ=ON -DBGRM_FUZZ_MSAN=ON -DBGRM_SANITIZE=OFF \
        -DBGRM_BUILD_TESTS=OFF -DBGRM_BUILD_TOOLS=OFF -DBGRM_BUILD_BENCH=OFF >/dev/null
    cmake --build "$DIR" --target bgrm_decode_fuzz
    FUZZER=$ROOT/$DIR/fuzz/bgrm_decode_fuzz
else
    DIR=build-fuzz
    say "building the fuzz targets in $DIR"
    cmake -S . -B "$DIR" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBGRM_FUZZ=ON -DBGRM_SANITIZE=ON \
        -DBGRM_BUILD_TESTS=OFF -DBGRM_BUILD_TOOLS=OFF -DBGRM_BUILD_BENCH=OFF >/dev/null
    cmake --build "$DIR" --target bgrm_process_fuzz bgrm_decode_fuzz bgrm_orientation_fuzz bgrm_png_writer_fuzz \
        bgrm_recipe_fuzz
    FUZZER=$ROOT/$DIR/fuzz/$(fuzzer_name "$TARGET")
fi

# Full unwinding lets the leak suppression see the runtime's one-time set-up.
export ASAN_OPTIONS=detect_leaks=1:fast_unwind_on_malloc=0:halt_on_error=1:allocator_may_return_null=1
export LSAN_OPTIONS=suppressions=$ROOT/tests/sanitizer/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=suppressions=$ROOT/tests/sanitizer/ubsan.supp:print_stacktrace=1:halt_on_error=1
export MSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

mkdir -p "$FINDINGS"
# The library's progress lines would drown libFuzzer's; its reports and the
# sanitizers' still reach the terminal (libFuzzer keeps a copy of stderr).
# MemorySanitizer's allocator keeps what it frees (with origins, three times
# the memory), so its resident size grows over a long run without any leak.
RSS_LIMIT=4096
((MSAN)) && RSS_LIMIT=8192
COMMON=(-close_fd_mask=2 -timeout=30 -rss_limit_mb=$RSS_LIMIT -max_len=4096 "-artifact_prefix=$FINDINGS/")

check_target() { # target, runs, seed corpus ("" for none), extra libFuzzer flags...
    local target=$1 runs=$2 seeds=$3
    shift 3
    local fuzzer=$ROOT/$DIR/fuzz/$(fuzzer_name "$target") work=$ROOT/$DIR/check-corpus-$target
    if [[ -n $seeds ]]; then
        say "$target: replaying the $(find "$seeds" -type f | wc -l) files of fuzz/corpus"
        "$fuzzer" "${COMMON[@]}" "$seeds"/*
    fi
    rm -rf "$work"
    mkdir -p "$work"
    say "$target: fuzzing, $runs runs from seed 1"
    SECONDS=0
    "$fuzzer" "${COMMON[@]}" "$@" -seed=1 -runs="$runs" "$work" ${seeds:+"$seeds"}
    say "$target: $runs runs in ${SECONDS}s, no finding"
}

if ((CHECK)); then
    check_target process "$RUNS" "$CORPUS"
    check_target orientation "$ORIENTATION_RUNS" "$CORPUS"
    # The writer's images come from any bytes: no corpus is kept for it.
    check_target png "$PNG_RUNS" "" -max_len=1024 -len_control=0
    check_target recipe "$RECIPE_RUNS" "" -dict="$ROOT/fuzz/recipe.dict"
    exit 0
fi

WORK=$ROOT/$DIR/corpus-$TARGET
mkdir -p "$WORK"
LIMIT=()
((TIME > 0)) && LIMIT=(-max_total_time="$TIME")
# The image files of fuzz/corpus seed the decoding targets only.
SEEDS=("$CORPUS")
[[ $TARGET == png || $TARGET == recipe ]] && SEEDS=()
[[ $TARGET == recipe ]] && COMMON+=(-dict="$ROOT/fuzz/recipe.dict")
say "fuzzing $(basename "$FUZZER") with $JOBS job(s); working corpus $WORK"
status=0
if ((JOBS > 1)); then
    (cd "$ROOT/$DIR" && "$FUZZER" "${COMMON[@]}" "${LIMIT[@]}" -jobs="$JOBS" -workers="$JOBS" "$WORK" "${SEEDS[@]}") || status=$?
else
    "$FUZZER" "${COMMON[@]}" "${LIMIT[@]}" "$WORK" "${SEEDS[@]}" || status=$?
fi
if compgen -G "$FINDINGS/*" >/dev/null; then
    say "findings in $FINDINGS:"
    ls -l "$FINDINGS"
    say "once mended, copy each into fuzz/corpus/ as a regression case (see fuzz/README.md)"
    exit 1
fi
if [[ $TARGET == png || $TARGET == recipe ]]; then
    say "no finding; the working corpus stays in $WORK"
    exit "$status"
fi
say "merging new coverage into fuzz/corpus"
before=$(find "$CORPUS" -type f | wc -l)
"$FUZZER" "${COMMON[@]}" -merge=1 "$CORPUS" "$WORK"
say "fuzz/corpus: $before -> $(find "$CORPUS" -type f | wc -l) files"
exit "$status"
