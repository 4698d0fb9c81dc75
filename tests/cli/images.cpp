// SPDX-License-Identifier: MIT
#include "images.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

// The tests' own private copy of stb, apart from the library's and the tool's;
// PNG and JPEG are all the tests read.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image.h>
#include <stb_image_write.h>

namespace cli_test {

namespace {

// Reads four bytes starting at `at`, which must leave at least three more bytes after it. The cast
// through uint8_t matters where char is signed: a byte such as 0x89 would otherwise widen with its
// high bits set and spoil the sum. Bytes 00 00 01 2C give 300.
std::uint32_t big_endian(const std::string &bytes, size_t at) {
    return (std::uint32_t(std::uint8_t(bytes[at])) << 24) | (std::uint32_t(std::uint8_t(bytes[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(bytes[at + 2])) << 8) | std::uint32_t(std::uint8_t(bytes[at + 3]));
}

}  // namespace

rgb gradient(int width, int height) {
    rgb image{width, height, std::vector<std::uint8_t>(size_t(width) * height * 3)};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            std::uint8_t *p = &image.pixels[(size_t(y) * width + x) * 3];
            // Dividing by width - 1 lets the last column reach 255, and a one-pixel side divides
            // by 1 instead of 0. At width 20, x = 1 gives 13 and x = 19 gives 255.
            p[0] = std::uint8_t(x * 255 / (width > 1 ? width - 1 : 1));
            p[1] = std::uint8_t(y * 255 / (height > 1 ? height - 1 : 1));
            // Wraps past 255: x + y = 37 makes 259, stored as 3.
            p[2] = std::uint8_t((x + y) * 7);
        }
    return image;
}

rgb red_left_half(int width, int height) {
    rgb image = gradient(width, height);
    // Touches only the first byte of each triple. With an odd width the middle column counts as
    // right: at width 5, columns 0 and 1 are red.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) image.pixels[(size_t(y) * width + x) * 3] = x < width / 2 ? 255 : 0;
    return image;
}

void write_image(const std::string &path, const rgb &image) {
    // The match is case-sensitive, so .BMP gets PNG bytes, as does a path that is only ".bmp".
    const bool bmp = path.size() > 4 && path.compare(path.size() - 4, 4, ".bmp") == 0;
    const int ok = bmp ? stbi_write_bmp(path.c_str(), image.width, image.height, 3, image.pixels.data())
                       : stbi_write_png(path.c_str(), image.width, image.height, 3, image.pixels.data(), image.width * 3);
    // A fatal assertion leaves this function only; the calling test runs on unless it checks for
    // the failure.
    ASSERT_NE(ok, 0) << "cannot write " << path;
}

void write_jpeg(const std::string &path, const rgb &image, int quality) {
    const int ok = stbi_write_jpg(path.c_str(), image.width, image.height, 3, image.pixels.data(), quality);
    ASSERT_NE(ok, 0) << "cannot write " << path;
}

void write_garbage(const std::string &path) {
    std::ofstream file(path, std::ios::binary);
    file << "this is not an image, only some text with a picture's name\n";
    ASSERT_TRUE(file.good()) << "cannot write " << path;
}

std::string read_file(const std::string &path) {
    // A file that cannot be opened yields an empty string, not an error.
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

png_header read_png_header(const std::string &path) {
    static const char k_signature[] = "\x89PNG\r\n\x1a\n";
    const std::string bytes = read_file(path);
    png_header header;
    // 33 is the 8-byte signature, 4 of length, 4 of type, 13 of IHDR data and 4 of CRC. Anything
    // shorter, a missing file included, keeps the defaults.
    if (bytes.size() < 33) return header;
    header.signature_ok = bytes.compare(0, 8, k_signature, 8) == 0;
    header.ihdr_first = big_endian(bytes, 8) == 13 && bytes.compare(12, 4, "IHDR") == 0;
    header.width = big_endian(bytes, 16);
    header.height = big_endian(bytes, 20);
    header.bit_depth = std::uint8_t(bytes[24]);
    header.colour_type = std::uint8_t(bytes[25]);
    return header;
}

decoded_image decode(const std::string &path, int channels) {
    decoded_image decoded;
    int file_channels = 0;
    unsigned char *data = stbi_load(path.c_str(), &decoded.width, &decoded.height, &file_channels, channels);
    // A fresh object, so that width is 0 whatever stb stored in the fields passed to it.
    if (!data) return decoded_image{};
    decoded.channels = channels;
    decoded.pixels.assign(data, data + size_t(decoded.width) * decoded.height * channels);
    stbi_image_free(data);
    return decoded;
}

}  // namespace cli_test
