// SPDX-License-Identifier: MIT
#include "png_writer.h"

#include <cstdlib>
#include <cstring>

#include "checksums.h"
#include "deflate_encoder.h"
#include "file_sink.h"
#include "png_filter.h"
#include "write_output.h"

namespace bgrm {
namespace {

constexpr uint8_t k_signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
constexpr uint8_t k_ihdr_tag[4] = {'I', 'H', 'D', 'R'};
constexpr uint8_t k_idat_tag[4] = {'I', 'D', 'A', 'T'};
constexpr uint8_t k_iend_tag[4] = {'I', 'E', 'N', 'D'};
constexpr uint8_t k_bit_depth = 8;
constexpr uint8_t k_colour_type_rgba = 6;
constexpr size_t k_ihdr_bytes = 13;
constexpr size_t k_chunk_overhead = 12;  // length, tag, CRC
// The IDAT chunk follows the signature and IHDR; its length is known last.
constexpr size_t k_idat_length_at = sizeof k_signature + k_chunk_overhead + k_ihdr_bytes;
constexpr size_t k_idat_data_at = k_idat_length_at + 8;

void store_be32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// The signature, IHDR and the start of IDAT with a length to be filled in.
bool put_head(file_sink &out, const png_image &image) {
    uint8_t head[k_idat_data_at];
    uint8_t *p = head;
    memcpy(p, k_signature, sizeof k_signature);
    p += sizeof k_signature;
    store_be32(p, k_ihdr_bytes);
    memcpy(p + 4, k_ihdr_tag, 4);
    uint8_t *ihdr = p + 8;
    store_be32(ihdr, uint32_t(image.width));
    store_be32(ihdr + 4, uint32_t(image.height));
    ihdr[8] = k_bit_depth;
    ihdr[9] = k_colour_type_rgba;
    ihdr[10] = ihdr[11] = ihdr[12] = 0;  // deflate, adaptive filtering, no interlace
    store_be32(ihdr + k_ihdr_bytes, crc32_update(0, p + 4, 4 + k_ihdr_bytes));
    p = ihdr + k_ihdr_bytes + 4;
    store_be32(p, 0);
    memcpy(p + 4, k_idat_tag, 4);
    return out.put(head, sizeof head);
}

// IDAT's data on its way to the file, counted and summed.
class idat_sink final : public byte_sink {
public:
    explicit idat_sink(file_sink &out) : out_(out) { restart(); }
    void restart() {
        crc_ = crc32_update(0, k_idat_tag, sizeof k_idat_tag);
        bytes_ = 0;
    }
    bool put(const uint8_t *bytes, size_t count) override {
        crc_ = crc32_update(crc_, bytes, count);
        bytes_ += count;
        return out_.put(bytes, count);
    }
    uint32_t crc() const { return crc_; }
    size_t bytes() const { return bytes_; }

private:
    file_sink &out_;
    uint32_t crc_;
    size_t bytes_;
};

// The image's rows as the deflate stream takes them: each composed as RGBA
// and filtered against the one above, which is all that is kept of it, and
// summed into the stream's Adler-32.
class filtered_rows {
public:
    explicit filtered_rows(const png_image &image)
        : image_(image), row_bytes_(size_t(image.width) * 4) {}
    ~filtered_rows() {
        free(above_);
        free(row_);
        free(filtered_);
    }
    filtered_rows(const filtered_rows &) = delete;
    filtered_rows &operator=(const filtered_rows &) = delete;

    bool start() {
        above_ = static_cast<uint8_t *>(malloc(row_bytes_));
        row_ = static_cast<uint8_t *>(malloc(row_bytes_));
        filtered_ = static_cast<uint8_t *>(malloc(row_bytes_ + 1));
        restart();
        return above_ && row_ && filtered_;
    }
    // Back to the top row, whose filters see zeros above it.
    void restart() {
        if (above_) memset(above_, 0, row_bytes_);
        next_row_ = 0;
        adler_ = 1;
    }
    size_t bytes() const { return row_bytes_ + 1; }
    bool more() const { return next_row_ < image_.height; }
    // The filter type and the filtered bytes of the next row.
    const uint8_t *next() {
        const size_t width = size_t(image_.width);
        const size_t y = size_t(next_row_++);
        compose_rgba(image_.rgb + y * width * 3, image_.alpha + y * width, width, row_);
        filter_png_row(row_, above_, row_bytes_, filtered_);
        adler_ = adler32_update(adler_, filtered_, bytes());
        uint8_t *done = above_;
        above_ = row_;
        row_ = done;
        return filtered_;
    }
    // The Adler-32 of the rows made since the top one.
    uint32_t adler() const { return adler_; }

private:
    const png_image &image_;
    size_t row_bytes_;
    uint8_t *above_ = nullptr;
    uint8_t *row_ = nullptr;
    uint8_t *filtered_ = nullptr;
    int next_row_ = 0;
    uint32_t adler_ = 1;
};

// The zlib stream stb would make: compressed, as long as that is not longer
// than the stored form. False when memory runs out or a write fails.
bool put_zlib_stream(const png_image &image, filtered_rows &rows, idat_sink &idat, file_sink &out) {
    const size_t total = rows.bytes() * size_t(image.height);
    bool stored;
    {
        deflate_encoder encoder;
        if (!encoder.start(total, &idat)) return false;
        while (rows.more() && !encoder.stored_is_shorter())
            if (!encoder.add(rows.next(), rows.bytes())) return false;
        if (!encoder.finish()) return false;
        stored = encoder.stored_is_shorter();
    }
    if (stored) {
        // stb decides this after compressing everything; the rows are made
        // again, as they were not kept.
        out.rewind(k_idat_data_at);
        idat.restart();
        rows.restart();
        stored_stream stream(total, &idat);
        if (!stream.start()) return false;
        while (rows.more())
            if (!stream.add(rows.next(), rows.bytes())) return false;
    }
    uint8_t trailer[4];
    store_be32(trailer, rows.adler());
    return idat.put(trailer, sizeof trailer);
}

bool put_tail(file_sink &out, const idat_sink &idat) {
    uint8_t tail[4 + k_chunk_overhead];
    store_be32(tail, idat.crc());
    store_be32(tail + 4, 0);
    memcpy(tail + 8, k_iend_tag, 4);
    store_be32(tail + 12, crc32_update(0, k_iend_tag, sizeof k_iend_tag));
    uint8_t length[4];
    store_be32(length, uint32_t(idat.bytes()));
    return out.put(tail, sizeof tail) && out.patch(k_idat_length_at, length, sizeof length);
}

}  // namespace

bool write_png(int fd, const png_image &image) {
    file_sink out(fd);
    filtered_rows rows(image);
    idat_sink idat(out);
    return out.start() && rows.start() && put_head(out, image) &&
           put_zlib_stream(image, rows, idat, out) && put_tail(out, idat) && out.finish();
}

}  // namespace bgrm
