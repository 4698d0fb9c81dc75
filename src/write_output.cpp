// SPDX-License-Identifier: MIT
#include "write_output.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <stb_image_resize2.h>

#include "constants.h"
#include "error.h"
#include "output_file.h"
#include "process_state.h"

namespace bgrm {

namespace {

// Running extremes kept per lane: each lane applies the strict comparisons to
// its own elements, which lets the compiler hold the lanes in vector
// registers (32 are what g++ turns into packed min and max).
constexpr size_t k_scan_lanes = 32;

// The first element equal to zero, in storage order: +0.0 or -0.0.
float first_zero(const float *mask, size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (mask[i] == 0.0f) return mask[i];
    return 0.0f;
}

}  // namespace

mask_range scan_mask(const float *mask, size_t count) {
    // Every lane starts from the first element. A NaN there stays in every
    // lane, as no comparison with it holds, and so stays both extremes.
    const float first = mask[0];
    float low[k_scan_lanes], high[k_scan_lanes];
    for (size_t l = 0; l < k_scan_lanes; ++l) low[l] = high[l] = first;
    size_t i = 0;
    for (; i + k_scan_lanes <= count; i += k_scan_lanes) {
        for (size_t l = 0; l < k_scan_lanes; ++l) {
            const float x = mask[i + l];
            high[l] = x > high[l] ? x : high[l];
            low[l] = x < low[l] ? x : low[l];
        }
    }
    for (; i < count; ++i) {
        const float x = mask[i];
        high[0] = x > high[0] ? x : high[0];
        low[0] = x < low[0] ? x : low[0];
    }
    float minimum = first;
    float maximum = first;
    for (size_t l = 0; l < k_scan_lanes; ++l) {
        maximum = high[l] > maximum ? high[l] : maximum;
        minimum = low[l] < minimum ? low[l] : minimum;
    }
    // No NaN gets past a strict comparison, so the lanes agree with one scan
    // in storage order on the value of each extreme; only the sign of a zero
    // extreme can differ, as one scan keeps the first zero it meets. For the
    // minimum that is taken over; the maximum's sign never shows, since
    // 0 - minimum is the same for both zeros and a zero range becomes 1.
    if (minimum == 0.0f) minimum = first_zero(mask, count);
    float range = maximum - minimum;
    if (range < k_min_mask_range) range = 1.0f;
    return {minimum, range};
}

// t = v * 255 keeps the order of v's cases: t > 0 fails exactly for v < 0,
// v = 0 and NaN (all giving 0); t > 255 holds exactly for v > 1 (the float
// above 1 times 255 rounds above 255). So clamping t to [0, 255] and
// truncating gives the same byte for every v, without a branch.
void quantise_mask(const float *mask, size_t count, mask_range r, uint8_t *bytes) {
    const float minimum = r.minimum;
    const float range = r.range;
    for (size_t j = 0; j < count; ++j) {
        const float t = (mask[j] - minimum) / range * 255.0f;
        const float floored = t > 0.0f ? t : 0.0f;
        const float clamped = floored < 255.0f ? floored : 255.0f;
        bytes[j] = static_cast<uint8_t>(static_cast<int32_t>(clamped));
    }
}

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "compose_rgba packs pixels little-endian");

// Four pixels at a time as 32-bit words: the 12 RGB bytes r0g0b0r1 g1b1r2g2
// b2r3g3b3 and four alpha bytes become four RGBA words.
void compose_rgba(const uint8_t *rgb, const uint8_t *alpha, size_t pixels, uint8_t *rgba) {
    size_t j = 0;
    for (; j + 4 <= pixels; j += 4) {
        uint32_t w0, w1, w2, a;
        memcpy(&w0, rgb + 3 * j, 4);
        memcpy(&w1, rgb + 3 * j + 4, 4);
        memcpy(&w2, rgb + 3 * j + 8, 4);
        memcpy(&a, alpha + j, 4);
        const uint32_t p0 = (w0 & 0x00FFFFFFu) | (a << 24);
        const uint32_t p1 = (w0 >> 24) | ((w1 & 0x0000FFFFu) << 8) | ((a << 16) & 0xFF000000u);
        const uint32_t p2 = (w1 >> 16) | ((w2 & 0x000000FFu) << 16) | ((a << 8) & 0xFF000000u);
        const uint32_t p3 = (w2 >> 8) | (a & 0xFF000000u);
        memcpy(rgba + 4 * j, &p0, 4);
        memcpy(rgba + 4 * j + 4, &p1, 4);
        memcpy(rgba + 4 * j + 8, &p2, 4);
        memcpy(rgba + 4 * j + 12, &p3, 4);
    }
    for (; j < pixels; ++j) {
        rgba[4 * j] = rgb[3 * j];
        rgba[4 * j + 1] = rgb[3 * j + 1];
        rgba[4 * j + 2] = rgb[3 * j + 2];
        rgba[4 * j + 3] = alpha[j];
    }
}

namespace {

// Produces the alpha plane at the image's size, or null with the error set.
uint8_t *make_alpha_plane(const process_state &state) {
    const size_t count = size_t(state.mask_height) * size_t(state.mask_width);
    const mask_range r = scan_mask(state.mask_data, count);

    auto *quantised = static_cast<uint8_t *>(malloc(count));
    if (quantised == nullptr) {
        set_error(msg::postprocess);
        return nullptr;
    }
    quantise_mask(state.mask_data, count, r, quantised);

    auto *alpha = static_cast<uint8_t *>(malloc(size_t(state.width) * size_t(state.height)));
    if (alpha == nullptr) {
        free(quantised);
        set_error(msg::postprocess);
        return nullptr;
    }
    const bool resized =
        stbir_resize_uint8_linear(quantised, state.mask_width, state.mask_height,
                                  state.mask_width, alpha, state.width, state.height, state.width,
                                  STBIR_1CHANNEL) != nullptr;
    free(quantised);
    if (!resized) {
        free(alpha);
        set_error(msg::postprocess);
        return nullptr;
    }
    return alpha;
}

}  // namespace

void write_output(const process_state &state, const char *output_path) {
    // The RGBA size must fit the 32-bit arithmetic of the PNG encoder whose
    // files the writer reproduces; its rows are composed as they are written.
    const long long pixels = static_cast<long long>(state.width) * state.height;
    if (pixels > INT_MAX / 4) {
        set_error(msg::postprocess);
        return;
    }
    uint8_t *alpha = make_alpha_plane(state);
    if (alpha == nullptr) return;

    const bool written = write_png_file(output_path, png_image{state.width, state.height, state.image, alpha});
    free(alpha);
    if (!written) {
        set_error(msg::write_output, output_path);
        return;
    }
    fprintf(stderr, line::output, output_path, state.width, state.height);
}

}  // namespace bgrm
