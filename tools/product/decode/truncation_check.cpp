// SPDX-License-Identifier: MIT
#include "truncation_check.h"

#include <zlib.h>

#include <algorithm>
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

// How many leading bytes pick the walk and hold the headers it reads at once.
constexpr std::size_t k_head_bytes = 64;

// The 16-bit big-endian number at offset at, or -1 past the end.
long big_endian_16_at(byte_scanner &file, std::uint64_t at) {
    const int high = file.at(at), low = file.at(at + 1);
    return high < 0 || low < 0 ? -1 : long(high) << 8 | low;
}

// The first marker after a scan's entropy-coded data, or the size when the
// data runs to the end of the file. In the data a 0xFF byte is followed by
// 0x00 (a stuffed byte), a restart marker, or the marker that ends the scan.
std::uint64_t end_of_scan(byte_scanner &file, std::uint64_t at) {
    const std::uint64_t size = file.size();
    while (at < size) {
        at = file.find(0xFF, at);
        if (at + 1 >= size) return size;
        const int next = file.at(at + 1);
        if (next == 0x00 || (next >= 0xD0 && next <= 0xD7) || next == 0xFF) {
            at += next == 0xFF ? 1 : 2;  // fill bytes may come before a marker
            continue;
        }
        return at;
    }
    return size;
}

// The markers a JPEG has: segments from 0xC0 on, and TEM.
bool is_jpeg_marker(int marker) { return marker >= 0xC0 || marker == 0x01; }

// A PNG chunk type is four ASCII letters.
bool is_chunk_type(const std::uint8_t *type) {
    for (int i = 0; i < 4; ++i)
        if (!((type[i] >= 'A' && type[i] <= 'Z') || (type[i] >= 'a' && type[i] <= 'z'))) return false;
    return true;
}

// From the start-of-image marker on, segment by segment; a marker's fill
// bytes and stray bytes between segments (which decoders skip) are skipped.
// Something that is no marker at all is damage, not an early end: false.
bool jpeg_is_truncated(byte_scanner &file) {
    const std::uint64_t size = file.size();
    std::uint64_t at = 2;
    for (;;) {
        at = file.find(0xFF, at);
        while (at + 1 < size && file.at(at + 1) == 0xFF) ++at;
        if (at + 1 >= size) return true;
        const int marker = file.at(at + 1);
        if (marker == 0xD9) return false;  // end of image
        if (!is_jpeg_marker(marker)) return false;
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            at += 2;  // no length follows these
            continue;
        }
        const long length = big_endian_16_at(file, at + 2);
        if (length < 0) return true;
        if (length < 2) return false;  // damaged, not short: the decoder says how
        if (std::uint64_t(length) > size - at - 2) return true;
        at += 2 + std::uint64_t(length);
        if (marker == 0xDA) {  // start of scan: its data follows the header
            at = end_of_scan(file, at);
            if (at >= size) return true;
        }
    }
}

// Chunk by chunk up to IEND, reading only their headers; a chunk is its
// length, type, data and CRC.
bool png_is_truncated(const byte_source &file) {
    const std::uint64_t size = file.size();
    std::uint8_t header[8];
    for (std::uint64_t at = k_png_signature_size;;) {
        if (size - at < 8 || !file.read_exactly(at, header, 8)) return true;
        if (!is_chunk_type(header + 4)) return false;
        if (size - at < 12) return true;
        const std::uint32_t length = big_endian_32(header);
        if (length > size - at - 12) return true;
        if (std::memcmp(header + 4, "IEND", 4) == 0) return false;
        at += 12 + std::uint64_t(length);
    }
}

// Data sub-blocks (a length byte, then that many bytes) up to the empty one
// that ends them; returns the offset after it, or 0 when the file ends first.
std::uint64_t after_sub_blocks(byte_scanner &file, std::uint64_t at) {
    for (int length; (length = file.at(at)) >= 0; at += 1 + std::uint64_t(length))
        if (length == 0) return at + 1;
    return 0;
}

std::uint64_t colour_table_bytes(int flags) { return flags & 0x80 ? 3u << ((flags & 7) + 1) : 0; }

