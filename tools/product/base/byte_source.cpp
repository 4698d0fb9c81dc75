// SPDX-License-Identifier: MIT
#include "byte_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace bgrm_tool {

namespace {

constexpr std::size_t k_block_size = 64 * 1024;

}  // namespace

std::size_t memory_source::read(std::uint64_t at, std::uint8_t *out, std::size_t n) const {
    if (at >= size_) return 0;
    const std::size_t count = n < size_ - at ? n : std::size_t(size_ - at);
    if (count > 0) std::memcpy(out, bytes_ + at, count);
    return count;
}

// Opened without blocking, so that a FIFO put in a file's place is refused
// instead of waiting for a writer.
file_source::file_source(const std::string &path)
    : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)) {
    if (!fd_.valid()) {
        error_ = errno;
        return;
    }
    struct stat status;
    if (fstat(fd_.get(), &status) != 0) {
        error_ = errno;
        fd_.reset();
        return;
    }
    if (!S_ISREG(status.st_mode)) {
        error_ = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
        fd_.reset();
        return;
    }
    size_ = std::uint64_t(status.st_size);
}

std::size_t file_source::read(std::uint64_t at, std::uint8_t *out, std::size_t n) const {
    std::size_t got = 0;
    while (fd_.valid() && got < n) {
        const ssize_t r = pread(fd_.get(), out + got, n - got, off_t(at + got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) error_ = errno;
        if (r <= 0) break;
        got += std::size_t(r);
    }
    return got;
}

std::uint64_t file_source::data_from(std::uint64_t at) const {
    if (!fd_.valid() || at >= size_) return at;
    const off_t data = lseek(fd_.get(), off_t(at), SEEK_DATA);
    if (data >= 0) return std::uint64_t(data);
    return errno == ENXIO ? size_ : at;  // only a hole to the end, or no answer
}

byte_scanner::byte_scanner(const byte_source &source) : source_(source), block_(k_block_size) {}

bool byte_scanner::holds(std::uint64_t offset) const {
    return offset >= block_start_ && offset - block_start_ < block_size_;
}

bool byte_scanner::load(std::uint64_t offset) {
    if (holds(offset)) return true;
    block_start_ = offset;
    block_size_ = source_.read(offset, block_.data(), block_.size());
    return block_size_ > 0;
}

int byte_scanner::at(std::uint64_t offset) {
    if (!load(offset)) return -1;
    return block_[std::size_t(offset - block_start_)];
}

// Only when the next block is read is the source asked where its data
// goes on: a hole holds only zeros, which is no other value.
std::uint64_t byte_scanner::find(std::uint8_t value, std::uint64_t from) {
    for (std::uint64_t offset = from;;) {
        if (!holds(offset)) {
            if (value != 0) offset = source_.data_from(offset);
            if (!load(offset)) return size();
        }
        const std::size_t start = std::size_t(offset - block_start_);
        const void *found = std::memchr(block_.data() + start, value, block_size_ - start);
        if (found) return block_start_ + std::uint64_t(static_cast<const std::uint8_t *>(found) - block_.data());
        offset = block_start_ + block_size_;
    }
}

}  // namespace bgrm_tool
