#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks the image-job library's dynamic symbols: it exports its bgrm_job_
# functions alone, reaches the core library only through the four functions
# of bgrm.h (and the runtime not at all), and finds the core beside itself.
set -euo pipefail
lib=$1
fail() { echo "FAIL: $*" >&2; exit 1; }

defined=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort | tr '\n' ' ')
expected="bgrm_job_check bgrm_job_close bgrm_job_default_model bgrm_job_default_model_options "
expected+="bgrm_job_default_options bgrm_job_find_model bgrm_job_list_models bgrm_job_model_names "
expected+="bgrm_job_model_reference_kind bgrm_job_open bgrm_job_open_model "
expected+="bgrm_job_parse_colour bgrm_job_result_release bgrm_job_run bgrm_job_run_image "
[[ $defined == "$expected" ]] || fail "exported symbols are: $defined"

undefined=$(nm -D --undefined-only "$lib" | awk '{print $2}')
core=$(grep -E '^bgrm_' <<<"$undefined" | sort | tr '\n' ' ' || true)
[[ $core == "bgrm_get_error bgrm_init bgrm_process bgrm_shutdown " ]] || fail "core symbols used: $core"
! grep -qE '^Ort' <<<"$undefined" || fail "uses the runtime directly"

dynamic=$(readelf -d "$lib")
grep -q '(NEEDED).*\[libtavrimel-bgrm\.so\]' <<<"$dynamic" || fail "no NEEDED entry for libtavrimel-bgrm.so"
grep -q '(RUNPATH).*\[\$ORIGIN\]' <<<"$dynamic" || fail "RUNPATH is not \$ORIGIN"
[[ $(basename "$lib") == libtavrimel-bgrm-job.so ]] || fail "library file is $(basename "$lib")"
echo "job library symbols ok"
