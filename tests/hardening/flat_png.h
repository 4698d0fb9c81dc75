// SPDX-License-Identifier: MIT
// PNG files of any size that hold one grey level, written row by row, so a
// file of a few hundred kB can decode to gigabytes.
#ifndef BGRM_FLAT_PNG_H
#define BGRM_FLAT_PNG_H

#include <cstdint>
#include <string>

namespace hardening {

// An 8-bit greyscale PNG of width x height pixels, every one `level`. The
// header may claim any size (up to 2^32 - 1 per side); with rows = false the
// file ends after its header, for sizes no decoder should start on.
void write_flat_png(const std::string &path, uint32_t width, uint32_t height, uint8_t level = 0,
                    bool rows = true);

// The width and height in a PNG file's header; 0, 0 when it has none.
std::pair<uint32_t, uint32_t> png_size(const std::string &path);

}  // namespace hardening

#endif
