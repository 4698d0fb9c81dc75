// SPDX-License-Identifier: MIT
#include "library_input.h"

#include "decoders.h"
#include "exif_orientation.h"
#include "input_check.h"
#include "lossless_copy.h"
#include "truncation_check.h"
#include "upright.h"

namespace bgrm_tool {

namespace {

// Chooses the path the library will open. Files it can read go through untouched, while turned
// JPEGs and the tool's own formats are decoded to three channels and written as a PPM in the job
// directory. Failures to make that copy are reported as resources, apart from faults of the input.
const char k_copy_name[] = "upright.ppm";

library_input as_is(const std::string &input) { return {{}, input}; }

library_input copy_for_library(const pixel_view &rgb, job_directory &temporary) {
    std::string error;
    const std::string copy = temporary.file(k_copy_name, error);
    if (copy.empty()) return {{job_failure::resources, error}, ""};
    error = write_ppm(copy, rgb);
    if (!error.empty()) return {{job_failure::resources, error}, ""};
    return {{}, copy};
}

// The orientation comes from the segments before the image data, and stb
// reads the file as it goes: neither holds the whole file.
library_input upright_jpeg(const std::string &input, job_directory &temporary) {
    const int orientation = jpeg_exif_orientation(file_source(input));
    if (orientation == k_upright) return as_is(input);
    const stb_decoded stored = decode_file_with_stb(input, 3);
    if (!stored.data) return as_is(input);
    // The turned image is a temporary that lives until this call returns, so its view stays valid
    // while the copy is written.
    return copy_for_library(turn_upright(stored.view, orientation).view(), temporary);
}

decoded_image decode_added_format(const std::string &input, image_format format,
                                  const image_job_settings &settings) {
    switch (format) {
    case image_format::webp: return decode_webp(input, settings.max_pixels);
    case image_format::tiff: return decode_tiff(input, settings.orient, settings.allow_truncated, settings.max_pixels);
    // HEIF is the default, so the caller must already have ruled out formats without a tool name.
    default: return decode_heif(input, settings.orient, settings.max_pixels);
    }
}

}  // namespace

library_input prepare_library_input(const std::string &input, image_format format,
                                    const image_job_settings &settings, job_directory &temporary) {
    if (format == image_format::jpeg) return settings.orient ? upright_jpeg(input, temporary) : as_is(input);
    if (!tool_format_name(format)) return as_is(input);
    const decoded_image decoded = decode_added_format(input, format, settings);
    // The order of these tests matters: a refusal for size or a cut file can also carry an error
    // text, and testing that first would report both as decode failures.
    if (decoded.too_large) return {{job_failure::too_large, decoded.error}, ""};
    if (decoded.truncated && !settings.allow_truncated) return {{job_failure::truncated, k_truncated_reason}, ""};
    if (!decoded.error.empty()) return {{job_failure::decode, unreadable(format, decoded.error)}, ""};
    return copy_for_library(decoded.image.view(), temporary);
}

}  // namespace bgrm_tool
