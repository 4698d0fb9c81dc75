// SPDX-License-Identifier: MIT
// Image files made byte by byte for the decoder's tests on untrusted input: a
// small valid file of every accepted format, and malformed files of the kinds
// that made the decoder crash or hand out memory it never wrote.
#ifndef BGRM_TEST_IMAGE_CASES_H
#define BGRM_TEST_IMAGE_CASES_H

#include <cstdint>
#include <string>
#include <vector>

namespace image_cases {

struct rgb_image {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;  // width x height x 3
};

struct image_case {
    std::string name;      // a file name, with the extension its format uses
    std::string bytes;     // the whole file
    bool refused = false;  // the decoder must fail on it
    rgb_image expected;    // what it decodes to, unless refused
    int tolerance = 0;     // largest difference per sample (lossy formats only)
};

// One file per accepted format and encoding: JPEG, PNG, BMP, GIF, PSD, PIC,
// PGM, PPM, flat and run-length HDR, uncompressed and run-length TGA.
std::vector<image_case> valid_cases();

// Short or malformed PIC, TGA and HDR files, JPEG files without a scan, a BMP
// of -2^31 rows and a PNM with maxval 0 (refused); truncated JPEG files, and
// BMP and PNG files whose pixel indices run past their palette (decoded to
// pixels the file fixes).
std::vector<image_case> hostile_cases();

// Valid files in the less common layouts of their formats: TGA with a
// right-hand origin (every pixel layout), PGM and PPM with a maxval other than
// 255 or with 16-bit samples, 16- and 24-bit BMPs that carry a palette, and
// OS/2 BMPs with 1, 4 and 8 bits an index.
std::vector<image_case> uncommon_layout_cases();

}  // namespace image_cases

#endif
