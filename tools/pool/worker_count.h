// SPDX-License-Identifier: MIT
// How many workers a pool runs: what -j asks for, or what "auto" chooses for
// the batch on this machine, and the pool's settings for that many.
#ifndef BGRM_TOOLS_WORKER_COUNT_H
#define BGRM_TOOLS_WORKER_COUNT_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "worker_pool.h"

namespace bgrm_tool {

constexpr unsigned k_max_workers = 64;

// The number of workers that -j VALUE asks for: a number from 1 to
// k_max_workers, or "auto" (also for ""), which is 0 here and chosen by
// choose_worker_count. std::nullopt for anything else.
std::optional<unsigned> parse_worker_count(const std::string &value);

// The usage error for a -j VALUE that parse_worker_count refuses.
std::string worker_count_usage();

// The workers to run: the count asked for, or for 0 (auto) the one
// choose_worker_count picks for this many images on this machine. For a
// service, whose images are not known in advance.
unsigned resolve_worker_count(unsigned asked, std::size_t images);

// The most workers this machine runs at once for this many images, on this
// many usable CPUs with this much memory available (bytes).
unsigned choose_worker_count(std::size_t images, std::size_t cpus, std::uint64_t memory_bytes);

// What -j auto weighs of a batch: its images, and how many of them are
// large enough that decoding and writing them, one core each, is worth a
// worker beside another's model run: medium ones (from 1.5 MP) a second
// worker, large ones (from 8 MP) more. Large images are medium ones too.
struct batch_weight {
    std::size_t images = 0;
    std::size_t large = 0;
    std::size_t medium = 0;
};

// Reads the size of each input from its header (of the first
// k_weighed_images, scaled up to the rest). An image whose header gives no
// size counts as small.
batch_weight weigh_batch(const std::vector<std::string> &inputs);

// What -j auto runs a batch with: in this process (1) unless at least two
// images, and at least half of the batch, are large; then a worker per large
// image, as far as choose_worker_count allows.
unsigned choose_batch_workers(const batch_weight &batch, std::size_t cpus, std::uint64_t memory_bytes);

// The workers to run a batch of these inputs with: the count asked for, or
// for 0 (auto) what choose_batch_workers picks for them on this machine.
unsigned resolve_batch_workers(unsigned asked, const std::vector<std::string> &inputs);

// MemAvailable of /proc/meminfo in bytes; the largest value when unknown.
std::uint64_t available_memory();

// The pool's settings for this many workers of model, with the CPUs shared
// out as placement_from_environment says.
pool_settings pool_settings_for(const std::string &model, unsigned workers);

}  // namespace bgrm_tool

#endif
