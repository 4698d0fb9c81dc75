// SPDX-License-Identifier: MIT
#include "png_files.h"

#include <emmintrin.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

#include "decoders.h"
#include "file_bytes.h"
#include "image_format.h"
#include "parallel_parts.h"

namespace bgrm_tool {

namespace {

constexpr int k_fastest_level = 1;
// Deflate's 32 KiB window, without the zlib header and trailer, which are
// written around the strips.
constexpr int k_raw_deflate_window = -15;
constexpr int k_memory_level = 8;
constexpr std::uint8_t k_zlib_header[2] = {0x78, 0x01};  // deflate, 32 KiB window, fastest
// Rows are deflated in strips of at least this many bytes, one thread each,
// up to k_max_strips. A 0.3 MP cut-out (1.3 MB of rows) took 16.5 ms in one
// strip and 5.9 ms in five, for 55 bytes more.
constexpr std::size_t k_min_strip_bytes = std::size_t(256) << 10;
constexpr std::size_t k_max_strips = 8;
constexpr std::uint8_t k_filter_up = 2;
constexpr std::uint8_t k_colour_grey = 0, k_colour_rgb = 2, k_colour_rgba = 6;
constexpr std::size_t k_ihdr_bytes = 13;
constexpr std::size_t k_chunk_overhead = 12;  // length, tag, CRC
constexpr std::size_t k_head_bytes = k_png_signature_size + k_chunk_overhead + k_ihdr_bytes;
constexpr std::size_t k_rgba = 4;
constexpr std::uint32_t k_max_chunk = 0x7FFFFFFFu;

void store_be32(std::uint8_t *p, std::uint32_t v) {
    p[0] = std::uint8_t(v >> 24);
    p[1] = std::uint8_t(v >> 16);
    p[2] = std::uint8_t(v >> 8);
    p[3] = std::uint8_t(v);
}

// A chunk: its length and tag at p, then its data, then (end_chunk) the CRC
// of tag and data.
void start_chunk(std::uint8_t *p, const char *tag, std::size_t length) {
    store_be32(p, std::uint32_t(length));
    std::memcpy(p + 4, tag, 4);
}

void end_chunk(std::uint8_t *tag_at, std::size_t length) {
    store_be32(tag_at + 4 + length, libdeflate_crc32(0, tag_at, 4 + length));
}

std::uint8_t colour_type(int channels) {
    return channels == 1 ? k_colour_grey : channels == 3 ? k_colour_rgb : k_colour_rgba;
}

struct decompressor_free {
    void operator()(libdeflate_decompressor *d) const { libdeflate_free_decompressor(d); }
};

// One strip of rows, filtered with "up" (the top row's differences are
// from zeros: its own bytes) and deflated on its own. Run-length matches
// (distance 1) are all zlib's Z_RLE looks for, so a strip loses nothing by
// not seeing the one before; each but the last ends with a sync flush,
// on a byte boundary, so that the strips join into one stream.
struct strip {
    std::size_t first_row = 0, rows = 0;
    bool last = false;
    std::vector<std::uint8_t> deflated;
    std::uint32_t adler = 1;  // of the strip's filtered bytes
    std::size_t filtered_bytes = 0;
    bool ok = false;
};

void deflate_strip(const pixel_view &image, strip &s) {
    const std::size_t stride = std::size_t(image.width) * std::size_t(image.channels);
    std::vector<std::uint8_t> filtered((stride + 1) * s.rows);
    for (std::size_t r = 0; r < s.rows; ++r) {
        const std::size_t y = s.first_row + r;
        std::uint8_t *out = filtered.data() + r * (stride + 1);
        const std::uint8_t *row = image.data + y * stride;
        out[0] = k_filter_up;
        if (y == 0) {
            std::memcpy(out + 1, row, stride);
            continue;
        }
        const std::uint8_t *above = row - stride;
        for (std::size_t i = 0; i < stride; ++i) out[1 + i] = std::uint8_t(row[i] - above[i]);
    }
    s.filtered_bytes = filtered.size();
    s.adler = libdeflate_adler32(1, filtered.data(), filtered.size());

    z_stream z{};
    if (deflateInit2(&z, k_fastest_level, Z_DEFLATED, k_raw_deflate_window, k_memory_level, Z_RLE) != Z_OK) return;
    // The bound, and room for the sync flush's empty block.
    s.deflated.resize(deflateBound(&z, uLong(filtered.size())) + 16);
    z.next_in = filtered.data();
    z.avail_in = uInt(filtered.size());
    z.next_out = s.deflated.data();
    z.avail_out = uInt(s.deflated.size());
    const int result = deflate(&z, s.last ? Z_FINISH : Z_SYNC_FLUSH);
    s.ok = (s.last ? result == Z_STREAM_END : result == Z_OK) && z.avail_in == 0 && z.avail_out > 0;
    s.deflated.resize(z.total_out);
    deflateEnd(&z);
}

// The image's rows in strips, deflated on as many threads as there are
// strips and CPUs. How the rows are cut depends on the image alone, never on
// the CPUs, so every machine and every front end writes the same bytes.
std::vector<strip> deflate_strips(const pixel_view &image) {
    const std::size_t stride = std::size_t(image.width) * std::size_t(image.channels);
    const std::size_t height = std::size_t(image.height);
    const std::size_t total = (stride + 1) * height;
    const std::size_t count = std::clamp<std::size_t>(total / k_min_strip_bytes, 1, std::min(k_max_strips, height));
    std::vector<strip> strips(count);
    for (std::size_t k = 0; k < count; ++k) {
        strips[k].first_row = height * k / count;
        strips[k].rows = height * (k + 1) / count - strips[k].first_row;
        strips[k].last = k + 1 == count;
    }
    in_parts(count, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k) deflate_strip(image, strips[k]);
    });
    return strips;
}

