// SPDX-License-Identifier: MIT
// The process's resident sizes from /proc, for the bench's memory figures.
#ifndef BGRM_BENCH_PEAK_MEMORY_H
#define BGRM_BENCH_PEAK_MEMORY_H

namespace bench {

// A "VmRSS"-style field of /proc/self/status in KiB, or -1.
long status_kib(const char *field);

// Sets VmHWM back to the current resident size, so the next peak is what
// follows.
bool reset_peak();

}  // namespace bench

#endif
