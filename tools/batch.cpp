/*
 * Runs a list of jobs one after another on one loaded model and turns the number of failures into
 * an exit status. Each input goes through run_image_job and, if a preview file is set, the written
 * output then goes through write_preview. A job that fails either step is reported and the loop
 * moves on; a model that does not load ends the batch before the first job.
 */
#include "batch.h"

#include <chrono>

#include <bgrm.h>

#include "exit_status.h"
#include "image_job.h"
#include "preview.h"
#include "progress.h"

namespace bgrm_cli {

namespace {

// Releases the library at the end of the batch, however it ends.
class library_session {
public:
    library_session(tool_console &console, bool quiet) : console_(console), quiet_(quiet) {}
    ~library_session() {
        quiet_library silence(console_, quiet_);
        bgrm_shutdown();
    }
    library_session(const library_session &) = delete;
    library_session &operator=(const library_session &) = delete;

private:
    tool_console &console_;
    bool quiet_;
};

}  // namespace

int run_batch(const std::vector<batch_job> &jobs, const batch_settings &settings, tool_console &console) {
    // Constructed before bgrm_init, so bgrm_shutdown also runs on the early return below.
    library_session session(console, settings.quiet);
    {
        quiet_library silence(console, settings.quiet);
        if (bgrm_init(settings.model.c_str()) != 0) {
            const std::string reason = bgrm_get_error();
            console.write("bgrm: cannot load model " + settings.model + ": " + reason + "\n");
            return k_exit_cannot_start;
        }
    }

    // A single job gets no bar, even on a terminal.
    const bool bar = console.is_terminal() && jobs.size() > 1;
    progress_report progress(console, jobs.size(), bar, !settings.quiet);
    for (const batch_job &job : jobs) {
        progress.before_image();
        const auto start = std::chrono::steady_clock::now();
        job_result result;
        {
            quiet_library silence(console, settings.quiet);
            result = run_image_job(job.input, job.output, settings.job);
        }
        if (!result.ok()) {
            progress.failed(job.input, result.reason);
            continue;
        }
        // The preview is made from the output already written, so when it fails the job counts as
        // failed although its output exists.
        if (!settings.preview_file.empty()) {
            const std::string reason = write_preview(job.output, settings.preview_file);
            if (!reason.empty()) {
                progress.failed(job.input, "preview: " + reason);
                continue;
            }
        }
        // The time includes writing the preview.
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        progress.succeeded(job.input, job.output, seconds);
    }
    progress.finish();
    return progress.failures() == 0 ? k_exit_ok : k_exit_some_failed;
}

}  // namespace bgrm_cli
