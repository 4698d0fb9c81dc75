// SPDX-License-Identifier: MIT
// bgrm_process: runs the three stages over one process_state and releases
// what they acquired.
#include <cstdlib>

#include <stb_image.h>

#include "constants.h"
#include "error.h"
#include "export.h"
#include "process_state.h"
#include "runtime.h"

namespace bgrm {
namespace {

// Releases whatever the state holds: each value before the buffer it views,
// the decoded image last.
void release(process_state &state) {
    if (state.output_value) g_ort->ReleaseValue(state.output_value);
    if (state.input_name) g_allocator->Free(g_allocator, state.input_name);
    if (state.output_name) g_allocator->Free(g_allocator, state.output_name);
    if (state.input_value) g_ort->ReleaseValue(state.input_value);
    free(state.input_data);
    if (state.image) stbi_image_free(state.image);
    state = process_state{};
}

const char *null_path_name(const char *input_path, const char *output_path) {
    if (input_path == nullptr) return "input path";
    if (output_path == nullptr) return "output path";
    return nullptr;
}

}  // namespace
}  // namespace bgrm

using namespace bgrm;

BGRM_EXPORT int bgrm_process(const char *input_path, const char *output_path) {
    clear_error();
    if (!runtime_ready()) {
        set_error(msg::not_initialized);
        return -1;
    }
    if (const char *name = null_path_name(input_path, output_path)) {
        set_error(msg::null_argument, name);
        return -1;
    }
    process_state state;
    if (prepare_input(state, input_path) == 0 && run_model(state) == 0)
        write_output(state, output_path);
    release(state);
    return has_error() ? -1 : 0;
}
