// SPDX-License-Identifier: MIT
#include "png_filter.h"


namespace bgrm {
namespace {

constexpr size_t k_pixel_bytes = 4;
constexpr int k_filter_types = 5;

// The Paeth predictor in 16-bit lanes, with selects rather than branches,
// so that the loops over a row become vector code.
inline uint8_t paeth(uint8_t a8, uint8_t b8, uint8_t c8) {
    const int16_t a = a8, b = b8, c = c8;
    const int16_t to_a = int16_t(b - c), to_b = int16_t(a - c), to_c = int16_t(to_a + to_b);
    const int16_t pa = to_a < 0 ? int16_t(-to_a) : to_a;
    const int16_t pb = to_b < 0 ? int16_t(-to_b) : to_b;
    const int16_t pc = to_c < 0 ? int16_t(-to_c) : to_c;
    const uint8_t b_or_c = pb <= pc ? b8 : c8;
    return ((pa <= pb) & (pa <= pc)) ? a8 : b_or_c;
}

// x minus the prediction of filter `type` from the bytes to the left (a),
// above (b) and above-left (c), modulo 256.
template <int type>
inline uint8_t residual(uint8_t x, uint8_t a, uint8_t b, uint8_t c) {
    switch (type) {
        case 0: return x;
        case 1: return uint8_t(x - a);
        case 2: return uint8_t(x - b);
        case 3: return uint8_t(x - uint8_t((a + b) >> 1));
        default: return uint8_t(x - paeth(a, b, c));
    }
}

// |r| for r read as a signed byte: the smaller of r and -r modulo 256.
inline uint8_t magnitude(uint8_t r) {
    const uint8_t negated = uint8_t(0 - r);
    return r < negated ? r : negated;
}

// The five sums in one pass over the row. stb adds them in an int, which
// wraps on rows of millions of pixels; unsigned sums compared as int do the same.
void filter_costs(const uint8_t *__restrict row, const uint8_t *__restrict above, size_t bytes,
                  int32_t cost[k_filter_types]) {
    uint32_t s0 = 0, s1 = 0, s2 = 0, s3 = 0, s4 = 0;
    const size_t first = bytes < k_pixel_bytes ? bytes : k_pixel_bytes;
    for (size_t i = 0; i < first; ++i) {
        const uint8_t x = row[i], b = above[i];
        s0 += magnitude(residual<0>(x, 0, b, 0));
        s1 += magnitude(residual<1>(x, 0, b, 0));
        s2 += magnitude(residual<2>(x, 0, b, 0));
        s3 += magnitude(residual<3>(x, 0, b, 0));
        s4 += magnitude(residual<4>(x, 0, b, 0));
    }
    for (size_t i = k_pixel_bytes; i < bytes; ++i) {
        const uint8_t x = row[i], a = row[i - k_pixel_bytes], b = above[i], c = above[i - k_pixel_bytes];
        s0 += magnitude(residual<0>(x, a, b, c));
        s1 += magnitude(residual<1>(x, a, b, c));
        s2 += magnitude(residual<2>(x, a, b, c));
        s3 += magnitude(residual<3>(x, a, b, c));
        s4 += magnitude(residual<4>(x, a, b, c));
    }
    const uint32_t sums[k_filter_types] = {s0, s1, s2, s3, s4};
    for (int t = 0; t < k_filter_types; ++t) cost[t] = int32_t(sums[t]);
}

template <int type>
void apply_filter(const uint8_t *__restrict row, const uint8_t *__restrict above, size_t bytes,
                  uint8_t *__restrict out) {
    const size_t first = bytes < k_pixel_bytes ? bytes : k_pixel_bytes;
    for (size_t i = 0; i < first; ++i) out[i] = residual<type>(row[i], 0, above[i], 0);
    const size_t rest = bytes - first;
    const uint8_t *x = row + first, *b = above + first;
    uint8_t *o = out + first;
    for (size_t i = 0; i < rest; ++i) o[i] = residual<type>(x[i], row[i], b[i], above[i]);
}

}  // namespace

void filter_png_row(const uint8_t *row, const uint8_t *above, size_t bytes, uint8_t *out) {
    int32_t cost[k_filter_types];
    filter_costs(row, above, bytes, cost);
    int best = 0;
    int32_t best_cost = 0x7FFFFFFF;
    for (int t = 0; t < k_filter_types; ++t)
        if (cost[t] < best_cost) {
            best_cost = cost[t];
            best = t;
        }
    out[0] = uint8_t(best);
    switch (best) {
        case 0: apply_filter<0>(row, above, bytes, out + 1); break;
        case 1: apply_filter<1>(row, above, bytes, out + 1); break;
        case 2: apply_filter<2>(row, above, bytes, out + 1); break;
        case 3: apply_filter<3>(row, above, bytes, out + 1); break;
        default: apply_filter<4>(row, above, bytes, out + 1); break;
    }
}

}  // namespace bgrm
