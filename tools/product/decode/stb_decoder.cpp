// SPDX-License-Identifier: MIT
#include <climits>
#include <cstring>

#include <stb_image.h>

#include "decoders.h"
#include "image_format.h"

namespace bgrm_tool {

namespace {

// Wraps stb for the tool, giving sizes from headers and pixels from memory or a file. Sizes of PNG
// and BMP are read from the sample first, and stbi_info opens the file only when neither reader
// answers. Both decoders end in take, which turns stb's raw result into an owned image or an
// error.
stb_decoded take(unsigned char *pixels, int width, int height, int channels) {
    stb_decoded result;
    if (!pixels) {
        result.error = stbi_failure_reason();
        return result;
    }
    // The deleter ties the buffer to the result; the view only borrows it and must not outlive
    // data.
    result.data = {pixels, stbi_image_free};
    result.view = {pixels, width, height, channels};
    return result;
}

// stbi_info refuses a PNG whose pixels would pass 2^30 bytes, which is just
// the header the pixel limit has to judge, so a PNG's IHDR is read here.
bool png_ihdr_size(const std::uint8_t *head, std::size_t bytes, header_size &size) {
    // Signature 8, chunk length 4, type 4, width 4 and height 4 make 24 bytes.
    if (bytes < 24) return false;
    if (std::memcmp(head, k_png_signature, k_png_signature_size) != 0 || std::memcmp(head + 12, "IHDR", 4) != 0)
        return false;
    const std::uint32_t width = big_endian_32(head + 16), height = big_endian_32(head + 20);
    // Checked before narrowing to int, where larger values would not fit.
    if (width == 0 || height == 0 || width > INT_MAX || height > INT_MAX) return false;
    size.width = int(width);
    size.height = int(height);
    size.known = true;
    return true;
}

std::int32_t little_endian_32(const std::uint8_t *p) {
    // Built unsigned so no shift reaches a sign bit, then converted: 9C FF FF FF gives -100.
    return std::int32_t(std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
                        std::uint32_t(p[3]) << 24);
}

// stbi_info gives a top-down BMP's height as the header stores it, negative;
// stb decodes it upright at the height's magnitude, which is the size here.
bool bmp_info_size(const std::uint8_t *head, std::size_t bytes, header_size &size) {
    if (bytes < 26 || head[0] != 'B' || head[1] != 'M') return false;
    const std::int32_t header = little_endian_32(head + 14);
    // The 12-byte header stores 16-bit sides: bytes 80 02 give 640. Longer headers use signed
    // 32-bit ones.
    if (header == 12) {
        size.width = head[18] | head[19] << 8;
        size.height = head[20] | head[21] << 8;
    } else {
        const std::int32_t width = little_endian_32(head + 18), height = little_endian_32(head + 22);
        // INT32_MIN has no positive counterpart, so negating it below would overflow.
        if (width <= 0 || height == 0 || height == INT32_MIN) return false;
        size.width = width;
        size.height = height < 0 ? -height : height;
    }
    size.known = size.width > 0 && size.height > 0;
    return size.known;
}

}  // namespace

header_size stb_header_size(const std::string &path, const std::uint8_t *head, std::size_t bytes) {
    header_size size;
    if (png_ihdr_size(head, bytes, size)) return size;
    if (bmp_info_size(head, bytes, size)) return size;
    int channels = 0;
    size.known = stbi_info(path.c_str(), &size.width, &size.height, &channels) != 0 && size.width > 0 &&
                 size.height > 0;
    return size;
}

stb_decoded decode_with_stb(const std::uint8_t *data, std::size_t size, int channels) {
    // stb takes the length as an int.
    if (size > std::size_t(INT_MAX)) {
        stb_decoded result;
        result.error = "file too large";
        return result;
    }
    int width = 0, height = 0, in_file = 0;
    unsigned char *pixels = stbi_load_from_memory(data, int(size), &width, &height, &in_file, channels);
    // The view gets the requested channel count, not in_file, so callers must ask for a definite
    // number; 0 would make stb keep the file's own.
    return take(pixels, width, height, channels);
}

stb_decoded decode_file_with_stb(const std::string &path, int channels) {
    int width = 0, height = 0, in_file = 0;
    unsigned char *pixels = stbi_load(path.c_str(), &width, &height, &in_file, channels);
    return take(pixels, width, height, channels);
}

}  // namespace bgrm_tool
