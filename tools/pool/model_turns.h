// SPDX-License-Identifier: MIT
// One model run at a time across a pool's workers.
//
// The runtime's runs are bound by the memory, not by the cores: on an idle
// 15-core machine four runs at once, each on CPUs of its own, took about four
// times as long as one alone, while a worker's decoding and writing beside
// another's run cost little (docs/benchmarks.md). So a pool's workers take
// turns at the runtime's Run, and every other step of a call still overlaps.
//
// The turn is a robust mutex in memory that the pool shares with every
// worker, so a worker that dies in a run hands it on. A run waits for its turn
// only so long: a model that stalls on some image, or a machine so loaded that
// a run takes longer, makes the workers run side by side again, as without
// turns, rather than stuck.
//
// The library reaches the runtime only through the function table that
// OrtGetApiBase gives it. This binary defines that function itself (exported,
// so that the library's reference binds to it); until a worker takes turns
// it hands out the runtime's own table, untouched.
#ifndef BGRM_TOOLS_MODEL_TURNS_H
#define BGRM_TOOLS_MODEL_TURNS_H

#include <chrono>

namespace bgrm_tool {

// The worker's end of the pool's turn file, handed over at this descriptor.
constexpr int k_worker_turns_fd = 4;

// How long a worker's run waits for its turn: a few of the default model's
// runs on a machine of a few cores (about half a second each on 15).
constexpr std::chrono::milliseconds k_longest_turn_wait{3000};

// BGRM_POOL_TURNS=0 lets a pool's workers run the model at the same time,
// for measuring; by default they take turns.
bool turns_from_environment();

// Makes the shared memory holding the turn, as a descriptor for a pool to
// hand to its workers; -1 when it cannot (the workers then run without turns).
int make_turn_file();

// Called by a worker before the model loads: from here each Run waits for its
// turn, at most longest_wait. Takes over turn_fd (closed here). False when
// the turn cannot be mapped (the worker runs without turns).
bool take_model_turns(int turn_fd, std::chrono::milliseconds longest_wait = k_longest_turn_wait);

// What this process's runs did, for the tests.
struct turn_counts {
    unsigned long waiting;       // runs waiting for their turn now
    unsigned long in_turn;       // runs made in their turn
    unsigned long out_of_turn;   // runs that waited longest_wait and went ahead
};
turn_counts model_turn_counts();

}  // namespace bgrm_tool

#endif
