// SPDX-License-Identifier: MIT
#include "complete_output.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "image_format.h"

namespace bgrm_tool {

namespace {

// The file is read through a buffer of this size, so a huge or sparse file
// at a result's name costs no more memory than a small one.
constexpr std::size_t k_piece = std::size_t(1) << 20;

bool read_at(int fd, std::uint64_t offset, std::uint8_t *data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = pread(fd, data, size, off_t(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;  // shorter than it was a moment ago
        data += n;
        size -= std::size_t(n);
        offset += std::uint64_t(n);
    }
    return true;
}

// The CRC of a chunk's type and data, read in pieces.
bool chunk_crc(int fd, std::uint64_t type_at, std::uint32_t length, std::vector<std::uint8_t> &piece, uLong &crc) {
    crc = crc32(0, nullptr, 0);
    for (std::uint64_t left = std::uint64_t(length) + 4, at = type_at; left > 0;) {
        const std::size_t n = std::size_t(std::min<std::uint64_t>(left, piece.size()));
        if (!read_at(fd, at, piece.data(), n)) return false;
        crc = crc32_z(crc, piece.data(), n);
        at += n;
        left -= n;
    }
    return true;
}

bool is_complete_png(int fd, std::uint64_t size) {
    std::uint8_t head[8];
    if (size < k_png_signature_size || !read_at(fd, 0, head, k_png_signature_size) ||
        std::memcmp(head, k_png_signature, k_png_signature_size) != 0)
        return false;
    std::vector<std::uint8_t> piece(k_piece);
    for (std::uint64_t at = k_png_signature_size; size - at >= 12;) {
        if (!read_at(fd, at, head, 8)) return false;
        const std::uint32_t length = big_endian_32(head);
        if (length > size - at - 12) return false;
        uLong crc;
        std::uint8_t stored[4];
        if (!chunk_crc(fd, at + 4, length, piece, crc) || !read_at(fd, at + 8 + length, stored, 4) ||
            crc != big_endian_32(stored))
            return false;
        at += 12 + std::uint64_t(length);
        if (std::memcmp(head + 4, "IEND", 4) == 0) return at == size;
    }
    return false;
}

bool is_complete_jpeg(int fd, std::uint64_t size) {
    std::uint8_t start[3], end[2];
    return size >= 4 && read_at(fd, 0, start, 3) && read_at(fd, size - 2, end, 2) && start[0] == 0xFF &&
           start[1] == 0xD8 && start[2] == 0xFF && end[0] == 0xFF && end[1] == 0xD9;
}

}  // namespace

bool is_complete_output(int fd) {
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return false;
    const auto size = std::uint64_t(status.st_size);
    return is_complete_png(fd, size) || is_complete_jpeg(fd, size);
}

}  // namespace bgrm_tool