// Sub, average and Paeth take the pixel to the left, just undone, so a row
// is undone a pixel at a time: its four bytes at once, in 16-bit lanes.
__m128i widen(const std::uint8_t *pixel) {
    std::int32_t word;
    std::memcpy(&word, pixel, 4);
    return _mm_unpacklo_epi8(_mm_cvtsi32_si128(word), _mm_setzero_si128());
}

void store_pixel(std::uint8_t *pixel, __m128i lanes) {
    const std::int32_t word = _mm_cvtsi128_si32(_mm_packus_epi16(lanes, lanes));
    std::memcpy(pixel, &word, 4);
}

__m128i absolute(__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v)); }

__m128i select(__m128i mask, __m128i if_set, __m128i otherwise) {
    return _mm_or_si128(_mm_and_si128(mask, if_set), _mm_andnot_si128(mask, otherwise));
}

const __m128i k_low_bytes = _mm_set1_epi16(0xFF);

void unfilter_sub(const std::uint8_t *in, std::size_t bytes, std::uint8_t *row) {
    __m128i left = _mm_setzero_si128();
    for (std::size_t i = 0; i < bytes; i += k_rgba) {
        left = _mm_and_si128(_mm_add_epi16(widen(in + i), left), k_low_bytes);
        store_pixel(row + i, left);
    }
}

void unfilter_average(const std::uint8_t *in, const std::uint8_t *above, std::size_t bytes, std::uint8_t *row) {
    __m128i left = _mm_setzero_si128();
    for (std::size_t i = 0; i < bytes; i += k_rgba) {
        const __m128i mean = _mm_srli_epi16(_mm_add_epi16(left, widen(above + i)), 1);
        left = _mm_and_si128(_mm_add_epi16(widen(in + i), mean), k_low_bytes);
        store_pixel(row + i, left);
    }
}

