// SPDX-License-Identifier: MIT
// bgrm: removes the background of image files from the command line.
//
// The steps of a run: read the options, refuse what cannot work (exit 2),
// find the images, make sure their results can be written and hold their
// directories, name the results and find the model (exit 3 when any of these
// fails), then hand the images to the library one by one.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "batch.h"
#include "console.h"
#include "exit_status.h"
#include "image_writers.h"
#include "inputs.h"
#include "interruption.h"
#include "job_directory.h"
#include "model_resolver.h"
#include "models_command.h"
#include "options.h"
#include "output_folders.h"
#include "pooled_batch.h"
#include "replaced_file.h"
#include "serve_main.h"
#include "temporary_directory.h"
#include "worker_main.h"

namespace fs = std::filesystem;

namespace bgrm_tool {

namespace {

// Every refusal of the command line goes through here: it prints the reason with the hint and
// hands back the status, so that a check in run can return the call directly.
int usage_error(const tool_console &console, const std::string &reason) {
    console.write("bgrm: " + printable_name(reason) + "\nTry 'bgrm --help'.\n");
    return k_exit_usage;
}

// The error_code overload does not throw. A path that is missing or cannot be examined gives
// false, so it counts as a single image here and fails later as its own job, not as a usage error.
bool is_directory(const std::string &path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// The directories the run writes to: each result's, and the preview's.
std::vector<folder_request> result_folders(const std::vector<found_image> &images, const tool_options &options) {
    std::vector<folder_request> folders;
    // The directories come from result_directory, as they do in name_outputs, so each output named
    // later lies in a directory requested here. With -d out, an image found in subdirectory a asks
    // for out/a, with out as the request's second value. Images that share a directory repeat it.
    if (!options.output_file.empty())
        folders.push_back({directory_of(options.output_file), ""});
    else
        for (const found_image &image : images)
            folders.push_back({result_directory(image, options.output_dir), options.output_dir});
    if (!options.preview_file.empty()) folders.push_back({directory_of(options.preview_file), ""});
    return folders;
}

// The private directories under $TMPDIR that runs killed before they could
// clean up left there: the jobs' and the pools'.
void sweep_temporary_leftovers() {
    for (const char *prefix : {k_job_directory_prefix, k_pool_directory_prefix})
        sweep_temporary_directories(temporary_root(), prefix);
}

int run(int argc, char **argv, tool_console &console) {
    const parse_result parsed = parse_options(argc, argv);
    // A parse error wins over --help and --version, even when one of them was also given.
    if (!parsed.error.empty()) return usage_error(console, parsed.error);
    const tool_options &options = parsed.options;

    // The three informational options are answered before any check of the inputs, so they work
    // with no input named. When several are given, the first tested here wins.
    if (options.help) {
        std::fputs(help_text().c_str(), stdout);
        return k_exit_ok;
    }
    if (options.version) {
        std::fputs(version_text().c_str(), stdout);
        return k_exit_ok;
    }
    if (options.list_models) {
        model_lookup lookup;
        lookup.models_dir = options.models_dir;
        std::fputs(listing_text(list_models(lookup), lookup).c_str(), stdout);
        return k_exit_ok;
    }

    // An empty optional means the text is no valid count. The dereference of asked_workers near
    // the end relies on this return.
    const std::optional<unsigned> asked_workers = parse_worker_count(options.jobs);
    if (!asked_workers) return usage_error(console, worker_count_usage());
    if (options.inputs.empty()) return usage_error(console, "no input given");
    if (!options.output_file.empty() && !options.output_dir.empty())
        return usage_error(console, "-o and -d cannot be used together");
    // A directory never counts as a single image, even if it holds just one, because it has not
    // been scanned yet. Later code relies on this: with -o or --preview there is exactly one
    // image, so index 0 is the whole list.
    const bool single_image = options.inputs.size() == 1 && !is_directory(options.inputs[0]);
    if (!options.output_file.empty() && !single_image)
        return usage_error(console, "-o FILE takes a single input image; use -d DIR for several");
    if (!options.preview_file.empty() && !single_image)
        return usage_error(console, "--preview FILE takes a single input image");
    if (options.quiet && options.verbose) return usage_error(console, "-q and -v cannot be used together");
    const job_settings_result job = job_settings_from(options);
    if (!job.error.empty()) return usage_error(console, job.error);
    if (!options.preview_file.empty() && job.settings.kind != output_kind::cutout)
        return usage_error(console, "--preview shows the cut-out; it cannot be used with --mask or --background");

    // The -d directory is passed as the one to skip, so a recursive scan that meets it below an
    // input does not take earlier results for new images. Scan errors are printed but do not stop
    // the run; they count again in its exit status.
    const collected_images collected = collect_images(options.inputs, options.recursive, options.output_dir);
    for (const std::string &error : collected.scan_errors) console.write("bgrm: " + printable_name(error) + "\n");
    // Only directories can lead here: an input that is not a directory is added without a look at
    // its extension or existence.
    if (collected.images.empty()) {
        console.write("bgrm: no input images found\n");
        return k_exit_cannot_start;
    }

    if (!options.output_file.empty() && same_file(options.output_file, collected.images[0].path)) {
        console.write("bgrm: -o " + printable_name(options.output_file) + " is the input " +
                      printable_name(collected.images[0].path) + "; an input is never overwritten\n");
        return k_exit_usage;
    }

    // A single result that cannot be written is refused before its folder
    // is taken, so that -o /dev/null leaves nothing in /dev.
    for (const std::string &single : {options.output_file, options.preview_file}) {
        const std::string refusal = single.empty() ? "" : refusal_to_replace(single);
        if (!refusal.empty()) {
            console.write("bgrm: " + printable_name(refusal) + "\n");
            return k_exit_usage;
        }
    }

    // This comes after the checks above, so a command line they refuse leaves the temporary
    // directory untouched.
    sweep_temporary_leftovers();
    output_folders folders;
    const std::string unwritable = folders.hold(
        result_folders(collected.images, options),
        [&](const std::string &message) { console.write("bgrm: " + printable_name(message) + "\n"); });
    if (!unwritable.empty()) {
        console.write("bgrm: " + printable_name(unwritable) + "\n");
        // A signal that arrived meanwhile decides the status: Ctrl-C, signal 2, gives 130 and not
        // the status for a run that cannot start.
        return interruption_requested() ? interrupted_exit_status(interruption_signal()) : k_exit_cannot_start;
    }

    // The directories must be held by now, because name_outputs reads their manifests through
    // folders to give an image the name it had before. The -o list has one entry, which matches
    // the single image.
    const std::vector<std::string> outputs = options.output_file.empty()
                                                 ? name_outputs(collected.images, options.output_dir, folders)
                                                 : std::vector<std::string>{options.output_file};
    std::vector<batch_job> jobs;
    for (std::size_t i = 0; i < collected.images.size(); ++i) jobs.push_back({collected.images[i].path, outputs[i]});
    // This check has to wait until the output is named, as without -o its name is not known
    // earlier. The preview is made from the finished output, so the two cannot share a file.
    if (!options.preview_file.empty() &&
        (same_file(options.preview_file, jobs[0].input) || same_file(options.preview_file, jobs[0].output)))
        return usage_error(console, "--preview FILE must differ from the input and the output");

    // Resolved here, before a pool starts, so that its workers only load a prepared file.
    model_lookup lookup = reporting_lookup([&console](const std::string &text) { console.write(text); },
                                           console.is_terminal(), console.columns(), "bgrm");
    lookup.models_dir = options.models_dir;
    const resolved_model model = resolve_model(options.model, lookup);
    if (!model.ok()) {
        lookup.log(printable_name(model.error));
        return interruption_requested() ? interrupted_exit_status(interruption_signal()) : k_exit_cannot_start;
    }
    batch_settings settings;
    settings.model = model.path;
    // The identity becomes part of the recipe recorded with each result, by which --skip-existing
    // tells whether a result was made with the same model.
    settings.model_identity = model.identity;
    settings.preview_file = options.preview_file;
    // With neither -q nor -v, the lines show only when the console is not a terminal. Hidden lines
    // are kept for the image's report.
    settings.library_lines = options.verbose || (!options.quiet && !console.is_terminal());
    settings.skip_existing = options.skip_existing;
    settings.job = job.settings;

    std::vector<std::string> inputs;
    for (const batch_job &j : jobs) inputs.push_back(j.input);
    const unsigned workers = resolve_batch_workers(*asked_workers, inputs);
    // A pool needs both several workers and several jobs: one image with four workers runs in this
    // process.
    const int status = workers > 1 && jobs.size() > 1 ? run_pooled_batch(jobs, settings, workers, folders, console)
                                                      : run_batch(jobs, settings, folders, console);
    // Only a successful status is changed: if all images succeed but one directory could not be
    // read, the run reports a partial failure. An interruption or a model that did not load keeps
    // its own status.
    if (status == k_exit_ok && !collected.scan_errors.empty()) return k_exit_some_failed;
    return status;
}

}  // namespace

}  // namespace bgrm_tool

int main(int argc, char **argv) {
    // A worker process is recognised first, before this process makes a console or installs its
    // signal handlers.
    if (bgrm_tool::is_worker_invocation(argc, argv)) return bgrm_tool::run_worker_process(argc, argv);
    try {
        bgrm_tool::tool_console console;
        bgrm_tool::install_interruption_handlers();
        // The inner try sits inside the console's lifetime, so a failure can still be printed. The
        // outer one catches what fails while the console is made or written to, when there is
        // nowhere left to report it.
        try {
            if (bgrm_tool::is_serve_invocation(argc, argv)) return bgrm_tool::run_serve(argc, argv, console);
            if (bgrm_tool::is_models_invocation(argc, argv)) return bgrm_tool::run_models(argc, argv, console);
            return bgrm_tool::run(argc, argv, console);
        } catch (const std::exception &e) {
            console.write(std::string("bgrm: ") + e.what() + "\n");
        } catch (...) {
            console.write("bgrm: unexpected failure\n");
        }
    } catch (...) {
    }
    // Reached only after an exception, since each command returns its own status above.
    return bgrm_tool::k_exit_cannot_start;
}
