#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes sample photos in the formats the bgrm tool adds to the library's, from
# the astronaut sample photo: a phone portrait as JPEG with an EXIF Orientation
# and as HEIC with its transform, a WebP and a TIFF. Prints their paths.
set -euo pipefail

usage() {
    cat <<'USAGE'
usage: scripts/format_photos.sh

Builds the sample maker (build/tests/cli/bgrm_format_photos), fetches the
sample photos if needed, and writes into the photo cache's formats/ directory:
  phone-portrait.jpg   3024x4032 portrait stored sideways, EXIF Orientation 6
  phone-portrait.heic  the same as a phone's HEIC (HEVC, irot transform, EXIF)
  photo.webp           lossy WebP
  photo.tif            deflate-compressed RGB TIFF
Prints the four paths, one a line, for example for
  build/tools/bgrm -d out/formats $(bash scripts/format_photos.sh)
Files already there are kept.
USAGE
}

case ${1:-} in
    -h|--help) usage; exit 0 ;;
    "") ;;
    *) echo "format_photos: unknown option: $1" >&2; usage >&2; exit 2 ;;
esac

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
say() { echo "format_photos: $*" >&2; }

PHOTOS=$(bash scripts/fetch_photos.sh)
OUT=$PHOTOS/formats
NAMES=(phone-portrait.jpg phone-portrait.heic photo.webp photo.tif)

missing=0
for name in "${NAMES[@]}"; do
    [[ -s $OUT/$name ]] || missing=1
done
if ((missing)); then
    say "building the sample maker"
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build build --target bgrm_format_photos >&2
    mkdir -p "$OUT"
    say "writing the samples into $OUT"
    # Into a private directory first, so that an interrupted run leaves no half file.
    WORK=$(mktemp -d "$OUT/.work.XXXXXX")
    trap 'rm -rf "$WORK"' EXIT
    build/tests/cli/bgrm_format_photos "$PHOTOS/astronaut.png" "$WORK" >/dev/null
    for name in "${NAMES[@]}"; do
        mv -f "$WORK/$name" "$OUT/$name"
    done
fi
for name in "${NAMES[@]}"; do
    echo "$OUT/$name"
done
