// SPDX-License-Identifier: MIT
// What the colours around a band pixel say, on a strip whose left third is
// surely foreground, middle third the band and right third surely
// background, plain or as varied as the gap between the two.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "colour_evidence.h"
#include "trimap.h"

namespace bgrm_tool {
namespace {

constexpr int k_width = 48, k_height = 24;
constexpr float k_foreground[3] = {0.8f, 0.55f, 0.3f};
constexpr float k_background[3] = {0.15f, 0.3f, 0.65f};

struct strip {
    std::vector<float> rgb, alpha;
    std::vector<std::uint8_t> labels;

    level_colours view() const { return {k_width, k_height, rgb.data(), alpha.data(), labels.data(), 2.0}; }
};

// A busy background is a checkerboard of colours as far from the plain one
// as the foreground is, along each axis in turn. Without a background, the
// right third is band too.
strip make_strip(bool busy_background, bool with_background = true) {
    strip s;
    s.rgb.resize(std::size_t(k_width) * k_height * 3);
    s.alpha.resize(std::size_t(k_width) * k_height);
    s.labels.resize(s.alpha.size());
    for (int y = 0; y < k_height; ++y) {
        for (int x = 0; x < k_width; ++x) {
            const std::size_t i = std::size_t(y) * k_width + x;
            const bool foreground = x < 16, background = x >= 32 && with_background;
            for (int c = 0; c < 3; ++c) {
                float v = foreground ? k_foreground[c] : k_background[c];
                if (x >= 32 && busy_background && c == (x + y) % 3) v += (x + y) % 2 ? 0.6f : -0.6f;
                s.rgb[i * 3 + c] = v;
            }
            s.alpha[i] = foreground ? 1.0f : background ? 0.0f : 0.5f;
            s.labels[i] = foreground ? k_trimap_foreground : background ? k_trimap_background : k_trimap_unknown;
        }
    }
    return s;
}

colour_evidence evidence_at_centre(strip &s, const float colour[3]) {
    const int x = 24, y = 12;
    const std::size_t i = std::size_t(y) * k_width + x;
    for (int c = 0; c < 3; ++c) s.rgb[i * 3 + c] = colour[c];
    return colour_evidence_for(s.view(), {16, 0, 32, k_height}, {int(i)}).front();
}

TEST(ColourEvidence, the_colours_decide_only_where_they_tell_the_two_sides_apart) {
    float mix[3], off_line[3];
    for (int c = 0; c < 3; ++c) {
        mix[c] = 0.3f * k_foreground[c] + 0.7f * k_background[c];
        off_line[c] = 0.5f * (k_foreground[c] + k_background[c]);
    }
    off_line[1] += 0.4f;  // the gap runs mostly along red and blue
    struct evidence_case {
        const char *name;
        bool busy, with_background;
        const float *colour;
        float min_separation, max_separation, min_weight, max_weight;
    };
    const evidence_case cases[] = {
        {"a mix over a plain background", false, true, mix, 0.99f, 1.0f, 0.9f, 1.0f},
        {"a mix over a busy background", true, true, mix, 0.0f, 0.1f, 0.0f, 1e-3f},
        {"the foreground's own colour", false, true, k_foreground, 0.99f, 1.0f, 0.0f, 0.01f},
        {"a colour off the line between the two", false, true, off_line, 0.99f, 1.0f, 0.0f, 0.01f},
        {"no background within reach", false, false, mix, 0.0f, 0.0f, 0.0f, 0.0f},
    };
    for (const evidence_case &c : cases) {
        strip s = make_strip(c.busy, c.with_background);
        const colour_evidence e = evidence_at_centre(s, c.colour);
        EXPECT_GE(e.separation, c.min_separation) << c.name;
        EXPECT_LE(e.separation, c.max_separation) << c.name;
        EXPECT_GE(e.weight, c.min_weight) << c.name;
        EXPECT_LE(e.weight, c.max_weight) << c.name;
    }
    strip s = make_strip(false);
    EXPECT_NEAR(evidence_at_centre(s, mix).alpha, 0.3f, 0.01f);
}

}  // namespace
}  // namespace bgrm_tool
