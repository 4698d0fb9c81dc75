// SPDX-License-Identifier: MIT
#include "trimap.h"

#include <algorithm>
#include <cmath>

namespace bgrm_tool {

namespace {

// One cell is the image's longer side divided by k_model_grid; band_radius_for multiplies it by
// this factor and rounds up.
constexpr double k_band_in_grid_cells = 1.0;
constexpr int k_min_band_radius = 3;
// Alpha 250 to 255 counts as surely foreground and 0 to 5 as surely background. A value of 6 to
// 249 is marked in both of trimap_of's masks, so it makes everything within the radius unknown.
constexpr std::uint8_t k_sure_foreground_from = 250;
constexpr std::uint8_t k_sure_background_up_to = 5;

// Each row: whether a marked pixel lies within radius along the row.
std::vector<std::uint8_t> near_along_rows(const std::vector<std::uint8_t> &marked, int width, int height,
                                          int radius) {
    std::vector<std::uint8_t> near(marked.size());
    // prefix[x] is the number of marks in the row's first x pixels. prefix[0] stays 0 and the rest
    // is overwritten for each row, so the buffer needs no clearing.
    std::vector<int> prefix(std::size_t(width) + 1);
    for (int y = 0; y < height; ++y) {
        const std::uint8_t *row = marked.data() + std::size_t(y) * width;
        for (int x = 0; x < width; ++x) prefix[x + 1] = prefix[x] + (row[x] != 0);
        std::uint8_t *out = near.data() + std::size_t(y) * width;
        for (int x = 0; x < width; ++x) {
            // The window is [from, to), clipped to the row. With width 10, radius 3 and x = 1 it
            // is [0, 5), and prefix[5] - prefix[0] counts pixels 0 to 4.
            const int from = std::max(0, x - radius), to = std::min(width, x + radius + 1);
            out[x] = prefix[to] - prefix[from] > 0;
        }
    }
    return near;
}

// The same down the columns, with one running count per column.
std::vector<std::uint8_t> near_along_columns(const std::vector<std::uint8_t> &marked, int width, int height,
                                             int radius) {
    std::vector<std::uint8_t> near(marked.size());
    std::vector<int> count(width, 0);
    auto row = [&](int y) { return marked.data() + std::size_t(y) * width; };
    // Counts rows 0 to radius - 1 only, because the main loop adds row y + radius before it reads
    // the counts. With radius 3, row 0 then sees rows 0 to 3, and row 4, after row 0 has left,
    // sees rows 1 to 7.
    for (int y = 0; y < std::min(radius, height); ++y)
        for (int x = 0; x < width; ++x) count[x] += row(y)[x] != 0;
    for (int y = 0; y < height; ++y) {
        if (y + radius < height)
            for (int x = 0; x < width; ++x) count[x] += row(y + radius)[x] != 0;
        if (y - radius - 1 >= 0)
            for (int x = 0; x < width; ++x) count[x] -= row(y - radius - 1)[x] != 0;
        std::uint8_t *out = near.data() + std::size_t(y) * width;
        for (int x = 0; x < width; ++x) out[x] = count[x] > 0;
    }
    return near;
}

}  // namespace

// A 4000 x 3000 image has cells of 12.5 pixels, so the radius is 13; at 640 pixels a cell is 2,
// and the minimum of 3 applies.
int band_radius_for(int width, int height) {
    const double cell = double(std::max(width, height)) / k_model_grid;
    return std::max(k_min_band_radius, int(std::ceil(k_band_in_grid_cells * cell)));
}

std::vector<std::uint8_t> near_marked(const std::vector<std::uint8_t> &marked, int width, int height, int radius) {
    return near_along_columns(near_along_rows(marked, width, height, radius), width, height, radius);
}

trimap trimap_of(const pixel_view &rgba, int radius) {
    trimap result;
    result.width = rgba.width;
    result.height = rgba.height;
    const std::size_t count = rgba.pixel_count();
    std::vector<std::uint8_t> not_foreground(count), not_background(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t alpha = rgba.data[i * 4 + 3];
        // The masks mark the opposite of each label, since near_marked spreads marks: a pixel is
        // surely foreground only if no mark of not_foreground reaches it.
        not_foreground[i] = alpha < k_sure_foreground_from;
        not_background[i] = alpha > k_sure_background_up_to;
    }
    not_foreground = near_marked(not_foreground, rgba.width, rgba.height, radius);
    not_background = near_marked(not_background, rgba.width, rgba.height, radius);
    result.labels.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::uint8_t label = k_trimap_unknown;
        // Both masks cannot be clear at one pixel: its own alpha is below 250 or above 5, and its
        // own mark lies within any radius from 0 up. The order of the two tests therefore decides
        // nothing.
        if (!not_foreground[i]) label = k_trimap_foreground;
        else if (!not_background[i]) label = k_trimap_background;
        result.labels[i] = label;
        result.unknown_count += label == k_trimap_unknown;
    }
    return result;
}

}  // namespace bgrm_tool
