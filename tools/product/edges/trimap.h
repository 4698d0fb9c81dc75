// SPDX-License-Identifier: MIT
// The trimap that edge refinement starts from: where the model's mask is
// surely foreground, surely background, and the band between them in which
// alpha is solved again.
#ifndef BGRM_TOOLS_TRIMAP_H
#define BGRM_TOOLS_TRIMAP_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pixel_image.h"

namespace bgrm_tool {

// The library resamples every image to this many pixels a side for the
// model, so the mask's finest detail is one cell of this grid.
constexpr int k_model_grid = 320;

enum trimap_label : std::uint8_t {
    k_trimap_background = 0,
    k_trimap_unknown = 128,
    k_trimap_foreground = 255,
};

struct trimap {
    int width = 0, height = 0;
    std::vector<std::uint8_t> labels;  // one trimap_label a pixel, rows packed
    std::size_t unknown_count = 0;
};

// How far the band reaches past the mask's soft edge, in pixels: one of the
// model's 320-pixel grid cells at this image's size, so the band covers the
// blur of an upsampled mask whatever the image's size; at least 3. (With one
// and a half cells every model's boundary error on the edge bench was higher:
// the wider the band, the more the matting drifts from the outline.)
int band_radius_for(int width, int height);

// Labels each pixel of an RGBA cut-out by its alpha: foreground where no
// pixel within radius (a square) is below the sure-foreground level,
// background where none is above the sure-background level, unknown
// elsewhere. Pixels outside the frame count as neither.
trimap trimap_of(const pixel_view &rgba, int radius);

// Whether any pixel marked (non-zero) lies within radius (a square) of each
// pixel: a dilation, linear in the image's size whatever the radius.
std::vector<std::uint8_t> near_marked(const std::vector<std::uint8_t> &marked, int width, int height, int radius);

}  // namespace bgrm_tool

#endif
