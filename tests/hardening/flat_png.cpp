// SPDX-License-Identifier: MIT
#include "flat_png.h"

#include <zlib.h>

#include <fstream>
#include <stdexcept>
#include <utility>
#include <vector>

namespace hardening {
namespace {

void put32(std::string &s, uint32_t v) {
    // Most significant byte first, as PNG stores integers: 16000 (0x3E80) becomes 00 00 3E 80.
    for (int shift = 24; shift >= 0; shift -= 8) s.push_back(char(v >> shift));
}

// Without the cast, a first byte of 0x80 or more would be shifted into the sign bit of an int.
uint32_t get32(const unsigned char *p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

void chunk(std::ofstream &out, const char *kind, const std::string &data) {
    std::string c;
    put32(c, uint32_t(data.size()));
    c += kind;
    c += data;
    // The CRC covers the kind and the data but not the length, hence the 4 bytes skipped.
    const uLong crc = crc32(0, reinterpret_cast<const Bytef *>(c.data() + 4), uInt(c.size() - 4));
    put32(c, uint32_t(crc));
    out.write(c.data(), std::streamsize(c.size()));
}

}  // namespace

void write_flat_png(const std::string &path, uint32_t width, uint32_t height, uint8_t level, bool rows) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write("\x89PNG\r\n\x1a\n", 8);
    std::string header;
    put32(header, width);
    put32(header, height);
    header += std::string("\x08\x00\x00\x00\x00", 5);  // 8 bits, grey, deflate, no filter, no interlace
    chunk(out, "IHDR", header);
    if (rows) {
        z_stream z{};
        if (deflateInit(&z, 9) != Z_OK) throw std::runtime_error("deflateInit");
        std::vector<unsigned char> row(size_t(width) + 1, level);
        row[0] = 0;  // filter type None
        std::vector<unsigned char> buffer(1 << 20);
        // Collected whole, because a chunk's length goes out before its data.
        std::string idat;
        // One pass more than there are rows: at y == height there is no input left and the stream
        // is finished.
        for (uint32_t y = 0; y <= height; ++y) {
            const bool last = y == height;
            z.next_in = last ? nullptr : row.data();
            z.avail_in = last ? 0 : uInt(row.size());
            int status;
            // A full buffer can mean more output is pending, so deflate runs again until it leaves
            // room.
            do {
                z.next_out = buffer.data();
                z.avail_out = uInt(buffer.size());
                status = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
                idat.append(reinterpret_cast<char *>(buffer.data()), buffer.size() - z.avail_out);
            } while (z.avail_out == 0 || (last && status != Z_STREAM_END));
        }
        deflateEnd(&z);
        chunk(out, "IDAT", idat);
    }
    chunk(out, "IEND", "");
    // Stream errors stick, so a failed open also shows up here.
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::pair<uint32_t, uint32_t> png_size(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    unsigned char head[24] = {};
    // A file that is missing or shorter than 24 bytes ends here.
    if (!in.read(reinterpret_cast<char *>(head), sizeof head)) return {0, 0};
    // The signature (8 bytes), IHDR length (4) and kind (4) put the width at offset 16.
    return {get32(head + 16), get32(head + 20)};
}

}  // namespace hardening
