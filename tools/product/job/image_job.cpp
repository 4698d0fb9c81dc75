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
#include "png_files.h"
#include "truncation_check.h"

namespace bgrm_tool {

namespace {

const char k_result_name[] = "cutout.png";
const job_result k_interrupted{job_failure::interrupted, "interrupted"};
const job_result k_truncated{job_failure::truncated, k_truncated_reason};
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

// The library writes straight to the output when its own PNG is what was
// asked for; otherwise into the job's directory, for the tool to work on.
bool library_writes_output(const std::string &output, const image_job_settings &settings) {
    return settings.kind == output_kind::cutout && !writes_jpeg(output, settings) && !settings.refine &&
           !settings.decontaminate;
}

// The edge steps change the cut-out in place, before any output is made of it.
void improve_edges(const rgba_span &rgba, const image_job_settings &settings) {
    if (settings.refine) refine_cutout(rgba);
    else if (settings.decontaminate && settings.kind != output_kind::mask) decontaminate_cutout(rgba);
}

// A PNG cut-out is written from the decoded cut-out itself, without a copy.
bool writes_cutout_itself(const std::string &output, const image_job_settings &settings) {
    return settings.kind == output_kind::cutout && !writes_jpeg(output, settings);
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

job_result write_derived_output(const std::string &cutout, const std::string &output,
                                const image_job_settings &settings, std::uint64_t image_pixels) {
    give_back_freed_memory(image_pixels);
    decoded_image rgba = read_rgba_png(cutout);
    if (!rgba.error.empty()) return {job_failure::output, "cannot read the library's result: " + rgba.error};
    if (interruption_requested()) return k_interrupted;

    pixel_image &cut = rgba.image;
    const rgba_span pixels{cut.pixels.data(), cut.width, cut.height};
    improve_edges(pixels, settings);
    if (interruption_requested()) return k_interrupted;
    give_back_freed_memory(image_pixels);

    const bool itself = writes_cutout_itself(output, settings);
    pixel_image derived;
    if (!itself) {
        derived = settings.kind == output_kind::mask ? mask_of(pixels.view())
                                                     : over_background(pixels.view(), settings.background);
    }
    const pixel_view written = itself ? pixels.view() : derived.view();
    const std::string error = writes_jpeg(output, settings) ? write_jpeg_image(output, written, settings.jpeg_quality)
                                                            : write_png_image(output, written);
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
    static const std::string k_write_failure = "Failed to write output";
    if (starts_with(message, k_decoder_refusal)) return {job_failure::decode, message};
    if (starts_with(message, k_write_failure))
        return {job_failure::output, write_errno != 0 ? message + ": " + std::strerror(write_errno) : message};
    return {job_failure::library, message};
}

job_result run_library(const std::string &input, const std::string &cutout, image_format format,
                       const image_job_settings &settings) {
    errno = 0;
    if (bgrm_process(input.c_str(), cutout.c_str()) == 0) return {};
    const int write_errno = errno;
    const job_result failure = library_failure(bgrm_get_error(), write_errno);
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

    job_directory temporary;
    const library_input source = prepare_library_input(input, inspected.format, settings, temporary);
    if (!source.result.ok()) return source.result;
    if (interruption_requested()) return k_interrupted;

    std::string cutout = output;
    if (!library_writes_output(output, settings)) {
        std::string error;
        cutout = temporary.file(k_result_name, error);
        if (cutout.empty()) return {job_failure::resources, error};
    }
    const job_result made = run_library(source.path, cutout, inspected.format, settings);
    if (!made.ok()) return made;
    if (cutout == output) return {};
    return write_derived_output(cutout, output, settings, inspected.pixels);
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
