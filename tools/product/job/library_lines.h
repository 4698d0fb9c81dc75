// SPDX-License-Identifier: MIT
// The core library's "[bgrm] " lines, kept from standard error while it
// works and handed to whoever asked for them.
//
// The library writes them to descriptor 2. For the lifetime of a
// captured_library_lines, descriptor 2 points at an anonymous file in memory
// (so no pipe can fill up and stall the library); when it ends, descriptor 2
// is put back and the lines are passed, one by one, to the sink, or dropped
// when there is none.
#ifndef BGRM_TOOLS_LIBRARY_LINES_H
#define BGRM_TOOLS_LIBRARY_LINES_H

#include <functional>
#include <string>

namespace bgrm_tool {

using line_sink = std::function<void(const std::string &line)>;

class captured_library_lines {
public:
    explicit captured_library_lines(line_sink sink);
    ~captured_library_lines();
    captured_library_lines(const captured_library_lines &) = delete;
    captured_library_lines &operator=(const captured_library_lines &) = delete;

private:
    void deliver();

    line_sink sink_;
    int saved_fd_ = -1;    // the original descriptor 2
    int capture_fd_ = -1;  // where the library's lines go meanwhile
};

}  // namespace bgrm_tool

#endif
