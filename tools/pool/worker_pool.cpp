// SPDX-License-Identifier: MIT
#include "worker_pool.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

#include "job_directory.h"
#include "model_turns.h"

namespace bgrm_tool {

namespace {

// A worker that cannot be replaced is tried again after a pause that grows
// to a ceiling, so that a missing model file does not make a busy loop.
constexpr auto k_first_retry = std::chrono::milliseconds(200);
// Doubled after each failed start, the pause runs 200, 400, 800, 1600, 3200 and 6400 ms, then
// stays at 10 s, as 12.8 s would pass the ceiling.
constexpr auto k_last_retry = std::chrono::seconds(10);

// How often a job goes to a fresh worker when the one it was handed to was
// already gone (so it never ran); past that it fails.
constexpr int k_handover_attempts = 3;

// Starts in a row that may fail, with no worker alive, before the waiting
// jobs fail: a worker killed once while it loads is replaced, one that can
// never start does not hold the jobs for ever.
constexpr int k_failed_starts_before_giving_up = 3;

// How often start() asks its caller whether to stop.
constexpr auto k_stop_check = std::chrono::milliseconds(50);

// A job whose deadline came before any worker took it, whether its caller or
// a worker noticed first.
const char k_waited_too_long[] = "timed out while waiting for a worker";
const char k_interrupted[] = "cancelled";

std::string no_worker_could_start(int attempts, const std::string &reason) {
    return "no worker could be started (" + std::to_string(attempts) + " attempts in a row): " + reason;
}

pool_result outcome(pool_outcome kind, std::string reason, std::string log = "", double seconds = 0) {
    pool_result result;
    result.outcome = kind;
    result.reason = std::move(reason);
    result.log = std::move(log);
    result.seconds = seconds;
    return result;
}

}  // namespace

worker_pool::worker_pool(pool_settings settings) : settings_(std::move(settings)) {}

// finish() has to join the slots before the turn file is closed: a slot still replacing its worker
// hands turn_fd_ to the new process.
worker_pool::~worker_pool() {
    finish();
    if (turn_fd_ >= 0) close(turn_fd_);
}

// Returns once each slot has reported the end of its first start, whether ready, failed or
// abandoned. Without stop_requested it simply sleeps until then.
pool_start worker_pool::start(const std::function<bool()> &stop_requested) {
    const std::string reason = scratch_root_.make(temporary_root(), k_pool_directory_prefix);
    if (!reason.empty())
        return {"cannot make a temporary directory " + temporary_root() + "/" + k_pool_directory_prefix +
                "-XXXXXX: " + reason};
    if (settings_.model_turns && settings_.workers > 1) turn_fd_ = make_turn_file();
    // The doorbells are all in place before the first thread starts, because slots and
    // ring_every_slot() read the vector without the mutex. Growing it later would race with them.
    for (unsigned i = 0; i < settings_.workers; ++i) doorbells_.push_back(std::make_unique<doorbell>());
    for (unsigned i = 0; i < settings_.workers; ++i) slots_.emplace_back(&worker_pool::run_slot, this, i);
    std::unique_lock<std::mutex> lock(mutex_);
    const auto all_done = [&] { return first_starts_done_ == settings_.workers; };
    while (!all_done()) {
        if (!stop_requested) {
            changed_.wait(lock, all_done);
            break;
        }
        // stop_requested is called with mutex_ held, so it must not call back into the pool's
        // locking methods.
        if (changed_.wait_for(lock, k_stop_check, all_done)) break;
        if (!stop_requested()) continue;
        // interrupt() takes mutex_ itself, so the lock is let go around it. The wait after it has
        // no time limit: interrupted slots still report their first start.
        lock.unlock();
        interrupt();
        lock.lock();
        changed_.wait(lock, all_done);
    }
    return first_start_failure_;
}

// The flag is set before the queue is emptied. A job submitted earlier is failed with the queue
// and a later one is refused by submit(), so none slips in between. Jobs already on a worker run
// on to their own end.
void worker_pool::interrupt() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        interrupted_ = true;
    }
    fail_waiting_jobs(pool_outcome::cancelled, k_interrupted);
    ring_every_slot();
    changed_.notify_all();
}

