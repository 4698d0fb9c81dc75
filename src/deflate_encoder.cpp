// SPDX-License-Identifier: MIT
#include "deflate_encoder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <emmintrin.h>

namespace bgrm {
namespace {

constexpr unsigned k_buckets = 16384;
constexpr unsigned k_bucket_slots = 16;  // 2 x quality 8
constexpr unsigned k_bucket_kept = 8;    // quality 8
static_assert(sizeof(deflate_encoder::bucket::positions) / sizeof(int32_t) == k_bucket_slots,
              "a bucket holds the positions stb keeps under one hash");
static_assert(sizeof(deflate_encoder::bucket) % 64 == 0, "buckets follow each other on cache lines");
constexpr long k_window = 32768;         // a match reaches back less than this
constexpr long k_max_match = 258;
constexpr long k_min_match = 3;
// Encoding position i reads up to byte i + 258 (the lazy test's match from
// i + 1); positions that close to the end of what arrived wait for more.
constexpr long k_lookahead = 1 + k_max_match + 3;
constexpr size_t k_window_fill = 64 * 1024;  // new bytes taken between moves
constexpr size_t k_window_bytes = size_t(k_window) + size_t(k_lookahead) + k_window_fill;
// Sixteen bytes are read at a position, and match lengths compared eight
// bytes at a time, past the end of the input near it.
constexpr size_t k_window_slack = 16;
constexpr size_t k_out_bytes = 64 * 1024;
constexpr size_t k_cache_line = 64;
constexpr size_t k_stored_block = 32767;
constexpr size_t k_stored_header = 5;

constexpr uint8_t k_zlib_header[2] = {0x78, 0x5E};  // 32K window, FLEVEL 1

constexpr uint32_t reverse_bits(uint32_t code, int count) {
    uint32_t r = 0;
    for (int i = 0; i < count; ++i) r = (r << 1) | ((code >> i) & 1);
    return r;
}

// A code as it goes into the bit stream: the bits, least significant first,
// below and the count in the top byte.
constexpr uint32_t packed(uint32_t bits, int count) { return bits | uint32_t(count) << 24; }
constexpr uint32_t packed_bits(uint32_t p) { return p & 0xFFFFFF; }
constexpr int packed_count(uint32_t p) { return int(p >> 24); }

// The fixed literal/length code of a symbol 0..287, reversed as deflate sends it.
constexpr uint32_t fixed_code(int symbol) {
    if (symbol <= 143) return packed(reverse_bits(0x30 + symbol, 8), 8);
    if (symbol <= 255) return packed(reverse_bits(0x190 + symbol - 144, 9), 9);
    if (symbol <= 279) return packed(reverse_bits(symbol - 256, 7), 7);
    return packed(reverse_bits(0xC0 + symbol - 280, 8), 8);
}

constexpr uint16_t k_length_base[30] = {3,  4,  5,  6,  7,  8,  9,  10,  11,  13,  15,  17,  19,  23, 27,
                                        31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258, 259};
constexpr uint8_t k_length_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                        2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t k_distance_base[31] = {1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
                                          49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
                                          2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32768};
constexpr uint8_t k_distance_extra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                          6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

struct code_tables {
    uint32_t literal[256];
    uint32_t length[k_max_match + 1];  // symbol code and extra bits, for 3..258
    uint8_t distance_code_small[256];  // of distance d <= 256, at d - 1
    uint8_t distance_code_large[256];  // of distance d > 256, at (d - 1) >> 7
};

constexpr int code_of(const uint16_t *base, int codes, int value) {
    int j = 0;
    while (j + 1 < codes && value >= base[j + 1]) ++j;
    return j;
}

constexpr code_tables make_code_tables() {
    code_tables t{};
    for (int b = 0; b < 256; ++b) t.literal[b] = fixed_code(b);
    for (int len = int(k_min_match); len <= int(k_max_match); ++len) {
        const int j = code_of(k_length_base, 29, len);
        const uint32_t code = fixed_code(257 + j);
        const int count = packed_count(code);
        t.length[len] = packed(packed_bits(code) | uint32_t(len - k_length_base[j]) << count,
                               count + k_length_extra[j]);
    }
    for (int v = 0; v < 256; ++v) {
        t.distance_code_small[v] = uint8_t(code_of(k_distance_base, 30, v + 1));
        t.distance_code_large[v] = uint8_t(code_of(k_distance_base, 30, (v << 7) + 1));
    }
    return t;
}

constexpr code_tables k_codes = make_code_tables();

// The code and extra bits of a distance 1..32767, and their count.
inline void distance_bits(long distance, uint32_t *bits, int *count) {
    const unsigned d = unsigned(distance);
    const unsigned j =
        d <= 256 ? k_codes.distance_code_small[d - 1] : k_codes.distance_code_large[(d - 1) >> 7];
    *bits = reverse_bits(j, 5) | (d - k_distance_base[j]) << 5;
    *count = 5 + k_distance_extra[j];
}

// stb's hash of the three bytes at p.
inline unsigned hash3(const uint8_t *p) {
    uint32_t hash = uint32_t(p[0]) + (uint32_t(p[1]) << 8) + (uint32_t(p[2]) << 16);
    hash ^= hash << 3;
    hash += hash >> 5;
    hash ^= hash << 4;
    hash += hash >> 17;
    hash ^= hash << 25;
    hash += hash >> 6;
    return hash & (k_buckets - 1);
}

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "match_length compares words little-endian");

// How many of the first `limit` bytes at a and b agree.
inline long match_length(const uint8_t *a, const uint8_t *b, long limit) {
    long n = 0;
    while (n < limit) {
        uint64_t x, y;
        memcpy(&x, a + n, 8);
        memcpy(&y, b + n, 8);
        if (x != y) {
            n += __builtin_ctzll(x ^ y) >> 3;
            return n < limit ? n : limit;
        }
        n += 8;
    }
    return limit;
}

// The length of the stored form of n input bytes, header included, which a
// compressed stream must not exceed.
size_t stored_stream_bytes(size_t input_bytes) {
    return input_bytes + sizeof k_zlib_header + (input_bytes + k_stored_block - 1) / k_stored_block * k_stored_header;
}

}  // namespace