// Paeth's predictor: of left a, above b and upper left c, the one nearest
// to a + b - c, in that order among equals. The distances are |b - c|,
// |a - c| and |a + b - 2c|.
void unfilter_paeth(const std::uint8_t *in, const std::uint8_t *above, std::size_t bytes, std::uint8_t *row) {
    __m128i a = _mm_setzero_si128(), c = _mm_setzero_si128();
    for (std::size_t i = 0; i < bytes; i += k_rgba) {
        const __m128i b = widen(above + i);
        const __m128i to_b = _mm_sub_epi16(b, c), to_a = _mm_sub_epi16(a, c);
        const __m128i pa = absolute(to_b), pb = absolute(to_a), pc = absolute(_mm_add_epi16(to_a, to_b));
        const __m128i nearest = _mm_min_epi16(pa, _mm_min_epi16(pb, pc));
        const __m128i predictor =
            select(_mm_cmpeq_epi16(pa, nearest), a, select(_mm_cmpeq_epi16(pb, nearest), b, c));
        a = _mm_and_si128(_mm_add_epi16(widen(in + i), predictor), k_low_bytes);
        store_pixel(row + i, a);
        c = b;
    }
}

// Undoes one row's filter; above is zeros for the top row. False for a
// filter type PNG does not have.
bool unfilter_row(std::uint8_t type, const std::uint8_t *in, const std::uint8_t *above, std::size_t bytes,
                  std::uint8_t *row) {
    switch (type) {
    case 0: std::memcpy(row, in, bytes); return true;
    case 1: unfilter_sub(in, bytes, row); return true;
    case 2:
        for (std::size_t i = 0; i < bytes; ++i) row[i] = std::uint8_t(in[i] + above[i]);
        return true;
    case 3: unfilter_average(in, above, bytes, row); return true;
    case 4: unfilter_paeth(in, above, bytes, row); return true;
    default: return false;
    }
}

// The header of an 8-bit RGBA, non-interlaced PNG, which is all the fast
// path reads; false for anything else.
bool is_plain_rgba8(const std::vector<std::uint8_t> &file, std::uint32_t &width, std::uint32_t &height) {
    if (file.size() < k_head_bytes || std::memcmp(file.data(), k_png_signature, k_png_signature_size) != 0) return false;
    const std::uint8_t *ihdr = file.data() + k_png_signature_size;
    if (big_endian_32(ihdr) != k_ihdr_bytes || std::memcmp(ihdr + 4, "IHDR", 4) != 0) return false;
    const std::uint8_t *fields = ihdr + 8;
    width = big_endian_32(fields);
    height = big_endian_32(fields + 4);
    return width > 0 && height > 0 && width <= INT_MAX / k_rgba && height <= INT_MAX && fields[8] == 8 &&
           fields[9] == k_colour_rgba && fields[10] == 0 && fields[11] == 0 && fields[12] == 0;
}

// The zlib stream of the IDAT chunks, in one piece: the chunk's own bytes
// when there is one, otherwise a copy. Empty with error set when a chunk
// runs past the end of the file.
struct zlib_stream {
    const std::uint8_t *data = nullptr;
    std::size_t size = 0;
    std::vector<std::uint8_t> joined;
};

bool find_zlib_stream(const std::vector<std::uint8_t> &file, zlib_stream &stream) {
    std::size_t at = k_head_bytes;
    int chunks = 0;
    while (at + 8 <= file.size()) {
        const std::size_t length = big_endian_32(file.data() + at);
        const std::uint8_t *tag = file.data() + at + 4;
        if (length > file.size() - at - 8 || file.size() - at - 8 - length < 4) return false;
        const std::uint8_t *data = tag + 4;
        if (std::memcmp(tag, "IDAT", 4) == 0) {
            if (chunks == 1) stream.joined.assign(stream.data, stream.data + stream.size);
            if (chunks >= 1) stream.joined.insert(stream.joined.end(), data, data + length);
            else stream.data = data, stream.size = length;
            ++chunks;
        }
        if (std::memcmp(tag, "IEND", 4) == 0) break;
        at += k_chunk_overhead + length;
    }
    if (chunks > 1) {
        stream.data = stream.joined.data();
        stream.size = stream.joined.size();
    }
    return chunks > 0;
}

decoded_image failed(std::string reason) {
    decoded_image result;
    result.error = std::move(reason);
    return result;
}

