// SPDX-License-Identifier: MIT
// The worker side of the pool: a hidden mode of the bgrm binary, started by
// worker_process (never by a user), that holds its own library state and runs
// the jobs it is sent one at a time.
#ifndef BGRM_TOOLS_WORKER_MAIN_H
#define BGRM_TOOLS_WORKER_MAIN_H

namespace bgrm_tool {

// The first argument that selects the mode, and the descriptor of the
// channel to the pool, which the pool puts in place before the exec.
constexpr const char k_worker_flag[] = "--pool-worker";
constexpr int k_worker_channel_fd = 3;

// Whether CPUS holds the whole worker or only the runtime's threads.
constexpr const char k_confine_process[] = "process";
constexpr const char k_confine_runtime[] = "runtime";

// Whether the worker takes turns at the model's run with the pool's other
// workers (model_turns.h), through the turn file on descriptor 4.
constexpr const char k_runs_in_turns[] = "turns";
constexpr const char k_runs_alone[] = "alone";

bool is_worker_invocation(int argc, char **argv);

// bgrm --pool-worker PARENT_PID MODEL CPUS SCOPE RUNS, with the channel on
// descriptor 3 and standard error going to the pool. CPUS is a CPU list
// ("0-3,8") the worker confines itself to, or "" for no confinement; with
// SCOPE "runtime" the confinement is lifted from the worker's own thread
// once the model (and with it the runtime's thread pool) is loaded. RUNS
// "turns" has the turn file on descriptor 4.
int run_worker_process(int argc, char **argv);

// Test builds only (start_hold.cpp): lets a test hold a worker just before it
// loads the model. Does nothing in other builds.
void hold_start_for_tests();

}  // namespace bgrm_tool

#endif
