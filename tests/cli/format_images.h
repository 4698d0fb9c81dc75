// SPDX-License-Identifier: MIT
// Test images in the formats the tool adds, made with the same libraries the
// tool reads them with, and JPEGs carrying an EXIF Orientation.
#ifndef BGRM_TESTS_CLI_FORMAT_IMAGES_H
#define BGRM_TESTS_CLI_FORMAT_IMAGES_H

#include <cstdint>
#include <optional>
#include <string>

#include "images.h"

namespace cli_test {

// Grey, with a red 16 x 16 block in the top-left corner as stored; through
// red_plane.onnx the block becomes the only opaque part, so the result shows
// where the stored corner went.
rgb red_corner(int width, int height);

// The ASCII tag an EXIF block holds in front of its Orientation, so that a
// reader must walk past it.
enum class exif_first_tag : std::uint16_t { image_description = 0x010E, make = 0x010F };

// The byte order and the first tag of an EXIF block.
struct exif_layout {
    bool big_endian = false;
    exif_first_tag first_tag = exif_first_tag::image_description;
};

// A TIFF header and one directory of two entries, the first tag and then the
// Orientation: the body of an EXIF block.
std::string exif_tiff_block(int orientation, exif_layout layout = {});

// The JPEG with an APP1 "Exif" segment holding that block right after its
// start marker.
std::string with_exif_segment(const std::string &jpeg, int orientation, exif_layout layout = {});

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

// The writers behind it, for the sample photos too. Each says on stderr what
// failed and returns false; their defaults make the tests' files.
bool write_bytes(const std::string &path, const std::string &bytes);

// Lossless unless a quality (0 to 100) is given.
bool write_webp(const std::string &path, const rgb &image, std::optional<float> lossy_quality = std::nullopt);

enum class tiff_compression { none, deflate };

// RGB, in one strip unless rows_per_strip is given.
bool write_tiff(const std::string &path, const rgb &image, int orientation = 1,
                tiff_compression compression = tiff_compression::none, std::uint32_t rows_per_strip = 0);

// HEIC or AVIF (format is one of the two).
bool write_heif(const std::string &path, const rgb &image, added_format format, int orientation = 1,
                int quality = 95, exif_layout exif = {});

}  // namespace cli_test

#endif