deflate_encoder::~deflate_encoder() {
    free(bucket_block_);
    free(counts_);
    free(window_);
    free(out_);
}

bool deflate_encoder::start(size_t input_bytes, byte_sink *sink) {
    sink_ = sink;
    input_bytes_ = input_bytes;
    stored_bytes_ = stored_stream_bytes(input_bytes);
    // On cache-line boundaries, so that each bucket takes three lines.
    bucket_block_ = malloc(sizeof(bucket) * k_buckets + k_cache_line);
    if (bucket_block_ != nullptr) {
        const uintptr_t address = reinterpret_cast<uintptr_t>(bucket_block_);
        buckets_ = reinterpret_cast<bucket *>((address + k_cache_line - 1) & ~uintptr_t(k_cache_line - 1));
    }
    counts_ = static_cast<uint8_t *>(calloc(k_buckets, 1));
    // Zeroed, so that the words compared past the end of the input are defined.
    window_ = static_cast<uint8_t *>(calloc(k_window_bytes + k_window_slack, 1));
    out_ = static_cast<uint8_t *>(malloc(k_out_bytes));
    if (!buckets_ || !counts_ || !window_ || !out_) return false;
    memcpy(out_, k_zlib_header, sizeof k_zlib_header);
    out_used_ = sizeof k_zlib_header;
    put_bits(1, 1);  // BFINAL
    put_bits(1, 2);  // BTYPE 01: fixed Huffman codes
    return true;
}

