// SPDX-License-Identifier: MIT
// Mask output: rescale the raw mask to bytes, fit it to the image, join it as
// alpha and write the PNG.
#ifndef BGRM_WRITE_OUTPUT_H
#define BGRM_WRITE_OUTPUT_H

#include <cstddef>
#include <cstdint>

namespace bgrm {

struct mask_range {
    float minimum;
    float range;  // maximum - minimum, or 1 when that is below 1e-6
};

// Scans count >= 1 values with strict comparisons seeded by the first, so a
// NaN never replaces a running value (and a NaN first value stays).
mask_range scan_mask(const float *mask, size_t count);

// Byte j = trunc(v * 255) for v = (mask[j] - minimum) / range, with v < 0 and
// NaN giving 0 and v > 1 giving 255.
void quantise_mask(const float *mask, size_t count, mask_range r, uint8_t *bytes);

// Interleaves RGB pixels with one alpha byte each into RGBA.
void compose_rgba(const uint8_t *rgb, const uint8_t *alpha, size_t pixels, uint8_t *rgba);

}  // namespace bgrm

#endif
