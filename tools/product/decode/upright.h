// SPDX-License-Identifier: MIT
// Turning stored pixels the way their EXIF Orientation says, so that they
// are upright: the eight values are the four rotations, with and without a
// mirror.
#ifndef BGRM_TOOLS_UPRIGHT_H
#define BGRM_TOOLS_UPRIGHT_H

#include "pixel_image.h"

namespace bgrm_tool {

// The upright image: the same pixels, moved; for orientations 5 to 8 the
// width and height trade places. Orientation 1 (or a value outside 1..8)
// gives a plain copy.
pixel_image turn_upright(const pixel_view &stored, int orientation);

}  // namespace bgrm_tool

#endif
