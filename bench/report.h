// SPDX-License-Identifier: MIT
// Output of the bench: Markdown tables on stdout (ready for docs/) and the
// same figures as CSV files.
#ifndef BGRM_BENCH_REPORT_H
#define BGRM_BENCH_REPORT_H

#include <cstdio>
#include <string>
#include <vector>

namespace bench {

using text_row = std::vector<std::string>;

// Prints a Markdown table with aligned columns, the first left-aligned and
// the others right-aligned.
void print_table(const text_row &header, const std::vector<text_row> &rows);

// Three significant digits, or whole numbers from 100 up.
std::string format_number(double value);
std::string format_percent(double part, double whole);
std::string format_mib(double bytes);

class csv_file {
public:
    csv_file(const std::string &path, const text_row &header);
    ~csv_file();
    csv_file(const csv_file &) = delete;
    csv_file &operator=(const csv_file &) = delete;
    bool ok() const { return file_ != nullptr; }
    void add(const text_row &row);

private:
    FILE *file_;
};

}  // namespace bench

#endif
