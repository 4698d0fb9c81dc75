/*
 * Takes one image from an input path to an output path: the input is inspected, turned into a
 * source for the library and cut out by bgrm_process. A cut-out under a name that is not a JPEG's
 * is written by the library itself; for anything else its PNG goes to the job's directory and is
 * read back to make the mask or the composite. Each step reports a job_result, and the first
 * failure ends the job. Interruption is looked for only between steps. The two public functions
 * turn standard exceptions into a resources failure.
 */
#include "image_job.h"

#include <bgrm.h>

#include <exception>

#include "decoders.h"
#include "derived_outputs.h"
#include "input_check.h"
#include "interruption.h"
#include "job_directory.h"
#include "library_input.h"
#include "png_files.h"

namespace bgrm_tool {

namespace {

const char k_result_name[] = "cutout.png";
const job_result k_interrupted{job_failure::interrupted, "interrupted"};

// The library writes straight to the output when its own PNG is what was
// asked for; otherwise into the job's directory, for the tool to work on.
bool library_writes_output(const std::string &output, const image_job_settings &settings) {
    return settings.kind == output_kind::cutout && !names_jpeg(output);
}

job_result write_derived_output(const std::string &cutout, const std::string &output,
                                const image_job_settings &settings) {
    const decoded_image rgba = read_rgba_png(cutout);
    if (!rgba.error.empty()) return {job_failure::output, "cannot read the library's result: " + rgba.error};
    // Asked before the output is opened, so an interruption noticed here leaves the output path
    // untouched.
    if (interruption_requested()) return k_interrupted;

    const pixel_view cut = rgba.image.view();
    // A cut-out asked for under a JPEG name also takes the second branch: JPEG has no alpha, so it
    // is laid over the background colour.
    const pixel_image image =
        settings.kind == output_kind::mask ? mask_of(cut) : over_background(cut, settings.background);
    const std::string error = names_jpeg(output) ? write_jpeg_image(output, image.view(), settings.jpeg_quality)
                                                 : write_png_image(output, image.view());
    if (!error.empty()) return {job_failure::output, error};
    return {};
}

// The library's decoder refusing the file is a fault of the image, like the
// tool's own decoders refusing one; anything else the library reports is its own.
job_result library_failure(const std::string &message) {
    // Only the start of the message counts: "Failed to load image: x" becomes a decode failure,
    // while a text that is shorter or starts otherwise stays a library failure.
    static const std::string k_decoder_refusal = "Failed to load image";
    const bool refused = message.compare(0, k_decoder_refusal.size(), k_decoder_refusal) == 0;
    return {refused ? job_failure::decode : job_failure::library, message};
}

job_result run_checked_job(const std::string &input, const std::string &output, const image_job_settings &settings) {
    if (interruption_requested()) return k_interrupted;
    const inspected_input inspected = inspect_input(input, settings);
    if (!inspected.result.ok()) return inspected.result;

    // Must live until the derived output is written, since the library's PNG is read back from it.
    job_directory temporary;
    const library_input source = prepare_library_input(input, inspected.format, settings, temporary);
    if (!source.result.ok()) return source.result;
    // The last look before bgrm_process; nothing here can stop the library once it runs.
    if (interruption_requested()) return k_interrupted;

    std::string cutout = output;
    if (!library_writes_output(output, settings)) {
        std::string error;
        cutout = temporary.file(k_result_name, error);
        if (cutout.empty()) return {job_failure::resources, error};
    }
    if (bgrm_process(source.path.c_str(), cutout.c_str()) != 0) return library_failure(bgrm_get_error());
    // Equal paths mean the library has already written what was asked for.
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
