// SPDX-License-Identifier: MIT
#include "lossless_copy.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace bgrm_tool {

// Writes a text header and then all pixels in one block, which needs rows without gaps and three
// bytes per pixel.
std::string write_ppm(const std::string &path, const pixel_view &rgb) {
    std::FILE *file = std::fopen(path.c_str(), "wb");
    if (!file) return "cannot write " + path + ": " + std::strerror(errno);
    const bool written = std::fprintf(file, "P6\n%d %d\n255\n", rgb.width, rgb.height) > 0 &&
                         std::fwrite(rgb.data, 3, rgb.pixel_count(), file) == rgb.pixel_count();
    // Saved before fclose can change it. Closing flushes buffered bytes, so a full disk may show
    // only there.
    const int error = errno;
    const bool closed = std::fclose(file) == 0;
    if (written && closed) return "";
    return "cannot write " + path + ": " + std::strerror(written ? errno : error);
}

}  // namespace bgrm_tool
