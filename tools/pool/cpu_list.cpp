// SPDX-License-Identifier: MIT
#include "cpu_list.h"

#include <sched.h>

#include <cstdlib>
#include <cstring>

namespace bgrm_tool {

namespace {

// Finds the CPUs open to this process, converts between CPU numbers and range text, and cuts a set
// of CPUs into one list per worker. The slices are made with format_cpu_list, and parse_cpu_list
// turns such text back into the numbers that confine_to_cpus takes. How workers are placed is a
// separate choice, read from the environment.
constexpr cpu_placement k_default_placement = cpu_placement::shared;

}  // namespace

std::vector<int> usable_cpus() {
    std::vector<int> cpus;
    cpu_set_t set;
    CPU_ZERO(&set);
    // Process id 0 means the calling thread. On failure the list is empty, for which
    // worker_cpu_slices returns no slices.
    if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    return cpus;
}

std::string format_cpu_list(const std::vector<int> &cpus) {
    std::string text;
    for (std::size_t i = 0; i < cpus.size();) {
        // j runs to the end of a stretch of consecutive numbers, so the input must be in
        // increasing order for ranges to form.
        std::size_t j = i;
        while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) ++j;
        if (!text.empty()) text += ',';
        text += std::to_string(cpus[i]);
        if (j > i) text += '-' + std::to_string(cpus[j]);
        i = j + 1;
    }
    return text;
}

std::optional<std::vector<int>> parse_cpu_list(const std::string &text) {
    std::vector<int> cpus;
    std::size_t at = 0;
    // Reads digits from the shared position at. It stops once the value reaches CPU_SETSIZE, so a
    // long number cannot overflow, and it fails when there is no digit or the value is too large.
    auto number = [&](int &value) {
        const std::size_t start = at;
        long v = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && v < CPU_SETSIZE) v = v * 10 + (text[at++] - '0');
        value = static_cast<int>(v);
        return at > start && v < CPU_SETSIZE;
    };
    while (at < text.size()) {
        int first = 0, last = 0;
        if (!number(first)) return std::nullopt;
        last = first;
        if (at < text.size() && text[at] == '-') {
            ++at;
            // A descending range such as "3-1" is refused.
            if (!number(last) || last < first) return std::nullopt;
        }
        for (int cpu = first; cpu <= last; ++cpu) cpus.push_back(cpu);
        if (at < text.size() && text[at++] != ',') return std::nullopt;
    }
    if (cpus.empty()) return std::nullopt;
    return cpus;
}

bool confine_to_cpus(const std::vector<int> &cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Each number must lie below CPU_SETSIZE, as parse_cpu_list ensures.
    for (int cpu : cpus) CPU_SET(cpu, &set);
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

cpu_placement placement_from_environment() {
    const char *text = std::getenv("BGRM_POOL_PLACEMENT");
    if (text && std::strcmp(text, "shared") == 0) return cpu_placement::shared;
    if (text && std::strcmp(text, "pinned") == 0) return cpu_placement::pinned;
    if (text && std::strcmp(text, "runtime") == 0) return cpu_placement::runtime;
    return k_default_placement;
}

std::vector<std::string> worker_cpu_slices(const std::vector<int> &cpus, unsigned workers) {
    std::vector<std::string> slices;
    if (cpus.empty()) return slices;
    for (unsigned w = 0; w < workers; ++w) {
        // With 6 workers on CPUs 0 to 3, the slices are 0, 1, 2, 3, 0, 1.
        if (workers >= cpus.size()) {
            slices.push_back(std::to_string(cpus[w % cpus.size()]));
            continue;
        }
        // Each slice ends where the next begins, so no CPU is lost or shared. For 8 CPUs and 3
        // workers the bounds are 0, 2, 5 and 8, giving 2, 3 and 3 CPUs.
        const std::size_t first = cpus.size() * w / workers, last = cpus.size() * (w + 1) / workers;
        slices.push_back(format_cpu_list(std::vector<int>(cpus.begin() + first, cpus.begin() + last)));
    }
    return slices;
}

}  // namespace bgrm_tool
