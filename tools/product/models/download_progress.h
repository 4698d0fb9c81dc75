// SPDX-License-Identifier: MIT
// How far a download is, and the two ways of showing it: a bar line redrawn
// on a terminal, and one line per file otherwise. The product layer does not
// print; the front ends (the tool, the job library's hosts) draw these.
#ifndef BGRM_TOOLS_DOWNLOAD_PROGRESS_H
#define BGRM_TOOLS_DOWNLOAD_PROGRESS_H

#include <cstdint>
#include <string>

namespace bgrm_tool {

struct download_progress {
    std::string name;               // what is fetched, as shown: "ORG/NAME/PATH"
    std::uint64_t done = 0;         // bytes in hand, a resumed part included
    std::uint64_t total = 0;        // the announced size
    std::uint64_t resumed_from = 0; // bytes already there when this transfer began
    double seconds = 0;             // since this transfer began
    bool finished = false;          // the last report of this file: complete and checked
};

// Bytes a second of this transfer (a resumed part does not count), 0 before
// there is any.
double download_rate(const download_progress &progress);

// One line of at most width columns (no newline, no carriage return):
// "NAME  41% [########------------]  9.4/23.0 MB  4.7 MB/s  00:02 left".
// The name is shortened from its start, then the bar dropped, when the
// width does not hold them all.
std::string progress_bar_line(const download_progress &progress, int width);

// The line for a finished file where there is no terminal:
// "NAME: 23.0 MB in 4.9 s (4.7 MB/s)", with ", resumed at 9.4 MB" when it was.
std::string progress_done_line(const download_progress &progress);

// What a front end writes for each progress report: on a terminal, the bar
// redrawn in place (a carriage return, the line within columns - 1, the rest
// of the old line cleared) and ended by a newline when the file is done;
// elsewhere nothing until the file is done, then its done line. Each line
// starts with prefix ("bgrm: ").
class download_display {
public:
    download_display(bool terminal, int columns, std::string prefix);
    std::string text_for(const download_progress &progress) const;

private:
    bool terminal_;
    int columns_;
    std::string prefix_;
};

}  // namespace bgrm_tool

#endif
