// SPDX-License-Identifier: MIT
// The outputs the tool makes from the library's RGBA cut-out: the mask
// alone, and the cut-out laid over a solid colour.
#ifndef BGRM_TOOLS_DERIVED_OUTPUTS_H
#define BGRM_TOOLS_DERIVED_OUTPUTS_H

#include <cstdint>

#include "pixel_image.h"

namespace bgrm_tool {

struct rgb_colour;

// colour x alpha + background x (1 - alpha), rounded to the nearest: the
// rule of every output laid over something.
inline std::uint8_t blend_over(unsigned colour, unsigned alpha, unsigned background) {
    return static_cast<std::uint8_t>((colour * alpha + background * (255 - alpha) + 127) / 255);
}

// One grey channel: the alpha of each pixel.
pixel_image mask_of(const pixel_view &rgba);

// Three channels: each pixel blended over the background (blend_over).
pixel_image over_background(const pixel_view &rgba, const rgb_colour &background);

// Makes the colour of every pixel whose alpha is 0 black, in place: nobody
// sees it, and the cut-out's PNG compresses far better without the photo
// under it.
void clear_under_transparent(const rgba_span &rgba);

}  // namespace bgrm_tool

#endif
