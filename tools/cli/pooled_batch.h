// SPDX-License-Identifier: MIT
// bgrm -j: the batch run on a pool of worker processes, with the same
// outputs, names, failure lines and summary as a run in this process. Results
// are reported in input order.
#ifndef BGRM_TOOLS_POOLED_BATCH_H
#define BGRM_TOOLS_POOLED_BATCH_H

#include <vector>

#include "batch.h"
#include "console.h"
#include "worker_count.h"
#include "worker_pool.h"

namespace bgrm_tool {

// Runs every job on a pool of the given number of workers and returns the
// exit status, as run_batch does.
int run_pooled_batch(const std::vector<batch_job> &jobs, const batch_settings &settings, unsigned workers,
                     output_folders &folders, tool_console &console);

}  // namespace bgrm_tool

#endif
