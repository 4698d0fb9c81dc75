#include "write_output.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <stb_image_resize2.h>

#include "constants.h"
#include "error.h"
#include "output_file.h"
#include "process_state.h"

namespace bgrm {

mask_range scan_mask(const float *mask, size_t count) {
    float minimum = mask[0];
    float maximum = mask[0];
    for (size_t i = 1; i < count; ++i) {
        const float x = mask[i];
        if (x > maximum) maximum = x;
        if (x < minimum) minimum = x;
    }
    float range = maximum - minimum;
    if (range < k_min_mask_range) range = 1.0f;
    return {minimum, range};
}

void quantise_mask(const float *mask, size_t count, mask_range r, uint8_t *bytes) {
    for (size_t j = 0; j < count; ++j) {
        const float v = (mask[j] - r.minimum) / r.range;
        uint8_t b;
        if (v < 0.0f)
            b = 0;
        else if (v > 1.0f)
            b = 255;
        else if (std::isnan(v))
            b = 0;
        else
            b = static_cast<uint8_t>(v * 255.0f);
        bytes[j] = b;
    }
}

void compose_rgba(const uint8_t *rgb, const uint8_t *alpha, size_t pixels, uint8_t *rgba) {
    for (size_t j = 0; j < pixels; ++j) {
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
    // The RGBA size must fit the writer's signed 32-bit arithmetic.
    const long long pixels = static_cast<long long>(state.width) * state.height;
    if (pixels > INT_MAX / 4) {
        set_error(msg::postprocess);
        return;
    }
    uint8_t *alpha = make_alpha_plane(state);
    if (alpha == nullptr) return;

    auto *rgba = static_cast<uint8_t *>(malloc(size_t(pixels) * 4));
    if (rgba == nullptr) {
        free(alpha);
        set_error(msg::postprocess);
        return;
    }
    compose_rgba(state.image, alpha, size_t(pixels), rgba);
    free(alpha);

    const bool written = write_png_file(output_path, state.width, state.height, rgba);
    free(rgba);
    if (!written) {
        set_error(msg::write_output, output_path);
        return;
    }
    fprintf(stderr, line::output, output_path, state.width, state.height);
}

}  // namespace bgrm
