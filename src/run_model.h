// SPDX-License-Identifier: MIT
// Inference: one run of the session over the prepared input.
#ifndef BGRM_RUN_MODEL_H
#define BGRM_RUN_MODEL_H

#include <cstddef>
#include <cstdint>

namespace bgrm {

struct mask_size {
    int height;
    int width;
};

// Checks an output shape against what the mask stage can read: at least two
// dimensions, the last two each and their product in 1..INT32_MAX, and at
// least height x width elements in all. Returns null when the shape is usable
// (filling *size), else the reason.
const char *check_output_shape(const int64_t *dims, size_t count, mask_size *size);

}  // namespace bgrm

#endif
