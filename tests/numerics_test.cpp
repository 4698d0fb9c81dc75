// SPDX-License-Identifier: MIT
// The numeric rules of the pipeline, bit for bit, on the library's own kernels.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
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
    // A NaN is unequal even to itself, so an element that normalise_planes leaves unwritten fails
    // the comparison below.
    std::vector<float> planes(bgrm::k_input_values, std::nanf(""));
    bgrm::normalise_planes(rgb.data(), planes.data());
    // The integer division rounds i down to the start of its plane: element 2 * k_plane_values + 5
    // is compared with element 2 * k_plane_values.
    for (size_t i = 0; i < planes.size(); ++i)
        EXPECT_EQ(planes[i], planes[i / k_plane_values * k_plane_values]) << "element " << i;
    return {planes[0], planes[k_plane_values], planes[2 * k_plane_values]};
}

TEST(Normalisation, BlackAndWhitePixelsGiveTheKnownValues) {
    // Black leaves (0 - mean) / std and white (1 - mean) / std in each plane. The comparison is
    // exact, with no tolerance.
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
    // Neighbouring bytes differ, since each step adds 31 modulo 251: the first pixel is 0, 31, 62.
    // A kernel that took a neighbouring channel would therefore produce another value.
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
    // The fill 0xAA is 170, which no row of the table expects, so a byte left unwritten shows up.
    std::vector<uint8_t> bytes(mask.size(), 0xAA);
    // The scan has to come first, because quantise_mask rescales with the minimum and range it
    // finds.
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
    // Traces of the less obvious rows: for -1, 0, 1 the range is 2, so 0 becomes 0.5, then 127.5,
    // cut to 127. In the last row 12.5 becomes 0.25, then 63.75, cut to 63. A range below 1e-6 is
    // replaced by 1, so 5e-7 stays tiny and gives 0. An infinite range turns finite distances into
    // 0 and infinity over infinity into NaN, and both give byte 0.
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
    // The count is in pixels, not bytes: 2 pixels read 6 colour bytes and 2 alpha bytes and write
    // 8.
    bgrm::compose_rgba(rgb.data(), alpha.data(), 2, rgba.data());
    EXPECT_EQ(rgba, (std::vector<uint8_t>{1, 2, 3, 7, 4, 5, 6, 8}));
}

TEST(OutputShape, MaskIsTheLastTwoDimensionsWithinLimits) {
    struct row {
        std::vector<int64_t> dims;
        const char *reason;  // nullptr: accepted
        int height, width;
    };
    // This is 2^31, one more than the largest accepted element count.
    const int64_t big = int64_t(1) << 31;
    // 46340 squared is 2147395600 and just fits, while 46341 squared would not. 65536 squared is
    // 2^32, which a 32-bit product would wrap to 0, and INT64_MAX squared overflows 64 bits as
    // well, so the limit cannot be tested on a plain product. A leading dimension of 2 is
    // accepted, but one of 0 leaves no elements for a 4 by 4 mask.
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
            // The reason is streamed only on failure, when it is not null.
            EXPECT_EQ(reason, nullptr) << reason;
            EXPECT_EQ(size.height, r.height);
            EXPECT_EQ(size.width, r.width);
        } else {
            // For a refused shape only the reason is checked; the zeros in those rows are
            // placeholders.
            EXPECT_STREQ(reason, r.reason);
        }
    }
}

// ---- the kernels against the plain form of their rules --------------------------
//
// The library's kernels are written for speed; these reference forms are the
// rules step by step, and the outputs must agree bit for bit on inputs chosen
// to break a reordered or vectorised loop.

uint32_t bits(float x) {
    uint32_t b;
    // Comparing representations is stricter than comparing floats: 0.0f and -0.0f become
    // different, and a NaN equals a NaN with the same bits. Copying the bytes avoids the undefined
    // behaviour of reading a float through an integer pointer.
    memcpy(&b, &x, sizeof b);
    return b;
}

