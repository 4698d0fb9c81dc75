#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The differential decode check, on request (it downloads, so the test command
# does not run it): takes the test images of Pillow's source distribution,
# decodes each with the library's stb decoder and settings and with Debian's
# Pillow, and prints per format how often they agree, and every disagreement.
# The archive comes from PyPI through pip, pinned to one version and checked by
# SHA-256, and is cached in ${XDG_CACHE_HOME:-~/.cache}/tavrimel-bgrm/downloads.
set -euo pipefail

usage() {
    cat <<'USAGE'
usage: scripts/differential_decode.sh [--all] [--memcheck] [BUILD_DIR]

Fetches Pillow 9.4.0's source distribution (for its Tests/images), builds the
decoder program untrusted_decode_to_ppm in BUILD_DIR (default: build), and
compares what it decodes with what Pillow decodes, file by file. Prints a
Markdown table per format, then the files on which the two disagree.
  --all        also list the disagreements on formats that stb does not read
  --memcheck   run the stb decoder under valgrind's memcheck, so that a file
               whose pixels hold bytes the decoder never set is reported
               (a few minutes instead of seconds)

Exit status: 0 when stb neither crashed nor hung (nor, with --memcheck, drew a
memcheck error) on any file, 1 otherwise.
USAGE
}

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=build
OPTIONS=()
for arg in "$@"; do
    case $arg in
        -h|--help) usage; exit 0 ;;
        --all|--memcheck) OPTIONS+=("$arg") ;;
        -*) echo "differential_decode: unknown option: $arg" >&2; usage >&2; exit 2 ;;
        *) BUILD=$arg ;;
    esac
done
[[ $BUILD = /* ]] || BUILD=$ROOT/$BUILD

say() { echo "differential_decode: $*" >&2; }

PYTHON=/usr/bin/python3  # Debian's, with python3-pil, python3-numpy and python3-pip
PILLOW_VERSION=9.4.0
PILLOW_SDIST=Pillow-$PILLOW_VERSION.tar.gz
PILLOW_SDIST_SHA256=a1c2d7780448eb93fbcc3789bf3916aa5720d942e37945f4056680317f1cd23e
CACHE=${XDG_CACHE_HOME:-$HOME/.cache}/tavrimel-bgrm/downloads
CORPUS=$BUILD/differential/pillow-$PILLOW_VERSION-images

# shellcheck source=download_pinned.sh
source "$ROOT/scripts/download_pinned.sh"
fetch_sdist() {
    pinned_sdist "$CACHE" pillow "$PILLOW_VERSION" "$PILLOW_SDIST" "$PILLOW_SDIST_SHA256" >/dev/null
}

extract_images() {
    if [[ -f $CORPUS.stamp && $(cat "$CORPUS.stamp") == "$PILLOW_SDIST_SHA256" ]]; then
        return
    fi
    say "extracting Tests/images into $CORPUS"
    rm -rf "$CORPUS"
    mkdir -p "$CORPUS"
    tar -xzf "$CACHE/$PILLOW_SDIST" -C "$CORPUS" --strip-components=3 "Pillow-$PILLOW_VERSION/Tests/images"
    echo "$PILLOW_SDIST_SHA256" >"$CORPUS.stamp"
}

build_decoder() {
    bash "$ROOT/scripts/bootstrap.sh" >&2
    if [[ ! -f $BUILD/CMakeCache.txt ]]; then
        cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >&2
    fi
    cmake --build "$BUILD" --target untrusted_decode_to_ppm >&2
}

fetch_sdist
extract_images
build_decoder
say "comparing $(find "$CORPUS" -type f | wc -l) files"
exec "$PYTHON" "$ROOT/scripts/compare_decoders.py" "${OPTIONS[@]}" \
    --decoder "$BUILD/tests/untrusted/untrusted_decode_to_ppm" "$CORPUS"
