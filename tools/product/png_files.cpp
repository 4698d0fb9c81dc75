/*
 * Builds a complete PNG in memory from 8-bit pixels, and turns PNG files back into RGBA pixels.
 * Encoding filters all rows into one buffer, deflates it straight to its place in the file, then
 * frames it with chunk headers and CRCs. Decoding looks at the header first: a plain RGBA file has
 * its IDAT data found, inflated and unfiltered from the top row down, and any other file goes to
 * stb. A failure comes back as an empty vector when encoding and as an error text when reading.
 */
#include "png_files.h"

#include <libdeflate.h>

#include <climits>
#include <cstring>
#include <memory>

#include "decoders.h"
#include "file_bytes.h"
#include "image_format.h"

namespace bgrm_tool {

namespace {

constexpr int k_fastest_level = 1;
constexpr std::uint8_t k_filter_up = 2;
constexpr std::uint8_t k_colour_grey = 0, k_colour_rgb = 2, k_colour_rgba = 6;
constexpr std::size_t k_ihdr_bytes = 13;
constexpr std::size_t k_chunk_overhead = 12;  // length, tag, CRC
// 8 + 12 + 13 = 33, the offset of the first chunk after IHDR.
constexpr std::size_t k_head_bytes = k_png_signature_size + k_chunk_overhead + k_ihdr_bytes;
constexpr std::size_t k_rgba = 4;
// PNG limits a chunk's length to 2^31 - 1.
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
    // The length counts the data alone, without tag or CRC.
    store_be32(p, std::uint32_t(length));
    std::memcpy(p + 4, tag, 4);
}

// Takes the tag's address, four bytes past the chunk's start, and needs the data already in place.
// For IHDR at offset 8 the tag is at 12, the data at 16 and the CRC at 29.
void end_chunk(std::uint8_t *tag_at, std::size_t length) {
    store_be32(tag_at + 4 + length, libdeflate_crc32(0, tag_at, 4 + length));
}

// Any count other than 1 and 3 is labelled RGBA, so callers must pass 1, 3 or 4.
std::uint8_t colour_type(int channels) {
    return channels == 1 ? k_colour_grey : channels == 3 ? k_colour_rgb : k_colour_rgba;
}

struct compressor_free {
    void operator()(libdeflate_compressor *c) const { libdeflate_free_compressor(c); }
};
struct decompressor_free {
    void operator()(libdeflate_decompressor *d) const { libdeflate_free_decompressor(d); }
};

// Each row as the filter byte "up" and its differences from the row above
// (the top row's, from zeros, are its own bytes).
std::vector<std::uint8_t> filter_rows_up(const pixel_view &image) {
    const std::size_t stride = std::size_t(image.width) * std::size_t(image.channels);
    // One extra byte a row holds the filter type: 100 x 50 RGB takes 301 * 50 = 15050 bytes.
    std::vector<std::uint8_t> filtered((stride + 1) * std::size_t(image.height));
    for (std::size_t y = 0; y < std::size_t(image.height); ++y) {
        std::uint8_t *out = filtered.data() + y * (stride + 1);
        const std::uint8_t *row = image.data + y * stride;
        out[0] = k_filter_up;
        if (y == 0) {
            std::memcpy(out + 1, row, stride);
            continue;
        }
        const std::uint8_t *above = row - stride;
        // Differences wrap modulo 256 and lose nothing: 3 under 5 is stored as 254, and 254 + 5
        // wraps back to 3.
        for (std::size_t i = 0; i < stride; ++i) out[1 + i] = std::uint8_t(row[i] - above[i]);
    }
    return filtered;
}

// Predicts from left a, above b and upper left c, taking the one nearest to a + b - c; ties go to
// a, then b, and the encoder's choice must be matched exactly. For 10, 20 and 12 the target is 18,
// so b wins. The target can fall below 0 or pass 255, hence int.
inline std::uint8_t paeth(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return std::uint8_t(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// Undoes one row's filter; above is zeros for the top row. False for a
// filter type PNG does not have.
bool unfilter_row(std::uint8_t type, const std::uint8_t *in, const std::uint8_t *above, std::size_t bytes,
                  std::uint8_t *row) {
    // The first pixel has no left neighbour, so filters 1, 3 and 4 treat it apart, as if zeros
    // stood there.
    const std::size_t first = std::min(k_rgba, bytes);
    switch (type) {
    case 0: std::memcpy(row, in, bytes); return true;
    case 1:
        std::memcpy(row, in, first);
        // Adds the left pixel's undone byte, not its filtered one, so the row must be undone from
        // left to right.
        for (std::size_t i = k_rgba; i < bytes; ++i) row[i] = std::uint8_t(in[i] + row[i - k_rgba]);
        return true;
    case 2:
        for (std::size_t i = 0; i < bytes; ++i) row[i] = std::uint8_t(in[i] + above[i]);
        return true;
    case 3:
        for (std::size_t i = 0; i < first; ++i) row[i] = std::uint8_t(in[i] + (above[i] >> 1));
        // The sum is an int, so it keeps its ninth bit before halving: 200 and 101 give 150.
        for (std::size_t i = k_rgba; i < bytes; ++i)
            row[i] = std::uint8_t(in[i] + ((row[i - k_rgba] + above[i]) >> 1));
        return true;
    case 4:
        // With left and upper left both zero, Paeth's predictor is always the byte above.
        for (std::size_t i = 0; i < first; ++i) row[i] = std::uint8_t(in[i] + above[i]);
        for (std::size_t i = k_rgba; i < bytes; ++i)
            row[i] = std::uint8_t(in[i] + paeth(row[i - k_rgba], above[i], above[i - k_rgba]));
        return true;
    default: return false;
    }
}

// The header of an 8-bit RGBA, non-interlaced PNG, which is all the fast
// path reads; false for anything else.
bool is_plain_rgba8(const std::vector<std::uint8_t> &file, std::uint32_t &width, std::uint32_t &height) {
    // This size check covers every header byte read below.
    if (file.size() < k_head_bytes || std::memcmp(file.data(), k_png_signature, k_png_signature_size) != 0) return false;
    const std::uint8_t *ihdr = file.data() + k_png_signature_size;
    if (big_endian_32(ihdr) != k_ihdr_bytes || std::memcmp(ihdr + 4, "IHDR", 4) != 0) return false;
    const std::uint8_t *fields = ihdr + 8;
    width = big_endian_32(fields);
    height = big_endian_32(fields + 4);
    // The limits keep a row's bytes and both dimensions within int, which read_rgba_png relies on
    // when it casts them.
    return width > 0 && height > 0 && width <= INT_MAX / k_rgba && height <= INT_MAX && fields[8] == 8 &&
           fields[9] == k_colour_rgba && fields[10] == 0 && fields[11] == 0 && fields[12] == 0;
}

// The zlib stream of the IDAT chunks, in one piece: the chunk's own bytes
// when there is one, otherwise a copy. Empty with error set when a chunk
// runs past the end of the file.
struct zlib_stream {
    // Points into the file's bytes or into joined, so neither may change while it is in use.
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
        // Written as subtractions so that a huge length cannot overflow. With 100 bytes and a
        // chunk at 33, 59 remain after length and tag, so 55 is the longest data that leaves room
        // for the CRC.
        if (length > file.size() - at - 8 || file.size() - at - 8 - length < 4) return false;
        const std::uint8_t *data = tag + 4;
        if (std::memcmp(tag, "IDAT", 4) == 0) {
            // The first chunk is copied only once a second one turns up; the usual single IDAT
            // costs no copy.
            if (chunks == 1) stream.joined.assign(stream.data, stream.data + stream.size);
            if (chunks >= 1) stream.joined.insert(stream.joined.end(), data, data + length);
            else stream.data = data, stream.size = length;
            ++chunks;
        }
        if (std::memcmp(tag, "IEND", 4) == 0) break;
        at += k_chunk_overhead + length;
    }
    if (chunks > 1) {
        // Set only after the last insert, since growing joined can move its bytes.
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
    // stb reads the file again from its path and is asked for four channels whatever the file
    // holds.
    const stb_decoded decoded = decode_file_with_stb(path, int(k_rgba));
    if (!decoded.data) return failed(decoded.error);
    decoded_image result;
    result.image = pixel_image(decoded.view.width, decoded.view.height, int(k_rgba));
    std::memcpy(result.image.pixels.data(), decoded.view.data, result.image.pixels.size());
    return result;
}

}  // namespace

std::vector<std::uint8_t> encode_png(const pixel_view &image) {
    const std::vector<std::uint8_t> filtered = filter_rows_up(image);
    const std::unique_ptr<libdeflate_compressor, compressor_free> compressor(
        libdeflate_alloc_compressor(k_fastest_level));
    if (!compressor) return {};
    const std::size_t bound = libdeflate_zlib_compress_bound(compressor.get(), filtered.size());
    // Sized for the worst case: the head, IDAT's length and tag, the bound, IDAT's CRC and an
    // empty IEND.
    std::vector<std::uint8_t> file(k_head_bytes + 8 + bound + 4 + k_chunk_overhead);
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

    // Deflated eight bytes past p, leaving room for the length and tag, which can be written only
    // once the size is known.
    const std::size_t compressed =
        libdeflate_zlib_compress(compressor.get(), filtered.data(), filtered.size(), p + 8, bound);
    if (compressed == 0 || compressed > k_max_chunk) return {};
    start_chunk(p, "IDAT", compressed);
    end_chunk(p + 4, compressed);
    p += k_chunk_overhead + compressed;
    start_chunk(p, "IEND", 0);
    end_chunk(p + 4, 0);
    p += k_chunk_overhead;
    // Cuts off what the bound reserved and the stream did not use.
    file.resize(std::size_t(p - file.data()));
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
    std::vector<std::uint8_t> filtered((stride + 1) * height);
    const std::unique_ptr<libdeflate_decompressor, decompressor_free> decompressor(libdeflate_alloc_decompressor());
    if (!decompressor) return failed("out of memory");
    // Without an actual-size output, libdeflate insists on exactly the
    // expected bytes, so a short or long stream fails here.
    if (libdeflate_zlib_decompress(decompressor.get(), stream.data, stream.size, filtered.data(), filtered.size(),
                                   nullptr) != LIBDEFLATE_SUCCESS)
        return failed("corrupt PNG: bad image data");
    // Must come after the inflate: with a single IDAT, stream.data points into these bytes.
    file = {};

    decoded_image result;
    result.image = pixel_image(int(width), int(height), int(k_rgba));
    const std::vector<std::uint8_t> zeros(stride, 0);
    for (std::size_t y = 0; y < height; ++y) {
        const std::uint8_t *in = filtered.data() + y * (stride + 1);
        std::uint8_t *row = result.image.pixels.data() + y * stride;
        // The row above is read from the finished image, so rows have to be undone from the top
        // down.
        const std::uint8_t *above = y == 0 ? zeros.data() : row - stride;
        // Returns a fresh result, so a half-undone image never reaches the caller.
        if (!unfilter_row(in[0], in + 1, above, stride, row)) return failed("corrupt PNG: bad filter type");
    }
    return result;
}

}  // namespace bgrm_tool
