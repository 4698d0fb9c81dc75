// SPDX-License-Identifier: MIT
// The tool's own standard error, kept apart from the library's.
//
// The library writes its "[bgrm] " lines to file descriptor 2. The tool writes
// its messages to a duplicate of the original descriptor 2, so that --quiet can
// point descriptor 2 at a buffer during the library's calls without touching
// the tool's messages; what lands there is kept until the caller takes it (to
// show with a failure) rather than thrown away.
#ifndef BGRM_TOOLS_CONSOLE_H
#define BGRM_TOOLS_CONSOLE_H

#include <cstdio>
#include <string>

namespace bgrm_tool {

class tool_console {
public:
    tool_console();
    ~tool_console();
    tool_console(const tool_console &) = delete;
    tool_console &operator=(const tool_console &) = delete;

    // Whether the original standard error is a terminal.
    bool is_terminal() const { return terminal_; }

    // The width of that terminal, 80 when it is none or cannot say.
    int columns() const;

    // The descriptor the tool's messages go to.
    int descriptor() const;

    // Writes text as it is (no newline added) and flushes it.
    void write(const std::string &text) const;

    // Descriptor 2 goes to the buffer until restore_library_output().
    void silence_library_output();
    void restore_library_output();

    // What was written to descriptor 2 while it was silenced since the last
    // call (its last 64 KiB), and an empty buffer from here on.
    std::string take_library_output();

private:
    int original_fd_ = -1;  // duplicate of the original descriptor 2
    int buffer_fd_ = -1;    // an anonymous file holding what the silenced descriptor 2 got
    bool silenced_ = false;
    bool terminal_ = false;
    std::FILE *out_ = nullptr;  // the original standard error, for the tool's messages
};

// A file name as the tool prints it: control characters (C0, DEL, and C1
// in UTF-8) and bytes that are not UTF-8 become \xHH, so that a name can
// neither move the cursor, colour the terminal nor start a line of its own.
std::string printable_name(const std::string &name);

// Lines of another program's text (the library's, a worker's) as the tool
// passes them on: the same, but its line ends are kept.
std::string printable_lines(const std::string &text);

// Silences the library's output for its lifetime, when asked to.
class quiet_library {
public:
    quiet_library(tool_console &console, bool quiet) : console_(console), quiet_(quiet) {
        if (quiet_) console_.silence_library_output();
    }
    ~quiet_library() {
        if (quiet_) console_.restore_library_output();
    }
    quiet_library(const quiet_library &) = delete;
    quiet_library &operator=(const quiet_library &) = delete;

private:
    tool_console &console_;
    bool quiet_;
};

}  // namespace bgrm_tool

#endif
