// CPU lists as Linux writes them ("0-3,8,10-11"), for confining a worker.
#ifndef BGRM_TOOLS_CPU_LIST_H
#define BGRM_TOOLS_CPU_LIST_H

#include <optional>
#include <string>
#include <vector>

namespace bgrm_cli {

// The CPUs this process may run on, in increasing order.
std::vector<int> usable_cpus();

std::string format_cpu_list(const std::vector<int> &cpus);
std::optional<std::vector<int>> parse_cpu_list(const std::string &text);

// Confines the calling thread (and the threads it starts afterwards) to cpus.
bool confine_to_cpus(const std::vector<int> &cpus);

}  // namespace bgrm_cli

#endif
