// SPDX-License-Identifier: MIT
// The long differential run, on request only (ctest -C large -L large): the
// library's PNG writer against stbi_write_png on images of camera sizes and
// on many random ones, byte for byte. Minutes and a few gigabytes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "png_cases.h"
#include "png_compare.h"
#include "png_reference.h"

using png_cases::content;

namespace {

void expect_same_file(const png_cases::image &img) {
    png_compare::expect_same_file(img, png_compare::written_to_file(img));
}

struct camera_size {
    int width, height;
};
const camera_size k_sizes[] = {{1920, 1080}, {4000, 3000}, {6000, 4000}};

TEST(PngWriterLarge, PhotosAtCameraSizes) {
#ifndef BGRM_PHOTOS_DIR
    GTEST_SKIP() << "no photos given (BGRM_PHOTOS_DIR)";
#else
    for (const char *name : {"astronaut.png", "chelsea.png", "coffee.png"}) {
        reference::rgb_image photo = reference::load_rgb(std::string(BGRM_PHOTOS_DIR) + "/" + name);
        ASSERT_GT(photo.width, 0) << name;
        const png_cases::image small =
            png_cases::with_elliptic_mask(name, photo.width, photo.height, std::move(photo.rgb));
        for (const camera_size &s : k_sizes) expect_same_file(png_cases::upscaled(small, s.width, s.height));
    }
#endif
}

// Many stored blocks, runs of whole rows, a window full of repeats.
TEST(PngWriterLarge, SyntheticImagesAtCameraSizes) {
    expect_same_file(png_cases::make("noise 12 MP", 4000, 3000, content::noise));
    expect_same_file(png_cases::make("flat 24 MP", 6000, 4000, content::flat, 255));
    expect_same_file(png_cases::make("mixed 12 MP", 4000, 3000, content::mixed));
    expect_same_file(png_cases::make("rows repeating 12 MP", 4000, 3000, content::periodic, -1, 3));
}

// BGRM_PNG_RANDOM_IMAGES (default 300) images up to 1000 x 1000 from a fixed seed.
TEST(PngWriterLarge, RandomImages) {
    const char *env = getenv("BGRM_PNG_RANDOM_IMAGES");
    const int count = env ? atoi(env) : 300;
    uint32_t state = 2024;
    auto next = [&](uint32_t bound) {
        state = state * 1103515245u + 12345u;
        return (state >> 8) % bound;
    };
    for (int i = 0; i < count; ++i) {
        const int width = 1 + int(next(1000));
        const int height = 1 + int(next(1000));
        const auto kind = content(next(5));
        const int alpha = next(3) == 0 ? int(next(2)) * 255 : -1;
        expect_same_file(png_cases::make("random " + std::to_string(i), width, height, kind, alpha,
                                         1 + int(next(40)), state));
    }
}

}  // namespace
