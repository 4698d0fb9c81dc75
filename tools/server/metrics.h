// SPDX-License-Identifier: MIT
// What /metrics reports, in the Prometheus text exposition format (0.0.4):
// requests by status, the latency of image requests, the uploads on their
// way in, the queue and the workers. Written here rather than with a client library: Debian 12 has no
// C++ one, and the format is a few lines of text.
#ifndef BGRM_TOOLS_SERVER_METRICS_H
#define BGRM_TOOLS_SERVER_METRICS_H

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "upload_spool.h"
#include "worker_pool.h"

namespace bgrm_tool {

class service_metrics {
public:
    // Every answered request, by status.
    void count_request(int status);
    // The time of an image request, from its headers to its answer.
    void observe_image_request(double seconds);

    // The mean time of a finished image job, for Retry-After; 0 before any.
    double mean_job_seconds() const;
    void observe_job(double seconds);

    std::string render(const pool_status &pool, std::size_t in_flight, const spool_status &uploads) const;

private:
    static constexpr std::array<double, 12> k_buckets{0.05, 0.1, 0.25, 0.5, 1, 2, 4, 8, 15, 30, 60, 120};

    mutable std::mutex mutex_;
    std::map<int, std::uint64_t> requests_;
    std::array<std::uint64_t, k_buckets.size()> bucket_counts_{};
    std::uint64_t latency_count_ = 0;
    double latency_sum_ = 0;
    std::uint64_t jobs_ = 0;
    double job_seconds_ = 0;
};

}  // namespace bgrm_tool

#endif
