// SPDX-License-Identifier: MIT
#include "truncation_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "image_format.h"

namespace bgrm_tool {

namespace {

std::uint16_t big_endian_16(const std::uint8_t *p) { return std::uint16_t(p[0] << 8 | p[1]); }
std::uint16_t little_endian_16(const std::uint8_t *p) { return std::uint16_t(p[0] | p[1] << 8); }
std::uint32_t little_endian_32(const std::uint8_t *p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

bool starts_with(const std::uint8_t *bytes, std::size_t size, const char *signature, std::size_t length) {
    return size >= length && std::memcmp(bytes, signature, length) == 0;
}

// The first marker after a scan's entropy-coded data, or size when the data
// runs to the end of the file. In the data a 0xFF byte is followed by 0x00
// (a stuffed byte), a restart marker, or the marker that ends the scan.
std::size_t end_of_scan(const std::uint8_t *bytes, std::size_t size, std::size_t at) {
    while (at < size) {
        const void *found = std::memchr(bytes + at, 0xFF, size - at);
        if (!found) return size;
        at = std::size_t(static_cast<const std::uint8_t *>(found) - bytes);
        if (at + 1 >= size) return size;
        const std::uint8_t next = bytes[at + 1];
        if (next == 0x00 || (next >= 0xD0 && next <= 0xD7) || next == 0xFF) {
            at += next == 0xFF ? 1 : 2;  // fill bytes may come before a marker
            continue;
        }
        return at;
    }
    return size;
}

// The markers a JPEG has: segments from 0xC0 on, and TEM.
bool is_jpeg_marker(std::uint8_t marker) { return marker >= 0xC0 || marker == 0x01; }

// A PNG chunk type is four ASCII letters.
bool is_chunk_type(const std::uint8_t *type) {
    for (int i = 0; i < 4; ++i)
        if (!((type[i] >= 'A' && type[i] <= 'Z') || (type[i] >= 'a' && type[i] <= 'z'))) return false;
    return true;
}

// From the start-of-image marker on, segment by segment; a marker's fill
// bytes and stray bytes between segments (which decoders skip) are skipped.
// Something that is no marker at all is damage, not an early end: false.
bool jpeg_is_truncated(const std::uint8_t *bytes, std::size_t size) {
    std::size_t at = 2;
    for (;;) {
        const void *found = at < size ? std::memchr(bytes + at, 0xFF, size - at) : nullptr;
        if (!found) return true;
        at = std::size_t(static_cast<const std::uint8_t *>(found) - bytes);
        while (at + 1 < size && bytes[at + 1] == 0xFF) ++at;
        if (at + 1 >= size) return true;
        const std::uint8_t marker = bytes[at + 1];
        if (marker == 0xD9) return false;  // end of image
        if (!is_jpeg_marker(marker)) return false;
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            at += 2;  // no length follows these
            continue;
        }
        if (at + 4 > size) return true;
        const std::size_t length = big_endian_16(bytes + at + 2);
        if (length < 2) return false;  // damaged, not short: the decoder says how
        if (length > size - at - 2) return true;
        at += 2 + length;
        if (marker == 0xDA) {  // start of scan: its data follows the header
            at = end_of_scan(bytes, size, at);
            if (at >= size) return true;
        }
    }
}

// Chunk by chunk up to IEND; a chunk is its length, type, data and CRC.
bool png_is_truncated(const std::uint8_t *bytes, std::size_t size) {
    for (std::size_t at = k_png_signature_size;;) {
        if (size - at < 8) return true;
        if (!is_chunk_type(bytes + at + 4)) return false;
        if (size - at < 12) return true;
        const std::uint32_t length = big_endian_32(bytes + at);
        if (length > size - at - 12) return true;
        if (std::memcmp(bytes + at + 4, "IEND", 4) == 0) return false;
        at += 12 + std::size_t(length);
    }
}

// Data sub-blocks (a length byte, then that many bytes) up to the empty one
// that ends them; returns the offset after it, or 0 when the file ends first.
std::size_t after_sub_blocks(const std::uint8_t *bytes, std::size_t size, std::size_t at) {
    while (at < size) {
        const std::size_t length = bytes[at];
        if (length == 0) return at + 1;
        at += 1 + length;
    }
    return 0;
}

std::size_t colour_table_bytes(std::uint8_t flags) { return flags & 0x80 ? 3u << ((flags & 7) + 1) : 0; }

// The header, the global colour table, then extensions up to the first
// image, which must be whole: stb takes the first image of a GIF. What
// follows it (more frames, the trailer) does not change that image.
bool gif_is_truncated(const std::uint8_t *bytes, std::size_t size) {
    if (size < 13) return true;
    std::size_t at = 13 + colour_table_bytes(bytes[10]);
    while (at < size) {
        const std::uint8_t block = bytes[at];
        if (block == 0x21) {  // extension: its label, then sub-blocks
            if (at + 2 > size) return true;
            at = after_sub_blocks(bytes, size, at + 2);
            if (at == 0) return true;
        } else if (block == 0x2C) {  // image: descriptor, local table, LZW code size, sub-blocks
            if (at + 10 > size) return true;
            at += 10 + colour_table_bytes(bytes[at + 9]) + 1;
            return at > size || after_sub_blocks(bytes, size, at) == 0;
        } else {
            return false;  // a trailer before any image, or no block at all: the decoder's to refuse
        }
    }
    return true;
}

// An uncompressed BMP (stb reads no other kind) needs its pixel offset plus
// one padded row for every row of the image; a negative height is a
// top-down image, and an OS/2 header has 16-bit fields.
bool bmp_is_truncated_at(const std::uint8_t *bytes, std::size_t size, std::size_t file_size) {
    if (size < 26) return true;
    const std::uint32_t header = little_endian_32(bytes + 14);
    std::int64_t width = 0, height = 0;
    std::uint32_t bits = 0, compression = 0;
    if (header == 12) {
        width = little_endian_16(bytes + 18);
        height = little_endian_16(bytes + 20);
        bits = little_endian_16(bytes + 24);
    } else {
        if (size < 34) return true;
        width = std::int32_t(little_endian_32(bytes + 18));
        height = std::int32_t(little_endian_32(bytes + 22));
        bits = little_endian_16(bytes + 28);
        compression = little_endian_32(bytes + 30);
    }
    const bool uncompressed = compression == 0 || compression == 3 || compression == 6;
    if (!uncompressed || width <= 0 || height == 0 || bits == 0 || bits > 32) return false;
    const std::uint64_t row = (std::uint64_t(width) * bits + 31) / 32 * 4;
    const std::uint64_t needed = std::uint64_t(little_endian_32(bytes + 10)) + row * std::uint64_t(std::llabs(height));
    return needed > file_size;
}

bool bmp_is_truncated(const std::uint8_t *bytes, std::size_t size) { return bmp_is_truncated_at(bytes, size, size); }

// An open file read at offsets, closed with it.
class file_at {
public:
    explicit file_at(const std::string &path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        struct stat status;
        if (fd_ >= 0 && fstat(fd_, &status) == 0 && S_ISREG(status.st_mode)) size_ = std::size_t(status.st_size);
    }
    ~file_at() {
        if (fd_ >= 0) close(fd_);
    }
    file_at(const file_at &) = delete;
    file_at &operator=(const file_at &) = delete;

