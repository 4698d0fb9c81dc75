#!/usr/bin/env bash
# Installs the build into a temporary prefix and builds a C host against it
# twice, through pkg-config and through CMake's find_package; both hosts must
# run a model without LD_LIBRARY_PATH; so must a host of the image-job library.
set -euo pipefail
build=$1 model=$2 image=$3
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
libdir=$work/prefix/lib
[[ -f $libdir/libtavrimel-bgrm.so && -f $libdir/libonnxruntime.so.1.17.1 && -f $work/prefix/include/bgrm.h ]]

PKG_CONFIG_PATH=$libdir/pkgconfig
export PKG_CONFIG_PATH
# shellcheck disable=SC2046
cc "$here/host.c" $(pkg-config --cflags --libs tavrimel-bgrm) -Wl,-rpath,"$libdir" -o "$work/host-pc"
"$work/host-pc" "$model" "$image" "$work/out-pc.png" 2>/dev/null

cmake -S "$here" -B "$work/cmake-host" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/cmake-host" >/dev/null
"$work/cmake-host/host" "$model" "$image" "$work/out-cmake.png" 2>/dev/null

cmp "$work/out-pc.png" "$work/out-cmake.png"

# The image-job library, through its own pkg-config file.
[[ -f $libdir/libtavrimel-bgrm-job.so && -f $work/prefix/include/bgrm_job.h ]]
# shellcheck disable=SC2046
cc "$here/job_host.c" $(pkg-config --cflags --libs tavrimel-bgrm-job) -Wl,-rpath,"$libdir" -o "$work/job-host"
"$work/job-host" "$model" "$image" "$work/mask.png"
cmp -n 8 "$work/mask.png" <(printf '\x89PNG\r\n\x1a\n')
echo "install ok"
