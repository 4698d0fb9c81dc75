// SPDX-License-Identifier: MIT
#include "error.h"

#include <cstdarg>
#include <cstdio>

#include "export.h"
#include "runtime.h"

namespace bgrm {

char g_error[k_error_capacity];

void set_error(const char *format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(g_error, sizeof g_error, format, args);
    va_end(args);
}

int check_status(OrtStatus *status) {
    if (status == nullptr) return 0;
    // The message belongs to the status, so it is copied before the release.
    set_error(msg::ort_error, g_ort->GetErrorMessage(status));
    g_ort->ReleaseStatus(status);
    return -1;
}

}  // namespace bgrm

BGRM_EXPORT const char *bgrm_get_error(void) { return bgrm::g_error; }
