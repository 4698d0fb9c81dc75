// The numeric rules of the pipeline, bit for bit, on the library's own kernels.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "constants.h"
#include "prepare_input.h"
#include "run_model.h"
#include "write_output.h"

namespace {

using bgrm::k_plane_values;

// Normalises an image whose every pixel is (r, g, b) and returns the first
// value of each plane.
std::vector<float> normalised(uint8_t r, uint8_t g, uint8_t b) {
    std::vector<uint8_t> rgb(k_plane_values * 3);
    for (size_t i = 0; i < k_plane_values; ++i) {
        rgb[3 * i] = r;
        rgb[3 * i + 1] = g;
        rgb[3 * i + 2] = b;
    }
    std::vector<float> planes(bgrm::k_input_values, std::nanf(""));
    bgrm::normalise_planes(rgb.data(), planes.data());
    for (size_t i = 0; i < planes.size(); ++i)
        EXPECT_EQ(planes[i], planes[i / k_plane_values * k_plane_values]) << "element " << i;
    return {planes[0], planes[k_plane_values], planes[2 * k_plane_values]};
}

TEST(Normalisation, BlackAndWhitePixelsGiveTheKnownValues) {
    EXPECT_EQ(normalised(0, 0, 0), (std::vector<float>{-2.117904f, -2.0357141f, -1.8044444f}));
    EXPECT_EQ(normalised(255, 255, 255), (std::vector<float>{2.2489083f, 2.4285715f, 2.64f}));
}

// Multiplying by a reciprocal instead of dividing changes these last bits.
TEST(Normalisation, UsesTrueDivisionsNotReciprocals) {
    EXPECT_EQ(normalised(48, 0, 0)[0], -1.2959158f);
    EXPECT_EQ(normalised(0, 1, 0)[1], -2.0182073f);
}

TEST(Normalisation, EveryPlaneTakesItsOwnChannel) {
    std::vector<uint8_t> rgb(k_plane_values * 3);
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = uint8_t(i * 31 % 251);
    std::vector<float> planes(bgrm::k_input_values);
    bgrm::normalise_planes(rgb.data(), planes.data());
    for (int c = 0; c < 3; ++c)
        for (size_t i = 0; i < k_plane_values; ++i) {
            const float expected = (float(rgb[3 * i + c]) / 255.0f - bgrm::k_mean[c]) / bgrm::k_std[c];
            ASSERT_EQ(planes[c * k_plane_values + i], expected) << "plane " << c << " element " << i;
        }
}

std::vector<uint8_t> quantised(const std::vector<float> &mask) {
    std::vector<uint8_t> bytes(mask.size(), 0xAA);
    bgrm::quantise_mask(mask.data(), mask.size(), bgrm::scan_mask(mask.data(), mask.size()), bytes.data());
    return bytes;
}

TEST(Quantisation, FollowsMinMaxRescalingWithTruncation) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct row {
        const char *what;
        std::vector<float> mask;
        std::vector<uint8_t> bytes;
    };
    const std::vector<row> rows = {
        {"min, halfway, max", {-1.0f, 0.0f, 1.0f}, {0, 127, 255}},
        {"constant mask", {3.5f, 3.5f, 3.5f}, {0, 0, 0}},
        {"single element", {42.0f}, {0}},
        {"range below 1e-6", {0.0f, 5e-7f, 2e-7f}, {0, 0, 0}},
        {"range of 1e-6 is kept", {0.0f, 1e-6f}, {0, 255}},
        {"NaN after the first is ignored", {0.0f, nan, 2.0f, 1.0f}, {0, 0, 255, 127}},
        {"NaN first stays min and max", {nan, 0.0f, 1.0f}, {0, 0, 0}},
        {"positive infinity", {0.0f, inf, 1.0f}, {0, 0, 0}},
        {"negative infinity", {0.0f, -inf, 1.0f}, {0, 0, 0}},
        {"larger means more foreground", {10.0f, 20.0f, 15.0f, 12.5f}, {0, 255, 127, 63}},
    };
    for (const row &r : rows) EXPECT_EQ(quantised(r.mask), r.bytes) << r.what;
}

TEST(Composition, AppendsAlphaAndKeepsColour) {
    const std::vector<uint8_t> rgb = {1, 2, 3, 4, 5, 6};
    const std::vector<uint8_t> alpha = {7, 8};
    std::vector<uint8_t> rgba(8);
    bgrm::compose_rgba(rgb.data(), alpha.data(), 2, rgba.data());
    EXPECT_EQ(rgba, (std::vector<uint8_t>{1, 2, 3, 7, 4, 5, 6, 8}));
}

TEST(OutputShape, MaskIsTheLastTwoDimensionsWithinLimits) {
    struct row {
        std::vector<int64_t> dims;
        const char *reason;  // nullptr: accepted
        int height, width;
    };
    const int64_t big = int64_t(1) << 31;
    const std::vector<row> rows = {
        {{1, 1, 320, 320}, nullptr, 320, 320},
        {{240, 160}, nullptr, 240, 160},
        {{2, 1, 64, 48}, nullptr, 64, 48},
        {{1, 1}, nullptr, 1, 1},
        {{46340, 46340}, nullptr, 46340, 46340},
        {{320}, "expected at least 2 dimensions", 0, 0},
        {{}, "expected at least 2 dimensions", 0, 0},
        {{1, 0, 4}, "mask height and width must be at least 1", 0, 0},
        {{1, 4, 0}, "mask height and width must be at least 1", 0, 0},
        {{0, 4, 4}, "fewer elements than the mask needs", 0, 0},
        {{1, big, 1}, "mask larger than 2147483647 elements", 0, 0},
        {{1, 1, big}, "mask larger than 2147483647 elements", 0, 0},
        {{65536, 65536}, "mask larger than 2147483647 elements", 0, 0},
        {{INT64_MAX, INT64_MAX}, "mask larger than 2147483647 elements", 0, 0},
    };
    for (const row &r : rows) {
        bgrm::mask_size size{0, 0};
        const char *reason = bgrm::check_output_shape(r.dims.data(), r.dims.size(), &size);
        if (r.reason == nullptr) {
            EXPECT_EQ(reason, nullptr) << reason;
            EXPECT_EQ(size.height, r.height);
            EXPECT_EQ(size.width, r.width);
        } else {
            EXPECT_STREQ(reason, r.reason);
        }
    }
}

}  // namespace
