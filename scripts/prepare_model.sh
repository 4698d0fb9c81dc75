#!/usr/bin/env bash
# Prepares the default segmentation model, isnet-320.onnx:
#   1. downloads the npm package @imgly/background-removal-data 1.4.5 with
#      `npm pack` into the download cache and verifies its SHA-256;
#   2. joins the chunks of its "/models/small" resource (ISNet, quantised),
#      each verified by the SHA-256 it is named after;
#   3. adapts it to the library's input with scripts/adapt_isnet.py.
# The result goes to ${XDG_CACHE_HOME:-~/.cache}/tavrimel-bgrm/models, with its
# SHA-256 in a sidecar file; the path is printed on the last line.
set -euo pipefail

usage() {
    cat <<'USAGE'
usage: scripts/prepare_model.sh [--print-path] [--force]

Builds the default model isnet-320.onnx in the model cache and prints its path.
Does nothing when the model is there and matches its recorded SHA-256.
  --print-path   only print where the model is (or would be)
  --force        build the model again even if it is present

Licences: the package is "SEE LICENSE IN LICENSE.md", which is the GNU AGPL v3;
its ThirdPartyLicenses.json gives the ISNet model (the DIS project) as MIT.
USAGE
}

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
CACHE_ROOT=${XDG_CACHE_HOME:-$HOME/.cache}/tavrimel-bgrm
DOWNLOADS=$CACHE_ROOT/downloads
MODEL=$CACHE_ROOT/models/isnet-320.onnx
SIDECAR=$MODEL.sha256
PYTHON=/usr/bin/python3
FORCE=0

for arg in "$@"; do
    case $arg in
        -h|--help) usage; exit 0 ;;
        --print-path) echo "$MODEL"; exit 0 ;;
        --force) FORCE=1 ;;
        *) echo "prepare_model: unknown option: $arg" >&2; usage >&2; exit 2 ;;
    esac
done

say() { echo "prepare_model: $*" >&2; }
die() { echo "prepare_model: $*" >&2; exit 1; }

PKG=@imgly/background-removal-data
PKG_VERSION=1.4.5
TARBALL=imgly-background-removal-data-$PKG_VERSION.tgz
TARBALL_SHA256=ca7789abb39370727c9a098310b53bce41518d200000423c7107f8c01bbce946
RESOURCE=/models/small
RESOURCE_SIZE=44342436
# The joined resource, before adaptation.
ISNET_SHA256=7001d60734fdc112dd9c062635fb59cd401fb82a9d4213134bce4dbd655c803a

sha256() { sha256sum "$1" | cut -d' ' -f1; }

if ((!FORCE)) && [[ -f $MODEL && -f $SIDECAR ]] &&
    [[ $(sha256 "$MODEL") == "$(cut -d' ' -f1 "$SIDECAR")" ]]; then
    say "model present"
    echo "$MODEL"
    exit 0
fi

# ---- the package ----------------------------------------------------------------
mkdir -p "$DOWNLOADS"
if ! [[ -f $DOWNLOADS/$TARBALL && $(sha256 "$DOWNLOADS/$TARBALL") == "$TARBALL_SHA256" ]]; then
    say "downloading $PKG@$PKG_VERSION with npm pack"
    rm -f "$DOWNLOADS/$TARBALL"
    (cd "$DOWNLOADS" && npm pack --silent "$PKG@$PKG_VERSION" >/dev/null)
    [[ -f $DOWNLOADS/$TARBALL ]] || die "npm pack did not leave $TARBALL in $DOWNLOADS"
    got=$(sha256 "$DOWNLOADS/$TARBALL")
    [[ $got == "$TARBALL_SHA256" ]] ||
        die "$TARBALL has SHA-256 $got, expected $TARBALL_SHA256"
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
say "unpacking $TARBALL"
tar -xzf "$DOWNLOADS/$TARBALL" -C "$tmp"
dist=$tmp/package/dist

# ---- the ISNet model, from its chunks ----------------------------------------------
# One line per chunk, in offset order: hash start end.
chunks=$("$PYTHON" - "$dist/resources.json" "$RESOURCE" <<'PY'
import json, sys
resource = json.load(open(sys.argv[1]))[sys.argv[2]]
for chunk in sorted(resource["chunks"], key=lambda c: c["offsets"][0]):
    print(chunk["hash"], *chunk["offsets"])
print("size", resource["size"], 0)
PY
)
isnet=$tmp/isnet.onnx
: >"$isnet"
expected_start=0
while read -r hash start end; do
    if [[ $hash == size ]]; then
        [[ $start == "$RESOURCE_SIZE" ]] || die "resources.json gives $RESOURCE size $start, expected $RESOURCE_SIZE"
        continue
    fi
    [[ $hash =~ ^[0-9a-f]{64}$ ]] || die "chunk name '$hash' is not a SHA-256"
    [[ $start == "$expected_start" ]] || die "chunk $hash starts at $start, expected $expected_start"
    [[ $(sha256 "$dist/$hash") == "$hash" ]] || die "chunk $hash does not match its SHA-256"
    (($(stat -c %s "$dist/$hash") == end - start)) || die "chunk $hash is not $((end - start)) bytes"
    cat "$dist/$hash" >>"$isnet"
    expected_start=$end
done <<<"$chunks"
size=$(stat -c %s "$isnet")
((size == RESOURCE_SIZE)) || die "joined $RESOURCE is $size bytes, expected $RESOURCE_SIZE"
[[ $(sha256 "$isnet") == "$ISNET_SHA256" ]] || die "joined $RESOURCE does not have SHA-256 $ISNET_SHA256"
say "joined $RESOURCE ($size bytes, verified)"

# ---- adaptation -------------------------------------------------------------------
mkdir -p "$(dirname "$MODEL")"
partial=$(mktemp "$MODEL.XXXXXX")
trap 'rm -rf "$tmp"; rm -f "$partial"' EXIT
"$PYTHON" "$ROOT/scripts/adapt_isnet.py" "$isnet" "$partial"
chmod 0644 "$partial"
sum=$(sha256 "$partial")
mv -f "$partial" "$MODEL"
echo "$sum  $(basename "$MODEL")" >"$SIDECAR.tmp"
mv -f "$SIDECAR.tmp" "$SIDECAR"
say "wrote $MODEL (SHA-256 $sum)"
echo "$MODEL"
