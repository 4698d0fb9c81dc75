// SPDX-License-Identifier: MIT
#include "preview.h"

#include "derived_outputs.h"
#include "image_writers.h"
#include "png_files.h"

namespace bgrm_tool {

namespace {

constexpr int k_square = 16;
constexpr unsigned k_light_grey = 0xCC;
constexpr unsigned k_dark_grey = 0x99;

// Neighbouring squares differ because a step across one edge changes the sum by 1: (20, 5) gives 1
// + 0, odd and dark, while (20, 20) gives 1 + 1, even and light.
unsigned checker(int x, int y) {
    return ((x / k_square + y / k_square) % 2 == 0) ? k_light_grey : k_dark_grey;
}

}  // namespace

std::string write_preview(const std::string &cutout_path, const std::string &preview_path) {
    const decoded_image cutout = read_rgba_png(cutout_path);
    if (!cutout.error.empty()) return "cannot read " + cutout_path + ": " + cutout.error;
    const int width = cutout.image.width, height = cutout.image.height;

    pixel_image preview(width, height, 3);
    std::uint8_t *rgb = preview.pixels.data();
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Widened before the multiplication, so a large image's index does not overflow int.
            const std::size_t i = static_cast<std::size_t>(y) * width + x;
            const std::uint8_t *in = cutout.image.pixels.data() + i * 4;
            const unsigned background = checker(x, y);
            // Alpha 0 leaves exactly the checker's grey and alpha 255 exactly the cut-out's
            // colour.
            for (int c = 0; c < 3; ++c) rgb[i * 3 + c] = blend_over(in[c], in[3], background);
        }
    }

    return write_png_image(preview_path, preview.view());
}

}  // namespace bgrm_tool
