// SPDX-License-Identifier: MIT
// What one bgrm_process call holds, from the decoded image to the model output.
#ifndef BGRM_PROCESS_STATE_H
#define BGRM_PROCESS_STATE_H

#include <onnxruntime_c_api.h>

#include <cstdint>

namespace bgrm {

// Every handle is null until its stage acquires it; the driver releases what
// is held, in the reverse order of dependence.
struct process_state {
    uint8_t *image = nullptr;  // width x height x RGB, from stbi_load
    int width = 0;
    int height = 0;
    int channels_in_file = 0;
    float *input_data = nullptr;  // planar 1x3x320x320, malloc

    OrtValue *input_value = nullptr;  // a view of input_data
    char *input_name = nullptr;       // from g_allocator
    char *output_name = nullptr;      // from g_allocator
    OrtValue *output_value = nullptr;
    const float *mask_data = nullptr;  // borrowed from output_value
    int mask_height = 0;
    int mask_width = 0;
};

// Each returns 0 on success; on failure the error text is set and the stage's
// own intermediates are freed, while what it stored in the state is left to
// the driver.
int prepare_input(process_state &state, const char *input_path);
int run_model(process_state &state);
void write_output(const process_state &state, const char *output_path);

}  // namespace bgrm

#endif
