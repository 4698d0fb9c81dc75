// How many workers a pool runs: what -j asks for, or what "auto" chooses for
// the batch on this machine, and the pool's settings for that many.
#ifndef BGRM_TOOLS_WORKER_COUNT_H
#define BGRM_TOOLS_WORKER_COUNT_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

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
// choose_worker_count picks for this many images on this machine.
unsigned resolve_worker_count(unsigned asked, std::size_t images);

// What -j auto runs with, for this many images on this many usable CPUs
// with this much memory available (bytes).
unsigned choose_worker_count(std::size_t images, std::size_t cpus, std::uint64_t memory_bytes);

// MemAvailable of /proc/meminfo in bytes; the largest value when unknown.
std::uint64_t available_memory();

// The pool's settings for this many workers of model, with the CPUs shared
// out as placement_from_environment says.
pool_settings pool_settings_for(const std::string &model, unsigned workers);

}  // namespace bgrm_tool

#endif
