// SPDX-License-Identifier: MIT
// What the tool reports while it works through the images: a progress bar
// redrawn in place on a terminal, otherwise one line per image; failures; and
// at the end the failures again and a summary. Results are given in input
// order, however they were made.
#ifndef BGRM_TOOLS_PROGRESS_H
#define BGRM_TOOLS_PROGRESS_H

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "console.h"
#include "image_job.h"

namespace bgrm_tool {

class progress_report {
public:
    // With bar, the bar replaces the per-image lines. library_visible says
    // whether the library's own lines reach the same terminal, in which case
    // the bar is taken down while the library works, so its lines start at
    // the beginning of a line and the bar comes back below them.
    progress_report(const tool_console &console, std::size_t total, bool bar, bool library_visible);

    // Before the library works on an image.
    void before_image();

    // One image's result: "bgrm: [K/N] IN -> OUT (S s)" on success (or the
    // bar moves), "bgrm: FAILED IN: REASON" on failure; names are printed
    // through printable_name.
    // kept_output is what the job wrote while its output was hidden; it is
    // shown before a failure's line, so a job's last words are not lost.
    void image_done(const std::string &input, const std::string &output, const job_result &result, double seconds,
                    const std::string &kept_output = "");

    // An image left alone because its output is already complete.
    void skipped(const std::string &input, const std::string &output);

    // Ends the bar, lists the failures again, then writes
    // "bgrm: done: N ok, M failed, K skipped, total T s[, R images/s, S s/image]":
    // T the wall time, R the successful images over it, S the mean of the
    // successful images' own times.
    void finish();

    // Ends the bar and writes "bgrm: interrupted after K of N".
    void interrupted();

    // What to write when the run is stopped at once, as things stand now.
    std::string hard_stop_notice() const;

    std::size_t failures() const { return failed_.size(); }

private:
    double elapsed() const;
    std::size_t done() const { return ok_ + failed_.size() + skipped_; }
    std::string counter() const;
    std::string interrupted_line() const;
    void draw_bar();
    void clear_bar();
    void end_bar();

    const tool_console &console_;
    std::size_t total_;
    bool bar_;
    bool library_visible_;
    bool bar_shown_ = false;
    std::size_t ok_ = 0;
    std::size_t skipped_ = 0;
    double ok_seconds_ = 0;
    std::vector<std::pair<std::string, std::string>> failed_;  // input, reason
    std::chrono::steady_clock::time_point start_;
};

}  // namespace bgrm_tool

#endif
