/*
 * Keeps the counts of finished and failed images and turns them into either a bar redrawn on one
 * terminal row or a line per image. Both counts feed the bar, the rate and the closing summary.
 * bar_shown_ records whether the row currently holds a bar, so that other output can take it down
 * first.
 */
#include "progress.h"

#include <cmath>
#include <cstdio>

namespace bgrm_cli {

namespace {

constexpr int k_bar_width = 20;
const char k_clear_line[] = "\r\033[K";

std::string format(const char *pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

// "00:17", or "1:02:03" from an hour on; "--:--" when not known.
std::string format_eta(double seconds) {
    // Catches the NaN of a run with nothing done and the infinity of a zero rate, and keeps lround
    // within range.
    if (!std::isfinite(seconds) || seconds < 0 || seconds > 99 * 3600.0) return "--:--";
    // Rounding comes before the split, so 59.6 seconds gives 01:00 and not 00:60.
    const long total = std::lround(seconds);
    const long h = total / 3600, m = total / 60 % 60, s = total % 60;
    char text[32];
    if (h > 0)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", h, m, s);
    else
        std::snprintf(text, sizeof text, "%02ld:%02ld", m, s);
    return text;
}

}  // namespace

progress_report::progress_report(const tool_console &console, std::size_t total, bool bar, bool library_visible)
    : console_(console), total_(total), bar_(bar), library_visible_(library_visible),
      start_(std::chrono::steady_clock::now()) {
    if (bar_) draw_bar();
}

double progress_report::elapsed() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void progress_report::draw_bar() {
    const std::size_t done = ok_ + failed_;
    // Division rounds down, so the bar is full only when all images are done: 7 of 30 gives 7 * 20
    // / 30 = 4 marks and 16 dashes. done must not pass total_, or the dash count and the remaining
    // images would underflow.
    const int filled = total_ == 0 ? k_bar_width : static_cast<int>(done * k_bar_width / total_);
    const double seconds = elapsed();
    const double rate = seconds > 0 ? done / seconds : 0.0;
    const double eta = done == 0 ? NAN : (total_ - done) / rate;

    std::string line = k_clear_line;
    line += '[';
    line.append(filled, '#');
    line.append(k_bar_width - filled, '-');
    line += "] " + std::to_string(done) + "/" + std::to_string(total_);
    line += format("  %.2f img/s", rate);
    line += "  ETA " + format_eta(eta);
    console_.write(line);
    bar_shown_ = true;
}

void progress_report::clear_bar() {
    if (!bar_shown_) return;
    console_.write(k_clear_line);
    bar_shown_ = false;
}

void progress_report::before_image() {
    if (bar_ && library_visible_) clear_bar();
}

void progress_report::succeeded(const std::string &input, const std::string &output, double seconds) {
    ++ok_;
    if (bar_) {
        draw_bar();
        return;
    }
    console_.write("bgrm: [" + std::to_string(ok_ + failed_) + "/" + std::to_string(total_) + "] " + input +
                   " -> " + output + format(" (%.2f s)", seconds) + "\n");
}

void progress_report::failed(const std::string &input, const std::string &reason) {
    ++failed_;
    // Frees the row so the failure stays on screen as its own line, with the bar redrawn beneath
    // it.
    clear_bar();
    console_.write("bgrm: FAILED " + input + ": " + reason + "\n");
    if (bar_) draw_bar();
}

void progress_report::finish() {
    if (bar_) {
        // The bar is down here if before_image cleared it and no result followed. The newline then
        // leaves the final bar standing above the summary.
        if (!bar_shown_) draw_bar();
        console_.write("\n");
        bar_shown_ = false;
    }
    const double total = elapsed();
    const std::size_t count = ok_ + failed_;
    console_.write("bgrm: done: " + std::to_string(ok_) + " ok, " + std::to_string(failed_) + " failed" +
                   format(", total %.2f s", total) + format(", %.2f s/image", count ? total / count : 0.0) +
                   "\n");
}

}  // namespace bgrm_cli
