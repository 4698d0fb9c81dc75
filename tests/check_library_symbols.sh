#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks the built library's dynamic symbols, runtime dependency and RUNPATH.
set -euo pipefail
lib=$1
soname=$2
fail() { echo "FAIL: $*" >&2; exit 1; }

defined=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort | tr '\n' ' ')
[[ $defined == "bgrm_get_error bgrm_init bgrm_process bgrm_shutdown " ]] ||
    fail "exported symbols are: $defined"

# Of the runtime only OrtGetApiBase; everything else comes from the C library.
undefined=$(nm -D --undefined-only "$lib" | awk '{print $2}')
runtime=$(grep -E '^Ort' <<<"$undefined" | tr '\n' ' ' || true)
[[ $runtime == "OrtGetApiBase@VERS_1.17.1 " ]] || fail "runtime symbols used: $runtime"
others=$(grep -vE '^Ort|@GLIBC_|^_ITM_|^__gmon_start__$|^__cxa_finalize|^__asan|^__ubsan|^__lsan|^__sanitizer' <<<"$undefined" | tr '\n' ' ' || true)
[[ -z $others ]] || fail "unexpected undefined symbols: $others"

dynamic=$(readelf -d "$lib")
grep -q "(NEEDED).*\[$soname\]" <<<"$dynamic" || fail "no NEEDED entry for $soname"
# Beside itself, then /opt/onnxruntime/lib, then the private directory of an install.
grep -q '(RUNPATH).*\[\$ORIGIN:/opt/onnxruntime/lib:\$ORIGIN/tavrimel-bgrm\]' <<<"$dynamic" ||
    fail "RUNPATH is not \$ORIGIN:/opt/onnxruntime/lib:\$ORIGIN/tavrimel-bgrm"
[[ $(basename "$lib") == libtavrimel-bgrm.so ]] || fail "library file is $(basename "$lib")"
echo "library symbols ok"
