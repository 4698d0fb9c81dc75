// SPDX-License-Identifier: MIT
#include "run_tool.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

// Runs a program in a child process, captures what it writes and reports how it ended. run_tool
// builds the argument and environment arrays, forks, and lets the child arrange its descriptors,
// directory and limits before execve. The parent meanwhile drains both streams to their end,
// sending a signal on the way if the launch asks for one, and reaps the child last. Waiting first
// could hang: a child blocked on a full pipe does not exit.
extern char **environ;

namespace cli_test {

namespace {

// Inherited entries named in changes are left out and those with a value are appended, so an
// override leaves no duplicate and std::nullopt simply removes the name.
std::vector<std::string> child_environment(const env_changes &changes) {
    std::vector<std::string> env;
    for (char **entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        if (changes.count(name) == 0) env.push_back(text);
    }
    for (const auto &[name, value] : changes)
        if (value) env.push_back(name + "=" + *value);
    return env;
}

// The pointers lead into the strings' own buffers, so the vector passed in must outlive the result
// unchanged. The closing null is the end mark execve needs.
std::vector<char *> c_strings(std::vector<std::string> &strings) {
    std::vector<char *> pointers;
    for (std::string &s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Reads both descriptors until each reports its end (EOF, or EIO on a
// pseudo-terminal whose other side has closed), signalling the tool when
// its standard error first holds the text the launch waits for.
void drain(int out_fd, int err_fd, std::string &out, std::string &err, pid_t pid, const launch_request &launch) {
    // With no signal to send, this starts as already done, which turns off both kill paths below.
    bool signalled = launch.signal == 0;
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string *sinks[2] = {&out, &err};
    int open_count = 2;
    while (open_count > 0) {
        // The 5 ms timeout lets signal_when be asked while the tool is silent; otherwise poll
        // blocks until a stream has something.
        if (poll(fds, 2, launch.signal_when && !signalled ? 5 : -1) < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("poll failed");
        }
        if (!signalled && launch.signal_when && launch.signal_when()) {
            kill(pid, launch.signal);
            signalled = true;
        }
        for (int i = 0; i < 2; ++i) {
            // Any event leads to a read, since a hang-up can arrive without POLLIN. poll skips the
            // negative descriptor of a closed stream.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
                // The search covers all of err so far, so text split across two reads is still
                // found.
                if (!signalled && !launch.signal_when && err.find(launch.signal_after) != std::string::npos) {
                    kill(pid, launch.signal);
                    signalled = true;
                }
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
}

}  // namespace

std::vector<std::string> run_result::err_lines() const {
    std::vector<std::string> lines;
    std::istringstream stream(err);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

run_result run_tool(const launch_request &launch) {
    std::vector<std::string> argv_strings{launch.exe.empty() ? BGRM_EXE : launch.exe};
    argv_strings.insert(argv_strings.end(), launch.args.begin(), launch.args.end());
    std::vector<std::string> env_strings = child_environment(launch.env);
    std::vector<char *> argv = c_strings(argv_strings);
    std::vector<char *> envp = c_strings(env_strings);

    int out_pipe[2];
    int err_read = -1, err_write = -1;
    // The dup2 copies made in the child lose the close-on-exec flag, so the tool keeps its
    // standard streams but not these originals.
    if (pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (launch.stderr_is_terminal) {
        if (openpty(&err_read, &err_write, nullptr, nullptr, nullptr) != 0)
            throw std::runtime_error("openpty failed");
        fcntl(err_read, F_SETFD, FD_CLOEXEC);
        fcntl(err_write, F_SETFD, FD_CLOEXEC);
    } else {
        int err_pipe[2];
        if (pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        err_read = err_pipe[0];
        err_write = err_pipe[1];
    }

    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        const int null_in = open("/dev/null", O_RDONLY);
        // Failed setup exits with 126 and a failed execve with 127. _exit avoids flushing stdio
        // buffers copied from the parent.
        if (null_in < 0 || dup2(null_in, 0) < 0 || dup2(out_pipe[1], 1) < 0 || dup2(err_write, 2) < 0) _exit(126);
        // The directory changes before execve, so a relative exe is looked up from cwd.
        if (!launch.cwd.empty() && chdir(launch.cwd.c_str()) != 0) _exit(126);
        const rlimit space{launch.address_space_bytes, launch.address_space_bytes};
        if (launch.address_space_bytes != 0 && setrlimit(RLIMIT_AS, &space) != 0) _exit(126);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // While the parent holds a write end, drain would never see that stream end.
    close(out_pipe[1]);
    close(err_write);

    run_result result;
    drain(out_pipe[0], err_read, result.out, result.err, pid, launch);
    int wait_status = 0;
    rusage usage{};
    while (wait4(pid, &wait_status, 0, &usage) < 0 && errno == EINTR) {
    }
    result.max_rss_kb = usage.ru_maxrss;
    result.exited = WIFEXITED(wait_status);
    result.status = result.exited ? WEXITSTATUS(wait_status) : -1;
    return result;
}

std::string describe(const run_result &result) {
    std::ostringstream text;
    if (result.exited)
        text << "exit status " << result.status;
    else
        text << "ended by a signal";
    text << "\n--- stdout ---\n" << result.out << "--- stderr ---\n" << result.err;
    return text.str();
}

}  // namespace cli_test
