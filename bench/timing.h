// SPDX-License-Identifier: MIT
// Repeated timing with medians: the machine is shared, so single runs lie.
#ifndef BGRM_BENCH_TIMING_H
#define BGRM_BENCH_TIMING_H

#include <algorithm>
#include <chrono>
#include <vector>

namespace bench {

// Accumulates the time between start() and stop(), so that a body can leave
// its setup and clean-up out of what it measures.
class stopwatch {
public:
    void start() { begin_ = std::chrono::steady_clock::now(); }
    void stop() {
        elapsed_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin_).count();
    }
    double seconds() const { return elapsed_; }

private:
    std::chrono::steady_clock::time_point begin_;
    double elapsed_ = 0;
};

struct samples {
    std::vector<double> seconds;

    double median() const {
        if (seconds.empty()) return 0;
        std::vector<double> s = seconds;
        std::sort(s.begin(), s.end());
        const size_t n = s.size();
        return n % 2 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
    }
    double min() const {
        return seconds.empty() ? 0 : *std::min_element(seconds.begin(), seconds.end());
    }
    size_t count() const { return seconds.size(); }
};

// Runs body(stopwatch &) once to warm caches and allocators, then `repeats`
// times for the record. Quick bodies run on, up to `cap` times, until the
// recorded time reaches min_total seconds, so their median rests on more runs.
template <class Body>
samples measure(int repeats, Body &&body, double min_total = 0, int cap = 0) {
    {
        stopwatch warm;
        body(warm);
    }
    samples s;
    double total = 0;
    for (int i = 0; i < repeats || (total < min_total && i < cap); ++i) {
        stopwatch sw;
        body(sw);
        s.seconds.push_back(sw.seconds());
        total += sw.seconds();
    }
    return s;
}

// The median in milliseconds of `repeats` timed calls of run, all of each
// call timed.
template <class Run>
double median_ms(int repeats, Run &&run) {
    return 1000 * measure(repeats, [&](stopwatch &sw) {
               sw.start();
               run();
               sw.stop();
           }).median();
}

}  // namespace bench

#endif