// The inverse of bits(), used to build floats that have no convenient literal, such as a NaN with
// a given payload or a chosen denormal.
float from_bits(uint32_t b) {
    float x;
    memcpy(&x, &b, sizeof x);
    return x;
}

TEST(Normalisation, EverySampleValueInEveryPlaneMatchesTheStepByStepFormula) {
    std::vector<uint8_t> rgb(k_plane_values * 3);
    // The multipliers 1, 3 and 5 are odd, so each channel runs through all 256 values in any 256
    // successive pixels. The offsets 0, 85 and 170 start the channels apart.
    for (size_t i = 0; i < k_plane_values; ++i)
        for (int c = 0; c < 3; ++c) rgb[3 * i + c] = uint8_t((i * (2 * c + 1) + 85 * c) % 256);
    std::vector<float> planes(bgrm::k_input_values);
    bgrm::normalise_planes(rgb.data(), planes.data());
    for (int c = 0; c < 3; ++c)
        for (size_t i = 0; i < k_plane_values; ++i) {
            const float s = float(rgb[3 * i + c]);
            // Each step is stored in a float and so rounded there. Merging the two divisions into
            // one would round fewer times and could change the last bit.
            const float scaled = s / 255.0f;
            const float centred = scaled - bgrm::k_mean[c];
            const float expected = centred / bgrm::k_std[c];
            ASSERT_EQ(bits(planes[c * k_plane_values + i]), bits(expected))
                << "plane " << c << " sample " << int(rgb[3 * i + c]);
        }
}

// The mask must not be empty, because the first element seeds both extremes. Comparisons with NaN
// are false, so a later NaN is skipped while a NaN in first place stays. They are also strict, so
// among equal zeros the first one met keeps its sign.
bgrm::mask_range reference_scan(const std::vector<float> &mask) {
    float minimum = mask[0], maximum = mask[0];
    for (size_t i = 1; i < mask.size(); ++i) {
        if (mask[i] > maximum) maximum = mask[i];
        if (mask[i] < minimum) minimum = mask[i];
    }
    float range = maximum - minimum;
    // Avoids dividing by zero or by a tiny range on a constant mask. A NaN range fails this
    // comparison and is kept.
    if (range < 1e-6f) range = 1.0f;
    return {minimum, range};
}

std::vector<uint8_t> reference_quantise(const std::vector<float> &mask, bgrm::mask_range r) {
    std::vector<uint8_t> bytes(mask.size());
    for (size_t j = 0; j < mask.size(); ++j) {
        const float v = (mask[j] - r.minimum) / r.range;
        // A NaN fails both range tests and needs its own branch, because converting NaN to an
        // integer is undefined. The last branch sees only 0 to 1, where the product lies within 0
        // to 255 and is truncated: 0.5 gives 127. A negative zero also gets there and gives 0.
        if (v < 0.0f)
            bytes[j] = 0;
        else if (v > 1.0f)
            bytes[j] = 255;
        else if (std::isnan(v))
            bytes[j] = 0;
        else
            bytes[j] = uint8_t(v * 255.0f);
    }
    return bytes;
}

// Values where comparisons and arithmetic misbehave: NaNs, infinities, both
// zeros, denormals, the float extremes.
const std::vector<float> &awkward_values() {
    // Built once and kept for the whole run, so callers may hold the returned reference.
    static const std::vector<float> values = {
        std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
        from_bits(0x7FA00001u),  // a signalling NaN's bits
        std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
        0.0f, -0.0f, std::numeric_limits<float>::denorm_min(), -std::numeric_limits<float>::denorm_min(),
        std::numeric_limits<float>::min(), -std::numeric_limits<float>::min(),
        std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(),
        1.0f, -1.0f, 0.5f, 1e-6f, 5e-7f, 255.0f};
    return values;
}

