// SPDX-License-Identifier: MIT
// The pictures the self-check draws: a plain object on a plain ground placed
// off-centre, or a head and shoulders for portrait models, with the regions
// that must come out as object and as ground.
#ifndef BGRM_TOOLS_CHECK_PICTURE_H
#define BGRM_TOOLS_CHECK_PICTURE_H

#include <cstdint>
#include <vector>

#include "model_recipe.h"

namespace bgrm_tool {

// The side of every check picture: what the library feeds the model.
constexpr int k_check_side = 320;

// What a pixel of the picture is, for judging a mask.
enum class check_region : uint8_t {
    object,  // well inside the object: the mask must be high
    ground,  // well away from it: the mask must be low
    edge,    // near the outline: not judged
};

struct drawn_picture {
    std::vector<uint8_t> rgb;             // k_check_side squared pixels, row by row
    std::vector<check_region> regions;    // one per pixel
};

// The picture of the given kind, or its mirror image (left and right swapped).
drawn_picture draw_check_picture(check_picture kind, bool mirrored);

}  // namespace bgrm_tool

#endif