// Reaches the slots that wait inside a worker_process call. Those pausing between starts sleep on
// changed_, so callers that must wake both also notify it.
void worker_pool::ring_every_slot() {
    for (const auto &bell : doorbells_) bell->ring();
}

std::string worker_pool::startup_log() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return startup_log_;
}

// The future is taken before the entry is queued, since a slot may move the entry away as soon as
// the lock is free.
job_ticket worker_pool::submit(pool_job job) {
    job_ticket ticket;
    ticket.deadline = job.deadline;
    queued entry{0, std::move(job), {}};
    ticket.result = entry.promise.get_future();
    std::unique_lock<std::mutex> lock(mutex_);
    entry.id = ticket.id = next_id_++;
    // No live worker is not reason enough to refuse, as one may just be being replaced. Only after
    // the pool has given up is no_worker_reason_ set, and the next ready worker clears it.
    if (interrupted_ || (alive_ == 0 && !no_worker_reason_.empty())) {
        const pool_result refused = interrupted_ ? outcome(pool_outcome::cancelled, k_interrupted)
                                                 : outcome(pool_outcome::no_worker, no_worker_reason_);
        lock.unlock();
        entry.promise.set_value(refused);
        return ticket;
    }
    waiting_.push_back(std::move(entry));
    lock.unlock();
    ring_every_slot();
    changed_.notify_all();
    return ticket;
}

// Call it once per ticket: get() uses the future up, and a withdrawn job's promise is destroyed
// without a value. When withdraw() finds nothing, a slot or fail_waiting_jobs() has the job and
// its result is still to be read.
pool_result worker_pool::wait(job_ticket &ticket) {
    std::future<pool_result> &result = ticket.result;
    if (ticket.deadline != pool_clock::time_point::max() &&
        result.wait_until(ticket.deadline) != std::future_status::ready && withdraw(ticket.id))
        return outcome(pool_outcome::timed_out, k_waited_too_long);
    // Running (or done): the worker's slot ends it by the deadline.
    return result.get();
}

// Removal happens under the mutex that take_job() pops with, so a job is either withdrawn or
// taken, not both.
bool worker_pool::withdraw(std::uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = std::find_if(waiting_.begin(), waiting_.end(), [&](const queued &q) { return q.id == id; });
    if (found == waiting_.end()) return false;
    waiting_.erase(found);
    return true;
}

pool_status worker_pool::status() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return {settings_.workers, alive_, waiting_.size(), running_, restarts_, failed_starts_};
}

// Slots look at the queue before they look at finishing_, so the jobs already waiting are still
// run, on replaced workers if need be. Calling it again is harmless, since joined threads are
// skipped.
void worker_pool::finish() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        finishing_ = true;
    }
    ring_every_slot();
    changed_.notify_all();
    for (std::thread &slot : slots_)
        if (slot.joinable()) slot.join();
}

// Call with mutex_ held. While finishing, a waiting job still justifies a new worker; after an
// interrupt nothing does.
bool worker_pool::nothing_left_to_start_for() const {
    return interrupted_ || (finishing_ && waiting_.empty());
}

// Call without mutex_: both the wake condition and record_start() lock it. The condition lets a
// start be abandoned when the pool no longer needs the worker.
start_result worker_pool::start_worker(worker_process &worker, unsigned index, bool replacing,
                                       int &failures_in_a_row) {
    worker_launch launch;
    launch.model = settings_.model;
    // worker_cpus is empty when the CPUs are shared, and the launch then keeps its default.
    if (index < settings_.worker_cpus.size()) launch.cpus = settings_.worker_cpus[index];
    launch.runtime_only = settings_.confine_runtime_only;
    launch.scratch_parent = scratch_root_.path();
    launch.turn_fd = turn_fd_;
    launch.start_timeout = settings_.start_timeout;
    const wake_call wake{doorbells_[index].get(), [this] {
                             std::lock_guard<std::mutex> lock(mutex_);
                             return nothing_left_to_start_for();
                         }};
    const start_result started = worker.start(launch, wake);
    record_start(started, replacing, failures_in_a_row);
    changed_.notify_all();
    return started;
}