// The header, the global colour table, then extensions up to the first
// image, which must be whole: stb takes the first image of a GIF. What
// follows it (more frames, the trailer) does not change that image.
bool gif_is_truncated(byte_scanner &file) {
    const std::uint64_t size = file.size();
    if (size < 13) return true;
    std::uint64_t at = 13 + colour_table_bytes(file.at(10));
    while (at < size) {
        const int block = file.at(at);
        if (block == 0x21) {  // extension: its label, then sub-blocks
            if (at + 2 > size) return true;
            at = after_sub_blocks(file, at + 2);
            if (at == 0) return true;
        } else if (block == 0x2C) {  // image: descriptor, local table, LZW code size, sub-blocks
            if (at + 10 > size) return true;
            at += 10 + colour_table_bytes(file.at(at + 9)) + 1;
            return at > size || after_sub_blocks(file, at) == 0;
        } else {
            return false;  // a trailer before any image, or no block at all: the decoder's to refuse
        }
    }
    return true;
}

// An uncompressed BMP (stb reads no other kind) needs its pixel offset plus
// one padded row for every row of the image; a negative height is a
// top-down image, and an OS/2 header has 16-bit fields.
bool bmp_is_truncated(const std::uint8_t *head, std::size_t size, std::uint64_t file_size) {
    if (size < 26) return true;
    const std::uint32_t header = little_endian_32(head + 14);
    std::int64_t width = 0, height = 0;
    std::uint32_t bits = 0, compression = 0;
    if (header == 12) {
        width = little_endian_16(head + 18);
        height = little_endian_16(head + 20);
        bits = little_endian_16(head + 24);
    } else {
        if (size < 34) return true;
        width = std::int32_t(little_endian_32(head + 18));
        height = std::int32_t(little_endian_32(head + 22));
        bits = little_endian_16(head + 28);
        compression = little_endian_32(head + 30);
    }
    const bool uncompressed = compression == 0 || compression == 3 || compression == 6;
    if (!uncompressed || width <= 0 || height == 0 || bits == 0 || bits > 32) return false;
    const std::uint64_t row = (std::uint64_t(width) * bits + 31) / 32 * 4;
    const std::uint64_t needed = std::uint64_t(little_endian_32(head + 10)) + row * std::uint64_t(std::llabs(height));
    return needed > file_size;
}

// The longest side stb decodes; a header claiming more is refused by it.
constexpr std::uint64_t k_stb_longest_side = std::uint64_t(1) << 24;

// stb's PSD reader: a 26-byte header, three sections that each begin with
// their length, the compression, then the first four channel planes (raw),
// or the table of every row's length followed by the rows of those planes
// (run-length). Headers stb refuses are the decoder's to refuse.
constexpr std::uint64_t k_psd_header_bytes = 26;
constexpr unsigned k_psd_planes_read = 4;

bool psd_is_truncated(const byte_source &file, const std::uint8_t *head, std::size_t size) {
    if (size < k_psd_header_bytes) return true;
    const unsigned channels = big_endian_16(head + 12);
    const std::uint64_t height = big_endian_32(head + 14), width = big_endian_32(head + 18);
    const unsigned depth = big_endian_16(head + 22);
    if (big_endian_16(head + 4) != 1 || channels > 16 || (depth != 8 && depth != 16) || width > k_stb_longest_side ||
        height > k_stb_longest_side)
        return false;
    std::uint64_t at = k_psd_header_bytes;
    for (int section = 0; section < 3; ++section) {
        std::uint8_t length[4];
        if (!file.read_exactly(at, length, 4)) return true;
        at += 4 + big_endian_32(length);
    }
    std::uint8_t compression[2];
    if (!file.read_exactly(at, compression, 2)) return true;
    at += 2;
    const std::uint64_t planes = channels < k_psd_planes_read ? channels : k_psd_planes_read;
    if (big_endian_16(compression) == 0) return at + planes * width * height * (depth / 8) > file.size();
    if (big_endian_16(compression) != 1) return false;

    // The row lengths, two bytes each, of every channel; the planes read come first.
    const std::uint64_t rows_read = planes * height;
    std::uint64_t data = at + std::uint64_t(channels) * height * 2;
    std::vector<std::uint8_t> lengths(64 * 1024);
    for (std::uint64_t row = 0; row < rows_read;) {
        const std::size_t count = std::size_t(std::min<std::uint64_t>(rows_read - row, lengths.size() / 2));
        if (!file.read_exactly(at + row * 2, lengths.data(), count * 2)) return true;
        for (std::size_t i = 0; i < count; ++i) data += big_endian_16(lengths.data() + 2 * i);
        row += count;
    }
    return data > file.size();
}

bool is_pnm_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// A binary PGM or PPM header as stb reads it: the kind, then width, height
// and the largest value, each after white space and comments; the byte after
// the last number ends the header. Returns false when the file ends first.
struct pnm_header {
    std::uint64_t width = 0, height = 0, max_value = 0, data_at = 0;
};

