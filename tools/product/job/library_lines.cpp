// SPDX-License-Identifier: MIT
#include "library_lines.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>

namespace bgrm_tool {

namespace {

// Whatever is buffered for descriptor 2 goes out before the descriptor
// changes, so that it lands where it was meant to.
void flush_standard_error() {
    std::fflush(stderr);
    std::cerr.flush();
    std::clog.flush();
}

// Where the lines go meanwhile: a file in memory when there is a sink, and
// /dev/null when they are dropped anyway.
int open_capture(bool keep) {
    if (keep) return memfd_create("bgrm-library-lines", MFD_CLOEXEC);
    return open("/dev/null", O_WRONLY | O_CLOEXEC);
}

std::string read_all(int fd) {
    std::string text;
    char buffer[4096];
    if (lseek(fd, 0, SEEK_SET) != 0) return text;
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, std::size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return text;
    }
}

}  // namespace

captured_library_lines::captured_library_lines(line_sink sink) : sink_(std::move(sink)) {
    flush_standard_error();
    saved_fd_ = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    capture_fd_ = open_capture(bool(sink_));
    // Without a place to put them, the lines go where they always went.
    if (capture_fd_ < 0 || dup2(capture_fd_, STDERR_FILENO) < 0) {
        if (capture_fd_ >= 0) close(capture_fd_);
        capture_fd_ = -1;
    }
}

captured_library_lines::~captured_library_lines() {
    if (capture_fd_ < 0) {
        if (saved_fd_ >= 0) close(saved_fd_);
        return;
    }
    flush_standard_error();
    if (saved_fd_ >= 0) {
        dup2(saved_fd_, STDERR_FILENO);
        close(saved_fd_);
    } else {
        close(STDERR_FILENO);  // descriptor 2 was closed before
    }
    deliver();
    close(capture_fd_);
}

void captured_library_lines::deliver() {
    if (!sink_) return;
    const std::string text = read_all(capture_fd_);
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        try {
            sink_(text.substr(at, end - at));
        } catch (...) {
            return;  // a sink that fails gets no more lines
        }
        at = end + 1;
    }
}

}  // namespace bgrm_tool
