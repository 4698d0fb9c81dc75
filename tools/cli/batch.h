// SPDX-License-Identifier: MIT
// One run of the library over a list of images: one bgrm_init, one image
// job per image, one bgrm_shutdown.
#ifndef BGRM_TOOLS_BATCH_H
#define BGRM_TOOLS_BATCH_H

#include <string>
#include <vector>

#include "console.h"
#include "image_job.h"
#include "output_folders.h"
#include "progress.h"

namespace bgrm_tool {

struct batch_job {
    std::string input;
    std::string output;
};

struct batch_settings {
    std::string model;
    std::string model_identity;  // a prepared model's, for the manifest (see recipe_of)
    std::string preview_file;    // written after the first job's output, if set
    bool library_lines = true;   // let the library's "[bgrm] " lines through
    bool skip_existing = false;  // leave images whose recorded result is there (see already_done)
    image_job_settings job;
};

// Which jobs --skip-existing leaves: those whose output the manifest there
// records as the complete result of the same input, unchanged, made with the
// same model and options (none when skip_existing is false).
std::vector<bool> already_done(const std::vector<batch_job> &jobs, const batch_settings &settings,
                               output_folders &folders);

// Records a job's result in the manifest of its directory, once it is written.
void record_done(const batch_job &job, const batch_settings &settings, output_folders &folders);

// Says that the model did not load; returns k_exit_cannot_start.
int report_model_failure(tool_console &console, const std::string &model, const std::string &reason);

// The report of a batch of these jobs: a bar on a terminal when there are
// several images, otherwise one line each.
progress_report batch_progress(const tool_console &console, const std::vector<batch_job> &jobs,
                               const batch_settings &settings);

// Ends the batch's report, the hard-stop notice with it, and returns the
// exit status run_batch describes.
int end_batch(progress_report &progress, bool interrupted);

// Runs every job, reporting each on the console, and returns the exit status:
// k_exit_cannot_start when the model does not load, 128 + the signal when
// Ctrl-C or SIGTERM stopped the run, k_exit_some_failed when an image failed,
// otherwise k_exit_ok. A failing image does not stop the others. When every
// image is skipped, the model is not loaded. Every output's directory is
// held in folders.
int run_batch(const std::vector<batch_job> &jobs, const batch_settings &settings, output_folders &folders,
              tool_console &console);

}  // namespace bgrm_tool

#endif
