// SPDX-License-Identifier: MIT
#include "prepare_input.h"

#include <cstdio>
#include <cstdlib>

#include <stb_image.h>
#include <stb_image_resize2.h>

#include "constants.h"
#include "error.h"
#include "process_state.h"

namespace bgrm {

namespace {

// An 8-bit sample has 256 values, so each plane's arithmetic is done once per
// value, in the exact order of the formula, and then looked up per pixel. The
// table is built by the compiler, whose float arithmetic is the same IEEE
// single precision, so no call spends time on it.
struct normalise_table {
    float value[k_model_channels][256];
};

constexpr normalise_table make_normalise_table() {
    normalise_table t{};
    for (int c = 0; c < k_model_channels; ++c) {
        for (int s = 0; s < 256; ++s) {
            t.value[c][s] = (float(s) / 255.0f - k_mean[c]) / k_std[c];
        }
    }
    return t;
}

constexpr normalise_table k_normalise = make_normalise_table();

}  // namespace

void normalise_planes(const uint8_t *rgb, float *planes) {
    const normalise_table &t = k_normalise;
    float *red = planes;
    float *green = planes + k_plane_values;
    float *blue = planes + 2 * k_plane_values;
    for (size_t i = 0; i < k_plane_values; ++i) {
        red[i] = t.value[0][rgb[3 * i]];
        green[i] = t.value[1][rgb[3 * i + 1]];
        blue[i] = t.value[2][rgb[3 * i + 2]];
    }
}

int prepare_input(process_state &state, const char *input_path) {
    state.image = stbi_load(input_path, &state.width, &state.height, &state.channels_in_file,
                            k_model_channels);
    // Some of the decoder's formats accept a header of 0 x 0 pixels; such a
    // file holds no image and is refused like any other undecodable one.
    if (state.image != nullptr && (state.width < 1 || state.height < 1)) {
        stbi_image_free(state.image);
        state.image = nullptr;
    }
    if (state.image == nullptr) {
        set_error(msg::load_image, input_path);
        return -1;
    }
    fprintf(stderr, line::input, input_path, state.width, state.height, state.channels_in_file);

    auto *resized = static_cast<uint8_t *>(malloc(k_resized_bytes));
    if (resized == nullptr) {
        set_error(msg::preprocess);
        return -1;
    }
    if (stbir_resize_uint8_linear(state.image, state.width, state.height, state.width * 3, resized,
                                  k_model_side, k_model_side, k_resized_stride,
                                  STBIR_RGB) == nullptr) {
        free(resized);
        set_error(msg::preprocess);
        return -1;
    }
    state.input_data = static_cast<float *>(malloc(k_input_bytes));
    if (state.input_data == nullptr) {
        free(resized);
        set_error(msg::preprocess);
        return -1;
    }
    normalise_planes(resized, state.input_data);
    free(resized);
    return 0;
}

}  // namespace bgrm
