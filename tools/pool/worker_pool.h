// SPDX-License-Identifier: MIT
// A pool of worker processes, each with its own library state, that runs
// image jobs. It starts the workers, hands each job to an idle one, and
// notices a worker that died (a crash, kill -9, the out-of-memory killer)
// at once, whether it was starting, idle or at work: a job it was running
// fails with the reason and the worker is replaced. A worker that dies in
// its first start is started again too, a few times in a row at most. A
// replacement that cannot start is tried again after a pause; once a few
// starts in a row have failed with no worker left, the waiting jobs fail
// with the reason. No job is lost or run twice: each submitted job gets
// exactly one result. Neither the batch nor the server knows how the
// workers are made.
#ifndef BGRM_TOOLS_WORKER_POOL_H
#define BGRM_TOOLS_WORKER_POOL_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "image_job.h"
#include "temporary_directory.h"
#include "worker_process.h"

namespace bgrm_tool {

// The prefix of a pool's private directory under $TMPDIR.
constexpr char k_pool_directory_prefix[] = "bgrm-pool";

struct pool_settings {
    std::string model;
    unsigned workers = 1;
    // One CPU list per worker to confine it to ("" or missing: not confined).
    std::vector<std::string> worker_cpus;
    bool confine_runtime_only = false;  // see worker_launch::runtime_only
    // Whether the workers take turns at the model's run (model_turns.h).
    bool model_turns = true;
    // How long a worker may take to load the model; past it the start fails.
    std::chrono::milliseconds start_timeout{std::chrono::minutes(2)};
};

struct pool_job {
    std::string input;
    std::string output;
    image_job_settings settings;
    pool_clock::time_point deadline = pool_clock::time_point::max();
};

enum class pool_outcome {
    finished,     // the worker ran it; job holds its result
    worker_died,  // the worker died while it ran it
    timed_out,    // the deadline came first (waiting, or running: the worker was replaced)
    no_worker,    // no worker could be started
    cancelled,    // withdrawn by cancel_waiting before a worker took it
};

struct pool_result {
    pool_outcome outcome = pool_outcome::finished;
    job_result job;
    std::string reason;  // for the outcomes other than finished
    std::string log;     // the worker's standard error during the job
    double seconds = 0;  // time in the worker
    int worker_pid = 0;  // the process that took it, 0 when none did

    bool ok() const { return outcome == pool_outcome::finished && job.ok(); }
    // What a person reads when it failed.
    const std::string &failure_text() const { return outcome == pool_outcome::finished ? job.reason : reason; }
};

struct pool_status {
    unsigned workers = 0;  // configured
    unsigned alive = 0;    // ready and running: a worker starting or dead is not counted
    std::size_t waiting = 0;
    std::size_t running = 0;  // in a worker's hands
    std::uint64_t restarts = 0;  // workers started to replace one that died or timed out
    std::uint64_t failed_starts = 0;  // starts that ended before "ready" (died, refused, too slow)
};

// How start() ended: every worker ready (failure empty), or why not. The
// model's own refusal (bgrm_init's message) is told apart from workers that
// died, stalled or could not be made, which say nothing about the model.
struct pool_start {
    std::string failure;
    bool model_refused = false;

    bool ok() const { return failure.empty(); }
};

struct job_ticket {
    std::uint64_t id = 0;
    pool_clock::time_point deadline = pool_clock::time_point::max();
    std::future<pool_result> result;
};

class worker_pool {
public:
    explicit worker_pool(pool_settings settings);
    // Finishes every submitted job, then ends the workers.
    ~worker_pool();
    worker_pool(const worker_pool &) = delete;
    worker_pool &operator=(const worker_pool &) = delete;

    // Starts every worker and waits until each has loaded the model. A worker
    // that dies before it is ready is started again, up to three times in a
    // row; a refusal of the model, a start past the deadline, or a third
    // death fails the start with that reason (and stops the other workers).
    // stop_requested, when given, is asked every few milliseconds; true
    // interrupts the start (see interrupt).
    pool_start start(const std::function<bool()> &stop_requested = {});

    // Ends what has not begun, from any thread: workers still starting are
    // stopped and no more are started, the jobs no worker has taken are
    // cancelled, and so are the jobs submitted later. Running jobs go on.
    void interrupt();

    // What the first worker wrote while it started (the library's model line).
    std::string startup_log() const;

    job_ticket submit(pool_job job);

    // The job's result; waits at most until the job's deadline for a worker to
    // take it (a job still waiting then is withdrawn and times out).
    pool_result wait(job_ticket &ticket);

    pool_status status() const;

    // Withdraws every job no worker has taken yet: each gets the cancelled
    // outcome. Jobs that are running go on. Returns how many were withdrawn.
    std::size_t cancel_waiting();

    // Refuses nothing and loses nothing: lets the workers finish every
    // submitted job, then ends them. The destructor does the same.
    void finish();

private:
    struct queued {
        std::uint64_t id;
        pool_job job;
        std::promise<pool_result> promise;
    };

    enum class taken { job, finish, worker_ended };

    void run_slot(unsigned index);
    start_result start_worker(worker_process &worker, unsigned index, bool replacing, int &failures_in_a_row);
    bool first_start(worker_process &worker, unsigned index, int &failures_in_a_row);
    void record_start(const start_result &started, bool replacing, int &failures_in_a_row);
    void record_first_start(const start_result &started, const worker_process &worker, int failures_in_a_row);
    bool pause_before_a_start(std::chrono::milliseconds &retry);
    bool nothing_left_to_start_for() const;  // with the mutex held
    void ring_every_slot();
    taken take_job(worker_process &worker, unsigned index, queued &job);
    pool_result run_on(worker_process &worker, unsigned index, queued &job, int &failures_in_a_row);
    std::size_t fail_waiting_jobs(pool_outcome kind, const std::string &reason);
    bool withdraw(std::uint64_t id);

    const pool_settings settings_;
    // The workers' scratch directories are made in this one, which a hard
    // stop (a second Ctrl-C) removes with them, and a later run when a kill
    // left it.
    temporary_directory scratch_root_;
    int turn_fd_ = -1;  // the workers' turn file, when they take turns
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<queued> waiting_;
    std::vector<std::thread> slots_;
    // One per slot: rung when a job comes, at the finish and on interrupt,
    // so that a slot waiting on its worker (idle or starting) looks again.
    std::vector<std::unique_ptr<doorbell>> doorbells_;
    std::uint64_t next_id_ = 1;
    unsigned first_starts_done_ = 0;
    pool_start first_start_failure_;
    std::string startup_log_;
    unsigned alive_ = 0;
    std::size_t running_ = 0;
    std::uint64_t restarts_ = 0;
    std::uint64_t failed_starts_ = 0;
    bool finishing_ = false;
    bool interrupted_ = false;
    std::string no_worker_reason_;  // set while no worker is alive and none could be started
};

}  // namespace bgrm_tool

#endif
