// SPDX-License-Identifier: MIT
#include "metrics.h"

#include <cstdio>

namespace bgrm_tool {

namespace {

// Counts answered requests, image latencies and job times as they are reported, and writes them
// out as Prometheus text on demand. The recording methods and render take the same mutex, so one
// scrape shows the request counts, the buckets, their sum and their count as of a single moment.
// The pool, in-flight and upload figures are arguments of render, gathered by its caller and not
// guarded by this mutex. Job times never reach the text; they only feed the mean.
std::string number(double value) {
    char text[64];
    // Nine significant digits print the bucket bounds as they are written, 0.05 as "0.05" and 120
    // as "120", so the le labels are stable from scrape to scrape.
    std::snprintf(text, sizeof text, "%.9g", value);
    return text;
}

// To be called once per metric, before its samples. The help text goes in unescaped, so it must
// hold no newline or backslash.
void family(std::string &out, const char *name, const char *type, const char *help) {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

}  // namespace

void service_metrics::count_request(int status) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++requests_[status];
}

void service_metrics::observe_image_request(double seconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The buckets are cumulative: 0.3 s raises the one for 0.5 and every larger one, nine in all.
    // A time over 120 s raises none and shows only in latency_count_.
    for (std::size_t i = 0; i < k_buckets.size(); ++i)
        if (seconds <= k_buckets[i]) ++bucket_counts_[i];
    ++latency_count_;
    latency_sum_ += seconds;
}

double service_metrics::mean_job_seconds() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Without the test for zero the division would give NaN before the first job.
    return jobs_ == 0 ? 0.0 : job_seconds_ / static_cast<double>(jobs_);
}

void service_metrics::observe_job(double seconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++jobs_;
    job_seconds_ += seconds;
}

std::string service_metrics::render(const pool_status &pool, std::size_t in_flight,
                                    const spool_status &uploads) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string out;
    family(out, "bgrm_http_requests_total", "counter", "HTTP requests answered, by status code.");
    // A status not answered yet has no line; the map keeps the codes in ascending order.
    for (const auto &[status, count] : requests_)
        out += "bgrm_http_requests_total{code=\"" + std::to_string(status) + "\"} " + std::to_string(count) + "\n";

    family(out, "bgrm_image_request_duration_seconds", "histogram",
           "Time of POST /v1/remove requests, from the end of their headers to the answer.");
    // Already cumulative as stored, so no running sum is made here.
    for (std::size_t i = 0; i < k_buckets.size(); ++i)
        out += "bgrm_image_request_duration_seconds_bucket{le=\"" + number(k_buckets[i]) + "\"} " +
               std::to_string(bucket_counts_[i]) + "\n";
    // The +Inf bucket has no slot in k_buckets: it must equal the count below, so both print
    // latency_count_.
    out += "bgrm_image_request_duration_seconds_bucket{le=\"+Inf\"} " + std::to_string(latency_count_) + "\n";
    out += "bgrm_image_request_duration_seconds_sum " + number(latency_sum_) + "\n";
    out += "bgrm_image_request_duration_seconds_count " + std::to_string(latency_count_) + "\n";

    family(out, "bgrm_queue_depth", "gauge", "Images waiting for a worker.");
    out += "bgrm_queue_depth " + std::to_string(pool.waiting) + "\n";
    family(out, "bgrm_jobs_running", "gauge", "Images being processed by a worker.");
    out += "bgrm_jobs_running " + std::to_string(pool.running) + "\n";
    family(out, "bgrm_requests_in_flight", "gauge", "Image requests whose body came whole, admitted and not yet answered.");
    out += "bgrm_requests_in_flight " + std::to_string(in_flight) + "\n";
    family(out, "bgrm_uploads_in_progress", "gauge", "Image requests whose body is on its way in.");
    out += "bgrm_uploads_in_progress " + std::to_string(uploads.uploads) + "\n";
    family(out, "bgrm_upload_bytes", "gauge", "Bytes the bodies on their way in have brought so far.");
    out += "bgrm_upload_bytes " + std::to_string(uploads.bytes) + "\n";
    family(out, "bgrm_workers", "gauge", "Worker processes configured.");
    out += "bgrm_workers " + std::to_string(pool.workers) + "\n";
    family(out, "bgrm_workers_alive", "gauge", "Worker processes ready or at work (not starting, not dead).");
    out += "bgrm_workers_alive " + std::to_string(pool.alive) + "\n";
    family(out, "bgrm_worker_restarts_total", "counter",
           "Worker processes started to replace one that died or ran past the timeout.");
    out += "bgrm_worker_restarts_total " + std::to_string(pool.restarts) + "\n";
    family(out, "bgrm_worker_start_failures_total", "counter",
           "Worker starts that ended before the worker was ready: it died, could not load the model or was too slow.");
    out += "bgrm_worker_start_failures_total " + std::to_string(pool.failed_starts) + "\n";
    return out;
}

}  // namespace bgrm_tool
