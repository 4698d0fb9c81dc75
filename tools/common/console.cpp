// SPDX-License-Identifier: MIT
#include "console.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <iostream>

namespace bgrm_tool {

namespace {

// Keeps two routes to standard error: out_, a stream on a duplicate of descriptor 2 made at
// construction, and descriptor 2 itself, which can be pointed at a buffer file and back. Silencing
// creates the buffer on first use and keeps it for later rounds, so its text can be taken before
// or after the restore. Separately, the two printable functions share one escaping loop that
// decides byte by byte what may reach a terminal unchanged.
constexpr off_t k_kept_output = 64 * 1024;

// Whatever the library has buffered for descriptor 2 goes out before the
// descriptor changes, so that it lands where it was meant to.
void flush_library_streams() {
    std::fflush(stderr);
    std::cerr.flush();
    std::clog.flush();
}

void append_escaped(std::string &out, unsigned char byte) {
    static const char k_hex[] = "0123456789abcdef";
    // The high four bits give the first digit and the low four the second: byte 0x1B becomes \x1b.
    out += "\\x";
    out += k_hex[byte >> 4];
    out += k_hex[byte & 15];
}

// The length of the well-formed UTF-8 sequence at text[at] that is not a C1
// control character, or 0.
std::size_t printable_sequence(const std::string &text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    // Bytes 0x80 to 0xC1 and those above 0xF4 cannot start a sequence, so their length stays 0. A
    // sequence cut off by the end of the text is refused as well.
    if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) length = 3;
    else if (lead >= 0xF0 && lead <= 0xF4) length = 4;
    if (length == 0 || at + length > text.size()) return 0;
    for (std::size_t k = 1; k < length; ++k)
        if ((byte(at + k) & 0xC0) != 0x80) return 0;
    if (lead == 0xC2 && byte(at + 1) < 0xA0) return 0;   // U+0080..U+009F
    if (lead == 0xE0 && byte(at + 1) < 0xA0) return 0;   // overlong
    if (lead == 0xED && byte(at + 1) >= 0xA0) return 0;  // surrogates
    if (lead == 0xF0 && byte(at + 1) < 0x90) return 0;   // overlong
    if (lead == 0xF4 && byte(at + 1) >= 0x90) return 0;  // past U+10FFFF
    return length;
}

std::string escaped(const std::string &name, bool keep_line_ends) {
    std::string out;
    out.reserve(name.size());
    for (std::size_t at = 0; at < name.size();) {
        const auto byte = static_cast<unsigned char>(name[at]);
        if ((byte >= 0x20 && byte < 0x7F) || (keep_line_ends && byte == '\n')) {
            out += name[at++];
            continue;
        }
        const std::size_t length = byte >= 0x80 ? printable_sequence(name, at) : 0;
        if (length == 0) {
            // Only the one bad byte is consumed, so what follows is judged afresh: 0xE2 followed
            // by "AB" gives \xe2AB.
            append_escaped(out, byte);
            ++at;
            continue;
        }
        out.append(name, at, length);
        at += length;
    }
    return out;
}

}  // namespace

std::string printable_name(const std::string &name) { return escaped(name, false); }

std::string printable_lines(const std::string &text) { return escaped(text, true); }

tool_console::tool_console() {
    // The lower bound of 3 keeps the duplicate off descriptors 0 to 2 even when one of them is
    // closed.
    original_fd_ = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (original_fd_ >= 0) {
        terminal_ = isatty(original_fd_) == 1;
        out_ = fdopen(original_fd_, "w");
    }
    if (!out_) {
        // Descriptor 2 is closed or unusable: messages go wherever stderr goes.
        if (original_fd_ >= 0) close(original_fd_);
        // This also turns silence_library_output into a no-op: with messages going to stderr
        // itself, redirecting descriptor 2 would swallow them too.
        original_fd_ = -1;
        out_ = stderr;
    }
}

tool_console::~tool_console() {
    // Must come before fclose, because restoring copies from original_fd_, which fclose closes.
    restore_library_output();
    if (buffer_fd_ >= 0) close(buffer_fd_);
    if (out_ != stderr) std::fclose(out_);  // also closes original_fd_
}

int tool_console::columns() const {
    constexpr int k_default_columns = 80;
    winsize size{};
    if (!terminal_ || ::ioctl(original_fd_, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return k_default_columns;
    return size.ws_col;
}

int tool_console::descriptor() const { return fileno(out_); }

void tool_console::write(const std::string &text) const {
    std::fwrite(text.data(), 1, text.size(), out_);
    // Without the flush, a bar line, which has no newline, could sit in the stream's buffer, and
    // messages could fall out of order with the library's own lines.
    std::fflush(out_);
}

void tool_console::silence_library_output() {
    if (silenced_ || original_fd_ < 0) return;
    if (buffer_fd_ < 0) buffer_fd_ = memfd_create("bgrm-library-output", MFD_CLOEXEC);
    if (buffer_fd_ < 0) buffer_fd_ = open("/dev/null", O_WRONLY | O_CLOEXEC);  // nothing is kept then
    if (buffer_fd_ < 0) return;
    flush_library_streams();
    // Set only when the redirection took hold, so that restore_library_output never undoes one
    // that did not happen.
    silenced_ = dup2(buffer_fd_, STDERR_FILENO) >= 0;
}

std::string tool_console::take_library_output() {
    if (buffer_fd_ < 0) return "";
    flush_library_streams();
    struct stat status;
    // The /dev/null fallback is not a regular file and ends here with an empty result.
    if (fstat(buffer_fd_, &status) != 0 || !S_ISREG(status.st_mode)) return "";
    // With 100 KiB in the buffer, reading starts at 36 KiB and may begin in the middle of a line;
    // up to 64 KiB, it starts at 0.
    const off_t start = std::max<off_t>(0, status.st_size - k_kept_output);
    std::string text(static_cast<std::size_t>(status.st_size - start), '\0');
    // pread leaves the file offset where it is. After the truncation below the offset has to be
    // rewound, or the next write would land at the old position behind a run of zero bytes.
    const ssize_t got = pread(buffer_fd_, text.data(), text.size(), start);
    text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    // Descriptor 2 shares the file's offset when it points here.
    if (ftruncate(buffer_fd_, 0) == 0) lseek(buffer_fd_, 0, SEEK_SET);
    return text;
}

void tool_console::restore_library_output() {
    if (!silenced_) return;
    flush_library_streams();
    dup2(original_fd_, STDERR_FILENO);
    silenced_ = false;
}

}  // namespace bgrm_tool
