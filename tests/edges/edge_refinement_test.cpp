// SPDX-License-Identifier: MIT
// --refine and --decontaminate on pictures whose right answer is known: a
// disc of one colour over another with the soft, misplaced edge an
// upsampled mask has.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "decoders.h"
#include "edge_refinement.h"
#include "fixtures.h"
#include "trimap.h"

namespace bgrm_tool {
namespace {

struct test_picture {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgba;  // the photo's colours, the "model's" alpha
    std::vector<double> truth;       // the disc's exact coverage

    rgba_span span() { return {rgba.data(), width, height}; }
};

// A disc over a striped background, each pixel its exact coverage mix (4 x 4
// samples); the alpha given is the coverage of a disc blurred and shifted by
// a few pixels, as a mask from a 320-pixel grid would be.
test_picture disc_picture(int width, int height) {
    test_picture p;
    p.width = width;
    p.height = height;
    p.rgba.resize(std::size_t(width) * height * 4);
    p.truth.resize(std::size_t(width) * height);
    const double cx = width * 0.5, cy = height * 0.5, radius = std::min(width, height) * 0.3;
    const double foreground[3] = {220, 60, 40};
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            int inside = 0;
            for (int s = 0; s < 16; ++s) {
                const double sx = x + (s % 4 + 0.5) / 4, sy = y + (s / 4 + 0.5) / 4;
                inside += std::hypot(sx - cx, sy - cy) < radius;
            }
            const double a = inside / 16.0;
            const bool stripe = (x / 7 + y / 11) % 2 == 0;
            const double background[3] = {stripe ? 40.0 : 70.0, stripe ? 90.0 : 120.0, stripe ? 200.0 : 230.0};
            const std::size_t i = std::size_t(y) * width + x;
            for (int c = 0; c < 3; ++c)
                p.rgba[i * 4 + c] = std::uint8_t(std::lround(a * foreground[c] + (1 - a) * background[c]));
            p.truth[i] = a;
            const double d = std::hypot(x + 0.5 - cx - 1.5, y + 0.5 - cy - 1.0) - radius;
            p.rgba[i * 4 + 3] = std::uint8_t(std::lround(255.0 / (1.0 + std::exp(d / 1.8))));
        }
    }
    return p;
}

double boundary_error(const test_picture &p) {
    double sum = 0;
    int count = 0;
    for (std::size_t i = 0; i < p.truth.size(); ++i) {
        const double given = p.rgba[i * 4 + 3] / 255.0;
        const bool near_edge = std::abs(given - p.truth[i]) > 0.0 || (p.truth[i] > 0 && p.truth[i] < 1);
        if (!near_edge) continue;
        sum += std::abs(given - p.truth[i]);
        ++count;
    }
    return count ? sum / count : 0.0;
}

TEST(EdgeRefinement, refine_moves_a_blurred_edge_towards_the_truth_and_keeps_sure_regions) {
    test_picture p = disc_picture(160, 120);
    const std::vector<std::uint8_t> before = p.rgba;
    const trimap labels = trimap_of(p.span().view(), band_radius_for(p.width, p.height));
    ASSERT_GT(labels.unknown_count, 0u);
    const double error_before = boundary_error(p);
    refine_cutout(p.span());
    EXPECT_LT(boundary_error(p), 0.6 * error_before);
    for (std::size_t i = 0; i < labels.labels.size(); ++i) {
        if (labels.labels[i] == k_trimap_unknown) continue;
        ASSERT_EQ(p.rgba[i * 4 + 3], before[i * 4 + 3]) << "sure pixel " << i << " changed its alpha";
        if (before[i * 4 + 3] == 255 || before[i * 4 + 3] == 0) {
            for (int c = 0; c < 3; ++c) ASSERT_EQ(p.rgba[i * 4 + c], before[i * 4 + c]) << "pixel " << i;
        }
    }
}

