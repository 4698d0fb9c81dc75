// bgrm -j: the batch run on a pool of worker processes, with the same
// outputs, names, failure lines and summary as a run in this process. Results
// are reported in input order.
#ifndef BGRM_TOOLS_POOLED_BATCH_H
#define BGRM_TOOLS_POOLED_BATCH_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "batch.h"
#include "console.h"
#include "worker_pool.h"

namespace bgrm_cli {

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

// Runs every job on a pool of the given number of workers and returns the
// exit status, as run_batch does.
int run_pooled_batch(const std::vector<batch_job> &jobs, const batch_settings &settings, unsigned workers,
                     tool_console &console);

}  // namespace bgrm_cli

#endif
