// The outputs the tool makes from the library's RGBA cut-out: the mask
// alone, and the cut-out laid over a solid colour.
#ifndef BGRM_TOOLS_DERIVED_OUTPUTS_H
#define BGRM_TOOLS_DERIVED_OUTPUTS_H

#include <cstdint>

#include "pixel_image.h"

namespace bgrm_cli {

struct rgb_colour;

// One grey channel: the alpha of each pixel.
pixel_image mask_of(const pixel_view &rgba);

// Three channels: colour x alpha + background x (1 - alpha), rounded to the
// nearest, per channel.
pixel_image over_background(const pixel_view &rgba, const rgb_colour &background);

}  // namespace bgrm_cli

#endif
