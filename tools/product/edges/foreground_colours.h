// SPDX-License-Identifier: MIT
// The foreground colour of partly transparent pixels: a photo's edge pixel
// is a mix, alpha x foreground + (1 - alpha) x background, and a cut-out that
// keeps the mix shows the old background as a fringe over a new one. The
// estimate is blur fusion (Forte and Pitie's approximate fast foreground
// colour estimation): local averages of the foreground and of the
// background, weighted by alpha and by 1 - alpha, corrected so that the mix
// of the two gives the pixel's colour; once with a wide window, then again
// with a narrow one from the first round's estimate.
#ifndef BGRM_TOOLS_FOREGROUND_COLOURS_H
#define BGRM_TOOLS_FOREGROUND_COLOURS_H

#include "pixel_image.h"

namespace bgrm_tool {

// Replaces the RGB of every pixel of rgba with 0 < alpha < 255 by its
// estimated foreground colour; opaque and transparent pixels keep theirs.
// Works in tiles that hold such pixels, so the cost follows the soft edge.
// Deterministic.
void estimate_foreground_colours(const rgba_span &rgba);

}  // namespace bgrm_tool

#endif