// Masks of every length around the kernels' block sizes, each element drawn
// from the awkward values, from a family chosen by `kind`, or at random.
std::vector<std::vector<float>> awkward_masks() {
    // The generator starts from the same seed at each call, so both tests using this function see
    // the same masks in a run. The distributions may map its numbers differently in another
    // standard library.
    std::mt19937 rng(20240601);
    const std::vector<float> &awkward = awkward_values();
    std::uniform_int_distribution<size_t> pick(0, awkward.size() - 1);
    std::normal_distribution<float> normal(0.0f, 2.0f);
    std::vector<size_t> lengths;
    // Lengths start at 1 because reference_scan reads the first element. With the eight longer
    // ones there are 78 lengths, and eight kinds of each make 624 masks.
    for (size_t n = 1; n <= 70; ++n) lengths.push_back(n);
    for (size_t n : {95, 96, 97, 127, 128, 129, 1000, 4099}) lengths.push_back(n);

    std::vector<std::vector<float>> masks;
    for (size_t n : lengths)
        for (int kind = 0; kind < 8; ++kind) {
            std::vector<float> m(n);
            for (size_t i = 0; i < n; ++i) {
                switch (kind) {
                    case 0: m[i] = awkward[pick(rng)]; break;                      // anything
                    case 1: m[i] = rng() % 4 ? normal(rng) : awkward[pick(rng)]; break;
                    // All elements compare equal here, so only the sign bit of the minimum can
                    // reveal a scan that keeps a later zero instead of the first.
                    case 2: m[i] = rng() % 2 ? 0.0f : -0.0f; break;                // zeros only
                    // Nothing is above zero, so where a zero occurs the maximum is a zero of
                    // either sign.
                    case 3: m[i] = rng() % 3 ? -std::fabs(normal(rng)) : (rng() % 2 ? 0.0f : -0.0f); break;
                    // The mirrored case: where a zero occurs it is the minimum, and the first one
                    // met decides the sign of the result.
                    case 4: m[i] = rng() % 3 ? std::fabs(normal(rng)) : (rng() % 2 ? 0.0f : -0.0f); break;
                    // Multiples 0 to 7 of the smallest denormal. Arithmetic that flushes denormals
                    // to zero can change the minimum's bits.
                    case 5: m[i] = std::numeric_limits<float>::denorm_min() * float(rng() % 8); break;
                    // Floats near 3 are about 2.4e-7 apart, so adding 1e-7 rounds back to 3 and
                    // adding 2e-7 reaches the next float. The range is thus 0 or about 2.4e-7, and
                    // is replaced by 1.
                    case 6: m[i] = 3.0f + float(rng() % 3) * 1e-7f; break;           // range below 1e-6
                    default: m[i] = normal(rng); break;
                }
            }
            // A NaN or a zero first breaks a seed taken from the wrong place.
            if (kind == 1 && n % 3 == 0) m[0] = std::numeric_limits<float>::quiet_NaN();
            // Even lengths start with a zero: positive for 2, 6 and 10, negative for 4, 8 and 12.
            if ((kind == 3 || kind == 4) && n % 2 == 0) m[0] = n % 4 ? 0.0f : -0.0f;
            masks.push_back(m);
        }
    return masks;
}

TEST(KernelsAgreeWithPlainForm, ScanGivesTheSameBitsOnAwkwardMasks) {
    for (const std::vector<float> &m : awkward_masks()) {
        const bgrm::mask_range want = reference_scan(m);
        const bgrm::mask_range got = bgrm::scan_mask(m.data(), m.size());
        // Compared as bits, since with a NaN in first place a float comparison would fail even on
        // a correct result.
        ASSERT_EQ(bits(got.minimum), bits(want.minimum)) << "length " << m.size() << ", first " << m[0];
        ASSERT_EQ(bits(got.range), bits(want.range)) << "length " << m.size() << ", first " << m[0];
    }
}

