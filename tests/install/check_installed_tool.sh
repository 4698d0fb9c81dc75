#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the build into a fresh prefix, with the default model (the models
# component), and runs the installed bgrm from there, outside any repository
# and with an empty cache: it must find the default model installed under
# share/ and cut out a photo with it. Without
# that model it must say in one line the ways to get one, the installed
# script that prepares it among them, and that
# script must find its helpers beside it.
set -euo pipefail
build=$1 photo=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "check_installed_tool: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$work/prefix" >/dev/null
BGRM_INSTALL_MODELS=isnet cmake --install "$build" --prefix "$work/prefix" --component models >/dev/null
share=$work/prefix/share/tavrimel-bgrm
[[ -f $share/models/isnet.onnx ]] || fail "the default model is not installed in $share/models"
[[ -x $share/prepare_model.sh ]] || fail "prepare_model.sh is not installed in $share"

mkdir -p "$work/home/cache" "$work/run"
bgrm() { # runs the installed tool in an empty home; standard error goes to $work/err
    (cd "$work/run" && env -u BGRM_MODEL -u BGRM_MODELS HOME="$work/home" XDG_CACHE_HOME="$work/home/cache" \
        XDG_DATA_DIRS="$work/no-data" \
        "$work/prefix/bin/bgrm" "$@") 2>"$work/err"
}
png_fields() { # width, height, bit depth and colour type from the PNG header
    od -An -tu1 -j16 -N10 "$1" | tr -s ' ' | sed 's/^ //'
}

bgrm -q -o cut.png "$photo" || fail "the installed bgrm failed: $(cat "$work/err")"
read -r -a in <<<"$(png_fields "$photo")"
read -r -a out <<<"$(png_fields "$work/run/cut.png")"
[[ ${in[*]:0:8} == "${out[*]:0:8}" ]] || fail "the cut-out's size differs from the photo's"
[[ ${out[8]} == 8 && ${out[9]} == 6 ]] || fail "the cut-out is not an 8-bit RGBA PNG"

rm "$share/models/isnet.onnx"
status=0
bgrm -q -o cut2.png "$photo" || status=$?
expected="bgrm: the default model isnet is not installed: install the package tavrimel-bgrm-model-isnet, "
expected+="prepare it with $share/prepare_model.sh isnet, use a model from the model hub by name (birefnet-lite, "
expected+="or any that bgrm models list shows), or put isnet.onnx in a models folder (--models DIR)"
((status == 3)) || fail "without its model the installed bgrm exited with $status, not 3"
[[ $(cat "$work/err") == "$expected" ]] || fail "without its model it said: $(cat "$work/err")"

where=$(HOME="$work/home" XDG_CACHE_HOME="$work/home/cache" "$share/prepare_model.sh" --print-path)
[[ $where == "$work/home/cache/tavrimel-bgrm/models/isnet.onnx" ]] ||
    fail "the installed prepare_model.sh would prepare into $where"
echo "installed tool ok"