// A disc with a fringe of strands 16 px deep (4 x 4 samples a pixel; a strand
// every 2 degrees, each half covered, of its own length), the kind of soft
// zone a 320-pixel mask cannot resolve, over a plain background (a gentle
// gradient). The "model's" alpha is the fringe blurred and overconfident:
// nearly 1 through most of it.
test_picture fringe_picture() {
    test_picture p;
    p.width = p.height = 240;
    p.rgba.resize(std::size_t(p.width) * p.height * 4);
    p.truth.resize(std::size_t(p.width) * p.height);
    const double cx = 120, cy = 120, body = 70;
    const int strands = 180;
    std::vector<double> length(strands);
    std::uint32_t seed = 12345;
    for (double &l : length) {
        seed = seed * 1664525u + 1013904223u;
        l = 4 + 12 * ((seed >> 8) % 1000) / 1000.0;
    }
    const double foreground[3] = {200, 150, 90};
    for (int y = 0; y < p.height; ++y) {
        for (int x = 0; x < p.width; ++x) {
            int covered = 0;
            for (int s = 0; s < 16; ++s) {
                const double sx = x + (s % 4 + 0.5) / 4 - cx, sy = y + (s / 4 + 0.5) / 4 - cy;
                const double r = std::hypot(sx, sy);
                const double turn = (std::atan2(sy, sx) + M_PI) / (2 * M_PI) * strands;
                const int strand = std::min(strands - 1, int(turn));
                covered += r < body || (r < body + length[strand] && turn - strand < 0.5);
            }
            const double a = covered / 16.0;
            const double background[3] = {40 + 0.1 * x, 70 + 0.05 * y, 160};
            const std::size_t i = std::size_t(y) * p.width + x;
            for (int c = 0; c < 3; ++c)
                p.rgba[i * 4 + c] = std::uint8_t(std::lround(a * foreground[c] + (1 - a) * background[c]));
            p.truth[i] = a;
            const double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy) - (body + 10);
            p.rgba[i * 4 + 3] = std::uint8_t(std::lround(255.0 / (1.0 + std::exp(d / 3.0))));
        }
    }
    return p;
}

// Mean |alpha - truth| over the ring from 5 px inside the body to 10 px past
// the longest strand.
double fringe_error(const test_picture &p) {
    double sum = 0;
    int count = 0;
    for (int y = 0; y < p.height; ++y) {
        for (int x = 0; x < p.width; ++x) {
            const double r = std::hypot(x + 0.5 - 120, y + 0.5 - 120);
            if (r < 65 || r > 96) continue;
            const std::size_t i = std::size_t(y) * p.width + x;
            sum += std::abs(p.rgba[i * 4 + 3] / 255.0 - p.truth[i]);
            ++count;
        }
    }
    return sum / count;
}

// The colours tell the strands from the plain background, so the band is
// solved from them, not held to what the model was sure of (held by the
// model's sureness alone, the error fell by a fifth).
TEST(EdgeRefinement, refine_solves_a_soft_fringe_that_the_colours_tell_from_the_background) {
    test_picture p = fringe_picture();
    const double before = fringe_error(p);
    refine_cutout(p.span());
    EXPECT_LT(fringe_error(p), 0.25 * before);
}

// The same result each time, and on one CPU as on all of them (the tiles of
// a larger image are worked on by several threads at once).
TEST(EdgeRefinement, refine_and_decontaminate_are_deterministic) {
    for (auto step : {&refine_cutout, &decontaminate_cutout}) {
        for (const int size : {97, 700}) {
            test_picture a = disc_picture(size, size * 6 / 7), b = a, c = a;
            step(a.span());
            step(b.span());
            {
                const fixtures::one_cpu_only one;
                ASSERT_TRUE(one.held());
                step(c.span());
            }
            EXPECT_EQ(a.rgba, b.rgba) << size;
            EXPECT_EQ(a.rgba, c.rgba) << size;
        }
    }
}

// The colours are worked out in tiles, rows of tiles at a time, but every
// tile reads the input's colours: a pixel's colour does not depend on where
// the tiles fall. A crop of the picture's lower rows, its width (which sets
// the window) kept, gives the same colours wherever its own top edge is out
// of the windows' reach.
TEST(EdgeRefinement, decontaminated_colours_do_not_depend_on_the_tiles) {
    test_picture whole = disc_picture(1300, 900);
    const int crop_top = 300, reach = 1300 / 24 + 3;
    std::vector<std::uint8_t> lower(whole.rgba.begin() + std::ptrdiff_t(crop_top) * 1300 * 4, whole.rgba.end());
    decontaminate_cutout(whole.span());
    decontaminate_cutout({lower.data(), 1300, 900 - crop_top});
    const std::size_t row_bytes = 1300 * 4;
    const std::vector<std::uint8_t> from_whole(whole.rgba.begin() + std::ptrdiff_t(crop_top + reach) * row_bytes,
                                               whole.rgba.end());
    const std::vector<std::uint8_t> from_crop(lower.begin() + std::ptrdiff_t(reach) * row_bytes, lower.end());
    EXPECT_TRUE(from_whole == from_crop);
}

