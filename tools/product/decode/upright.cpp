// SPDX-License-Identifier: MIT
#include "upright.h"

namespace bgrm_tool {

namespace {

// Where the upright pixel (x, y) comes from in the stored image, as the
// stored position of the upright origin and the stored steps, in pixels, of
// one step along an upright row and one down an upright column.
struct source_walk {
    long origin_x, origin_y;
    long row_dx, row_dy;
    long column_dx, column_dy;
};

source_walk walk_for(int orientation, long w, long h) {
    switch (orientation) {
    case 2: return {w - 1, 0, -1, 0, 0, 1};       // mirror left to right
    case 3: return {w - 1, h - 1, -1, 0, 0, -1};  // turn 180 degrees
    case 4: return {0, h - 1, 1, 0, 0, -1};       // mirror top to bottom
    case 5: return {0, 0, 0, 1, 1, 0};            // mirror across the main diagonal
    case 6: return {0, h - 1, 0, -1, 1, 0};       // turn 90 degrees clockwise
    case 7: return {w - 1, h - 1, 0, -1, -1, 0};  // mirror across the other diagonal
    case 8: return {w - 1, 0, 0, 1, -1, 0};       // turn 90 degrees anticlockwise
    default: return {0, 0, 1, 0, 0, 1};
    }
}

}  // namespace

pixel_image turn_upright(const pixel_view &stored, int orientation) {
    if (orientation < 1 || orientation > 8) orientation = 1;
    const bool swaps = orientation >= 5;
    pixel_image upright(swaps ? stored.height : stored.width, swaps ? stored.width : stored.height, stored.channels);

    const source_walk walk = walk_for(orientation, stored.width, stored.height);
    const long channels = stored.channels;
    const long stride = long(stored.width) * channels;
    const long step = walk.row_dx * channels + walk.row_dy * stride;
    const std::uint8_t *source = stored.data;
    std::uint8_t *out = upright.pixels.data();
    for (long y = 0; y < upright.height; ++y) {
        const long sx = walk.origin_x + y * walk.column_dx;
        const long sy = walk.origin_y + y * walk.column_dy;
        const std::uint8_t *in = source + sy * stride + sx * channels;
        for (long x = 0; x < upright.width; ++x, in += step)
            for (long c = 0; c < channels; ++c) *out++ = in[c];
    }
    return upright;
}

}  // namespace bgrm_tool