// A worker that dies before it is ready (killed, or the out-of-memory killer
// while the model loads) is started again, after a pause; a refusal of the
// model or a stall is not, and neither is a third death in a row.
bool worker_pool::first_start(worker_process &worker, unsigned index, int &failures_in_a_row) {
    auto retry = k_first_retry;
    for (int attempt = 1;; ++attempt) {
        start_result started = start_worker(worker, index, attempt > 1, failures_in_a_row);
        // record_start() has already counted this death. With three deaths the pauses are 200 and
        // 400 ms, and the third ends the attempts.
        const bool again = started.end == start_end::died && failures_in_a_row < k_failed_starts_before_giving_up;
        if (again && pause_before_a_start(retry)) continue;
        if (again) started = {start_end::abandoned, "stopped while it started"};
        record_first_start(started, worker, failures_in_a_row);
        // Wakes start(), which counts the reports, and slots pausing between starts, which must
        // notice an interrupt set by a failure here.
        changed_.notify_all();
        return started.end == start_end::ready;
    }
}

void worker_pool::record_first_start(const start_result &started, const worker_process &worker,
                                     int failures_in_a_row) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++first_starts_done_;
    if (started.end == start_end::ready) {
        if (startup_log_.empty()) startup_log_ = worker.startup_log();
        return;
    }
    // The first failure is kept. The abandoned starts that follow from it would otherwise hide the
    // real reason.
    if (first_start_failure_.ok()) {
        first_start_failure_.model_refused = started.end == start_end::refused;
        first_start_failure_.failure = started.end == start_end::died
                                           ? no_worker_could_start(failures_in_a_row, started.reason)
                                           : started.reason;
    }
    // One failed first start fails start(): the others need not finish.
    if (!interrupted_) {
        // Set directly, as interrupt() would lock the mutex_ already held here.
        interrupted_ = true;
        ring_every_slot();
    }
}

// False when the pause was cut short because no worker is needed any more. A newly submitted job
// does not shorten it.
bool worker_pool::pause_before_a_start(std::chrono::milliseconds &retry) {
    std::unique_lock<std::mutex> lock(mutex_);
    const bool nothing_left = changed_.wait_for(lock, retry, [&] { return nothing_left_to_start_for(); });
    retry = std::min<std::chrono::milliseconds>(retry * 2, k_last_retry);
    return !nothing_left;
}

void worker_pool::record_start(const start_result &started, bool replacing, int &failures_in_a_row) {
    std::unique_lock<std::mutex> lock(mutex_);
    const bool ready = started.end == start_end::ready;
    if (ready) {
        ++alive_;
        if (replacing) ++restarts_;
        failures_in_a_row = 0;
        no_worker_reason_.clear();
        return;
    }
    // A start given up on request says nothing about whether workers can start, so it is not
    // counted as a failure.
    if (started.end == start_end::abandoned) return;
    ++failed_starts_;
    ++failures_in_a_row;
    // While another worker lives, it can take the waiting jobs. The count of failures belongs to
    // this slot alone, and alive_ to the whole pool.
    if (!replacing || alive_ > 0 || failures_in_a_row < k_failed_starts_before_giving_up) return;
    // Nobody is left to run what waits: it fails now rather than never.
    no_worker_reason_ = no_worker_could_start(failures_in_a_row, started.reason);
    // Copied under the lock, because another slot's successful start may clear the member once it
    // is released.
    const std::string reason = no_worker_reason_;
    lock.unlock();
    fail_waiting_jobs(pool_outcome::no_worker, reason);
}

// The queue is swapped out under the lock and the promises are kept after it, so callers that wake
// can enter the pool at once.
std::size_t worker_pool::fail_waiting_jobs(pool_outcome kind, const std::string &reason) {
    std::deque<queued> failed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        failed.swap(waiting_);
    }
    for (queued &entry : failed) entry.promise.set_value(outcome(kind, reason));
    return failed.size();
}

std::size_t worker_pool::cancel_waiting() { return fail_waiting_jobs(pool_outcome::cancelled, "cancelled"); }

