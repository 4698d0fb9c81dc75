// SPDX-License-Identifier: MIT
// Room outputs: the files made of a cut-out (PNG and JPEG writers, mask and background, preview, complete-file checks).
// Encoding the tool's own outputs: PNG through libdeflate (png_files.h) and
// JPEG through Debian's libjpeg-turbo.
#ifndef BGRM_TOOLS_IMAGE_WRITERS_H
#define BGRM_TOOLS_IMAGE_WRITERS_H

#include <string>

#include "pixel_image.h"

namespace bgrm_tool {

// Whether an output name asks for a JPEG (.jpg or .jpeg, any case).
bool names_jpeg(const std::string &path);

// Writes a grey (1 channel), RGB or RGBA image as a PNG, or a grey or RGB
// one as a JPEG of the given quality (1 to 100), at path, replacing what is
// there only once the new file is complete. Returns "" or the reason.
std::string write_png_image(const std::string &path, const pixel_view &image);
std::string write_jpeg_image(const std::string &path, const pixel_view &image, int quality);

}  // namespace bgrm_tool

#endif
