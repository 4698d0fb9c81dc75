// SPDX-License-Identifier: MIT
#include "file_sink.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace bgrm {
namespace {

// Buffers a byte stream on its way to a descriptor so that earlier bytes can still be replaced. A
// regular file gets each full buffer at its own offset; for anything else the buffer grows until
// finish. Either way buffer_[0] stands at stream offset written_, which stays 0 while holding, so
// rewind and patch need no test of the mode. start must succeed before the other calls.
constexpr size_t k_piece_bytes = 256 * 1024;

// pwrite for a regular file, write (offset ignored) for anything else.
bool write_fully(int fd, const uint8_t *bytes, size_t count, bool positioned, size_t offset) {
    while (count > 0) {
        const ssize_t n = positioned ? pwrite(fd, bytes, count, off_t(offset)) : write(fd, bytes, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        count -= size_t(n);
        offset += size_t(n);
    }
    return true;
}

}  // namespace

file_sink::~file_sink() { free(buffer_); }

bool file_sink::start() {
    struct stat st;
    holding_ = fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode);
    capacity_ = k_piece_bytes;
    buffer_ = static_cast<uint8_t *>(malloc(capacity_));
    return buffer_ != nullptr;
}

bool file_sink::grow(size_t needed) {
    size_t capacity = capacity_;
    while (capacity < needed) capacity *= 2;
    auto *bigger = static_cast<uint8_t *>(realloc(buffer_, capacity));
    // A failed realloc leaves the old block allocated, and buffer_ still owns it.
    if (bigger == nullptr) return false;
    buffer_ = bigger;
    capacity_ = capacity;
    return true;
}

bool file_sink::flush() {
    if (!write_fully(fd_, buffer_, used_, true, written_)) return false;
    written_ += used_;
    used_ = 0;
    // rewind can lower written_, so the furthest end is kept apart for finish to truncate by.
    if (written_ > file_end_) file_end_ = written_;
    return true;
}

bool file_sink::put(const uint8_t *bytes, size_t count) {
    while (count > 0) {
        // Room is made only when more bytes come: 300 KiB put to a fresh regular file writes 256
        // KiB and holds 44.
        if (used_ == capacity_ && !(holding_ ? grow(used_ + 1) : flush())) return false;
        const size_t room = capacity_ - used_;
        const size_t n = count < room ? count : room;
        memcpy(buffer_ + used_, bytes, n);
        used_ += n;
        bytes += n;
        count -= n;
    }
    return true;
}

void file_sink::rewind(size_t offset) {
    if (offset >= written_) {
        used_ = offset - written_;
    } else {
        // All held bytes lie past offset here, so they are dropped and later flushes overwrite the
        // file.
        written_ = offset;
        used_ = 0;
    }
}

bool file_sink::patch(size_t offset, const uint8_t *bytes, size_t count) {
    // The part before the held bytes is in the file already.
    if (offset < written_) {
        // With written_ at 262144, 4 bytes at 262142 split into 2 for the file and 2 for the
        // buffer's start.
        const size_t in_file = written_ - offset < count ? written_ - offset : count;
        if (!write_fully(fd_, bytes, in_file, true, offset)) return false;
        offset += in_file;
        bytes += in_file;
        count -= in_file;
    }
    memcpy(buffer_ + (offset - written_), bytes, count);
    return true;
}

bool file_sink::finish() {
    if (holding_) return write_fully(fd_, buffer_, used_, false, 0);
    if (!flush()) return false;
    // Going back over a longer stream leaves its end behind.
    return file_end_ <= written_ || ftruncate(fd_, off_t(written_)) == 0;
}

}  // namespace bgrm
