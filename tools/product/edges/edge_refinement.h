// SPDX-License-Identifier: MIT
// Room edges: the cut-out's edge made better after the model (trimap, band matting, colour evidence, foreground colours).
// What --refine and --decontaminate do to the library's cut-out before the
// tool writes its outputs.
#ifndef BGRM_TOOLS_EDGE_REFINEMENT_H
#define BGRM_TOOLS_EDGE_REFINEMENT_H

#include "pixel_image.h"

namespace bgrm_tool {

// --decontaminate: keeps the alpha, gives each partly transparent pixel its
// estimated foreground colour (opaque pixels keep the input's).
void decontaminate_cutout(const rgba_span &rgba);

// --refine: the mask becomes a trimap, alpha is solved again in its unknown
// band (sure regions keep their alpha), then the colours are decontaminated
// against the new alpha.
void refine_cutout(const rgba_span &rgba);

}  // namespace bgrm_tool

#endif
