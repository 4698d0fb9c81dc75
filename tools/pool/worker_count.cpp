#include "worker_count.h"

#include <algorithm>
#include <fstream>
#include <limits>

#include "cpu_list.h"

namespace bgrm_tool {

namespace {

constexpr std::size_t k_cpus_per_worker = 4;
constexpr std::size_t k_auto_max_workers = 4;
constexpr std::uint64_t k_memory_per_worker = std::uint64_t(3) << 29;  // 1.5 GiB

}  // namespace

std::optional<unsigned> parse_worker_count(const std::string &value) {
    if (value.empty() || value == "auto") return 0u;
    if (value.size() > 3 || value.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    const unsigned count = static_cast<unsigned>(std::stoul(value));
    if (count < 1 || count > k_max_workers) return std::nullopt;
    return count;
}

std::string worker_count_usage() {
    return "-j takes a number of workers from 1 to " + std::to_string(k_max_workers) + ", or auto";
}

unsigned resolve_worker_count(unsigned asked, std::size_t images) {
    return asked != 0 ? asked : choose_worker_count(images, usable_cpus().size(), available_memory());
}

// The model's run already spreads over every core; a worker gains by
// decoding and writing (one core each, and most of a large image's time)
// while another runs the model. A quarter of the cores per worker leaves the
// model's run most of the machine; each worker also holds the runtime's
// memory (about 1.4 GB with the default model). docs/benchmarks.md has the
// figures.
unsigned choose_worker_count(std::size_t images, std::size_t cpus, std::uint64_t memory_bytes) {
    const std::size_t by_cpus = std::clamp<std::size_t>(cpus / k_cpus_per_worker, 1, k_auto_max_workers);
    const std::size_t by_memory = std::max<std::uint64_t>(1, memory_bytes / k_memory_per_worker);
    return static_cast<unsigned>(std::max<std::size_t>(1, std::min({by_cpus, by_memory, images})));
}

std::uint64_t available_memory() {
    std::ifstream meminfo("/proc/meminfo");
    std::string name;
    std::uint64_t kib = 0;
    std::string unit;
    while (meminfo >> name >> kib >> unit)
        if (name == "MemAvailable:") return kib * 1024;
    return std::numeric_limits<std::uint64_t>::max();
}

pool_settings pool_settings_for(const std::string &model, unsigned workers) {
    pool_settings settings;
    settings.model = model;
    settings.workers = workers;
    const cpu_placement placement = placement_from_environment();
    if (placement != cpu_placement::shared) {
        settings.worker_cpus = worker_cpu_slices(usable_cpus(), workers);
        settings.confine_runtime_only = placement == cpu_placement::runtime;
    }
    return settings;
}

}  // namespace bgrm_tool
