// SPDX-License-Identifier: MIT
// Small image files for the tool to work on, and what a test reads back.
#ifndef BGRM_TESTS_CLI_IMAGES_H
#define BGRM_TESTS_CLI_IMAGES_H

#include <cstdint>
#include <string>
#include <vector>

namespace cli_test {

// An RGB picture, row by row.
struct rgb {
    int width = 0, height = 0;
    std::vector<std::uint8_t> pixels;  // width * height * 3
};

// Horizontal and vertical ramps, so no two neighbours are alike.
rgb gradient(int width, int height);

// Red 255 in the left half and red 0 in the right one; green and blue vary.
// Through red_plane.onnx it becomes opaque on the left, transparent on the right.
rgb red_left_half(int width, int height);

// Writes the picture as a BMP when the name ends in .bmp, otherwise as a PNG
// whatever the name says (the library goes by the bytes, the tool by the
// name); fails the current test when it cannot.
void write_image(const std::string &path, const rgb &image);

// A baseline JPEG (above quality 90 without chroma subsampling, so small
// blocks of colour keep their colour).
void write_jpeg(const std::string &path, const rgb &image, int quality = 95);

// A file of bytes no decoder accepts, whatever its name says.
void write_garbage(const std::string &path);

// The fields of a PNG's first chunk, read from the bytes themselves.
struct png_header {
    bool signature_ok = false;
    bool ihdr_first = false;
    std::uint32_t width = 0, height = 0;
    int bit_depth = -1;
    int colour_type = -1;
};
png_header read_png_header(const std::string &path);

// Decoded pixels (of a PNG or a JPEG) with the requested number of channels;
// width 0 when the file cannot be decoded.
struct decoded_image {
    int width = 0, height = 0, channels = 0;
    std::vector<std::uint8_t> pixels;
};
decoded_image decode(const std::string &path, int channels);

std::string read_file(const std::string &path);

}  // namespace cli_test

#endif
