// SPDX-License-Identifier: MIT
#include "download_progress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

namespace bgrm_tool {

namespace {

constexpr int k_bar_cells = 20;
constexpr int k_min_name_columns = 8;

// Decimal megabytes: 2500000 bytes gives "2.5".
std::string megabytes(double bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", bytes / 1e6);
    return text;
}

std::string rate_text(double bytes_per_second) {
    char text[32];
    if (bytes_per_second >= 1e6)
        std::snprintf(text, sizeof text, "%.1f MB/s", bytes_per_second / 1e6);
    else
        std::snprintf(text, sizeof text, "%.0f kB/s", bytes_per_second / 1e3);
    return text;
}

// "00:17", "1:02:03" from an hour on, "--:--" when not known.
std::string time_left(const download_progress &progress) {
    const double rate = download_rate(progress);
    // The min keeps the unsigned subtraction from wrapping when done exceeds total. With no rate
    // yet, NAN leads to "--:--" below.
    const double seconds = rate > 0 ? double(progress.total - std::min(progress.done, progress.total)) / rate : NAN;
    if (!std::isfinite(seconds) || seconds > 99 * 3600.0) return "--:--";
    const long total = std::lround(seconds);
    char text[32];
    // 3723 seconds gives "1:02:03"; 17 gives "00:17".
    if (total >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
    else
        std::snprintf(text, sizeof text, "%02ld:%02ld", total / 60, total % 60);
    return text;
}

int percent(const download_progress &progress) {
    // An empty total counts as complete and must not reach the division.
    if (progress.total == 0) return 100;
    // Division rounds down, so 999 of 1000 bytes shows 99 and 100 appears only once done reaches
    // total.
    return int(std::min<std::uint64_t>(100, progress.done * 100 / progress.total));
}

std::string bar(const download_progress &progress) {
    // 50 of 200 bytes fills 5 of the 20 cells. The cap matters: more than 20 would make the count
    // of '-' negative, which std::string takes as a huge length.
    const int filled = progress.total == 0 ? k_bar_cells
                                           : int(std::min<std::uint64_t>(k_bar_cells, progress.done * k_bar_cells / progress.total));
    return "[" + std::string(filled, '#') + std::string(k_bar_cells - filled, '-') + "]";
}

// The name's last columns, marked as cut by "...".
std::string name_within(const std::string &name, std::size_t columns) {
    if (name.size() <= columns) return name;
    // Too narrow for the dots plus a character of the name, so the bare tail is used.
    if (columns <= 3) return name.substr(name.size() - columns);
    // "isnet-quantised" in 10 columns becomes "...antised".
    return "..." + name.substr(name.size() - (columns - 3));
}

}  // namespace

double download_rate(const download_progress &progress) {
    // Bytes kept from an earlier run are left out, so a resumed download does not look faster than
    // it is. The min gives 0 instead of wrapping if resumed_from is above done.
    const std::uint64_t fetched = progress.done - std::min(progress.done, progress.resumed_from);
    return progress.seconds > 0 && fetched > 0 ? double(fetched) / progress.seconds : 0.0;
}

std::string progress_bar_line(const download_progress &progress, int width) {
    char share[8];
    std::snprintf(share, sizeof share, "%3d%%", percent(progress));
    const std::string figures = "  " + megabytes(double(progress.done)) + "/" + megabytes(double(progress.total)) +
                                " MB  " + rate_text(download_rate(progress)) + "  " +
                                (progress.finished ? std::string("done") : time_left(progress) + " left");
    const std::string with_bar = "  " + std::string(share) + " " + bar(progress) + figures;
    const std::string without_bar = "  " + std::string(share) + figures;
    const std::size_t columns = std::size_t(std::max(width, 0));
    // The bar is dropped before the name. With figures "  5.0/10.0 MB  2.5 MB/s  00:02 left" the
    // tail is 64 characters with the bar and 41 without, so the bar needs 72 columns and the name
    // alone 42.
    if (with_bar.size() + k_min_name_columns <= columns)
        return name_within(progress.name, columns - with_bar.size()) + with_bar;
    if (without_bar.size() < columns) return name_within(progress.name, columns - without_bar.size()) + without_bar;
    // No room for a name: the two separating spaces go as well, and the end is cut to fit.
    return without_bar.substr(2, columns);
}

std::string progress_done_line(const download_progress &progress) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f s", progress.seconds);
    std::string line = progress.name + ": " + megabytes(double(progress.done)) + " MB in " + seconds + " (" +
                       rate_text(download_rate(progress)) + ")";
    if (progress.resumed_from > 0) line += ", resumed at " + megabytes(double(progress.resumed_from)) + " MB";
    return line;
}

download_display::download_display(bool terminal, int columns, std::string prefix)
    : terminal_(terminal), columns_(columns > 0 ? columns : 80), prefix_(std::move(prefix)) {}

std::string download_display::text_for(const download_progress &progress) const {
    // Without a terminal, unfinished progress yields no text, so a log gets just the summary line.
    if (!terminal_) return progress.finished ? prefix_ + progress_done_line(progress) + "\n" : std::string();
    // One column stays free so the line does not wrap; after a wrap, "\r" would return only to the
    // start of the last row.
    const int width = std::max(1, columns_ - 1 - int(prefix_.size()));
    // "\r" redraws over the previous line and "\x1b[K" erases what a longer one left behind; the
    // newline keeps the finished line on screen.
    return "\r" + prefix_ + progress_bar_line(progress, width) + "\x1b[K" + (progress.finished ? "\n" : "");
}

}  // namespace bgrm_tool
