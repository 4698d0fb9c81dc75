// SPDX-License-Identifier: MIT
#include "worker_count.h"

#include <algorithm>
#include <fstream>
#include <limits>

#include "cpu_list.h"
#include "input_check.h"
#include "model_turns.h"

namespace bgrm_tool {

namespace {

constexpr std::size_t k_cpus_per_worker = 4;
constexpr std::size_t k_auto_max_workers = 3;
constexpr std::uint64_t k_memory_per_worker = std::uint64_t(3) << 29;  // 1.5 GiB
// With the workers taking turns at the model's run (model_turns.h), an
// image's single-threaded decode and write pay for a second worker from
// about 2 MP (1.2x the images per second at 2 MP, 1.4x at 5 MP) and for a
// third at 12 MP (1.5x); at 0.3 MP and below every extra worker lost
// (docs/benchmarks.md).
constexpr std::uint64_t k_large_image_pixels = 8'000'000;
constexpr std::uint64_t k_medium_image_pixels = 1'500'000;
constexpr std::size_t k_medium_batch_workers = 2;
constexpr std::size_t k_min_large_images = 2;
// Enough headers to judge a batch by; a large batch is judged by its start.
constexpr std::size_t k_weighed_images = 256;

// The workers the CPUs allow, further bounded by the memory (each holds the
// runtime's) and by the images there are to share out.
unsigned workers_within(std::size_t by_cpus, std::size_t images, std::uint64_t memory_bytes) {
    const std::size_t by_memory = std::max<std::uint64_t>(1, memory_bytes / k_memory_per_worker);
    return static_cast<unsigned>(std::max<std::size_t>(1, std::min({by_cpus, by_memory, images})));
}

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
    return workers_within(std::clamp<std::size_t>(cpus / k_cpus_per_worker, 1, k_auto_max_workers), images,
                          memory_bytes);
}

batch_weight weigh_batch(const std::vector<std::string> &inputs) {
    batch_weight weight;
    weight.images = inputs.size();
    const std::size_t weighed = std::min(inputs.size(), k_weighed_images);
    image_job_settings any_size;
    any_size.max_pixels = std::numeric_limits<std::uint64_t>::max();
    std::size_t large = 0;
    std::size_t medium = 0;
    for (std::size_t i = 0; i < weighed; ++i) {
        const std::uint64_t pixels = inspect_input(inputs[i], any_size).pixels;
        if (pixels >= k_large_image_pixels) ++large;
        if (pixels >= k_medium_image_pixels) ++medium;
    }
    const auto scaled = [&](std::size_t count) { return weighed == 0 ? 0 : count * inputs.size() / weighed; };
    weight.large = scaled(large);
    weight.medium = scaled(medium);
    return weight;
}

// For small photos the model's run is most of a call and already uses every
// core, so a second worker only adds its start-up, its memory and
// contention. Small images in a mostly larger batch cost the pool less than
// the larger ones gain.
unsigned choose_batch_workers(const batch_weight &batch, std::size_t cpus, std::uint64_t memory_bytes) {
    const auto mostly = [&](std::size_t count) { return count >= k_min_large_images && count * 2 >= batch.images; };
    // A second worker pays from four CPUs (1.12x at 12 MP held to four): one
    // decodes and writes while the other runs the model. Held to two, the
    // model's run takes both and a second worker gained nothing (1.00x at
    // 12 MP) for twice the memory.
    const auto workers_for = [&](std::size_t images, std::size_t most) {
        const std::size_t by_cpus =
            cpus < k_cpus_per_worker ? 1 : std::clamp<std::size_t>(cpus / k_cpus_per_worker, 2, most);
        return workers_within(by_cpus, images, memory_bytes);
    };
    if (mostly(batch.large)) return workers_for(batch.large, k_auto_max_workers);
    if (mostly(batch.medium)) return workers_for(batch.medium, k_medium_batch_workers);
    return 1;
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
