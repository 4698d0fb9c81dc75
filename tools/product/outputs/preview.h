// SPDX-License-Identifier: MIT
// The --preview picture: a cut-out laid over a grey checkerboard, so that the
// transparent parts can be seen in any image viewer.
#ifndef BGRM_TOOLS_PREVIEW_H
#define BGRM_TOOLS_PREVIEW_H

#include <string>

namespace bgrm_tool {

// Reads the RGBA PNG at cutout_path and writes preview_path, an RGB PNG of the
// same size: each pixel is the cut-out's colour blended by its alpha over
// 16-pixel squares of light (0xCC) and dark (0x99) grey, light at the top
// left. Returns "" on success, otherwise the reason it failed.
std::string write_preview(const std::string &cutout_path, const std::string &preview_path);

}  // namespace bgrm_tool

#endif