void deflate_encoder::put_bits(uint64_t bits, int count) {
    bits_ |= bits << bit_count_;
    bit_count_ += count;
    if (bit_count_ >= 32) {
        const uint32_t word = uint32_t(bits_);
        memcpy(out_ + out_used_, &word, 4);
        out_used_ += 4;
        bits_ >>= 32;
        bit_count_ -= 32;
        if (out_used_ + 8 > k_out_bytes) flush_bytes();
    }
}

// Once the encoder failed or gave up, what it makes is dropped.
bool deflate_encoder::flush_bytes() {
    if (!failed_ && !gave_up_) {
        failed_ = !sink_->put(out_, out_used_);
        out_flushed_ += out_used_;
        if (out_flushed_ > stored_bytes_) gave_up_ = true;
    }
    out_used_ = 0;
    return !failed_;
}

void deflate_encoder::make_room() {
    const long keep = std::max(base_, next_ - k_window);
    memmove(window_, window_ + (keep - base_), size_t(filled_ - keep));
    base_ = keep;
}

bool deflate_encoder::add(const uint8_t *bytes, size_t count) {
    while (count > 0 && !failed_ && !gave_up_) {
        if (size_t(filled_ - base_) == k_window_bytes) make_room();
        const size_t room = k_window_bytes - size_t(filled_ - base_);
        const size_t n = count < room ? count : room;
        memcpy(window_ + (filled_ - base_), bytes, n);
        filled_ += long(n);
        bytes += n;
        count -= n;
        encode_available(false);
    }
    return !failed_;
}

// Newest first: a candidate wins only by being strictly longer, which is
// stb's rule of the longest match, the newest among equals. Most candidates
// differ from here within their first sixteen bytes, which the bucket
// holds: their length comes from one vector compare (SSE2, the x86-64
// baseline), without a look into the window. Only a candidate that agrees on all sixteen is read there, and
// then only if it agrees at the byte that would make it longer than the
// best so far. Inlined into the encoding loop, which calls it up to twice a
// position: it is most of the encoder's time.
inline __attribute__((always_inline)) deflate_encoder::match deflate_encoder::longest_match(
    unsigned bucket_index, long at, long limit, long shorter_than, long oldest) const {
    const bucket &b = buckets_[bucket_index];
    const uint8_t *here = window_ + (at - base_);
    const __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i *>(here));
    long best_length = shorter_than;
    long best_position = -1;
    for (int j = int(counts_[bucket_index]) - 1; j >= 0; --j) {
        const long p = b.positions[j];
        if (p <= oldest) break;  // the older ones lie further back still
        const __m128i there_head = _mm_load_si128(reinterpret_cast<const __m128i *>(b.heads[j]));
        const unsigned equal = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(there_head, head)));
        long n = long(__builtin_ctz(~equal));
        if (n < 16) {
            n = n < limit ? n : limit;
        } else {
            const uint8_t *there = window_ + (p - base_);
            if (best_length >= 16 && there[best_length] != here[best_length]) continue;
            n = match_length(there, here, limit);
        }
        const bool longer = n > best_length;
        best_length = longer ? n : best_length;
        best_position = longer ? p : best_position;
        if (n == limit) break;
    }
    return {best_length, best_position};
}

// Asks for the bucket's lines ahead of its scan.
void deflate_encoder::prefetch(unsigned bucket_index) const {
    const char *line = reinterpret_cast<const char *>(buckets_ + bucket_index);
    for (size_t offset = 0; offset < sizeof(bucket); offset += k_cache_line) __builtin_prefetch(line + offset);
}

void deflate_encoder::remember(unsigned bucket_index, long at) {
    bucket &b = buckets_[bucket_index];
    unsigned n = counts_[bucket_index];
    if (n == k_bucket_slots) {
        memmove(b.positions, b.positions + k_bucket_kept, k_bucket_kept * sizeof b.positions[0]);
        memmove(b.heads, b.heads + k_bucket_kept, k_bucket_kept * sizeof b.heads[0]);
        n = k_bucket_kept;
    }
    b.positions[n] = int32_t(at);
    memcpy(b.heads[n], window_ + (at - base_), 16);
    counts_[bucket_index] = uint8_t(n + 1);
}

