// SPDX-License-Identifier: MIT
// Work on a large image cut into parts, one thread per part and usable CPU.
#ifndef BGRM_TOOLS_PARALLEL_PARTS_H
#define BGRM_TOOLS_PARALLEL_PARTS_H

#include <cstddef>
#include <cstdint>
#include <functional>

namespace bgrm_tool {

// The CPUs this process may run on (at least 1).
std::size_t usable_cpu_count();

// Calls work(begin, end) over [0, count) in parts of at least min_part
// items, on up to one thread per usable CPU and at most max_parts; returns
// when all are done. A thread that cannot be started leaves its part to the
// caller's thread.
void in_parts(std::size_t count, std::size_t min_part, const std::function<void(std::size_t, std::size_t)> &work,
              std::size_t max_parts = SIZE_MAX);

}  // namespace bgrm_tool

#endif
