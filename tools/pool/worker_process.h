// SPDX-License-Identifier: MIT
// One worker process of the pool, seen from the pool: starting it (it loads
// the model and says whether it could, by a deadline), watching it while it
// is idle, handing it one job and waiting for the answer, its death or the
// deadline, and stopping it. Its death is seen at every stage: the pool holds
// none of the child's ends of its channel and log, and watches the process
// itself through a pidfd.
#ifndef BGRM_TOOLS_WORKER_PROCESS_H
#define BGRM_TOOLS_WORKER_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

#include "image_job.h"
#include "worker_protocol.h"

namespace bgrm_tool {

using pool_clock = std::chrono::steady_clock;

struct worker_launch {
    std::string model;
    std::string cpus;               // a CPU list to confine the worker to, or "" for none
    bool runtime_only = false;      // confine only the threads made while the model loads
    std::string scratch_parent;     // where the worker's TMPDIR is made
    int turn_fd = -1;               // the pool's turn file (model_turns.h), or -1: no turns
    std::chrono::milliseconds start_timeout{std::chrono::minutes(2)};  // to load the model and say "ready"
};

// An eventfd that one thread rings to wake another that polls on it; it
// stays readable until answered, so a ring is never missed.
class doorbell {
public:
    doorbell();
    ~doorbell();
    doorbell(const doorbell &) = delete;
    doorbell &operator=(const doorbell &) = delete;
    int fd() const { return fd_; }
    void ring();
    void answer();

private:
    int fd_;
};

// What may cut short a wait on the worker: the slot's doorbell, and the
// question asked when it rings (true: stop waiting).
struct wake_call {
    doorbell *bell = nullptr;
    std::function<bool()> stop_waiting;
};

enum class start_end {
    ready,
    refused,    // it said why it cannot run (the model's own error, the CPUs it was given)
    died,       // it ended before "ready" (a crash, kill -9, the out-of-memory killer)
    failed,     // it missed the deadline or could not be made; the process is gone
    abandoned,  // the wake call asked to stop; the process is gone
};

struct start_result {
    start_end end = start_end::ready;
    std::string reason;  // for failed and abandoned
};

// How one job ended in a worker.
enum class job_end {
    finished,     // result holds the worker's result
    not_started,  // the worker was gone before it took the job: it may go to another
    died,         // the worker died while it ran the job
    timed_out,    // the deadline came first; the worker has been killed
};

struct job_run {
    job_end end = job_end::finished;
    job_result result;
    std::string death;  // for died: how the process ended ("killed by signal 9 (Killed)")
    std::string log;    // what the worker wrote to standard error meanwhile
    double seconds = 0;
};

class worker_process {
public:
    worker_process() = default;
    ~worker_process() { stop(); }
    worker_process(const worker_process &) = delete;
    worker_process &operator=(const worker_process &) = delete;

    // Starts the process and waits until it has loaded the model, its death,
    // launch.start_timeout or the wake call's word to stop.
    start_result start(const worker_launch &launch, const wake_call &wake);

    // Waits while the worker is idle. True when the wake call asks to stop
    // waiting; false when the worker ended meanwhile (it is then reaped and
    // running() is false; death() says how).
    bool wait_idle(const wake_call &wake);
    const std::string &death() const { return death_; }

    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // What the worker wrote to standard error while it started.
    const std::string &startup_log() const { return startup_log_; }

    // Hands over one job and waits for its end; started is called once the
    // worker says it has the job. After anything but finished the process
    // is gone and running() is false.
    job_run run(const job_request &job, pool_clock::time_point deadline, const std::function<void()> &started);

    // Asks the worker to end (it finishes nothing: it is idle between jobs),
    // waits a little, then kills it.
    void stop();

private:
    enum class wait_end { message, closed, deadline, woken };
    wait_end wait_for_message(pool_clock::time_point deadline, message &received, std::string &log,
                              const wake_call &wake = {});
    std::string reap();  // waits for the process and removes its scratch directory; how it ended
    void kill_and_reap();
    void close_descriptors();
    void remove_scratch();

    pid_t pid_ = -1;
    int channel_ = -1;
    int log_ = -1;
    int pidfd_ = -1;
    bool log_open_ = false;
    std::string startup_log_;
    std::string idle_log_;  // what it wrote between jobs; handed to the next job's log
    std::string death_;
    // The worker's TMPDIR, made for it and removed when it ends, so that
    // what a killed worker leaves in its temporary files goes with it.
    std::string scratch_;
};

}  // namespace bgrm_tool

#endif
