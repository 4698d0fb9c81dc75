// Writing the finished PNG to its path without ever leaving a broken file
// in place of a good one.
#ifndef BGRM_OUTPUT_FILE_H
#define BGRM_OUTPUT_FILE_H

#include <cstdint>

namespace bgrm {

// Encodes the RGBA image with stbi_write_png and puts it at path. A regular
// file (or a new one) is written under a temporary name beside it and renamed
// over it once complete; a symbolic link is followed so the link stays; other
// targets (devices, FIFOs) are written in place. Returns false on any failure,
// leaving an existing regular file untouched.
bool write_png_file(const char *path, int width, int height, const uint8_t *rgba);

}  // namespace bgrm

#endif