decoded_image decode_other_png(const std::string &path) {
    const stb_decoded decoded = decode_file_with_stb(path, int(k_rgba));
    if (!decoded.data) return failed(decoded.error);
    decoded_image result;
    result.image = pixel_image(decoded.view.width, decoded.view.height, int(k_rgba));
    std::memcpy(result.image.pixels.data(), decoded.view.data, result.image.pixels.size());
    return result;
}

}  // namespace

std::vector<std::uint8_t> encode_png(const pixel_view &image) {
    const std::vector<strip> strips = deflate_strips(image);
    std::size_t stream_bytes = sizeof k_zlib_header + 4;
    std::uint32_t adler = 1;
    for (const strip &s : strips) {
        if (!s.ok) return {};
        stream_bytes += s.deflated.size();
        adler = std::uint32_t(adler32_combine(adler, s.adler, z_off_t(s.filtered_bytes)));
    }
    if (stream_bytes > k_max_chunk) return {};

    std::vector<std::uint8_t> file(k_head_bytes + k_chunk_overhead + stream_bytes + k_chunk_overhead);
    std::uint8_t *p = file.data();
    std::memcpy(p, k_png_signature, k_png_signature_size);
    p += k_png_signature_size;
    start_chunk(p, "IHDR", k_ihdr_bytes);
    std::uint8_t *ihdr = p + 8;
    store_be32(ihdr, std::uint32_t(image.width));
    store_be32(ihdr + 4, std::uint32_t(image.height));
    ihdr[8] = 8;
    ihdr[9] = colour_type(image.channels);
    ihdr[10] = ihdr[11] = ihdr[12] = 0;  // deflate, adaptive filtering, no interlace
    end_chunk(p + 4, k_ihdr_bytes);
    p += k_chunk_overhead + k_ihdr_bytes;

    start_chunk(p, "IDAT", stream_bytes);
    std::uint8_t *data = p + 8;
    std::memcpy(data, k_zlib_header, sizeof k_zlib_header);
    data += sizeof k_zlib_header;
    for (const strip &s : strips) {
        std::memcpy(data, s.deflated.data(), s.deflated.size());
        data += s.deflated.size();
    }
    store_be32(data, adler);
    end_chunk(p + 4, stream_bytes);
    p += k_chunk_overhead + stream_bytes;
    start_chunk(p, "IEND", 0);
    end_chunk(p + 4, 0);
    return file;
}

decoded_image read_rgba_png(const std::string &path) {
    std::vector<std::uint8_t> file;
    std::string error;
    if (!read_file_bytes(path, file, error)) return failed(error);
    std::uint32_t width = 0, height = 0;
    if (!is_plain_rgba8(file, width, height)) return decode_other_png(path);

    zlib_stream stream;
    if (!find_zlib_stream(file, stream)) return failed("corrupt PNG: no complete image data");
    const std::size_t stride = std::size_t(width) * k_rgba;
    // Left uninitialised: a successful inflate fills every byte.
    const std::size_t filtered_bytes = (stride + 1) * height;
    const std::unique_ptr<std::uint8_t[]> filtered(new std::uint8_t[filtered_bytes]);
    const std::unique_ptr<libdeflate_decompressor, decompressor_free> decompressor(libdeflate_alloc_decompressor());
    if (!decompressor) return failed("out of memory");
    // Without an actual-size output, libdeflate insists on exactly the
    // expected bytes, so a short or long stream fails here.
    if (libdeflate_zlib_decompress(decompressor.get(), stream.data, stream.size, filtered.get(), filtered_bytes,
                                   nullptr) != LIBDEFLATE_SUCCESS)
        return failed("corrupt PNG: bad image data");
    file = {};

    decoded_image result;
    result.image = pixel_image(int(width), int(height), int(k_rgba));
    const std::vector<std::uint8_t> zeros(stride, 0);
    for (std::size_t y = 0; y < height; ++y) {
        const std::uint8_t *in = filtered.get() + y * (stride + 1);
        std::uint8_t *row = result.image.pixels.data() + y * stride;
        const std::uint8_t *above = y == 0 ? zeros.data() : row - stride;
        if (!unfilter_row(in[0], in + 1, above, stride, row)) return failed("corrupt PNG: bad filter type");
    }
    return result;
}

}  // namespace bgrm_tool
