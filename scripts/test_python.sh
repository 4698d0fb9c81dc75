#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Python stages of the test command, on a release build that has run:
#   1. the binding's tests (tests/python, without the Ray ones), in the
#      environment scripts/python_env.sh makes;
#   2. the Ray tests (tests/python/test_ray_*.py), after adding the pinned Ray
#      stack, in private network and process namespaces: the two-node cluster
#      they start sees only a loopback device, and everything it leaves
#      running ends with the namespace.
set -euo pipefail

usage() {
    cat <<'USAGE'
usage: scripts/test_python.sh [--no-ray] [BUILD_DIR]

Runs the Python package's tests against BUILD_DIR (default: build/), which
must hold a release build with the tool and the tests (scripts/test.sh makes
it). Needs root, or unprivileged user namespaces, for the Ray stage.
  --no-ray   only the binding's tests
USAGE
}

WITH_RAY=1
BUILD=
for arg in "$@"; do
    case $arg in
        -h|--help) usage; exit 0 ;;
        --no-ray) WITH_RAY=0 ;;
        -*) echo "test_python: unknown option: $arg" >&2; usage >&2; exit 2 ;;
        *) [[ -z $BUILD ]] || { usage >&2; exit 2; }; BUILD=$arg ;;
    esac
done

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=$(cd "${BUILD:-$ROOT/build}" && pwd)
say() { echo "test_python: $*"; }

for needed in "$BUILD/tools/bgrm" "$BUILD/tests/models/red_plane.onnx"; do
    [[ -e $needed ]] || { echo "test_python: $needed is missing: build $BUILD first (scripts/test.sh)" >&2; exit 1; }
done

export BGRM_TEST_TOOL=$BUILD/tools/bgrm
export BGRM_TEST_MODELS=$BUILD/tests/models
BGRM_TEST_REAL_MODEL=$(BGRM_TOOL=$BGRM_TEST_TOOL bash "$ROOT/scripts/prepare_model.sh" | tail -n 1)
BGRM_TEST_PHOTOS=$(bash "$ROOT/scripts/fetch_photos.sh" | tail -n 1)
# The photos in the added formats (an EXIF-turned JPEG, HEIC, WebP, TIFF).
BGRM_TEST_FORMAT_PHOTOS=$(dirname "$(bash "$ROOT/scripts/format_photos.sh" | head -n 1)")
export BGRM_TEST_REAL_MODEL BGRM_TEST_PHOTOS BGRM_TEST_FORMAT_PHOTOS
# What the C++ real-hub test fetched, so that the Python one needs no second download.
if [[ -d $BUILD/tests/real-hub-cache ]]; then export BGRM_TEST_REAL_HUB_CACHE=$BUILD/tests/real-hub-cache; fi
TESTS=$ROOT/tests/python
BASETEMP=$BUILD/python-tests
mkdir -p "$BASETEMP"

ENV_OPTIONS=()
((WITH_RAY)) && ENV_OPTIONS+=(--ray)
VENV=$(bash "$ROOT/scripts/python_env.sh" "${ENV_OPTIONS[@]}" "$BUILD" | tail -n 1)
say "binding tests"
"$VENV/bin/python" -m pytest "$TESTS" --ignore-glob='*/test_ray_*.py' --basetemp="$BASETEMP/binding" -q

((WITH_RAY)) || exit 0

# Ray's sockets live in its temporary directory, whose path must stay short.
BGRM_TEST_RAY_DIR=$(mktemp -d /tmp/bgrm-ray.XXXXXX)
export BGRM_TEST_RAY_DIR
trap 'rm -rf "$BGRM_TEST_RAY_DIR"' EXIT

say "Ray tests on a two-node cluster, in private network and process namespaces"
started=$SECONDS
bash "$ROOT/scripts/in_loopback_namespace.sh" \
    "$VENV/bin/python" -m pytest "$TESTS"/test_ray_*.py --basetemp="$BASETEMP/ray" -q
say "Ray tests took $((SECONDS - started)) s"
