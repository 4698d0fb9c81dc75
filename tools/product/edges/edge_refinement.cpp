// SPDX-License-Identifier: MIT
#include "edge_refinement.h"

#include "band_matting.h"
#include "foreground_colours.h"
#include "trimap.h"

namespace bgrm_tool {

void decontaminate_cutout(const rgba_span &rgba) { estimate_foreground_colours(rgba); }

void refine_cutout(const rgba_span &rgba) {
    {
        // Scoped so the trimap is released before the colour pass allocates its tiles.
        const trimap labels = trimap_of(rgba.view(), band_radius_for(rgba.width, rgba.height));
        matte_unknown_band(rgba, labels);
    }
    // Must follow matting: only pixels whose new alpha is 1 to 254 are recoloured.
    estimate_foreground_colours(rgba);
}

}  // namespace bgrm_tool
