// SPDX-License-Identifier: MIT
#include "job_settings.h"

#include <cstdio>

namespace bgrm_tool {

namespace {

std::string hex_colour(const rgb_colour &colour) {
    char text[8];
    std::snprintf(text, sizeof text, "%02x%02x%02x", colour.r, colour.g, colour.b);
    return text;
}

// A field added after the first manifests is written only when it is not
// at its default, so that the records made before it still match the runs
// that leave it there.
std::string unless_default(const char *name, bool value) { return value ? std::string(" ") + name + "=1" : ""; }

}  // namespace

std::string settings_recipe(const image_job_settings &settings) {
    // Every field is bound, so that adding one breaks this line until the
    // recipe says whether it shapes a result.
    const auto &[kind, background, orient, max_pixels, jpeg_quality, encoding, allow_truncated, refine,
                 decontaminate, clear_transparent] = settings;
    // max_pixels refuses an image or not; it never changes a result's bytes.
    static_cast<void>(max_pixels);
    return "kind=" + std::to_string(static_cast<int>(kind)) + " background=" + hex_colour(background) +
           " orient=" + (orient ? "1" : "0") + " quality=" + std::to_string(jpeg_quality) +
           " truncated=" + (allow_truncated ? "allowed" : "refused") +
           (encoding == output_encoding::by_name ? "" : " encoding=" + std::to_string(static_cast<int>(encoding))) +
           unless_default("refine", refine) + unless_default("decontaminate", decontaminate) +
           unless_default("clear_transparent", clear_transparent);
}

}  // namespace bgrm_tool
