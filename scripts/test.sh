#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The test command: installs what is missing, builds bgrm, prepares with it
# the default model (and u2net and u2netp, which the tests also run by name),
# fetches the sample photos, then builds and runs the whole test suite twice:
# in the release build
# (followed by the Python package's tests, Ray included) and in
# an AddressSanitizer + UndefinedBehaviorSanitizer build; then replays the
# fuzzing corpus and fuzzes a fixed number of runs.
set -euo pipefail

usage() {
    cat <<'USAGE'
usage: scripts/test.sh [--no-sanitizers]

Bootstraps, builds into build/ and build-asan/, and runs every test (the
Python package's in build/ only, through scripts/test_python.sh); then
builds the fuzz targets into build-fuzz/ and runs scripts/fuzz.sh --check.
  --no-sanitizers   skip the sanitizer build and the fuzzing (quicker, for local iteration)
USAGE
}

SANITIZERS=1
for arg in "$@"; do
    case $arg in
        -h|--help) usage; exit 0 ;;
        --no-sanitizers) SANITIZERS=0 ;;
        *) echo "test: unknown option: $arg" >&2; usage >&2; exit 2 ;;
    esac
done

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
JOBS=$(nproc)
say() { echo "test: $*"; }

bash scripts/bootstrap.sh
NAMED_MODELS=(u2net u2netp)
MODEL=$(bash scripts/prepare_model.sh --print-path isnet)
PHOTOS=$(bash scripts/fetch_photos.sh)

configure() { # build-dir, extra cmake arguments...
    local dir=$1
    shift
    cmake -S . -B "$dir" -G Ninja -DBGRM_REAL_MODEL="$MODEL" -DBGRM_PHOTOS_DIR="$PHOTOS" \
        -DBGRM_MODELS_DIR="$(dirname "$MODEL")" -DBGRM_NAMED_MODELS="$(IFS=';'; echo "${NAMED_MODELS[*]}")" "$@" >/dev/null
}

configure_and_test() { # build-dir, extra cmake arguments...
    local dir=$1
    say "building $dir"
    configure "$@"
    cmake --build "$dir"
    say "running the tests in $dir"
    ctest --test-dir "$dir" --output-on-failure -j "$JOBS"
}

# bgrm adapts and self-checks the models it is tested with, so it comes first.
say "building bgrm to prepare the models"
configure build -DCMAKE_BUILD_TYPE=Release
cmake --build build --target bgrm
BGRM_TOOL=$ROOT/build/tools/bgrm bash scripts/prepare_model.sh isnet "${NAMED_MODELS[@]}" >/dev/null

configure_and_test build -DCMAKE_BUILD_TYPE=Release
# The Python package against that build, then on a two-node Ray cluster.
bash scripts/test_python.sh build

if ((SANITIZERS)); then
    # Full unwinding lets the leak suppression see through the runtime's frames.
    export ASAN_OPTIONS=detect_leaks=1:fast_unwind_on_malloc=0:abort_on_error=0:halt_on_error=1
    export LSAN_OPTIONS=suppressions=$ROOT/tests/sanitizer/lsan.supp:print_suppressions=0
    export UBSAN_OPTIONS=suppressions=$ROOT/tests/sanitizer/ubsan.supp:print_stacktrace=1:halt_on_error=1
    configure_and_test build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBGRM_SANITIZE=ON -DBGRM_BUILD_BENCH=OFF
    # The committed corpus once, then a fixed number of runs from a fixed seed.
    say "fuzzing in build-fuzz"
    bash scripts/fuzz.sh --check
fi
say "all tests passed"
