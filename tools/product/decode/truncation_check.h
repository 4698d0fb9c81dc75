// SPDX-License-Identifier: MIT
// Whether an image file the library decodes itself holds its whole image.
// stb, the library's decoder, fills whatever a JPEG, GIF, BMP or PSD lacks
// with grey or black and calls it a success, so the tool reads the file's
// structure first: it walks the format's segments, chunks or blocks and
// looks for the bytes their own lengths promise, without decoding pixels.
// The walks read the file a block at a time, never whole, so a huge or
// sparse file costs time in proportion to what is walked, not memory.
#ifndef BGRM_TOOLS_TRUNCATION_CHECK_H
#define BGRM_TOOLS_TRUNCATION_CHECK_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "byte_source.h"

namespace bgrm_tool {

// The reason a truncated file fails with, in every front end.
constexpr char k_truncated_reason[] = "truncated file";

// True when the file ends before its format says it does: a JPEG before its
// end-of-image marker (in a segment or in the middle of a scan), a PNG before
// its IEND chunk, a GIF before the end of its first image's data, a BMP
// before the last row of its pixels, a PSD before the planes stb reads (by
// their size, or the row lengths of its run-length table), a binary PGM or
// PPM before its last sample. Other formats, and files whose structure is
// damaged in other ways (bytes that are no marker, chunk or block where one
// belongs), are left to the decoder: false. TGA, HDR and PIC files cut short
// are refused by the library's decoder itself.
bool is_truncated(const byte_source &file);
bool is_truncated(const std::uint8_t *bytes, std::size_t size);
// False as well when the file cannot be opened or read: the decoder then says why.
bool is_truncated(const std::string &path);

// True when a PNG's image data (its IDAT chunks, inflated) stops before the
// end of its zlib stream, as when bytes were cut from the middle of a file.
// It inflates the whole stream, so the tool asks it only of a PNG the
// library has refused, to name the reason.
bool png_image_data_is_short(const byte_source &file);
bool png_image_data_is_short(const std::string &path);

}  // namespace bgrm_tool

#endif
