// SPDX-License-Identifier: MIT
// The process-wide error text and the two ways to write it.
#ifndef BGRM_ERROR_H
#define BGRM_ERROR_H

#include <onnxruntime_c_api.h>

#include "constants.h"

namespace bgrm {

extern char g_error[k_error_capacity];

// Replaces the error text with the formatted message, cut to fit the buffer.
void set_error(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Empties the error text; each entry point that can fail starts with this.
inline void clear_error() { g_error[0] = '\0'; }

inline bool has_error() { return g_error[0] != '\0'; }

// 0 for a null status. Otherwise records "ONNX Runtime error: <message>",
// releases the status and returns -1.
int check_status(OrtStatus *status);

}  // namespace bgrm

#endif
