// SPDX-License-Identifier: MIT
#include "parallel_parts.h"

#include <sched.h>

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

namespace bgrm_tool {

// Splits a range of items into contiguous parts and runs them on threads, the caller's own
// included, within the CPUs the scheduler allows this process.
std::size_t usable_cpu_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? std::max<std::size_t>(1, CPU_COUNT(&set)) : 1;
}

void in_parts(std::size_t count, std::size_t min_part, const std::function<void(std::size_t, std::size_t)> &work,
              std::size_t max_parts) {
    const std::size_t most = std::max<std::size_t>(1, std::min(usable_cpu_count(), max_parts));
    // 10 items with min_part 3 and 8 usable CPUs give 10 / 3 = 3 parts: [0, 3), [3, 6) and [6,
    // 10). An empty range still gives one part, so work(0, 0) is called once.
    const std::size_t parts = std::clamp<std::size_t>(count / std::max<std::size_t>(min_part, 1), 1, most);
    const auto part = [&](std::size_t k) { work(count * k / parts, count * (k + 1) / parts); };
    std::vector<std::thread> threads;
    for (std::size_t k = 1; k < parts; ++k) {
        try {
            threads.emplace_back(part, k);
        } catch (const std::system_error &) {
            break;
        }
    }
    part(0);
    for (std::size_t k = threads.size() + 1; k < parts; ++k) part(k);
    for (std::thread &t : threads) t.join();
}

}  // namespace bgrm_tool