    std::size_t size() const { return size_; }
    // Up to n bytes from offset at; how many were read.
    std::size_t read(std::size_t at, std::uint8_t *out, std::size_t n) const {
        std::size_t got = 0;
        while (fd_ >= 0 && got < n) {
            const ssize_t r = pread(fd_, out + got, n - got, off_t(at + got));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            got += std::size_t(r);
        }
        return got;
    }

private:
    int fd_;
    std::size_t size_ = 0;
};

// PNG chunk headers read one by one, so a large image's data is not read.
bool png_file_is_truncated(const file_at &file) {
    const std::size_t size = file.size();
    std::uint8_t header[8];
    for (std::size_t at = k_png_signature_size;;) {
        if (size - at < 8 || file.read(at, header, 8) != 8) return true;
        if (!is_chunk_type(header + 4)) return false;
        if (size - at < 12) return true;
        const std::uint32_t length = big_endian_32(header);
        if (length > size - at - 12) return true;
        if (std::memcmp(header + 4, "IEND", 4) == 0) return false;
        at += 12 + std::size_t(length);
    }
}

}  // namespace

bool is_truncated(const std::string &path) {
    const file_at file(path);
    std::uint8_t head[64];
    const std::size_t got = file.read(0, head, sizeof head);
    if (got == 0) return false;
    if (starts_with(head, got, k_png_signature, k_png_signature_size)) return png_file_is_truncated(file);
    if (starts_with(head, got, "BM", 2)) {
        // The header's own fields, against the size the file really has.
        std::vector<std::uint8_t> header(head, head + got);
        header.resize(file.size() < header.size() ? file.size() : header.size());
        return bmp_is_truncated_at(header.data(), header.size(), file.size());
    }
    const bool walked = starts_with(head, got, "\xFF\xD8\xFF", 3) || starts_with(head, got, "GIF8", 4);
    if (!walked) return false;
    std::vector<std::uint8_t> bytes(file.size());
    if (file.read(0, bytes.data(), bytes.size()) != bytes.size()) return false;
    return is_truncated(bytes.data(), bytes.size());
}

bool is_truncated(const std::uint8_t *bytes, std::size_t size) {
    if (starts_with(bytes, size, "\xFF\xD8\xFF", 3)) return jpeg_is_truncated(bytes, size);
    if (starts_with(bytes, size, k_png_signature, k_png_signature_size)) return png_is_truncated(bytes, size);
    if (starts_with(bytes, size, "GIF87a", 6) || starts_with(bytes, size, "GIF89a", 6))
        return gif_is_truncated(bytes, size);
    if (starts_with(bytes, size, "BM", 2)) return bmp_is_truncated(bytes, size);
    return false;
}

bool png_image_data_is_short(const std::uint8_t *bytes, std::size_t size) {
    if (!starts_with(bytes, size, k_png_signature, k_png_signature_size)) return false;
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) return false;
    std::vector<std::uint8_t> scratch(1 << 16);
    int status = Z_OK;
    for (std::size_t at = k_png_signature_size; status == Z_OK && size - at >= 12;) {
        const std::uint32_t length = big_endian_32(bytes + at);
        if (length > size - at - 12) break;
        if (std::memcmp(bytes + at + 4, "IDAT", 4) == 0) {
            stream.next_in = const_cast<Bytef *>(bytes + at + 8);
            stream.avail_in = length;
            while (status == Z_OK && stream.avail_in > 0) {
                stream.next_out = scratch.data();
                stream.avail_out = uInt(scratch.size());
                status = inflate(&stream, Z_NO_FLUSH);
                if (status == Z_BUF_ERROR) status = Z_OK;  // needs more input
            }
        }
        at += 12 + std::size_t(length);
    }
    // Output still held back once the input is used up.
    while (status == Z_OK) {
        stream.next_out = scratch.data();
        stream.avail_out = uInt(scratch.size());
        status = inflate(&stream, Z_NO_FLUSH);
        if (status == Z_OK && stream.avail_out == scratch.size()) break;
    }
    inflateEnd(&stream);
    // A stream that neither ended nor went wrong was cut short.
    return status == Z_OK || status == Z_BUF_ERROR;
}

}  // namespace bgrm_tool
