// SPDX-License-Identifier: MIT
#include "report.h"

#include <algorithm>
#include <cmath>

namespace bench {

// Lays out rows of text as an aligned Markdown table on stdout or as lines of a CSV file, and
// formats the numbers that go into them. Cells are tied to their header by position alone, so
// callers keep both in the same order. A table needs all its rows up front to find the column
// widths, while a csv_file writes each row as it is added and holds its stream until it is
// destroyed.
void print_table(const text_row &header, const std::vector<text_row> &rows) {
    std::vector<size_t> width(header.size());
    for (size_t i = 0; i < header.size(); ++i) width[i] = std::max<size_t>(header[i].size(), 3);
    for (const text_row &r : rows)
        for (size_t i = 0; i < r.size() && i < width.size(); ++i)
            width[i] = std::max(width[i], r[i].size());

    auto print_row = [&](const text_row &r) {
        printf("|");
        for (size_t i = 0; i < width.size(); ++i) {
            // The loop follows the header's columns: a short row is padded with empty cells, and
            // cells beyond the header are dropped.
            const std::string cell = i < r.size() ? r[i] : "";
            printf(i == 0 ? " %-*s |" : " %*s |", int(width[i]), cell.c_str());
        }
        printf("\n");
    };
    print_row(header);
    printf("|");
    for (size_t i = 0; i < width.size(); ++i)
        printf(i == 0 ? " %s |" : " %s: |", std::string(width[i] - (i == 0 ? 0 : 1), '-').c_str());
    printf("\n");
    for (const text_row &r : rows) print_row(r);
    printf("\n");
    fflush(stdout);
}

std::string format_number(double value) {
    char buf[32];
    const double a = std::fabs(value);
    // For example 0.1234 gives "0.123", 12.34 gives "12.3" and 123.4 gives "123".
    const int decimals = a >= 100 ? 0 : a >= 10 ? 1 : a >= 1 ? 2 : 3;
    snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return buf;
}

std::string format_percent(double part, double whole) {
    if (whole <= 0) return "";
    char buf[32];
    const double p = 100 * part / whole;
    snprintf(buf, sizeof buf, p < 10 ? "%.1f%%" : "%.0f%%", p);
    return buf;
}

std::string format_mib(double bytes) { return format_number(bytes / (1024.0 * 1024.0)); }

csv_file::csv_file(const std::string &path, const text_row &header)
    : file_(fopen(path.c_str(), "w")) {
    if (file_ == nullptr) printf("bench: cannot write %s\n", path.c_str());
    // Harmless after a failed open, because add returns at once without a file.
    add(header);
}

csv_file::~csv_file() {
    if (file_) fclose(file_);
}

namespace {

// A field with a comma or a quote is quoted, its quotes doubled (RFC 4180).
std::string csv_field(const std::string &text) {
    if (text.find_first_of(",\"\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) {
        // The text a"b comes out as "a""b".
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

}  // namespace

void csv_file::add(const text_row &row) {
    if (file_ == nullptr) return;
    for (size_t i = 0; i < row.size(); ++i)
        fprintf(file_, "%s%s", i ? "," : "", csv_field(row[i]).c_str());
    fprintf(file_, "\n");
}

}  // namespace bench
