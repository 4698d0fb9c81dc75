#include "console.h"

#include <fcntl.h>
#include <unistd.h>

#include <iostream>

namespace bgrm_tool {

namespace {

// Whatever the library has buffered for descriptor 2 goes out before the
// descriptor changes, so that it lands where it was meant to.
void flush_library_streams() {
    std::fflush(stderr);
    std::cerr.flush();
    std::clog.flush();
}

}  // namespace

tool_console::tool_console() {
    original_fd_ = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (original_fd_ >= 0) {
        terminal_ = isatty(original_fd_) == 1;
        out_ = fdopen(original_fd_, "w");
    }
    if (!out_) {
        // Descriptor 2 is closed or unusable: messages go wherever stderr goes.
        if (original_fd_ >= 0) close(original_fd_);
        original_fd_ = -1;
        out_ = stderr;
    }
}

tool_console::~tool_console() {
    restore_library_output();
    if (null_fd_ >= 0) close(null_fd_);
    if (out_ != stderr) std::fclose(out_);  // also closes original_fd_
}

int tool_console::descriptor() const { return fileno(out_); }

void tool_console::write(const std::string &text) const {
    std::fwrite(text.data(), 1, text.size(), out_);
    std::fflush(out_);
}

void tool_console::silence_library_output() {
    if (silenced_ || original_fd_ < 0) return;
    if (null_fd_ < 0) null_fd_ = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd_ < 0) return;
    flush_library_streams();
    silenced_ = dup2(null_fd_, STDERR_FILENO) >= 0;
}

void tool_console::restore_library_output() {
    if (!silenced_) return;
    flush_library_streams();
    dup2(original_fd_, STDERR_FILENO);
    silenced_ = false;
}

}  // namespace bgrm_tool
