/*
 * Runs a batch on worker processes: it starts the pool, submits every job, then collects the
 * results in input order and turns the failure count into the exit status. The helpers read the
 * worker count from text or derive it from the images and CPUs.
 */
#include "pooled_batch.h"

#include <algorithm>
#include <cstdlib>

#include "cpu_list.h"
#include "exit_status.h"
#include "progress.h"
#include "worker_pool.h"

namespace bgrm_cli {

std::optional<unsigned> parse_worker_count(const std::string &value) {
    if (value.empty() || value == "auto") return 0u;
    // The length check comes first, so std::stoul only sees one to three digits and cannot throw.
    if (value.size() > 3 || value.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    const unsigned count = static_cast<unsigned>(std::stoul(value));
    if (count < 1 || count > k_max_workers) return std::nullopt;
    return count;
}

unsigned choose_worker_count(std::size_t images, std::size_t cpus) {
    // One worker for every four CPUs, but no more than there are images: 16 CPUs and 3 images give
    // min(4, 3) = 3. The lower bounds keep one worker on a machine with fewer than four CPUs or
    // for an empty batch.
    const std::size_t wanted = std::max<std::size_t>(1, cpus / 4);
    return static_cast<unsigned>(std::clamp<std::size_t>(std::min(wanted, images), 1, k_max_workers));
}

int run_pooled_batch(const std::vector<batch_job> &jobs, const batch_settings &settings, unsigned workers,
                     tool_console &console) {
    pool_settings pool_config;
    pool_config.model = settings.model;
    pool_config.workers = workers;
    if (const char *mode = std::getenv("BGRM_EXPERIMENT_PIN"); mode && std::string(mode) != "none") {
        const std::vector<int> cpus = usable_cpus();
        // Each worker gets its own run of neighbouring entries: with 10 CPUs and 4 workers that is
        // two each, worker 1 taking entries 2 and 3, and the last two entries go to none.
        const std::size_t each = cpus.size() / workers;
        for (unsigned w = 0; w < workers; ++w)
            pool_config.worker_cpus.push_back(format_cpu_list(std::vector<int>(cpus.begin() + w * each, cpus.begin() + (w + 1) * each)));
    }
    worker_pool pool(pool_config);
    const std::string failure = pool.start();
    if (!failure.empty()) {
        console.write("bgrm: cannot load model " + settings.model + ": " + failure + "\n");
        return k_exit_cannot_start;
    }
    if (!settings.quiet) console.write(pool.startup_log());

    std::vector<job_ticket> tickets;
    tickets.reserve(jobs.size());
    // Everything is submitted before the first wait, so the workers can run side by side; waiting
    // inside this loop would run the jobs one at a time.
    for (const batch_job &job : jobs) tickets.push_back(pool.submit({job.input, job.output, settings.job}));

    const bool bar = console.is_terminal() && jobs.size() > 1;
    progress_report progress(console, jobs.size(), bar, !settings.quiet);
    // A slow early job holds back the reports of later ones that have already finished, which
    // keeps the output in input order.
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        const pool_result result = pool.wait(tickets[i]);
        progress.before_image();
        if (!settings.quiet) console.write(result.log);
        if (result.ok())
            progress.succeeded(jobs[i].input, jobs[i].output, result.seconds);
        else
            progress.failed(jobs[i].input, result.failure_text());
    }
    progress.finish();
    return progress.failures() == 0 ? k_exit_ok : k_exit_some_failed;
}

}  // namespace bgrm_cli
