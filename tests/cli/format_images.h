// Test images in the formats the tool adds, made with the same libraries the
// tool reads them with, and JPEGs carrying an EXIF Orientation.
#ifndef BGRM_TESTS_CLI_FORMAT_IMAGES_H
#define BGRM_TESTS_CLI_FORMAT_IMAGES_H

#include <string>

#include "images.h"

namespace cli_test {

// Grey, with a red 16 x 16 block in the top-left corner as stored; through
// red_plane.onnx the block becomes the only opaque part, so the result shows
// where the stored corner went.
rgb red_corner(int width, int height);

// A JPEG (see write_jpeg) with an APP1 "Exif" segment right after its start
// marker, whose first directory holds the Orientation tag, in little- or
// big-endian byte order.
void write_jpeg_with_orientation(const std::string &path, const rgb &image, int orientation,
                                 bool big_endian = false);

enum class added_format { webp, tiff, heic, avif };

// WebP lossless, TIFF uncompressed RGB (with its Orientation tag, when not
// 1), HEIC and AVIF at high quality (turned, when not 1, as phones do it: a
// transform box and the same again in EXIF).
void write_added_format(const std::string &path, const rgb &image, added_format format, int orientation = 1);

}  // namespace cli_test

#endif