void deflate_encoder::encode_available(bool all_in) {
    const long total = long(input_bytes_);
    const long stop = all_in ? total - 3 : std::min(total - 3, filled_ - k_lookahead);
    long i = next_;
    if (i >= stop) return;
    unsigned bucket = hash3(window_ + (i - base_));
    while (i < stop && !failed_ && !gave_up_) {
        const uint8_t *here = window_ + (i - base_);
        const long limit = std::min(k_max_match, total - i);
        // The buckets of the two places the next scan may be at, fetched
        // while this one is scanned. Reading three bytes at i + 1 or at the
        // end of a match stays inside the window and its zeroed slack.
        const unsigned next_bucket = hash3(here + 1);
        prefetch(next_bucket);
        const match m = cached_valid_ ? cached_ : longest_match(bucket, i, limit, k_min_match - 1, i - k_window);
        cached_valid_ = false;
        remember(bucket, i);
        if (m.length < k_min_match) {
            put_bits(packed_bits(k_codes.literal[here[0]]), packed_count(k_codes.literal[here[0]]));
            ++i;
            bucket = next_bucket;
            continue;
        }
        const unsigned after_bucket = hash3(here + m.length);
        prefetch(after_bucket);
        // The lazy test: a longer match one byte on makes this byte a
        // literal. That match is the one the next position would find.
        const long next_limit = std::min(k_max_match, total - i - 1);
        if (m.length < next_limit) {
            const match later = longest_match(next_bucket, i + 1, next_limit, m.length, i - (k_window - 1));
            if (later.length > m.length) {
                put_bits(packed_bits(k_codes.literal[here[0]]), packed_count(k_codes.literal[here[0]]));
                cached_ = later;
                cached_valid_ = true;
                ++i;
                bucket = next_bucket;
                continue;
            }
        }
        uint32_t distance;
        int distance_count;
        distance_bits(i - m.position, &distance, &distance_count);
        const uint32_t length = k_codes.length[m.length];
        put_bits(packed_bits(length) | uint64_t(distance) << packed_count(length),
                 packed_count(length) + distance_count);
        i += m.length;
        bucket = after_bucket;
    }
    next_ = i;
}

bool deflate_encoder::finish() {
    encode_available(true);
    if (failed_ || gave_up_) return !failed_;
    const long total = long(input_bytes_);
    for (long i = std::max(next_, 0L); i < total; ++i) {
        const uint32_t code = k_codes.literal[window_[i - base_]];
        put_bits(packed_bits(code), packed_count(code));
    }
    const uint32_t end_of_block = fixed_code(256);
    put_bits(packed_bits(end_of_block), packed_count(end_of_block));
    while (bit_count_ > 0) {  // up to a whole byte, with zero bits
        out_[out_used_++] = uint8_t(bits_);
        bits_ >>= 8;
        bit_count_ -= 8;
    }
    bit_count_ = 0;
    return flush_bytes();
}

bool stored_stream::start() { return sink_->put(k_zlib_header, sizeof k_zlib_header); }

bool stored_stream::add(const uint8_t *bytes, size_t count) {
    while (count > 0) {
        if (block_left_ == 0) {
            const size_t block = left_ < k_stored_block ? left_ : k_stored_block;
            const uint8_t header[k_stored_header] = {uint8_t(block == left_), uint8_t(block), uint8_t(block >> 8),
                                                     uint8_t(~block), uint8_t(~block >> 8)};
            if (!sink_->put(header, sizeof header)) return false;
            block_left_ = block;
        }
        const size_t n = count < block_left_ ? count : block_left_;
        if (!sink_->put(bytes, n)) return false;
        bytes += n;
        count -= n;
        block_left_ -= n;
        left_ -= n;
    }
    return true;
}

}  // namespace bgrm
