#include "image_job.h"

#include <bgrm.h>

#include <exception>

#include "decoders.h"
#include "derived_outputs.h"
#include "edge_refinement.h"
#include "input_check.h"
#include "interruption.h"
#include "job_directory.h"
#include "library_input.h"

namespace bgrm_tool {

namespace {

const char k_result_name[] = "cutout.png";
const job_result k_interrupted{job_failure::interrupted, "interrupted"};

// The library writes straight to the output when its own PNG is what was
// asked for; otherwise into the job's directory, for the tool to work on.
bool library_writes_output(const std::string &output, const image_job_settings &settings) {
    return settings.kind == output_kind::cutout && !names_jpeg(output) && !settings.refine &&
           !settings.decontaminate;
}

// The edge steps change the cut-out in place, before any output is made of it.
void improve_edges(const rgba_span &rgba, const image_job_settings &settings) {
    if (settings.refine) refine_cutout(rgba);
    else if (settings.decontaminate && settings.kind != output_kind::mask) decontaminate_cutout(rgba);
}

// A PNG cut-out is written from the decoded cut-out itself, without a copy.
bool writes_cutout_itself(const std::string &output, const image_job_settings &settings) {
    return settings.kind == output_kind::cutout && !names_jpeg(output);
}

job_result write_derived_output(const std::string &cutout, const std::string &output,
                                const image_job_settings &settings) {
    const stb_decoded rgba = decode_file_with_stb(cutout, 4);
    if (!rgba.data) return {job_failure::output, "cannot read the library's result: " + rgba.error};
    if (interruption_requested()) return k_interrupted;

    const rgba_span pixels{rgba.data.get(), rgba.view.width, rgba.view.height};
    improve_edges(pixels, settings);
    if (interruption_requested()) return k_interrupted;

    const bool itself = writes_cutout_itself(output, settings);
    pixel_image derived;
    if (!itself) {
        derived = settings.kind == output_kind::mask ? mask_of(pixels.view())
                                                     : over_background(pixels.view(), settings.background);
    }
    const pixel_view written = itself ? pixels.view() : derived.view();
    const std::string error = names_jpeg(output) ? write_jpeg_image(output, written, settings.jpeg_quality)
                                                 : write_png_image(output, written);
    if (!error.empty()) return {job_failure::output, error};
    return {};
}

// The library's decoder refusing the file is a fault of the image, like the
// tool's own decoders refusing one; anything else the library reports is its own.
job_result library_failure(const std::string &message) {
    static const std::string k_decoder_refusal = "Failed to load image";
    const bool refused = message.compare(0, k_decoder_refusal.size(), k_decoder_refusal) == 0;
    return {refused ? job_failure::decode : job_failure::library, message};
}

job_result run_checked_job(const std::string &input, const std::string &output, const image_job_settings &settings) {
    if (interruption_requested()) return k_interrupted;
    const inspected_input inspected = inspect_input(input, settings);
    if (!inspected.result.ok()) return inspected.result;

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
    if (bgrm_process(source.path.c_str(), cutout.c_str()) != 0) return library_failure(bgrm_get_error());
    if (cutout == output) return {};
    return write_derived_output(cutout, output, settings);
}

}  // namespace

job_result check_image_file(const std::string &input, const image_job_settings &settings) {
    try {
        return inspect_input(input, settings).result;
    } catch (const std::exception &e) {
        return {job_failure::resources, e.what()};
    }
}

job_result run_image_job(const std::string &input, const std::string &output, const image_job_settings &settings) {
    try {
        return run_checked_job(input, output, settings);
    } catch (const std::exception &e) {
        return {job_failure::resources, e.what()};
    }
}

}  // namespace bgrm_tool
