// SPDX-License-Identifier: MIT
// Writing the finished PNG to its path without ever leaving a broken file
// in place of a good one.
#ifndef BGRM_OUTPUT_FILE_H
#define BGRM_OUTPUT_FILE_H

#include "png_writer.h"

namespace bgrm {

// Encodes the image with write_png and puts it at path. A regular file (or a
// new one) is written under a temporary name beside it and renamed over it
// once complete; a symbolic link is followed so the link stays; other
// targets (devices, FIFOs) are written in place. Returns false on any
// failure, and for an image larger than stbi_write_png can encode, leaving
// an existing regular file untouched.
bool write_png_file(const char *path, const png_image &image);

}  // namespace bgrm

#endif
