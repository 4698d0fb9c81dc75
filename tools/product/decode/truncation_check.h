// SPDX-License-Identifier: MIT
// Whether an image file the library decodes itself holds its whole image.
// stb, the library's decoder, fills whatever a JPEG, GIF or BMP lacks with
// grey or black and calls it a success, so the tool reads the file's
// structure first: it walks the format's segments, chunks or blocks and
// looks for the bytes their own lengths promise, without decoding pixels.
#ifndef BGRM_TOOLS_TRUNCATION_CHECK_H
#define BGRM_TOOLS_TRUNCATION_CHECK_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace bgrm_tool {

// The reason a truncated file fails with, in every front end.
constexpr char k_truncated_reason[] = "truncated file";

// True when the file ends before its format says it does: a JPEG before its
// end-of-image marker (in a segment or in the middle of a scan), a PNG before
// its IEND chunk, a GIF before the end of its first image's data, a BMP
// before the last row of its pixels. Other formats, and files whose
// structure is damaged in other ways (bytes that are no marker, chunk or
// block where one belongs), are left to the decoder: false.
bool is_truncated(const std::uint8_t *bytes, std::size_t size);

// The same judgement of a file, reading no more of it than the walk needs:
// a PNG's chunk headers and a BMP's header alone, a JPEG or GIF whole (their
// segments have no index). False as well when the file cannot be read: the
// decoder then says why.
bool is_truncated(const std::string &path);

// True when a PNG's image data (its IDAT chunks, inflated) stops before the
// end of its zlib stream, as when bytes were cut from the middle of a file.
// It inflates the whole stream, so the tool asks it only of a PNG the
// library has refused, to name the reason.
bool png_image_data_is_short(const std::uint8_t *bytes, std::size_t size);

}  // namespace bgrm_tool

#endif
