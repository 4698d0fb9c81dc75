// SPDX-License-Identifier: MIT
#include "batch.h"

#include <algorithm>
#include <chrono>

#include "exit_status.h"
#include "file_names.h"
#include "interruption.h"
#include "job_call.h"
#include "manifest.h"
#include "preview.h"

namespace bgrm_tool {

namespace {

// Where the library's lines go: the tool's console, or, when they are
// hidden, a buffer kept for the image's report should it fail.
struct library_lines {
    tool_console &console;
    bool shown;
    std::string kept;
};

void take_library_line(void *user, const char *line) {
    library_lines &lines = *static_cast<library_lines *>(user);
    if (lines.shown)
        lines.console.write(std::string(line) + "\n");
    else
        lines.kept += std::string(line) + "\n";
}

// The job library's session, opened for the batch and closed however it ends.
class library_session {
public:
    library_session(tool_console &console, bool quiet) : lines_{console, !quiet, {}} {}
    ~library_session() {
        if (started_) bgrm_job_close();
    }
    library_session(const library_session &) = delete;
    library_session &operator=(const library_session &) = delete;

    // "" when the model loaded, otherwise the reason. The model's loading
    // lines belong to no image.
    std::string start(const std::string &model) {
        started_ = true;
        std::string reason = open_job_session(model, take_library_line, &lines_);
        lines_.kept.clear();
        return reason;
    }

    // One job; what it wrote while its lines were hidden (the library's
    // lines, and anything else on descriptor 2, such as a decoder's warning)
    // goes to kept_output.
    job_result run(const batch_job &job, const image_job_settings &settings, std::string &kept_output) {
        job_result result;
        {
            quiet_library silence(lines_.console, !lines_.shown);
            result = call_image_job(job.input, job.output, settings, take_library_line, &lines_);
        }
        kept_output.swap(lines_.kept);
        lines_.kept.clear();
        if (!lines_.shown) kept_output += lines_.console.take_library_output();
        return result;
    }

private:
    library_lines lines_;
    bool started_ = false;
};

// Runs one job; the preview, when asked for, belongs to its result.
job_result run_job(library_session &session, const batch_job &job, const batch_settings &settings,
                   std::string &kept_output) {
    job_result result = session.run(job, settings.job, kept_output);
    if (result.ok() && !settings.preview_file.empty()) {
        const std::string reason = write_preview(job.output, settings.preview_file);
        if (!reason.empty()) result = {job_failure::output, "preview: " + reason};
    }
    return result;
}

}  // namespace

std::vector<bool> already_done(const std::vector<batch_job> &jobs, const batch_settings &settings,
                               output_folders &folders) {
    std::vector<bool> done(jobs.size(), false);
    if (!settings.skip_existing) return done;
    const std::string recipe = recipe_of(settings.model, settings.model_identity, settings.job);
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        const output_folder *folder = folders.of(directory_of(jobs[i].output));
        done[i] = folder && folder->holds_result_of(jobs[i].input, file_name_of(jobs[i].output), recipe);
    }
    return done;
}

void record_done(const batch_job &job, const batch_settings &settings, output_folders &folders) {
    // A result without its line is only made again on a resume, so a
    // manifest that cannot be written does not fail the image.
    if (output_folder *folder = folders.of(directory_of(job.output)))
        folder->record(job.input, file_name_of(job.output),
                       recipe_of(settings.model, settings.model_identity, settings.job));
}

int report_model_failure(tool_console &console, const std::string &model, const std::string &reason) {
    console.write("bgrm: cannot load model " + printable_name(model) + ": " + printable_name(reason) + "\n");
    return k_exit_cannot_start;
}

progress_report batch_progress(const tool_console &console, const std::vector<batch_job> &jobs,
                               const batch_settings &settings) {
    const bool bar = console.is_terminal() && jobs.size() > 1;
    return progress_report(console, jobs.size(), bar, settings.library_lines);
}

int end_batch(progress_report &progress, bool interrupted) {
    set_hard_stop_notice(-1, "");
    if (interrupted) {
        progress.interrupted();
        return interrupted_exit_status(interruption_signal());
    }
    progress.finish();
    return progress.failures() == 0 ? k_exit_ok : k_exit_some_failed;
}

int run_batch(const std::vector<batch_job> &jobs, const batch_settings &settings, output_folders &folders,
              tool_console &console) {
    const std::vector<bool> skip = already_done(jobs, settings, folders);

    library_session session(console, !settings.library_lines);
    if (std::find(skip.begin(), skip.end(), false) != skip.end()) {
        const std::string reason = session.start(settings.model);
        if (!reason.empty()) return report_model_failure(console, settings.model, reason);
    }

    progress_report progress = batch_progress(console, jobs, settings);
    std::size_t i = 0;
    for (; i < jobs.size() && !interruption_requested(); ++i) {
        const batch_job &job = jobs[i];
        if (skip[i]) {
            progress.skipped(job.input, job.output);
            continue;
        }
        progress.before_image();
        set_hard_stop_notice(console.descriptor(), progress.hard_stop_notice());
        const auto start = std::chrono::steady_clock::now();
        std::string kept_output;
        const job_result result = run_job(session, job, settings, kept_output);
        if (result.failure == job_failure::interrupted) break;
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (result.ok()) record_done(job, settings, folders);
        progress.image_done(job.input, job.output, result, seconds, kept_output);
    }
    return end_batch(progress, i < jobs.size() && interruption_requested());
}

}  // namespace bgrm_tool