bool read_pnm_header(byte_scanner &file, pnm_header &header) {
    std::uint64_t at = 2;
    std::uint64_t *fields[] = {&header.width, &header.height, &header.max_value};
    for (std::uint64_t *field : fields) {
        for (;;) {
            while (is_pnm_space(file.at(at))) ++at;
            if (file.at(at) != '#') break;
            while (file.at(at) >= 0 && file.at(at) != '\n' && file.at(at) != '\r') ++at;
        }
        for (int c; (c = file.at(at)) >= '0' && c <= '9' && *field <= k_stb_longest_side; ++at)
            *field = *field * 10 + unsigned(c - '0');
        if (file.at(at) < 0) return false;
    }
    header.data_at = at + 1;
    return true;
}

bool pnm_is_truncated(byte_scanner &file, int kind) {
    pnm_header header;
    if (!read_pnm_header(file, header)) return true;
    if (header.width == 0 || header.height == 0 || header.width > k_stb_longest_side ||
        header.height > k_stb_longest_side || header.max_value == 0 || header.max_value > 65535)
        return false;
    const std::uint64_t samples = header.width * header.height * (kind == '6' ? 3 : 1);
    return header.data_at + samples * (header.max_value > 255 ? 2 : 1) > file.size();
}

}  // namespace

bool is_truncated(const byte_source &file) {
    std::uint8_t head[k_head_bytes];
    const std::size_t got = file.read(0, head, sizeof head);
    if (starts_with(head, got, k_png_signature, k_png_signature_size)) return png_is_truncated(file);
    if (starts_with(head, got, "BM", 2)) return bmp_is_truncated(head, got, file.size());
    if (starts_with(head, got, "8BPS", 4)) return psd_is_truncated(file, head, got);
    byte_scanner scanner(file);
    if (starts_with(head, got, "\xFF\xD8\xFF", 3)) return jpeg_is_truncated(scanner);
    if (starts_with(head, got, "GIF87a", 6) || starts_with(head, got, "GIF89a", 6)) return gif_is_truncated(scanner);
    if (starts_with(head, got, "P5", 2) || starts_with(head, got, "P6", 2)) return pnm_is_truncated(scanner, head[1]);
    return false;
}

bool is_truncated(const std::uint8_t *bytes, std::size_t size) { return is_truncated(memory_source(bytes, size)); }

bool is_truncated(const std::string &path) {
    const file_source file(path);
    const bool truncated = file.is_open() && is_truncated(file);
    return truncated && file.error() == 0;
}

bool png_image_data_is_short(const byte_source &file) {
    const std::uint64_t size = file.size();
    std::uint8_t header[8];
    if (!file.read_exactly(0, header, 8) || std::memcmp(header, k_png_signature, k_png_signature_size) != 0)
        return false;
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) return false;
    std::vector<std::uint8_t> input(1 << 16), scratch(1 << 16);
    int status = Z_OK;
    const auto inflate_some = [&] {
        stream.next_out = scratch.data();
        stream.avail_out = uInt(scratch.size());
        status = inflate(&stream, Z_NO_FLUSH);
        if (status == Z_BUF_ERROR) status = Z_OK;  // needs more input
    };
    for (std::uint64_t at = k_png_signature_size; status == Z_OK && size - at >= 12;) {
        if (!file.read_exactly(at, header, 8) || !is_chunk_type(header + 4)) break;
        const std::uint32_t length = big_endian_32(header);
        if (length > size - at - 12 || std::memcmp(header + 4, "IEND", 4) == 0) break;
        if (std::memcmp(header + 4, "IDAT", 4) == 0) {
            for (std::uint64_t done = 0; status == Z_OK && done < length;) {
                const std::size_t n = std::size_t(std::min<std::uint64_t>(length - done, input.size()));
                if (!file.read_exactly(at + 8 + done, input.data(), n)) {
                    status = Z_STREAM_ERROR;
                    break;
                }
                done += n;
                stream.next_in = input.data();
                stream.avail_in = uInt(n);
                while (status == Z_OK && stream.avail_in > 0) inflate_some();
            }
        }
        at += 12 + std::uint64_t(length);
    }
    // Output still held back once the input is used up.
    while (status == Z_OK) {
        inflate_some();
        if (status == Z_OK && stream.avail_out == scratch.size()) break;
    }
    inflateEnd(&stream);
    // A stream that neither ended nor went wrong was cut short.
    return status == Z_OK;
}

bool png_image_data_is_short(const std::string &path) {
    const file_source file(path);
    return file.is_open() && png_image_data_is_short(file) && file.error() == 0;
}

}  // namespace bgrm_tool
