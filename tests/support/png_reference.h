// SPDX-License-Identifier: MIT
// The reference the library's PNG writer must match byte for byte: the
// patched stbi_write_png with its default settings, in a copy private to the
// tests (every stb function static to its file, so it sits beside the
// library's objects without a clash).
#ifndef BGRM_TEST_PNG_REFERENCE_H
#define BGRM_TEST_PNG_REFERENCE_H

#include <cstdint>
#include <string>
#include <vector>

namespace reference {

// The file stbi_write_png writes for the RGBA pixels; empty when it fails.
std::vector<uint8_t> stb_png(const uint8_t *rgba, int width, int height);

struct rgb_image {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;  // empty when the file does not decode
};

// Decodes a file to 8-bit RGB with the same private copy of stb_image.
rgb_image load_rgb(const std::string &path);

}  // namespace reference

#endif
