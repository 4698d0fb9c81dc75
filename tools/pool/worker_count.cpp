#include "worker_count.h"

#include <algorithm>
#include <fstream>
#include <limits>

#include "cpu_list.h"
#include "input_check.h"

namespace bgrm_tool {

namespace {

constexpr std::size_t k_cpus_per_worker = 4;
constexpr std::size_t k_auto_max_workers = 3;
constexpr std::uint64_t k_memory_per_worker = std::uint64_t(3) << 29;  // 1.5 GiB
// From this size on, the single-threaded decode and write of an image take
// enough of its call for a second worker to gain: workers doubled the
// throughput at 12 MP, and lost or broke even at 2 and 5 MP
// (docs/benchmarks.md).
constexpr std::uint64_t k_large_image_pixels = 8'000'000;
constexpr std::size_t k_min_large_images = 2;
// Enough headers to judge a batch by; a large batch is judged by its start.
constexpr std::size_t k_weighed_images = 256;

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
// while another runs the model. The runs themselves do not add up: they are
// bound by the memory, so on an idle 15-core machine four runs at once each
// took about four times as long as one alone, and at 12 MP three workers
// gained as much as four with a quarter less memory (docs/benchmarks.md).
// Hence a worker per four cores, at most three; each worker also holds the
// runtime's memory (about 1.1 to 1.5 GB with the default model).
unsigned choose_worker_count(std::size_t images, std::size_t cpus, std::uint64_t memory_bytes) {
    const std::size_t by_cpus = std::clamp<std::size_t>(cpus / k_cpus_per_worker, 1, k_auto_max_workers);
    const std::size_t by_memory = std::max<std::uint64_t>(1, memory_bytes / k_memory_per_worker);
    return static_cast<unsigned>(std::max<std::size_t>(1, std::min({by_cpus, by_memory, images})));
}

batch_weight weigh_batch(const std::vector<std::string> &inputs) {
    batch_weight weight;
    weight.images = inputs.size();
    const std::size_t weighed = std::min(inputs.size(), k_weighed_images);
    image_job_settings any_size;
    any_size.max_pixels = std::numeric_limits<std::uint64_t>::max();
    std::size_t large = 0;
    for (std::size_t i = 0; i < weighed; ++i)
        if (inspect_input(inputs[i], any_size).pixels >= k_large_image_pixels) ++large;
    weight.large = weighed == 0 ? 0 : large * inputs.size() / weighed;
    return weight;
}

// At 0.3 to 5 MP the model's run is most of a call and already uses every
// core, so a second worker only adds its start-up, its memory and
// contention; at 12 MP a worker decoding and writing while another runs the
// model gains about a third. Small images in a mostly large batch
// cost the pool less than the large ones gain.
unsigned choose_batch_workers(const batch_weight &batch, std::size_t cpus, std::uint64_t memory_bytes) {
    if (batch.large < k_min_large_images || batch.large * 2 < batch.images) return 1;
    return choose_worker_count(batch.large, cpus, memory_bytes);
}

unsigned resolve_batch_workers(unsigned asked, const std::vector<std::string> &inputs) {
    if (asked != 0) return asked;
    return choose_batch_workers(weigh_batch(inputs), usable_cpus().size(), available_memory());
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
    settings.model_turns = turns_from_environment();
    const cpu_placement placement = placement_from_environment();
    if (placement != cpu_placement::shared) {
        settings.worker_cpus = worker_cpu_slices(usable_cpus(), workers);
        settings.confine_runtime_only = placement == cpu_placement::runtime;
    }
    return settings;
}

}  // namespace bgrm_tool
