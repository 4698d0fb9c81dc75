// What the tool reports while it works through the images: a progress bar
// redrawn in place on a terminal, otherwise one line per image; failures; and
// the summary at the end.
#ifndef BGRM_TOOLS_PROGRESS_H
#define BGRM_TOOLS_PROGRESS_H

#include <chrono>
#include <cstddef>
#include <string>

#include "console.h"

namespace bgrm_cli {

class progress_report {
public:
    // With bar, the bar replaces the per-image lines. library_visible says
    // whether the library's own lines reach the same terminal, in which case
    // the bar is taken down while the library works, so its lines start at
    // the beginning of a line and the bar comes back below them.
    progress_report(const tool_console &console, std::size_t total, bool bar, bool library_visible);

    void before_image();
    void succeeded(const std::string &input, const std::string &output, double seconds);
    void failed(const std::string &input, const std::string &reason);

    // Ends the bar and writes "bgrm: done: N ok, M failed, total T s, S s/image".
    void finish();

    std::size_t failures() const { return failed_; }

private:
    double elapsed() const;
    void draw_bar();
    void clear_bar();

    const tool_console &console_;
    std::size_t total_;
    bool bar_;
    bool library_visible_;
    bool bar_shown_ = false;
    std::size_t ok_ = 0;
    std::size_t failed_ = 0;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace bgrm_cli

#endif
