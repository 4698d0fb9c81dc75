// SPDX-License-Identifier: MIT
// What the tool finds out about an input before the library sees it: can it
// be read, what format is it, how large is it.
#ifndef BGRM_TOOLS_INPUT_CHECK_H
#define BGRM_TOOLS_INPUT_CHECK_H

#include <cstdint>
#include <string>

#include "image_format.h"
#include "job_settings.h"

namespace bgrm_tool {

struct inspected_input {
    job_result result;  // a failure when the image cannot go on
    image_format format = image_format::maybe_library;
    std::uint64_t pixels = 0;  // width x height from the header; 0 when it does not say
};

// The checks, in this order: the file exists, is a regular file and can be
// opened; its first bytes are an image format that the library or the tool
// reads; its header gives a size within settings.max_pixels. A header the
// size cannot be read from is left to the decoder to judge, except for the
// tool's own formats, whose header is read with their decoders.
inspected_input inspect_input(const std::string &input, const image_job_settings &settings);

// "image is W x H, larger than the limit of N pixels".
std::string too_large_reason(int width, int height, std::uint64_t max_pixels);

// "WebP", "TIFF" or "HEIF" for the formats the tool decodes itself, else null.
const char *tool_format_name(image_format format);

// "cannot read FORMAT: ERROR", for a decoder's failure on one of those.
std::string unreadable(image_format format, const std::string &error);

}  // namespace bgrm_tool

#endif
