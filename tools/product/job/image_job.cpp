// SPDX-License-Identifier: MIT
#include "image_job.h"

#include <bgrm.h>
#include <malloc.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <new>

#include "decoders.h"
#include "derived_outputs.h"
#include "edge_refinement.h"
#include "image_writers.h"
#include "input_check.h"
#include "interruption.h"
#include "job_directory.h"
#include "library_input.h"
#include "lossless_copy.h"
#include "png_files.h"
#include "replaced_file.h"
#include "truncation_check.h"

namespace bgrm_tool {

namespace {

const char k_result_name[] = "cutout.png";
const char k_pixels_copy_name[] = "pixels.ppm";
const job_result k_interrupted{job_failure::interrupted, "interrupted"};
const job_result k_truncated{job_failure::truncated, k_truncated_reason};
// The library's message when it cannot write its result.
const std::string k_write_failure = "Failed to write output";
// What a decoder's allocation beyond the memory a process may have (ulimit -v,
// or the machine's) says, rather than the C++ library's "std::bad_alloc".
const job_result k_out_of_memory{job_failure::resources, "out of memory"};

bool starts_with(const std::string &text, const std::string &start) { return text.compare(0, start.size(), start) == 0; }

// The formats the library decodes itself, whose decoder (stb) takes a
// truncated file for a whole one: the tool reads their structure first.
bool library_decodes(image_format format) {
    return format == image_format::jpeg || format == image_format::library_native;
}

job_result check_whole(const std::string &input) { return is_truncated(input) ? k_truncated : job_result{}; }

// A PNG whose image data stops early, though its chunks are whole, is one
// stb refuses; its reason is that it is truncated.
bool refused_as_short(const std::string &input) { return png_image_data_is_short(input); }

// The library makes the output itself when its own PNG is what was asked
// for; otherwise it writes into the job's directory, for the tool to work on.
bool library_writes_output(const std::string &output, const image_job_settings &settings) {
    return settings.kind == output_kind::cutout && !writes_jpeg(output, settings) && !settings.refine &&
           !settings.decontaminate && !settings.clear_transparent;
}

// The edge steps change the cut-out in place, before any output is made of it.
void improve_edges(const rgba_span &rgba, const image_job_settings &settings) {
    if (settings.refine) refine_cutout(rgba);
    else if (settings.decontaminate && settings.kind != output_kind::mask) decontaminate_cutout(rgba);
}

// What the library and each of the tool's steps freed goes back to the
// system before the next step, so that a large image's peak memory is its
// largest step's, not the sum of all (the steps' threads keep heaps of their
// own). At 12 MP --decontaminate peaked 130 MB above the plain call without
// it; a small image gains little and the trim costs about 3 ms.
constexpr std::uint64_t k_trimmed_from_pixels = 2'000'000;

void give_back_freed_memory(std::uint64_t pixels) {
    if (pixels == 0 || pixels >= k_trimmed_from_pixels) malloc_trim(0);
}

// The output's pixels, made from the library's cut-out: the cut-out itself
// with its edge improved as asked, its mask, or it over a colour (also for a
// cut-out that is to be a JPEG, which has no transparency).
job_result output_pixels(const std::string &cutout, const image_job_settings &settings, bool as_jpeg,
                         std::uint64_t image_pixels, pixel_image &output) {
    give_back_freed_memory(image_pixels);
    decoded_image rgba = read_rgba_png(cutout);
    if (!rgba.error.empty()) return {job_failure::output, "cannot read the library's result: " + rgba.error};
    if (interruption_requested()) return k_interrupted;

    pixel_image &cut = rgba.image;
    const rgba_span pixels{cut.pixels.data(), cut.width, cut.height};
    improve_edges(pixels, settings);
    if (interruption_requested()) return k_interrupted;
    give_back_freed_memory(image_pixels);

    const bool transparent = settings.kind == output_kind::cutout && !as_jpeg;
    if (transparent && settings.clear_transparent) clear_under_transparent(pixels);
    if (transparent) output = std::move(cut);
    else if (settings.kind == output_kind::mask) output = mask_of(pixels.view());
    else output = over_background(pixels.view(), settings.background);
    return {};
}

job_result write_derived_output(const std::string &cutout, const std::string &output,
                                const image_job_settings &settings, std::uint64_t image_pixels) {
    const bool jpeg = writes_jpeg(output, settings);
    pixel_image image;
    const job_result made = output_pixels(cutout, settings, jpeg, image_pixels, image);
    if (!made.ok()) return made;
    const std::string error =
        jpeg ? write_jpeg_image(output, image.view(), settings.jpeg_quality) : write_png_image(output, image.view());
    if (!error.empty()) return {job_failure::output, error};
    return {};
}

// The library's decoder refusing the file is a fault of the image, like the
// tool's own decoders refusing one; anything else the library reports is its
// own. Its message for a result it cannot write names the file but not why;
// the write that failed is the last call that set errno, which the library's
// clean-up after it (unlinking its temporary file) leaves alone.
job_result library_failure(const std::string &message, int write_errno) {
    static const std::string k_decoder_refusal = "Failed to load image";
    if (starts_with(message, k_decoder_refusal)) return {job_failure::decode, message};
    if (starts_with(message, k_write_failure))
        return {job_failure::output, write_errno != 0 ? message + ": " + std::strerror(write_errno) : message};
    return {job_failure::library, message};
}

// The library's message names the file it was given, which is shown as
// the name the person asked for.
std::string as_named(std::string message, const std::string &given, const std::string &shown) {
    if (given == shown) return message;
    for (std::size_t at = message.find(given); at != std::string::npos; at = message.find(given, at + shown.size()))
        message.replace(at, given.size(), shown);
    return message;
}

job_result run_library(const std::string &input, const std::string &cutout, const std::string &shown,
                       image_format format, const image_job_settings &settings) {
    errno = 0;
    if (bgrm_process(input.c_str(), cutout.c_str()) == 0) return {};
    const int write_errno = errno;
    const job_result failure = library_failure(as_named(bgrm_get_error(), cutout, shown), write_errno);
    if (failure.failure == job_failure::decode && !settings.allow_truncated && format == image_format::library_native &&
        refused_as_short(input))
        return k_truncated;
    return failure;
}

job_result run_checked_job(const std::string &input, const std::string &output, const image_job_settings &settings) {
    if (interruption_requested()) return k_interrupted;
    const inspected_input inspected = inspect_input(input, settings);
    if (!inspected.result.ok()) return inspected.result;
    if (!settings.allow_truncated && library_decodes(inspected.format)) {
        const job_result whole = check_whole(input);
        if (!whole.ok()) return whole;
    }

    const std::string refusal = refusal_to_replace(output);
    if (!refusal.empty()) return {job_failure::output, refusal};

    job_directory temporary;
    const library_input source = prepare_library_input(input, inspected.format, settings, temporary);
    if (!source.result.ok()) return source.result;
    if (interruption_requested()) return k_interrupted;

    // The library's own PNG goes beside the output and is renamed into
    // place, never written at the output's name (its writer would follow a
    // link there, or open a FIFO and wait).
    replaced_file placed(output);
    const bool straight = library_writes_output(output, settings);
    std::string error;
    const std::string cutout = straight ? placed.staging_path(error) : temporary.file(k_result_name, error);
    // Where the library would have failed to write the output, it says so in its words.
    if (cutout.empty() && straight) return {job_failure::output, k_write_failure + (": " + output + ": " + error)};
    if (cutout.empty()) return {job_failure::resources, error};
    const job_result made = run_library(source.path, cutout, straight ? output : cutout, inspected.format, settings);
    if (!made.ok()) return made;
    if (!straight) return write_derived_output(cutout, output, settings, inspected.pixels);
    const std::string placing = placed.put_in_place();
    if (!placing.empty()) return {job_failure::output, placing};
    return {};
}

// The pixels as the library's decoder makes them of a file of the same
// samples: grey repeated into each channel, an alpha dropped.
pixel_image rgb_copy(const pixel_view &image) {
    pixel_image rgb(image.width, image.height, 3);
    const std::size_t count = image.pixel_count();
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t *from = image.data + i * std::size_t(image.channels);
        std::uint8_t *to = rgb.pixels.data() + i * 3;
        to[0] = from[0];
        to[1] = image.channels >= 3 ? from[1] : from[0];
        to[2] = image.channels >= 3 ? from[2] : from[0];
    }
    return rgb;
}

job_result run_checked_pixels_job(const pixel_view &input, const image_job_settings &settings, pixel_image &output) {
    if (interruption_requested()) return k_interrupted;
    if (!within_pixel_limit(input.width, input.height, settings.max_pixels))
        return {job_failure::too_large, too_large_reason(input.width, input.height, settings.max_pixels)};

    job_directory temporary;
    std::string error;
    const std::string copy = temporary.file(k_pixels_copy_name, error);
    if (copy.empty()) return {job_failure::resources, error};
    const std::string written = input.channels == 3 ? write_ppm(copy, input) : write_ppm(copy, rgb_copy(input).view());
    if (!written.empty()) return {job_failure::resources, written};
    const std::string cutout = temporary.file(k_result_name, error);
    if (cutout.empty()) return {job_failure::resources, error};

    const job_result made = run_library(copy, cutout, cutout, image_format::library_native, settings);
    if (!made.ok()) return made;
    return output_pixels(cutout, settings, false, input.pixel_count(), output);
}

}  // namespace

bool writes_jpeg(const std::string &output, const image_job_settings &settings) {
    switch (settings.encoding) {
    case output_encoding::png: return false;
    case output_encoding::jpeg: return true;
    default: return names_jpeg(output);
    }
}

job_result check_image_file(const std::string &input, const image_job_settings &settings) {
    try {
        return inspect_input(input, settings).result;
    } catch (const std::bad_alloc &) {
        return k_out_of_memory;
    } catch (const std::exception &e) {
        return {job_failure::resources, e.what()};
    }
}

job_result run_pixels_job(const pixel_view &input, const image_job_settings &settings, pixel_image &output) {
    try {
        return run_checked_pixels_job(input, settings, output);
    } catch (const std::exception &e) {
        return {job_failure::resources, e.what()};
    }
}

job_result run_image_job(const std::string &input, const std::string &output, const image_job_settings &settings) {
    try {
        return run_checked_job(input, output, settings);
    } catch (const std::bad_alloc &) {
        return k_out_of_memory;
    } catch (const std::exception &e) {
        return {job_failure::resources, e.what()};
    }
}

}  // namespace bgrm_tool
