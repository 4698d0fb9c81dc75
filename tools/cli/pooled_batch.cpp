// SPDX-License-Identifier: MIT
#include "pooled_batch.h"

#include <algorithm>
#include <chrono>

#include "exit_status.h"
#include "interruption.h"
#include "progress.h"

namespace bgrm_tool {

namespace {

// How often the batch looks for Ctrl-C while it waits for a result.
constexpr auto k_interruption_check = std::chrono::milliseconds(50);

// A pool result as the batch reports it.
job_result as_job_result(const pool_result &result) {
    if (result.outcome == pool_outcome::finished) return result.job;
    return {job_failure::resources, result.reason};
}

// The workers' start failed: the model's own refusal names the model; a
// worker that died or stalled says so, without blaming the model.
int report_start_failure(tool_console &console, const std::string &model, const pool_start &started) {
    if (started.model_refused) return report_model_failure(console, model, started.failure);
    console.write("bgrm: cannot start the workers: " + printable_name(started.failure) + "\n");
    return k_exit_cannot_start;
}

// Waits for a job, withdrawing every job not yet started when Ctrl-C or
// SIGTERM comes; those then end cancelled.
pool_result wait_or_cancel(worker_pool &pool, job_ticket &ticket) {
    while (ticket.result.wait_for(k_interruption_check) != std::future_status::ready)
        if (interruption_requested()) pool.cancel_waiting();
    return ticket.result.get();
}

}  // namespace

int run_pooled_batch(const std::vector<batch_job> &jobs, const batch_settings &settings, unsigned workers,
                     output_folders &folders, tool_console &console) {
    const std::vector<bool> skip = already_done(jobs, settings, folders);
    const auto to_run = static_cast<std::size_t>(std::count(skip.begin(), skip.end(), false));

    const auto needed = static_cast<unsigned>(std::min<std::size_t>(workers, std::max<std::size_t>(to_run, 1)));
    worker_pool pool(pool_settings_for(settings.model, needed));
    std::vector<job_ticket> tickets(jobs.size());
    if (to_run > 0) {
        // Ctrl-C or SIGTERM while the workers load the model ends the start.
        const pool_start started = pool.start(interruption_requested);
        if (interruption_requested()) {
            progress_report progress = batch_progress(console, jobs, settings);
            return end_batch(progress, true);
        }
        if (!started.ok()) return report_start_failure(console, settings.model, started);
        if (settings.library_lines) console.write(pool.startup_log());
        for (std::size_t i = 0; i < jobs.size(); ++i)
            if (!skip[i]) tickets[i] = pool.submit({jobs[i].input, jobs[i].output, settings.job});
    }

    progress_report progress = batch_progress(console, jobs, settings);
    bool stopped = false;
    for (std::size_t i = 0; i < jobs.size() && !stopped; ++i) {
        if (skip[i]) {
            progress.skipped(jobs[i].input, jobs[i].output);
            continue;
        }
        set_hard_stop_notice(console.descriptor(), progress.hard_stop_notice());
        const pool_result result = wait_or_cancel(pool, tickets[i]);
        // Jobs are taken in order, so the cancelled ones are the tail.
        stopped = result.outcome == pool_outcome::cancelled;
        if (stopped) break;
        progress.before_image();
        if (settings.library_lines) console.write(result.log);
        const job_result job = as_job_result(result);
        if (job.ok()) record_done(jobs[i], settings, folders);
        progress.image_done(jobs[i].input, jobs[i].output, job, result.seconds,
                            settings.library_lines ? std::string() : result.log);
    }
    return end_batch(progress, stopped);
}

}  // namespace bgrm_tool
