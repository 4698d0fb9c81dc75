#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The main job on a fresh machine: installs what is missing, builds the
# library and the bgrm tool, prepares the default model with it, fetches a
# sample photo and removes its background. Writes the cut-out and a preview of it
# over a checkerboard into out/.
set -euo pipefail

usage() {
    cat <<'USAGE'
usage: scripts/demo.sh [PHOTO]

Sets everything up and removes the background of PHOTO (default: the
astronaut sample photo) into out/NAME.png, with a preview out/NAME-preview.png.
USAGE
}

case ${1:-} in
    -h|--help) usage; exit 0 ;;
esac

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
say() { echo "demo: $*"; }

bash scripts/bootstrap.sh
say "building the library and the bgrm tool"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target bgrm

MODEL=$(BGRM_TOOL=$ROOT/build/tools/bgrm bash scripts/prepare_model.sh)
PHOTOS=$(bash scripts/fetch_photos.sh)
PHOTO=${1:-$PHOTOS/astronaut.png}

NAME=$(basename "${PHOTO%.*}")
mkdir -p out
OUT=$ROOT/out/$NAME.png
PREVIEW=$ROOT/out/$NAME-preview.png
build/tools/bgrm -m "$MODEL" -o "$OUT" --preview "$PREVIEW" "$PHOTO"

say "cut-out (RGBA PNG): $OUT"
say "preview over a checkerboard: $PREVIEW"
