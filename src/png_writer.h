// SPDX-License-Identifier: MIT
// The RGBA PNG file of an image given as RGB and alpha planes: byte for byte
// the file stbi_write_png writes with its default settings, made in one pass
// over the rows without the filtered image or the whole RGBA image in memory.
#ifndef BGRM_PNG_WRITER_H
#define BGRM_PNG_WRITER_H

#include <cstdint>

namespace bgrm {

struct png_image {
    int width;
    int height;
    const uint8_t *rgb;    // width x height x 3, rows packed, top row first
    const uint8_t *alpha;  // width x height
};

// Writes the PNG to fd, a file open for writing and empty. Returns false
// when memory runs out or a write fails.
bool write_png(int fd, const png_image &image);

}  // namespace bgrm

#endif
