#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the build into a temporary prefix and builds a C host against it
# twice, through pkg-config and through CMake's find_package; both hosts must
# run a model with no LD_LIBRARY_PATH and no rpath of their own: the .pc file
# of a prefix the dynamic linker does not search carries it. The install holds
# no model unless asked for one, and the runtime is in the private directory.
# A host of the image-job library must run the same way.
set -euo pipefail
build=$1 model=$2 image=$3
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "check_install: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$work/prefix" >/dev/null
libdir=$work/prefix/lib
[[ -f $libdir/libtavrimel-bgrm.so && -f $work/prefix/include/bgrm.h ]] || fail "library or header missing"
[[ -f $libdir/tavrimel-bgrm/libonnxruntime.so.1.17.1 ]] || fail "the runtime is not in lib/tavrimel-bgrm"
[[ ! -e $libdir/libonnxruntime.so.1.17.1 ]] || fail "the runtime is in the linker's way in lib/"
[[ ! -e $work/prefix/share/tavrimel-bgrm/models ]] || fail "a plain install copied models"

# Moved after the install: the .pc file still points at the tree it is in.
mv "$work/prefix" "$work/moved"
libdir=$work/moved/lib
PKG_CONFIG_PATH=$libdir/pkgconfig
export PKG_CONFIG_PATH
link=$(pkg-config --cflags --libs tavrimel-bgrm)
[[ $link == *"-Wl,-rpath,$libdir"* ]] || fail "pkg-config gives no rpath to $libdir: $link"
# shellcheck disable=SC2086
cc "$here/host.c" $link -o "$work/host-pc"
env -u LD_LIBRARY_PATH "$work/host-pc" "$model" "$image" "$work/out-pc.png" 2>/dev/null

cmake -S "$here" -B "$work/cmake-host" -G Ninja -DCMAKE_PREFIX_PATH="$work/moved" >/dev/null
cmake --build "$work/cmake-host" >/dev/null
env -u LD_LIBRARY_PATH "$work/cmake-host/host" "$model" "$image" "$work/out-cmake.png" 2>/dev/null

cmp "$work/out-pc.png" "$work/out-cmake.png"

# The image-job library, through its own pkg-config file.
[[ -f $libdir/libtavrimel-bgrm-job.so && -f $work/moved/include/bgrm_job.h ]] || fail "job library or header missing"
link=$(pkg-config --cflags --libs tavrimel-bgrm-job)
[[ $link == *"-Wl,-rpath,$libdir"* ]] || fail "pkg-config gives no rpath to $libdir: $link"
# shellcheck disable=SC2086
cc "$here/job_host.c" $link -o "$work/job-host"
env -u LD_LIBRARY_PATH "$work/job-host" "$model" "$image" "$work/mask.png"
cmp -n 8 "$work/mask.png" <(printf '\x89PNG\r\n\x1a\n')
echo "install ok"
