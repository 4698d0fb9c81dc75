// SPDX-License-Identifier: MIT
#include "worker_main.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cpu_list.h"
#include "exit_status.h"
#include "job_call.h"
#include "model_turns.h"
#include "worker_protocol.h"

namespace bgrm_tool {

namespace {

bool is_seqpacket_socket(int fd) {
    int type = 0;
    socklen_t length = sizeof type;
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_SEQPACKET;
}

// The worker belongs to the pool: it ends when the pool's process does (even
// mid-job), keeps none of the pool's other descriptors (a client's socket
// held here would keep that connection open), and leaves interrupts and
// termination requests to the pool, which decides when running jobs stop.
bool detach_from_everything_but_the_pool(pid_t parent, bool turns) {
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) return false;
    close_range(turns ? k_worker_turns_fd + 1 : k_worker_channel_fd + 1, ~0U, 0);
    signal(SIGINT, SIG_IGN);
    signal(SIGTERM, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    return true;
}

// The library's lines go to the worker's standard error, which the pool reads.
bool load_model(int channel, const std::string &model) {
    const std::string reason = open_job_session(model, write_line_to_stream, stderr);
    if (reason.empty()) return send_message(channel, {"ready"});
    send_message(channel, {"failed", reason});
    return false;
}

void serve_jobs(int channel) {
    while (const auto request = receive_message(channel)) {
        const auto job = parse_job_message(*request);
        if (!job || !send_message(channel, {"started"})) return;
        const job_result result = call_image_job(job->input, job->output, job->settings, write_line_to_stream, stderr);
        std::fflush(stderr);
        if (!send_message(channel, done_message(result))) return;
    }
}

}  // namespace

bool is_worker_invocation(int argc, char **argv) { return argc >= 2 && std::strcmp(argv[1], k_worker_flag) == 0; }

int run_worker_process(int argc, char **argv) {
    if (argc != 7 || !is_seqpacket_socket(k_worker_channel_fd)) {
        std::fputs("bgrm: --pool-worker is started by bgrm itself\n", stderr);
        return k_exit_usage;
    }
    const pid_t parent = static_cast<pid_t>(std::strtol(argv[2], nullptr, 10));
    const bool turns = std::strcmp(argv[6], k_runs_in_turns) == 0;
    if (!detach_from_everything_but_the_pool(parent, turns)) return k_exit_cannot_start;
    // Without its turn the worker still runs, only alongside the others.
    if (turns) take_model_turns(k_worker_turns_fd);
    const int channel = k_worker_channel_fd;
    const std::string cpus = argv[4];
    const bool runtime_only = std::strcmp(argv[5], k_confine_runtime) == 0;
    const std::vector<int> all = usable_cpus();
    if (!cpus.empty()) {
        const auto list = parse_cpu_list(cpus);
        if (!list || !confine_to_cpus(*list)) {
            send_message(channel, {"failed", "cannot confine the worker to CPUs " + cpus});
            return k_exit_cannot_start;
        }
    }

    hold_start_for_tests();
    const bool loaded = load_model(channel, argv[3]);
    if (runtime_only) confine_to_cpus(all);
    if (loaded) serve_jobs(channel);
    bgrm_job_close();
    return loaded ? k_exit_ok : k_exit_cannot_start;
}

}  // namespace bgrm_tool
