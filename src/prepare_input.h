// SPDX-License-Identifier: MIT
// Input preparation: decode, report, resize to the model's side, normalise.
#ifndef BGRM_PREPARE_INPUT_H
#define BGRM_PREPARE_INPUT_H

#include <cstdint>

namespace bgrm {

// Writes the three normalised planes of a 320x320 interleaved RGB image:
// plane c, element i = ((rgb[3i + c] / 255) - mean[c]) / std[c] in float32.
void normalise_planes(const uint8_t *rgb, float *planes);

}  // namespace bgrm

#endif
