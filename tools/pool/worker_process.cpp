// SPDX-License-Identifier: MIT
#include "worker_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/pidfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "job_directory.h"
#include "model_turns.h"
#include "owned_fd.h"
#include "worker_main.h"

// Spawns a worker process, exchanges messages with it over a socket pair, collects its standard
// error and cleans up after it. A worker_process is first started; then idle waits and jobs may
// follow one another until the worker ends, and start can be called again on the same object.
// Start, idle wait and job share one poll loop, wait_for_message, which reports why the wait
// ended. The shared state hangs on pid_: while it is positive there is a child to reap, and reap
// alone collects it, resets pid_, closes the descriptors and removes the scratch directory.
// Nothing here takes a lock.
extern char **environ;

namespace bgrm_tool {

namespace {

// The tail of a worker's standard error that a job keeps: enough for the
// library's lines and a crash report, bounded against a chatty worker.
constexpr std::size_t k_log_limit = 64 * 1024;
// How long stop() waits for the worker to leave by itself before it sends SIGKILL.
constexpr auto k_stop_grace = std::chrono::seconds(5);

// Descriptors above the three standard ones and the channel's number, so that
// the dup2 calls of the spawn always copy (and so clear close-on-exec).
constexpr int k_first_private_fd = 10;

// Takes over fd: the original is closed even when the copy fails, so the caller then holds nothing
// but the -1 returned. A negative fd passes through, which lets start() make several calls and
// check the results together.
int move_high(int fd) {
    if (fd < 0) return fd;
    const int high = fcntl(fd, F_DUPFD_CLOEXEC, k_first_private_fd);
    close(fd);
    return high;
}

// Keeps the newest bytes, since a crash report comes last. With 65,000 bytes held and 4,096 added
// the log has 69,096, so the oldest 3,560 are erased and 65,536 remain.
void append_bounded(std::string &log, const char *data, std::size_t size) {
    log.append(data, size);
    if (log.size() > k_log_limit) log.erase(0, log.size() - k_log_limit);
}

// Reads what the worker has written so far, without waiting; false once
// the pipe has reached its end.
bool drain(int fd, std::string &log) {
    // This loop relies on the O_NONBLOCK that start() sets on the log pipe; on a blocking pipe the
    // read after the last byte would hang until the worker wrote again.
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got > 0) {
            append_bounded(log, buffer, static_cast<std::size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        // Zero means that every writing end is closed. A negative result is normally EAGAIN, an
        // empty pipe that is still open, and so counts as open.
        return got < 0;
    }
}

std::string make_scratch_directory(const std::string &parent, std::string &error) {
    const std::string made = make_private_directory(parent, "bgrm-worker");
    if (made.empty()) error = "cannot make a temporary directory for a worker: " + std::string(std::strerror(errno));
    return made;
}

// This process's environment with TMPDIR replaced.
std::vector<std::string> environment_with_tmpdir(const std::string &tmpdir) {
    std::vector<std::string> variables;
    // An inherited TMPDIR is left out, not just followed by the new one: with two entries of one
    // name, a lookup commonly finds the first.
    for (char **entry = environ; *entry; ++entry)
        if (std::strncmp(*entry, "TMPDIR=", 7) != 0) variables.emplace_back(*entry);
    variables.push_back("TMPDIR=" + tmpdir);
    return variables;
}

// Turns a waitpid status into words that fit inside a sentence, such as "exited with status 1" or
// "killed by signal 9 (Killed)".
std::string describe_wait_status(int status) {
    if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const int signal_number = WTERMSIG(status);
        return "killed by signal " + std::to_string(signal_number) + " (" + strsignal(signal_number) + ")";
    }
    return "ended";
}

// Poll takes milliseconds, with -1 for no limit. Rounding up keeps 0.4 ms from becoming 0, which
// would make the caller spin until the deadline. The cap of one minute keeps the value within an
// int: with 90 s left the first poll gets 60,000 and the next about 30,000, so a timeout from poll
// alone does not mean that the deadline has come.
int poll_timeout_ms(pool_clock::time_point deadline) {
    if (deadline == pool_clock::time_point::max()) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - pool_clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60 * 1000));
}

