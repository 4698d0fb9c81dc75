#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Fetches the cut-out animal photos that the edge bench composites over real
# backgrounds (a foreground with its own soft alpha), into
# ${XDG_CACHE_HOME:-~/.cache}/tavrimel-bgrm/edges/stamps: four photo stamps
# from Debian 12's tuxpaint-stamps-default package, pinned to one version and
# verified by SHA-256, like every file taken from it; nothing is installed.
set -euo pipefail

usage() {
    cat <<'USAGE'
usage: scripts/fetch_edge_data.sh [--print-dir]

Puts the edge bench's foregrounds into the cache and prints the directory.
Does nothing when they are already there and verified.
  --print-dir   only print the directory (or where it would be)

Source and licence, as the package states them: tuxpaint-stamps-default
2022.06.04-1 (Debian 12), GPL-2 (the whole package). The stamps are photos of
animals cut out by the Tux Paint contributors; their alpha channel is the
contributors' soft cut-out, which the bench takes as the true alpha.
USAGE
}

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=download_pinned.sh
source "$HERE/download_pinned.sh"
CACHE_ROOT=${XDG_CACHE_HOME:-$HOME/.cache}/tavrimel-bgrm
EDGES=$CACHE_ROOT/edges
DOWNLOADS=$CACHE_ROOT/downloads

for arg in "$@"; do
    case $arg in
        -h|--help) usage; exit 0 ;;
        --print-dir) echo "$EDGES"; exit 0 ;;
        *) echo "fetch_edge_data: unknown option: $arg" >&2; usage >&2; exit 2 ;;
    esac
done

say() { echo "fetch_edge_data: $*" >&2; }

STAMP_FILES=(stamps usr/share/tuxpaint/stamps/animals/mammals
    bears/european-bear.png=bab9ff97e54a0a1961c7411f701f8f156b1d353a5e86cf85c6bc675aea8a32ff
    aquatic/otter.png=875ec74ddc9cf664ad988ddfa1972739260b2c59bf4963d06b3b337f31594307
    bovines/gnu-baby.png=832582f35b7568b2c5f1f13f181833d039d2708b4d26b9c9c5851699d3da8951
    cats/lion-2.png=f608afc9531257d9322d80a609094abe5827351973cdc08e0fecd1cd2cb76788)

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
if ! pinned_files_present "$EDGES/${STAMP_FILES[0]}" "${STAMP_FILES[@]:2}"; then
    deb=$(pinned_deb "$DOWNLOADS" tuxpaint-stamps-default 2022.06.04-1 \
        6db6c1bfc870a47f1499d6203b083522eacb57c5f9c87d468f2e92eb6d9d5f34)
    extract_from_deb "$deb" "$tmp" "${STAMP_FILES[1]}" "${STAMP_FILES[@]:2}"
    copy_pinned_files "$tmp/${STAMP_FILES[1]}" "$EDGES/${STAMP_FILES[0]}" tuxpaint-stamps-default \
        "${STAMP_FILES[@]:2}" || exit 1
    say "copied stamps ($((${#STAMP_FILES[@]} - 2)) files)"
fi
echo "$EDGES"
