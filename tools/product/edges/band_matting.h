// SPDX-License-Identifier: MIT
// Alpha solved again in a trimap's unknown band by closed-form matting: alpha
// is taken to be a linear function of colour in every 3 x 3 window, which
// gives a sparse linear system (the matting Laplacian) over the band's
// pixels, solved with Eigen's conjugate gradients.
#ifndef BGRM_TOOLS_BAND_MATTING_H
#define BGRM_TOOLS_BAND_MATTING_H

#include "pixel_image.h"
#include "trimap.h"

namespace bgrm_tool {

// Replaces the alpha of rgba's unknown pixels (labels.labels) by the matte
// solved there; every other pixel is left as it is. The model's alpha, made
// steeper, is the prior, held the more firmly the surer the model is of a
// pixel, except where the colours around it tell foreground from background
// (colour_evidence.h): there the pixel's colour, placed between the two
// sides', holds it instead. An image too small for a 3 x 3 window keeps the
// model's alpha. The band is solved in tiles, on several threads, each
// against its neighbours' results; an image is solved on a copy no finer
// than the model's mask can tell (and a large one on a coarser copy still)
// and brought back to full size by the same linear model (the window's
// alpha = a . colour + b), so time and memory follow the band and stay
// bounded. Deterministic.
void matte_unknown_band(const rgba_span &rgba, const trimap &labels);

}  // namespace bgrm_tool

#endif