// Masks with nothing to solve, and the smallest images, come back as they
// went in. (Partly transparent pixels are given one colour: one alpha over
// many colours has no single answer.)
TEST(EdgeRefinement, masks_without_an_edge_and_tiny_images_are_kept) {
    struct kept_case {
        const char *name;
        int width, height;
        std::uint8_t alpha;
    };
    const kept_case cases[] = {
        {"all opaque", 40, 30, 255}, {"all transparent", 40, 30, 0}, {"one opaque pixel", 1, 1, 255},
        {"one half pixel", 1, 1, 128}, {"one transparent pixel", 1, 1, 0}, {"a half row", 5, 1, 77},
    };
    for (const kept_case &c : cases) {
        for (auto step : {&refine_cutout, &decontaminate_cutout}) {
            std::vector<std::uint8_t> rgba(std::size_t(c.width) * c.height * 4);
            const bool sure = c.alpha == 0 || c.alpha == 255;
            for (std::size_t i = 0; i < rgba.size(); ++i)
                rgba[i] = i % 4 == 3 ? c.alpha : std::uint8_t(sure ? i * 37 : i % 4 * 60);
            const std::vector<std::uint8_t> before = rgba;
            step({rgba.data(), c.width, c.height});
            EXPECT_EQ(rgba, before) << c.name;
        }
    }
}

TEST(EdgeRefinement, decontamination_keeps_alpha_and_opaque_colours_and_removes_the_background) {
    test_picture p = disc_picture(160, 120);
    // The exact coverage as the mask: only the colours are left to fix.
    for (std::size_t i = 0; i < p.truth.size(); ++i) p.rgba[i * 4 + 3] = std::uint8_t(std::lround(p.truth[i] * 255));
    const std::vector<std::uint8_t> before = p.rgba;
    decontaminate_cutout(p.span());
    double blue_before = 0, blue_after = 0;
    int partial = 0;
    for (std::size_t i = 0; i < p.truth.size(); ++i) {
        ASSERT_EQ(p.rgba[i * 4 + 3], before[i * 4 + 3]);
        const std::uint8_t a = before[i * 4 + 3];
        if (a == 255 || a == 0) {
            for (int c = 0; c < 3; ++c) ASSERT_EQ(p.rgba[i * 4 + c], before[i * 4 + c]) << "pixel " << i;
            continue;
        }
        // The disc is (220, 60, 40): its blue is far below the background's.
        blue_before += std::abs(before[i * 4 + 2] - 40.0);
        blue_after += std::abs(p.rgba[i * 4 + 2] - 40.0);
        ++partial;
    }
    ASSERT_GT(partial, 100);
    EXPECT_LT(blue_after, 0.25 * blue_before);
}

#ifdef BGRM_PHOTOS_DIR
// A camera-sized photo (a sample photo enlarged to 12 MP) with a soft mask:
// the band is solved on a coarser level and brought back, and the sure
// regions still keep their alpha.
TEST(EdgeRefinement, a_twelve_megapixel_photo_is_refined) {
    const stb_decoded photo = decode_file_with_stb(std::string(BGRM_PHOTOS_DIR) + "/chelsea.png", 3);
    ASSERT_TRUE(photo.data) << photo.error;
    const int width = 4000, height = 3000;
    std::vector<std::uint8_t> rgba(std::size_t(width) * height * 4);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const int sx = x * photo.view.width / width, sy = y * photo.view.height / height;
            const std::uint8_t *from = photo.data.get() + (std::size_t(sy) * photo.view.width + sx) * 3;
            std::uint8_t *to = &rgba[(std::size_t(y) * width + x) * 4];
            std::copy(from, from + 3, to);
            const double d = std::hypot(x - 2000.0, (y - 1500.0) * 1.3) - 1100.0;
            to[3] = std::uint8_t(std::lround(255.0 / (1.0 + std::exp(d / 12.0))));
        }
    }
    const std::vector<std::uint8_t> before = rgba;
    const trimap labels = trimap_of({rgba.data(), width, height, 4}, band_radius_for(width, height));
    refine_cutout({rgba.data(), width, height});
    std::size_t changed = 0;
    for (std::size_t i = 0; i < labels.labels.size(); ++i) {
        if (labels.labels[i] != k_trimap_unknown) ASSERT_EQ(rgba[i * 4 + 3], before[i * 4 + 3]) << "pixel " << i;
        else changed += rgba[i * 4 + 3] != before[i * 4 + 3];
    }
    EXPECT_GT(changed, labels.unknown_count / 4);
}
#endif

}  // namespace
}  // namespace bgrm_tool
