// SPDX-License-Identifier: MIT
// Images for comparing the library's PNG writer with stbi_write_png, made
// from their coordinates and a fixed-seed generator, so that every run sees
// the same bytes.
#ifndef BGRM_TEST_PNG_CASES_H
#define BGRM_TEST_PNG_CASES_H

#include <cstdint>
#include <string>
#include <vector>

namespace png_cases {

struct image {
    std::string name;
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;    // width x height x 3
    std::vector<uint8_t> alpha;  // width x height
};

// The interleaved RGBA pixels stbi_write_png takes.
std::vector<uint8_t> rgba_of(const image &img);

// Kinds of content, each stressing one part of the encoder.
enum class content {
    flat,       // one colour: runs far beyond 258 bytes
    gradient,   // smooth: the prediction filters win
    noise,      // incompressible: the stored form
    mixed,      // a gradient with sparse noise: short matches and literals
    periodic,   // rows repeating every `period` rows, noise otherwise
};

// alpha: 0 to 255 for a constant plane, -1 for one that varies.
image make(const std::string &name, int width, int height, content kind, int alpha = -1, int period = 0,
           uint32_t seed = 1);

// The RGB photo with a soft elliptic mask as alpha, as a cut-out looks.
image with_elliptic_mask(const std::string &name, int width, int height, std::vector<uint8_t> rgb);

// A smooth upscale of the photo to width x height (bilinear), for sizes of
// real cameras made from a small photo.
image upscaled(const image &photo, int width, int height);

}  // namespace png_cases

#endif
