#include "batch.h"

#include <algorithm>
#include <chrono>

#include "complete_output.h"
#include "exit_status.h"
#include "interruption.h"
#include "job_call.h"
#include "preview.h"

namespace bgrm_tool {

namespace {

// The library's lines go to the tool's console, unless --quiet.
void write_library_line(void *console, const char *line) {
    static_cast<tool_console *>(console)->write(std::string(line) + "\n");
}

// The job library's session, opened for the batch and closed however it ends.
class library_session {
public:
    library_session(tool_console &console, bool quiet)
        : log_(quiet ? nullptr : write_library_line), log_user_(&console) {}
    ~library_session() {
        if (started_) bgrm_job_close();
    }
    library_session(const library_session &) = delete;
    library_session &operator=(const library_session &) = delete;

    // "" when the model loaded, otherwise the reason.
    std::string start(const std::string &model) {
        started_ = true;
        return open_job_session(model, log_, log_user_);
    }

    job_result run(const batch_job &job, const image_job_settings &settings) const {
        return call_image_job(job.input, job.output, settings, log_, log_user_);
    }

private:
    bgrm_job_log_fn log_;
    void *log_user_;
    bool started_ = false;
};

// Runs one job; the preview, when asked for, belongs to its result.
job_result run_job(const library_session &session, const batch_job &job, const batch_settings &settings) {
    job_result result = session.run(job, settings.job);
    if (result.ok() && !settings.preview_file.empty()) {
        const std::string reason = write_preview(job.output, settings.preview_file);
        if (!reason.empty()) result = {job_failure::output, "preview: " + reason};
    }
    return result;
}

}  // namespace

std::vector<bool> already_done(const std::vector<batch_job> &jobs, bool skip_existing) {
    std::vector<bool> done(jobs.size(), false);
    if (!skip_existing) return done;
    for (std::size_t i = 0; i < jobs.size(); ++i) done[i] = is_complete_output(jobs[i].output);
    return done;
}

int report_model_failure(tool_console &console, const std::string &model, const std::string &reason) {
    console.write("bgrm: cannot load model " + model + ": " + reason + "\n");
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

int run_batch(const std::vector<batch_job> &jobs, const batch_settings &settings, tool_console &console) {
    const std::vector<bool> skip = already_done(jobs, settings.skip_existing);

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
        const job_result result = run_job(session, job, settings);
        if (result.failure == job_failure::interrupted) break;
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        progress.image_done(job.input, job.output, result, seconds);
    }
    return end_batch(progress, i < jobs.size() && interruption_requested());
}

}  // namespace bgrm_tool
