// SPDX-License-Identifier: MIT
#include "progress.h"

#include <cctype>
#include <cmath>
#include <cstdio>

namespace bgrm_tool {

namespace {

// Turns each image's outcome into terminal text and running counts. A caller reports an image
// through image_done or skipped, which raise one of the counts that done() adds up; the bar, the
// "[K/N]" counter and the interruption line read that sum. bar_shown_ records whether a bar stands
// on the current line, so that other text clears it first. finish or interrupted comes last, since
// both close the bar before writing their closing lines.
constexpr int k_bar_width = 20;
const char k_clear_line[] = "\r\033[K";

// The pattern must hold exactly one floating-point conversion; snprintf cuts the text at 63
// characters.
std::string format(const char *pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

// "00:17", or "1:02:03" from an hour on; "--:--" when not known.
std::string format_eta(double seconds) {
    // The NAN that draw_bar passes before the first result stops here, because lround has no
    // usable answer for it.
    if (!std::isfinite(seconds) || seconds < 0 || seconds > 99 * 3600.0) return "--:--";
    // Rounding comes before the split, so 59.6 s gives "01:00" and not "00:60". For 3723 s, h is
    // 1, m is 62 % 60 = 2 and s is 3: "1:02:03".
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

std::string progress_report::counter() const {
    return "[" + std::to_string(done()) + "/" + std::to_string(total_) + "]";
}

void progress_report::draw_bar() {
    const std::size_t done_count = done();
    // Multiplying first keeps the integer division useful: 3 of 8 gives 60 / 8 = 7 marks. The
    // count must not exceed total_, or the number of dashes below would go negative.
    const int filled = total_ == 0 ? k_bar_width : static_cast<int>(done_count * k_bar_width / total_);
    const double seconds = elapsed();
    // Failed and skipped images count here too, so a run of quick skips raises the rate and
    // shortens the ETA. With 4 of 10 done in 2 s, the rate is 2 and the ETA 6 / 2 = 3 s.
    const double rate = seconds > 0 ? done_count / seconds : 0.0;
    const double eta = done_count == 0 ? NAN : (total_ - done_count) / rate;

    std::string line = k_clear_line;
    line += '[';
    line.append(filled, '#');
    line.append(k_bar_width - filled, '-');
    line += "] " + std::to_string(done_count) + "/" + std::to_string(total_);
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

void progress_report::end_bar() {
    if (!bar_) return;
    // before_image may have taken the bar down; drawing it again leaves the final state on screen
    // above whatever follows.
    if (!bar_shown_) draw_bar();
    console_.write("\n");
    bar_shown_ = false;
}

void progress_report::before_image() {
    if (bar_ && library_visible_) clear_bar();
}

void progress_report::image_done(const std::string &input, const std::string &output, const job_result &result,
                                 double seconds, const std::string &kept_output) {
    if (!result.ok()) {
        // Reasons name files too (the library's "Failed to load image: PATH");
        // a decoder's message may end in a newline of its own.
        std::string reason = result.reason;
        while (!reason.empty() && std::isspace(static_cast<unsigned char>(reason.back()))) reason.pop_back();
        // Names are escaped once, here, so finish can print the pairs as they are. The entry is
        // added before the bar is redrawn, so that the new bar counts this failure.
        failed_.emplace_back(printable_name(input), printable_name(reason));
        clear_bar();
        if (!kept_output.empty())
            console_.write(printable_lines(kept_output) + (kept_output.back() == '\n' ? "" : "\n"));
        console_.write("bgrm: FAILED " + failed_.back().first + ": " + failed_.back().second + "\n");
        if (bar_) draw_bar();
        return;
    }
    ++ok_;
    // Only successful images add their time, which keeps the mean in finish free of failures.
    ok_seconds_ += seconds;
    if (bar_) {
        draw_bar();
        return;
    }
    console_.write("bgrm: " + counter() + " " + printable_name(input) + " -> " + printable_name(output) +
                   format(" (%.2f s)", seconds) + "\n");
}

void progress_report::skipped(const std::string &input, const std::string &output) {
    // Raised before counter() is read, so the line's K includes this image.
    ++skipped_;
    if (bar_) {
        draw_bar();
        return;
    }
    console_.write("bgrm: " + counter() + " " + printable_name(input) + ": skipped, " + printable_name(output) +
                   " is complete\n");
}

void progress_report::finish() {
    end_bar();
    if (!failed_.empty()) {
        std::string list = "bgrm: failed images:\n";
        for (const auto &[input, reason] : failed_) list += "  " + input + ": " + reason + "\n";
        console_.write(list);
    }
    // Wall time runs from construction. If 8 images take 3 s each but finish within 6 s, the
    // summary gives 1.33 images/s and 3.00 s/image.
    const double wall = elapsed();
    std::string summary = "bgrm: done: " + std::to_string(ok_) + " ok, " + std::to_string(failed_.size()) +
                          " failed, " + std::to_string(skipped_) + " skipped" + format(", total %.2f s", wall);
    // The rate is over the wall time, so that images run side by side count
    // as the time they save; the per-image time is each image's own.
    if (ok_ > 0) summary += format(", %.2f images/s", wall > 0 ? ok_ / wall : 0.0) + format(", %.2f s/image", ok_seconds_ / ok_);
    console_.write(summary + "\n");
}

std::string progress_report::interrupted_line() const {
    return "bgrm: interrupted after " + std::to_string(done()) + " of " + std::to_string(total_) + "\n";
}

std::string progress_report::hard_stop_notice() const {
    // Only composes the text, so run_pooled_batch can hand it over before each wait; it holds the
    // counts of that moment and goes stale with the next result.
    return (bar_shown_ ? k_clear_line : "") + interrupted_line();
}

void progress_report::interrupted() {
    end_bar();
    console_.write(interrupted_line());
}

}  // namespace bgrm_tool
