#include "worker_pool.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "job_directory.h"

namespace bgrm_tool {

namespace {

// A worker that cannot be replaced is tried again after a pause that grows
// to a ceiling, so that a missing model file does not make a busy loop.
constexpr auto k_first_retry = std::chrono::milliseconds(200);
constexpr auto k_last_retry = std::chrono::seconds(10);

// How often a job goes to a fresh worker when the one it was handed to was
// already gone (so it never ran); past that it fails.
constexpr int k_handover_attempts = 3;

// A job whose deadline came before any worker took it, whether its caller or
// a worker noticed first.
const char k_waited_too_long[] = "timed out while waiting for a worker";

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

worker_pool::~worker_pool() {
    finish();
    if (scratch_root_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(scratch_root_, ec);
}

std::string worker_pool::start() {
    scratch_root_ = make_private_directory(temporary_root(), "bgrm-pool");
    if (scratch_root_.empty())
        return "cannot make a temporary directory " + temporary_root() + "/bgrm-pool-XXXXXX: " + std::strerror(errno);
    scratch_cleanup_.hold(scratch_root_);
    for (unsigned i = 0; i < settings_.workers; ++i) slots_.emplace_back(&worker_pool::run_slot, this, i);
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return first_starts_done_ == settings_.workers; });
    return first_start_failure_;
}

std::string worker_pool::startup_log() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return startup_log_;
}

job_ticket worker_pool::submit(pool_job job) {
    job_ticket ticket;
    ticket.deadline = job.deadline;
    queued entry{0, std::move(job), {}};
    ticket.result = entry.promise.get_future();
    std::unique_lock<std::mutex> lock(mutex_);
    entry.id = ticket.id = next_id_++;
    if (alive_ == 0 && !no_worker_reason_.empty()) {
        const std::string reason = no_worker_reason_;
        lock.unlock();
        entry.promise.set_value(outcome(pool_outcome::no_worker, reason));
        return ticket;
    }
    waiting_.push_back(std::move(entry));
    lock.unlock();
    changed_.notify_all();
    return ticket;
}

pool_result worker_pool::wait(job_ticket &ticket) {
    std::future<pool_result> &result = ticket.result;
    if (ticket.deadline != pool_clock::time_point::max() &&
        result.wait_until(ticket.deadline) != std::future_status::ready && withdraw(ticket.id))
        return outcome(pool_outcome::timed_out, k_waited_too_long);
    // Running (or done): the worker's slot ends it by the deadline.
    return result.get();
}

bool worker_pool::withdraw(std::uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = std::find_if(waiting_.begin(), waiting_.end(), [&](const queued &q) { return q.id == id; });
    if (found == waiting_.end()) return false;
    waiting_.erase(found);
    return true;
}

pool_status worker_pool::status() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return {settings_.workers, alive_, waiting_.size(), running_, restarts_};
}

void worker_pool::finish() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        finishing_ = true;
    }
    changed_.notify_all();
    for (std::thread &slot : slots_)
        if (slot.joinable()) slot.join();
}

bool worker_pool::start_worker(worker_process &worker, unsigned index, bool replacing) {
    worker_launch launch;
    launch.model = settings_.model;
    if (index < settings_.worker_cpus.size()) launch.cpus = settings_.worker_cpus[index];
    launch.runtime_only = settings_.confine_runtime_only;
    launch.scratch_parent = scratch_root_;
    const std::string failure = worker.start(launch);

    std::unique_lock<std::mutex> lock(mutex_);
    if (!replacing) {
        ++first_starts_done_;
        if (!failure.empty() && first_start_failure_.empty()) first_start_failure_ = failure;
        if (failure.empty() && startup_log_.empty()) startup_log_ = worker.startup_log();
    }
    if (failure.empty()) {
        ++alive_;
        if (replacing) ++restarts_;
        no_worker_reason_.clear();
    } else if (replacing && alive_ == 0) {
        // Nobody is left to run what waits: it fails now rather than never.
        no_worker_reason_ = "no worker could be started: " + failure;
        const std::string reason = no_worker_reason_;
        lock.unlock();
        fail_waiting_jobs(pool_outcome::no_worker, reason);
        lock.lock();
    }
    lock.unlock();
    changed_.notify_all();
    return failure.empty();
}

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

bool worker_pool::take_job(queued &job) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return finishing_ || !waiting_.empty(); });
        if (waiting_.empty()) return false;
        job = std::move(waiting_.front());
        waiting_.pop_front();
        if (job.job.deadline > pool_clock::now()) return true;
        lock.unlock();
        job.promise.set_value(outcome(pool_outcome::timed_out, k_waited_too_long));
        lock.lock();
    }
}

pool_result worker_pool::run_on(worker_process &worker, unsigned index, queued &job) {
    const job_request request{job.job.input, job.job.output, job.job.settings};
    for (int attempt = 1;; ++attempt) {
        const int pid = worker.pid();
        bool started = false;
        job_run run = worker.run(request, job.job.deadline, [&] {
            std::lock_guard<std::mutex> lock(mutex_);
            ++running_;
            started = true;
        });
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
            if (attempt < k_handover_attempts && start_worker(worker, index, true)) continue;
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

void worker_pool::run_slot(unsigned index) {
    worker_process worker;
    if (!start_worker(worker, index, false)) return;
    auto retry = k_first_retry;
    for (;;) {
        if (!worker.running()) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (finishing_ && waiting_.empty()) break;
            }
            if (!start_worker(worker, index, true)) {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait_for(lock, retry, [&] { return finishing_ && waiting_.empty(); });
                retry = std::min<std::chrono::milliseconds>(retry * 2, k_last_retry);
                continue;
            }
            retry = k_first_retry;
        }
        queued job{};
        if (!take_job(job)) break;
        job.promise.set_value(run_on(worker, index, job));
    }
    if (worker.running()) {
        worker.stop();
        std::lock_guard<std::mutex> lock(mutex_);
        --alive_;
    }
}

}  // namespace bgrm_tool
