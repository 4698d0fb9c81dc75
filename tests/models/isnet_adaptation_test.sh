#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The ISNet recipe against the prepared default model: the pinned ISNet
# source (scripts/prepare_model.sh --source isnet), adapted now by
# `bgrm models adapt --recipe isnet`, must give the same cut-out bytes as the
# prepared isnet.onnx on the sample photos. (The models prepared before the
# adaptation moved to C++ were made by a Python script; their cut-outs are
# the ones this holds the C++ adaptation to.)
set -euo pipefail

usage() { echo "usage: isnet_adaptation_test.sh BGRM PREPARED_ISNET PHOTOS_DIR PREPARE_SCRIPT"; }
case ${1:-} in -h|--help) usage; exit 0 ;; esac
(($# == 4)) || { usage >&2; exit 2; }
BGRM=$1 PREPARED=$2 PHOTOS=$3 PREPARE=$4
fail() { echo "isnet_adaptation_test: FAILED: $*" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bash "$PREPARE" --source isnet "$work/source.onnx" || fail "no ISNet source"
"$BGRM" models adapt "$work/source.onnx" "$work/isnet.onnx" --recipe isnet || fail "the ISNet recipe was refused"
for photo in astronaut.png chelsea.png messi5.jpg; do
    "$BGRM" -q -m "$PREPARED" -o "$work/prepared.png" "$PHOTOS/$photo" >/dev/null
    "$BGRM" -q -m "$work/isnet.onnx" -o "$work/adapted.png" "$PHOTOS/$photo" >/dev/null
    cmp -s "$work/prepared.png" "$work/adapted.png" || fail "$photo: the cut-outs differ"
    echo "isnet_adaptation_test: $photo: the same cut-out bytes"
done
