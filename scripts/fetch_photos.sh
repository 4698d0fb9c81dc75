#!/usr/bin/env bash
# Fetches three sample photos (astronaut, chelsea, coffee) for trying the
# library on real pictures. They come from Debian 12's python3-skimage package,
# which is downloaded (not installed), pinned to one version and verified by
# SHA-256; the photos are copied into ${XDG_CACHE_HOME:-~/.cache}/tavrimel-bgrm/photos.
set -euo pipefail

usage() {
    cat <<'USAGE'
usage: scripts/fetch_photos.sh [--print-dir]

Puts astronaut.png, chelsea.png and coffee.png into the photo cache and prints
its directory. Does nothing when the photos are already there and verified.
  --print-dir   only print the directory the photos are (or would be) in

Licences, as the package states them: astronaut.png is a NASA photograph,
public domain; chelsea.png (Stefan van der Walt) and coffee.png (Rachel
Michetti) are CC0.
USAGE
}

CACHE_ROOT=${XDG_CACHE_HOME:-$HOME/.cache}/tavrimel-bgrm
PHOTOS=$CACHE_ROOT/photos
DOWNLOADS=$CACHE_ROOT/downloads

for arg in "$@"; do
    case $arg in
        -h|--help) usage; exit 0 ;;
        --print-dir) echo "$PHOTOS"; exit 0 ;;
        *) echo "fetch_photos: unknown option: $arg" >&2; usage >&2; exit 2 ;;
    esac
done

say() { echo "fetch_photos: $*" >&2; }

PKG=python3-skimage
PKG_VERSION=0.19.3-8
DEB=${PKG}_${PKG_VERSION}_all.deb
DEB_SHA256=728d88c3e3440f1f3712de0805dc834d29248ff07e1eec8c0f3da07606f752f9
DATA_DIR=usr/lib/python3/dist-packages/skimage/data
declare -A PHOTO_SHA256=(
    [astronaut.png]=88431cd9653ccd539741b555fb0a46b61558b301d4110412b5bc28b5e3ea6cb5
    [chelsea.png]=596aa1e7cb875eb79f437e310381d26b338a81c2da23439704a73c4651e8c4bb
    [coffee.png]=cc02f8ca188b167c775a7101b5d767d1e71792cf762c33d6fa15a4599b5a8de7
)

matches() { # file sha256
    [[ -f $1 && $(sha256sum "$1" | cut -d' ' -f1) == "$2" ]]
}

photos_present() {
    local name
    for name in "${!PHOTO_SHA256[@]}"; do
        matches "$PHOTOS/$name" "${PHOTO_SHA256[$name]}" || return 1
    done
}

if photos_present; then
    say "photos present"
    echo "$PHOTOS"
    exit 0
fi

# ---- the package ------------------------------------------------------------
mkdir -p "$DOWNLOADS"
if ! matches "$DOWNLOADS/$DEB" "$DEB_SHA256"; then
    say "downloading $PKG $PKG_VERSION with apt-get"
    rm -f "$DOWNLOADS/$DEB"
    download() { (cd "$DOWNLOADS" && apt-get download -q -o APT::Sandbox::User=root "$PKG=$PKG_VERSION") >&2; }
    if ! download; then
        say "download failed; refreshing the package lists and trying once more"
        apt-get update -qq
        download
    fi
    if ! matches "$DOWNLOADS/$DEB" "$DEB_SHA256"; then
        echo "fetch_photos: $DEB does not have the expected SHA-256 $DEB_SHA256" >&2
        exit 1
    fi
fi

# ---- the photos ---------------------------------------------------------------
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
dpkg-deb -x "$DOWNLOADS/$DEB" "$tmp/deb"
mkdir -p "$PHOTOS"
for name in "${!PHOTO_SHA256[@]}"; do
    src=$tmp/deb/$DATA_DIR/$name
    if ! matches "$src" "${PHOTO_SHA256[$name]}"; then
        echo "fetch_photos: $name in the package is missing or not the expected file" >&2
        exit 1
    fi
    cp "$src" "$PHOTOS/.$name.tmp"
    mv -f "$PHOTOS/.$name.tmp" "$PHOTOS/$name"
done
say "copied ${!PHOTO_SHA256[*]} into $PHOTOS"
echo "$PHOTOS"
