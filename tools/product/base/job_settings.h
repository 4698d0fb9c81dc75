// SPDX-License-Identifier: MIT
// Room base: what every other room of the product layer shares (the job's settings and result, pixels, temporary files, signals, threads).
// The records every room of the product layer shares: what one image job
// is asked to make (its settings) and how it ended (its result).
#ifndef BGRM_TOOLS_JOB_SETTINGS_H
#define BGRM_TOOLS_JOB_SETTINGS_H

#include <cstdint>
#include <string>

namespace bgrm_tool {

constexpr int k_default_jpeg_quality = 90;

enum class output_kind {
    cutout,      // the library's RGBA PNG
    mask,        // the alpha alone, as an 8-bit grey PNG
    background,  // the cut-out composited over a solid colour
};

// How the output is encoded: by its name (.jpg/.jpeg JPEG, otherwise PNG), or
// as one format whatever the name.
enum class output_encoding { by_name, png, jpeg };

struct rgb_colour {
    uint8_t r = 255, g = 255, b = 255;
};

constexpr std::uint64_t k_default_max_pixels = std::uint64_t(1) << 28;

struct image_job_settings {
    output_kind kind = output_kind::cutout;
    rgb_colour background;  // for output_kind::background, and a cut-out written as JPEG
    bool orient = true;     // turn images upright by their EXIF (or TIFF, HEIF) orientation
    std::uint64_t max_pixels = k_default_max_pixels;  // larger images are refused from their header
    int jpeg_quality = k_default_jpeg_quality;        // for JPEG outputs, 1 to 100
    output_encoding encoding = output_encoding::by_name;
    // A file that ends before its image does fails as truncated unless this
    // is set; then it goes on as the decoder makes of it (stb fills what is
    // missing, libtiff skips strips it cannot read).
    bool allow_truncated = false;
    bool refine = false;         // solve alpha again along the edge, then decontaminate
    bool decontaminate = false;  // keep the alpha, give edge pixels their foreground colour
    // A cut-out's fully transparent pixels made black, as nobody sees their
    // colour: the PNG is far smaller. Off by default, so that the default
    // cut-out stays the library's bytes (and a later matting step keeps the
    // photo's colours to work with).
    bool clear_transparent = false;
};

// The settings' part of a result's recipe: a text that differs whenever the
// settings would make other bytes of the same input (--skip-existing keeps
// a result only when it was made with the same recipe). A new field does
// not compile until its place here is decided (job_settings.cpp).
std::string settings_recipe(const image_job_settings &settings);

// Why an image failed, for callers that act on the kind (the server's status
// codes); the reason text is what a person reads.
enum class job_failure {
    none,
    input_missing,
    input_is_directory,
    input_permission,
    not_an_image,
    unsupported_format,
    too_large,
    truncated,    // the file ends before its image does (reason "truncated file")
    decode,       // a decoder refused the file: the tool's for an added format (WebP, TIFF,
                  // HEIF), or the library's ("Failed to load image", its message the reason)
    library,      // the library failed otherwise; reason is its message
    output,       // the result could not be written
    resources,    // no memory, or no room or permission for the tool's temporary files
    interrupted,  // Ctrl-C or SIGTERM came before the image was done; nothing was written
};

struct job_result {
    job_failure failure = job_failure::none;
    std::string reason;  // empty on success

    bool ok() const { return failure == job_failure::none; }
};

}  // namespace bgrm_tool

#endif
