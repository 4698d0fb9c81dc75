// SPDX-License-Identifier: MIT
// The decoders the tool uses besides the library: stb (the same code the
// library decodes with, for turning JPEGs upright and reading the library's
// result back) and Debian's libwebp, libtiff and libheif for the formats the
// library does not read. Each gives 8-bit pixels or the decoder's reason.
#ifndef BGRM_TOOLS_DECODERS_H
#define BGRM_TOOLS_DECODERS_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "pixel_image.h"

namespace bgrm_tool {

// An image's size from its header, without decoding it.
struct header_size {
    bool known = false;
    int width = 0, height = 0;
    std::string error;  // why it is not known, when the decoder said
    bool truncated = false;  // not known because the file ends before its header does
};

// stb: the formats the library reads. Its pixels stay in stb's buffer.
struct stb_decoded {
    std::unique_ptr<std::uint8_t, void (*)(void *)> data{nullptr, nullptr};
    pixel_view view;
    std::string error;  // empty on success
};
// head: the first bytes of the file, as the format check read them.
header_size stb_header_size(const std::string &path, const std::uint8_t *head, std::size_t size);
stb_decoded decode_with_stb(const std::uint8_t *data, std::size_t size, int channels);
stb_decoded decode_file_with_stb(const std::string &path, int channels);

// The refusal of an image that decodes to more than max_pixels: each decoder
// below checks the size it will really produce, before the pixels are made
// where it can, since a header may say less than the data holds.
decoded_image pixel_limit_refusal(int width, int height, std::uint64_t max_pixels);
bool within_pixel_limit(int width, int height, std::uint64_t max_pixels);

// WebP (still images; an animation is refused). The header is in the first
// bytes of the file. A file that ends early sets truncated. The file goes to
// libwebp a block at a time, never whole.
header_size webp_header_size(const std::uint8_t *head, std::size_t size);
decoded_image decode_webp(const std::string &path, std::uint64_t max_pixels);

// TIFF, the first image of the file. With upright, the Orientation tag is
// applied. Without allow_truncated, the first strip or tile that cannot be
// read ends the decoding (truncated is set when the file is shorter than its
// strips or tiles say); with it, libtiff goes on past such strips. Alpha is
// left out, its colours un-premultiplied. The file is read, never
// memory-mapped, so a file cut while it is read gives a read error rather
// than a SIGBUS.
header_size tiff_header_size(const std::string &path);
decoded_image decode_tiff(const std::string &path, bool upright, bool allow_truncated, std::uint64_t max_pixels);

// HEIF (HEIC, AVIF), the primary image, 8 bits per sample. With upright, its
// rotation, mirroring and crop are applied (as libheif does by default).
// The header's size is the coded one (heif_coded_size.h), not the 'ispe'
// box's, which the coded image may exceed: the largest frame libheif will
// make, held to max_pixels before libheif opens the file.
header_size heif_header_size(const std::string &path);
decoded_image decode_heif(const std::string &path, bool upright, std::uint64_t max_pixels);

}  // namespace bgrm_tool

#endif