TEST(KernelsAgreeWithPlainForm, QuantiseGivesTheSameBytesOnAwkwardMasks) {
    for (const std::vector<float> &m : awkward_masks()) {
        // Taking the range from the reference keeps this test independent of scan_mask: a failure
        // here points at quantise_mask.
        const bgrm::mask_range r = reference_scan(m);
        std::vector<uint8_t> got(m.size());
        bgrm::quantise_mask(m.data(), m.size(), r, got.data());
        ASSERT_EQ(got, reference_quantise(m, r)) << "length " << m.size() << ", first " << m[0];
    }
}

// With minimum 0 and range 1, v is the element itself, so these sweeps give
// the byte rule every kind of v: a stride through all 2^32 bit patterns, and
// every float near 0, near 1 and near each boundary k/255 of the truncation.
TEST(KernelsAgreeWithPlainForm, QuantiseGivesTheSameBytesForEveryKindOfV) {
    std::vector<float> v;
    // The counter has 64 bits because a 32-bit one would wrap and never reach 2^32. The odd stride
    // varies the low bits too and gives about 1.05 million values.
    for (uint64_t b = 0; b < (uint64_t(1) << 32); b += 4093) v.push_back(from_bits(uint32_t(b)));
    // The lowest bit patterns are zero and the smallest denormals; setting the top bit adds their
    // negatives.
    for (uint32_t b = 0; b < 70000; ++b) {
        v.push_back(from_bits(b));
        v.push_back(from_bits(0x80000000u | b));
    }
    // k = 256 gives 256/255, just above 1, where the upper clamp applies.
    for (int k = 0; k <= 256; ++k) {
        const uint32_t centre = bits(float(k) / 255.0f);
        for (uint32_t d = 0; d < 300; ++d) {
            v.push_back(from_bits(centre + d));
            // For k = 0 the centre is 0, so the unsigned subtraction wraps to patterns such as
            // 0xFFFFFFFF, which are NaNs. This is well defined and merely adds more awkward input.
            v.push_back(from_bits(centre - d));
        }
    }
    for (float x : awkward_values()) v.push_back(x);
    const bgrm::mask_range identity{0.0f, 1.0f};
    std::vector<uint8_t> got(v.size());
    bgrm::quantise_mask(v.data(), v.size(), identity, got.data());
    const std::vector<uint8_t> want = reference_quantise(v, identity);
    for (size_t i = 0; i < v.size(); ++i)
        ASSERT_EQ(int(got[i]), int(want[i])) << "v with bits 0x" << std::hex << bits(v[i]);
}

TEST(KernelsAgreeWithPlainForm, ComposeMatchesPixelByPixelCopyAtEveryLength) {
    std::mt19937 rng(7);
    // Zero pixels is included: the call must then write nothing at all.
    for (size_t pixels = 0; pixels <= 67; ++pixels) {
        std::vector<uint8_t> rgb(pixels * 3), alpha(pixels);
        for (uint8_t &b : rgb) b = uint8_t(rng());
        for (uint8_t &b : alpha) b = uint8_t(rng());
        // Sentinels after the image catch a write past its end.
        std::vector<uint8_t> rgba(pixels * 4 + 8, 0xA5);
        bgrm::compose_rgba(rgb.data(), alpha.data(), pixels, rgba.data());
        // The expected buffer carries the same 8 sentinel bytes, so one comparison checks both the
        // pixels and the space after them.
        std::vector<uint8_t> want(pixels * 4 + 8, 0xA5);
        for (size_t j = 0; j < pixels; ++j) {
            want[4 * j] = rgb[3 * j];
            want[4 * j + 1] = rgb[3 * j + 1];
            want[4 * j + 2] = rgb[3 * j + 2];
            want[4 * j + 3] = alpha[j];
        }
        ASSERT_EQ(rgba, want) << pixels << " pixels";
    }
}

}  // namespace
