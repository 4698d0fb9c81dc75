// SPDX-License-Identifier: MIT
// Room decode: from an input file to what the library can read (format sniffing, decoders, truncation checks, orientation).
// The file the library is given for an input: the input itself when the
// library reads it as it should be seen, otherwise a lossless copy of its
// upright pixels in the job's private directory.
#ifndef BGRM_TOOLS_LIBRARY_INPUT_H
#define BGRM_TOOLS_LIBRARY_INPUT_H

#include <string>

#include "image_format.h"
#include "job_settings.h"
#include "job_directory.h"

namespace bgrm_tool {

struct library_input {
    job_result result;
    std::string path;  // when result is ok
};

// An upright JPEG (orientation 1 or no tag, or orient off) and every other
// format the library reads go as they are, so their results are what the
// library alone makes. A turned JPEG is decoded with the tool's stb (the
// library's decoder), turned, and copied; WebP, TIFF and HEIF are decoded
// with their libraries (turned as they say, with orient) and copied. A JPEG
// stb cannot decode goes as it is, for the library to report.
library_input prepare_library_input(const std::string &input, image_format format,
                                    const image_job_settings &settings, job_directory &temporary);

}  // namespace bgrm_tool

#endif
