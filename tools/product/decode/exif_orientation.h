// SPDX-License-Identifier: MIT
// The EXIF Orientation tag of a JPEG file: how the stored pixels must be
// turned to be seen upright. Read by a small parser of our own rather than a
// full EXIF library: one 16-bit value is needed, and a parser that reads only
// the markers, the TIFF header and the first directory leaves far less
// surface for hostile files (it is fuzzed with the corpus's JPEG headers).
#ifndef BGRM_TOOLS_EXIF_ORIENTATION_H
#define BGRM_TOOLS_EXIF_ORIENTATION_H

#include <cstddef>
#include <cstdint>

#include "byte_source.h"

namespace bgrm_tool {

// The eight values of the tag; 1 is upright.
constexpr int k_upright = 1;

// The orientation stored in the first "Exif" APP1 segment before the image
// data, or k_upright when there is none or it is malformed (a value outside
// 1..8 included). The segments are read one by one up to the image data: a
// segment is at most 64 kB, so memory stays small whatever the file's size.
int jpeg_exif_orientation(const byte_source &file);

}  // namespace bgrm_tool

#endif
