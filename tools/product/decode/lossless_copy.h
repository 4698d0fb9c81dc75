// SPDX-License-Identifier: MIT
// The copy of decoded pixels that the library reads when the tool has turned
// or converted an image: a binary PPM, which the library's decoder takes back
// byte for byte, so nothing is lost on the way.
#ifndef BGRM_TOOLS_LOSSLESS_COPY_H
#define BGRM_TOOLS_LOSSLESS_COPY_H

#include <string>

#include "pixel_image.h"

namespace bgrm_tool {

// Writes the three-channel image as a P6 file with maxval 255; returns "" on
// success, otherwise the reason.
std::string write_ppm(const std::string &path, const pixel_view &rgb);

}  // namespace bgrm_tool

#endif
