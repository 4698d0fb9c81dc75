#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes (or brings up to date) the virtual environment the Python tests and
# the Ray bench run in, BUILD/python-venv: the pinned build and test
# requirements, installed with their hashes checked, then the package itself,
# built from this checkout with scikit-build-core into BUILD/python-wheel.
# With --ray it also installs the pinned Ray Data stack. Wheels are kept in
# ${XDG_CACHE_HOME:-~/.cache}/tavrimel-bgrm/python-wheels, so a second run
# needs no download. Prints the environment's directory on the last line.
set -euo pipefail

usage() {
    cat <<'USAGE'
usage: scripts/python_env.sh [--ray] BUILD_DIR

Creates BUILD_DIR/python-venv with python/requirements-build.txt and
python/requirements-test.txt (hash-checked), and installs the package from
python/ into it. Needs scripts/bootstrap.sh to have run (the package's build
uses .deps/).
  --ray   also install python/requirements-ray.txt (Ray Data and what it needs)
USAGE
}

WITH_RAY=0
BUILD=
for arg in "$@"; do
    case $arg in
        -h|--help) usage; exit 0 ;;
        --ray) WITH_RAY=1 ;;
        -*) echo "python_env: unknown option: $arg" >&2; usage >&2; exit 2 ;;
        *) [[ -z $BUILD ]] || { usage >&2; exit 2; }; BUILD=$arg ;;
    esac
done
[[ -n $BUILD ]] || { usage >&2; exit 2; }

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
mkdir -p "$BUILD"
BUILD=$(cd "$BUILD" && pwd)
VENV=$BUILD/python-venv
WHEELS=${XDG_CACHE_HOME:-$HOME/.cache}/tavrimel-bgrm/python-wheels
PYTHON=/usr/bin/python3
say() { echo "python_env: $*" >&2; }

if [[ ! -x $VENV/bin/python ]]; then
    say "creating $VENV"
    "$PYTHON" -m venv "$VENV"
fi
PIP=("$VENV/bin/python" -m pip --disable-pip-version-check --no-input)

# From the wheel cache when it holds every pinned file; otherwise the missing
# wheels are downloaded into it first. Hashes are checked either way.
install_locked() { # requirements file
    local lock=$1
    if "${PIP[@]}" install -q --no-index --find-links "$WHEELS" --require-hashes -r "$lock" 2>/dev/null; then
        return
    fi
    say "downloading the wheels of $(basename "$lock")"
    mkdir -p "$WHEELS"
    "${PIP[@]}" download -q --only-binary=:all: --require-hashes -d "$WHEELS" -r "$lock" >&2
    "${PIP[@]}" install -q --no-index --find-links "$WHEELS" --require-hashes -r "$lock" >&2
}

install_locked "$ROOT/python/requirements-build.txt"
install_locked "$ROOT/python/requirements-test.txt"
((WITH_RAY)) && install_locked "$ROOT/python/requirements-ray.txt"

say "building and installing the package"
# The build requirements are in the environment already, pinned, so no
# isolated build environment is made; the build directory is kept, so a
# rebuild only recompiles what changed.
SKBUILD_BUILD_DIR=$BUILD/python-wheel CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)} \
    "${PIP[@]}" install -q --no-build-isolation --no-deps --force-reinstall "$ROOT/python" >&2
echo "$VENV"
