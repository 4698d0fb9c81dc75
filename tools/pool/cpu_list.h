// SPDX-License-Identifier: MIT
// CPU lists as Linux writes them ("0-3,8,10-11"), for confining a worker.
#ifndef BGRM_TOOLS_CPU_LIST_H
#define BGRM_TOOLS_CPU_LIST_H

#include <optional>
#include <string>
#include <vector>

namespace bgrm_tool {

// The CPUs this process may run on, in increasing order.
std::vector<int> usable_cpus();

std::string format_cpu_list(const std::vector<int> &cpus);
std::optional<std::vector<int>> parse_cpu_list(const std::string &text);

// Confines the calling thread (and the threads it starts afterwards) to cpus.
bool confine_to_cpus(const std::vector<int> &cpus);

// How a pool's workers share the CPUs.
enum class cpu_placement {
    shared,   // no worker is confined: one worker's model run may use every CPU
    pinned,   // each worker is confined to a slice of its own
    runtime,  // each worker's runtime threads are confined to its slice (they
              // are made while the model loads); its own thread, which
              // decodes and writes, is free again afterwards
};

// BGRM_POOL_PLACEMENT=shared|pinned|runtime, for measuring; otherwise the
// default, chosen from the measurements in docs/benchmarks.md.
cpu_placement placement_from_environment();

// One CPU list per worker: the usable CPUs cut into that many slices of
// (nearly) equal size, or, with more workers than CPUs, one CPU each in turn.
std::vector<std::string> worker_cpu_slices(const std::vector<int> &cpus, unsigned workers);

}  // namespace bgrm_tool

#endif
