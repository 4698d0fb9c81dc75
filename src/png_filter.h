// SPDX-License-Identifier: MIT
// The filter of each PNG row, chosen as stb_image_write chooses it.
#ifndef BGRM_PNG_FILTER_H
#define BGRM_PNG_FILTER_H

#include <cstddef>
#include <cstdint>

namespace bgrm {

// Writes the filter type (0 none, 1 sub, 2 up, 3 average, 4 Paeth) and then
// the row filtered with it into out (1 + bytes). The type is the one whose
// filtered bytes, read as signed, have the least sum of magnitudes, the
// lowest type among equals. `above` is the previous row, or zeros for the
// top row (which gives the residuals stb's top-row variants give). Rows are
// of 4-byte pixels.
void filter_png_row(const uint8_t *row, const uint8_t *above, size_t bytes, uint8_t *out);

}  // namespace bgrm

#endif
