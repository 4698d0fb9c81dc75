// SPDX-License-Identifier: MIT
// The PNG files the tool writes itself (the mask, a cut-out over a colour,
// the preview, any other grey, RGB or RGBA image) through zlib, and the
// reading back of the library's RGBA cut-out through libdeflate: both from
// Debian, and several times faster than stb's writer and reader on the same
// images, with smaller files (docs/benchmarks.md).
#ifndef BGRM_TOOLS_PNG_FILES_H
#define BGRM_TOOLS_PNG_FILES_H

#include <cstdint>
#include <string>
#include <vector>

#include "pixel_image.h"

namespace bgrm_tool {

// The whole PNG file of a grey (1 channel), RGB or RGBA 8-bit image: one
// IDAT chunk, every row filtered with "up" (the best of the single filters
// on photos and masks at this speed) and deflated with zlib's run-length
// matching at its fastest level, a larger image in strips of at least
// 256 KiB (up to eight, the same on every machine) deflated on as many
// threads as the CPUs allow. Empty when memory runs out.
std::vector<std::uint8_t> encode_png(const pixel_view &image);

// The pixels of an 8-bit RGBA, non-interlaced PNG, as the library writes
// its cut-out; any other PNG is decoded by stb into RGBA. The reason is set
// when the file cannot be read or decoded.
decoded_image read_rgba_png(const std::string &path);

}  // namespace bgrm_tool

#endif
