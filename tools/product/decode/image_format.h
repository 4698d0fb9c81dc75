// SPDX-License-Identifier: MIT
// What kind of file an input is, from its first bytes: whether the library
// reads it itself, the tool converts it first, or nobody can.
#ifndef BGRM_TOOLS_IMAGE_FORMAT_H
#define BGRM_TOOLS_IMAGE_FORMAT_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace bgrm_tool {

enum class image_format {
    jpeg,            // read by the library; the tool may turn it upright first
    library_native,  // PNG, BMP, GIF, PSD, PIC, binary PGM/PPM, Radiance HDR
    maybe_library,   // no signature known: TGA has none, so the library judges
    webp,            // converted by the tool
    tiff,
    heif,            // HEIC, AVIF and other HEIF files
    empty,
    text,
    unsupported,     // a known image format nothing here reads; see name
};

struct sniffed_format {
    image_format format = image_format::maybe_library;
    std::string name;  // for unsupported: the format's usual name
};

// The eight bytes every PNG file starts with.
constexpr char k_png_signature[] = "\x89PNG\r\n\x1A\n";
constexpr std::size_t k_png_signature_size = sizeof k_png_signature - 1;

// The 32-bit big-endian number at p, as PNG chunks and ISO media boxes store
// their lengths and sizes.
inline std::uint32_t big_endian_32(const std::uint8_t *p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// How many leading bytes sniff_format looks at, at most.
constexpr std::size_t k_sniff_bytes = 512;

// Judges the file by its first bytes (all of them when the file is shorter
// than k_sniff_bytes).
sniffed_format sniff_format(const std::uint8_t *head, std::size_t size);

}  // namespace bgrm_tool

#endif