// The %g format drops needless zeros: 120,000 ms gives "120 s" and 1,500 ms gives "1.5 s".
std::string seconds_text(std::chrono::milliseconds duration) {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", static_cast<double>(duration.count()) / 1000.0);
    return text;
}

start_result cannot_start(const char *what) {
    return {start_end::failed, what + std::string(": ") + std::strerror(errno)};
}

}  // namespace

doorbell::doorbell() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

doorbell::~doorbell() {
    if (fd_ >= 0) close(fd_);
}

// Adds one to the eventfd's counter. Rings that come before an answer merge into one wake-up, so
// the waiter must look at the state itself and not count rings. The write can be ignored when the
// counter is full, because the descriptor is readable then anyway.
void doorbell::ring() {
    const std::uint64_t one = 1;
    const ssize_t ignored = write(fd_, &one, sizeof one);
    (void)ignored;
}

// One read takes the whole count and sets it to zero, so three rings need one answer. The
// descriptor does not block, so answering without a ring returns at once.
void doorbell::answer() {
    std::uint64_t count = 0;
    const ssize_t ignored = read(fd_, &count, sizeof count);
    (void)ignored;
}

start_result worker_process::start(const worker_launch &launch, const wake_call &wake) {
    // Ends a worker left from an earlier start and removes its directory, so the members below can
    // be filled anew.
    stop();
    startup_log_.clear();
    idle_log_.clear();
    death_.clear();
    int pair[2];
    int log_pipe[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        return cannot_start("cannot create the worker's channel");
    // The owned_fd locals close the descriptors on each early return, until release() hands two of
    // them to the members.
    owned_fd ours(move_high(pair[0])), theirs(move_high(pair[1]));
    if (pipe2(log_pipe, O_CLOEXEC) != 0) return cannot_start("cannot create a pipe");
    owned_fd log_read(move_high(log_pipe[0])), log_write(move_high(log_pipe[1]));
    if (ours.get() < 0 || theirs.get() < 0 || log_read.get() < 0 || log_write.get() < 0)
        return cannot_start("cannot set up the worker's descriptors");
    // The pool keeps its own turn descriptor: move_high closes what it is given, so it gets a
    // fresh duplicate.
    owned_fd turns(launch.turn_fd < 0 ? -1 : move_high(fcntl(launch.turn_fd, F_DUPFD_CLOEXEC, 0)));

    std::string error;
    scratch_ = make_scratch_directory(launch.scratch_parent, error);
    if (scratch_.empty()) return {start_end::failed, error};
    std::vector<std::string> variables = environment_with_tmpdir(scratch_);
    std::vector<char *> envp;
    // The pointers lead into the strings of variables, so that vector must stay unchanged until
    // the spawn. The same holds for args and argv below.
    for (std::string &variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);

    const std::string parent = std::to_string(getpid());
    std::vector<std::string> args{"bgrm", k_worker_flag, parent, launch.model, launch.cpus,
                                  launch.runtime_only ? k_confine_runtime : k_confine_process,
                                  turns.get() >= 0 ? k_runs_in_turns : k_runs_alone};
    std::vector<char *> argv;
    for (std::string &arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // A dup2 copy does not carry close-on-exec, so the worker keeps just these numbers, while the
    // originals, all opened close-on-exec, vanish at the exec.
    posix_spawn_file_actions_adddup2(&actions, log_write.get(), STDERR_FILENO);
    posix_spawn_file_actions_adddup2(&actions, theirs.get(), k_worker_channel_fd);
    if (turns.get() >= 0) posix_spawn_file_actions_adddup2(&actions, turns.get(), k_worker_turns_fd);
    // The worker runs the very binary of this process, even if the file has
    // been replaced on disk since.
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The child's ends are the child's alone from here: its death closes
    // them, which is what the waits below see.
    theirs.reset();
    log_write.reset();
    // posix_spawn returns the error number instead of setting errno, hence strerror(spawned). pid_
    // is not set yet, so reap would do nothing and the directory is removed here.
    if (spawned != 0) {
        remove_scratch();
        return {start_end::failed, std::string("cannot start a worker process: ") + std::strerror(spawned)};
    }

    pid_ = pid;
    channel_ = ours.release();
    log_ = log_read.release();
    log_open_ = true;
    // Needed by drain, which reads until the pipe is empty.
    fcntl(log_, F_SETFL, O_NONBLOCK);
    pidfd_ = pidfd_open(pid_, 0);

    message hello;
    const auto deadline = pool_clock::now() + launch.start_timeout;
    const wait_end end = wait_for_message(deadline, hello, startup_log_, wake);
    if (end == wait_end::message && hello.size() == 1 && hello[0] == "ready") return {};
    start_result failed{start_end::failed, {}};
    switch (end) {
    case wait_end::message:
        if (hello.size() == 2 && hello[0] == "failed") failed = {start_end::refused, hello[1]};
        else failed.reason = "the worker process sent an unreadable greeting";
        break;
    case wait_end::closed:
        // reap sets pid_ to -1, so the kill_and_reap after the switch does nothing in this case.
        // In the other cases the process may still run, and it is killed there.
        failed = {start_end::died, "the worker process ended while it started (" + reap() + ")"};
        break;
    case wait_end::deadline:
        failed.reason = "the worker process was not ready within " + seconds_text(launch.start_timeout) +
                        " (it was stopped)";
        break;
    case wait_end::woken:
        failed = {start_end::abandoned, "stopped while it started"};
        break;
    }
    kill_and_reap();
    return failed;
}

// There is no deadline, so poll sleeps until something happens. What the worker writes meanwhile
// gathers in idle_log_ and opens the log of its next job.
bool worker_process::wait_idle(const wake_call &wake) {
    if (pid_ <= 0) return false;
    message unasked;
    switch (wait_for_message(pool_clock::time_point::max(), unasked, idle_log_, wake)) {
    case wait_end::woken:
        return true;
    case wait_end::closed:
        reap();
        return false;
    case wait_end::message:
    case wait_end::deadline:
        break;
    }
    // A message nobody asked for: the worker no longer follows the protocol.
    kill_and_reap();
    // kill_and_reap has just set death_, so the text becomes "sent a message while it was idle
    // (killed by signal 9 (Killed))".
    death_ = "sent a message while it was idle (" + death_ + ")";
    return false;
}

// Every wait watches the channel, the log, the process and the doorbell. A
// message the worker sent before it died is already on the channel when its
// death shows, so the channel is read first.
worker_process::wait_end worker_process::wait_for_message(pool_clock::time_point deadline, message &received,
                                                          std::string &log, const wake_call &wake) {
    for (;;) {
        // Descriptors of -1 are left out by poll.
        pollfd fds[4] = {{channel_, POLLIN, 0},
                         {log_open_ ? log_ : -1, POLLIN, 0},
                         {pidfd_, POLLIN, 0},
                         {wake.bell ? wake.bell->fd() : -1, POLLIN, 0}};
        const int timeout = poll_timeout_ms(deadline);
        const int ready = poll(fds, 4, timeout);
        if (ready < 0 && errno != EINTR) return wait_end::closed;
        if (ready < 0) continue;
        // Once the log has reached its end it must leave the poll set, or its hang-up would wake
        // every later poll at once.
        if (fds[1].revents) log_open_ = drain(log_, log);
        if (fds[0].revents & POLLIN) {
            auto got = receive_message(channel_);
            // Lines written after the poll returned but before the message was sent are picked up
            // here, so the log is complete up to the message.
            if (log_open_) log_open_ = drain(log_, log);
            if (!got) return wait_end::closed;
            received = std::move(*got);
            return wait_end::message;
        }
        if ((fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) || fds[2].revents) {
            if (log_open_) log_open_ = drain(log_, log);
            return wait_end::closed;
        }
        if (fds[3].revents) {
            // The bell is answered before the question is asked. In the other order, a ring
            // between the question and the read would be wiped out and the change behind it
            // missed.
            wake.bell->answer();
            if (!wake.stop_waiting || wake.stop_waiting()) return wait_end::woken;
        }
        // Reached with ready at 0 also when just the one-minute cap ran out; the clock decides,
        // and the loop goes on if time is left.
        if (ready == 0 && timeout >= 0 && pool_clock::now() >= deadline) return wait_end::deadline;
    }
}

job_run worker_process::run(const job_request &job, pool_clock::time_point deadline,
                            const std::function<void()> &started) {
    job_run run;
    run.log = std::exchange(idle_log_, {});
    const auto start = pool_clock::now();
    if (!send_message(channel_, job_message(job))) {
        run.end = job_end::not_started;
        run.death = reap();
        return run;
    }
    message reply;
    // No wake call is passed, so a ring does not interrupt a running job. The deadline is a point
    // in time, so this wait and the one after "started" share it.
    wait_end end = wait_for_message(deadline, reply, run.log);
    if (end == wait_end::message && reply.size() == 1 && reply[0] == "started") {
        started();
        end = wait_for_message(deadline, reply, run.log);
    } else if (end == wait_end::closed) {
        // Gone before it said it took the job: the job never ran.
        run.end = job_end::not_started;
        run.death = reap();
        return run;
    }
    run.seconds = std::chrono::duration<double>(pool_clock::now() - start).count();
    if (end == wait_end::deadline) {
        run.end = job_end::timed_out;
        kill_and_reap();
        return run;
    }
    // A closed channel gives no result, and neither does a message that is not a valid "done";
    // both end as died.
    const auto result = end == wait_end::message ? parse_done_message(reply) : std::nullopt;
    if (!result) {
        run.end = job_end::died;
        run.death = end == wait_end::closed ? reap() : "sent an unreadable answer";
        // After an unreadable answer the worker may still be alive. It is out of step with the
        // protocol, so it is killed and not used again.
        if (running()) kill_and_reap();
        return run;
    }
    run.result = *result;
    return run;
}

// Blocks until the child is gone. The directory is removed after the wait, when the worker can no
// longer write into it. Without a child it changes nothing and returns "ended".
std::string worker_process::reap() {
    if (pid_ <= 0) return "ended";
    int status = 0;
    pid_t got;
    do {
        got = waitpid(pid_, &status, 0);
    } while (got < 0 && errno == EINTR);
    pid_ = -1;
    close_descriptors();
    remove_scratch();
    death_ = got > 0 ? describe_wait_status(status) : "ended";
    return death_;
}

void worker_process::remove_scratch() {
    if (scratch_.empty()) return;
    std::error_code ec;
    // Errors go into ec, which is not read: a failed removal does not throw, which matters because
    // the destructor comes through here.
    std::filesystem::remove_all(scratch_, ec);
    scratch_.clear();
}

void worker_process::kill_and_reap() {
    // This check is vital: kill with a pid of -1 would signal every process this user may signal.
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    reap();
}

void worker_process::stop() {
    if (pid_ <= 0) {
        close_descriptors();
        remove_scratch();
        return;
    }
    // The end of the channel is the worker's signal to shut the library down.
    shutdown(channel_, SHUT_RDWR);
    if (pidfd_ >= 0) {
        pollfd exited{pidfd_, POLLIN, 0};
        const int ms = static_cast<int>(std::chrono::milliseconds(k_stop_grace).count());
        while (poll(&exited, 1, ms) < 0 && errno == EINTR) {
        }
        // No event after the wait means that the worker is still there, or that poll failed.
        if (exited.revents == 0) kill(pid_, SIGKILL);
    } else {
        // Without a pidfd there is nothing to wait on for a limited time, so the worker is killed
        // straight away.
        kill(pid_, SIGKILL);
    }
    reap();
}

// Each descriptor becomes -1, which makes a second call harmless and lets poll skip it.
void worker_process::close_descriptors() {
    for (int *fd : {&channel_, &log_, &pidfd_}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
    log_open_ = false;
}

}  // namespace bgrm_tool