// The next job for this slot's worker. While there is none the slot watches
// its worker, so that one that dies idle is seen (and replaced) at once.
worker_pool::taken worker_pool::take_job(worker_process &worker, unsigned index, queued &job) {
    const wake_call wake{doorbells_[index].get(), {}};
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        while (!waiting_.empty()) {
            job = std::move(waiting_.front());
            waiting_.pop_front();
            // An expired job is answered here and does not reach the worker; a deadline equal to
            // now counts as expired.
            if (job.job.deadline > pool_clock::now()) return taken::job;
            lock.unlock();
            job.promise.set_value(outcome(pool_outcome::timed_out, k_waited_too_long));
            lock.lock();
        }
        if (finishing_ || interrupted_) return taken::finish;
        lock.unlock();
        const bool still_there = worker.wait_idle(wake);
        lock.lock();
        if (!still_there) {
            // Each loss of a worker is counted where it is noticed: here when idle, in run_on()
            // when a job ends it, and in run_slot() when it is stopped.
            --alive_;
            return taken::worker_ended;
        }
    }
}

// A job that was not started is handed over up to three times, with up to two replacements
// between. One that died while running is not repeated, since it may already have had effects.
pool_result worker_pool::run_on(worker_process &worker, unsigned index, queued &job, int &failures_in_a_row) {
    const job_request request{job.job.input, job.job.output, job.job.settings};
    for (int attempt = 1;; ++attempt) {
        // Read before the run, so that the result names the process that had the job even if it is
        // gone afterwards.
        const int pid = worker.pid();
        bool started = false;
        job_run run = worker.run(request, job.job.deadline, [&] {
            std::lock_guard<std::mutex> lock(mutex_);
            ++running_;
            started = true;
        });
        // Only a run that reached the callback raised running_, so only that one lowers it.
        if (started) {
            std::lock_guard<std::mutex> lock(mutex_);
            --running_;
        }
        if (run.end == job_end::finished) {
            pool_result result;
            result.job = std::move(run.result);
            result.log = std::move(run.log);
            result.seconds = run.seconds;
            result.worker_pid = pid;
            return result;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            --alive_;
        }
        switch (run.end) {
        case job_end::not_started:
            if (attempt < k_handover_attempts && start_worker(worker, index, true, failures_in_a_row).end == start_end::ready)
                continue;
            return outcome(pool_outcome::worker_died, "the worker process ended before it took the job (" +
                                                          run.death + ")");
        case job_end::died: {
            pool_result died = outcome(pool_outcome::worker_died,
                                       "the worker process died while it ran the job (" + run.death + ")",
                                       std::move(run.log), run.seconds);
            died.worker_pid = pid;
            return died;
        }
        case job_end::timed_out:
        case job_end::finished:
            break;
        }
        pool_result late = outcome(pool_outcome::timed_out, "timed out; its worker process was stopped and replaced",
                                   std::move(run.log), run.seconds);
        late.worker_pid = pid;
        return late;
    }
}

// The worker and its failure count belong to this thread alone and need no lock; only the pool's
// shared counters and queue do.
void worker_pool::run_slot(unsigned index) {
    worker_process worker;
    int failures_in_a_row = 0;
    if (!first_start(worker, index, failures_in_a_row)) return;
    auto retry = k_first_retry;
    for (;;) {
        if (!worker.running()) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (nothing_left_to_start_for()) break;
            }
            if (start_worker(worker, index, true, failures_in_a_row).end != start_end::ready) {
                // The answer can be ignored, as the top of the loop checks again whether a worker
                // is still needed.
                pause_before_a_start(retry);
                continue;
            }
            retry = k_first_retry;
        }
        queued job{};
        // When the worker ended while idle, neither branch below applies and the next round
        // replaces it.
        const taken next = take_job(worker, index, job);
        if (next == taken::finish) break;
        if (next == taken::job) job.promise.set_value(run_on(worker, index, job, failures_in_a_row));
    }
    // A worker that is already gone was taken off alive_ when its end was seen, so only a live one
    // is counted down here.
    if (worker.running()) {
        worker.stop();
        std::lock_guard<std::mutex> lock(mutex_);
        --alive_;
    }
}

}  // namespace bgrm_tool
