// SPDX-License-Identifier: MIT
#include "run_model.h"

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "constants.h"
#include "error.h"
#include "process_state.h"
#include "runtime.h"

namespace bgrm {

// The mask is the last two dimensions: {1, 1, 320, 320} gives 320 x 320. *size is written only on
// the null return, so a refused shape leaves the caller's value as it was.
const char *check_output_shape(const int64_t *dims, size_t count, mask_size *size) {
    if (count < 2) return "expected at least 2 dimensions";
    const int64_t height = dims[count - 2];
    const int64_t width = dims[count - 1];
    if (height < 1 || width < 1) return "mask height and width must be at least 1";
    // Each side is held to INT_MAX before the multiplication runs, so the 64-bit product stays
    // below 2^62 and cannot overflow. The product needs its own test: 65536 x 32768 has two
    // acceptable sides but makes 2147483648 elements, one too many.
    if (height > INT_MAX || width > INT_MAX || height * width > INT_MAX)
        return "mask larger than 2147483647 elements";
    // A leading dimension below 1 leaves fewer values than the mask needs.
    for (size_t i = 0; i + 2 < count; ++i)
        if (dims[i] < 1) return "fewer elements than the mask needs";
    size->height = int(height);
    size->width = int(width);
    return nullptr;
}

namespace {

void print_shape(const int64_t *dims, size_t count) {
    fputs(line::shape_prefix, stderr);
    for (size_t i = 0; i < count; ++i)
        fprintf(stderr, line::shape_dim, static_cast<long long>(dims[i]),
                i + 1 < count ? line::shape_sep : "\n");
}

// Reads the output's element type and shape into the mask size. The
// description and the dimension array are released here on every path.
int read_mask_size(process_state &state) {
    OrtTensorTypeAndShapeInfo *info = nullptr;
    if (check_status(g_ort->GetTensorTypeAndShape(state.output_value, &info))) return -1;

    size_t count = 0;
    if (check_status(g_ort->GetDimensionsCount(info, &count))) {
        g_ort->ReleaseTensorTypeAndShapeInfo(info);
        return -1;
    }
    // One element more than needed, so that a rank-0 output still gets a
    // distinct allocation.
    auto *dims = static_cast<int64_t *>(malloc((count + 1) * sizeof(int64_t)));
    if (dims == nullptr) {
        set_error(msg::read_output);
        g_ort->ReleaseTensorTypeAndShapeInfo(info);
        return -1;
    }
    if (check_status(g_ort->GetDimensions(info, dims, count))) {
        free(dims);
        g_ort->ReleaseTensorTypeAndShapeInfo(info);
        return -1;
    }
    ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    int result = check_status(g_ort->GetTensorElementType(info, &type));
    if (result == 0) {
        // A rank-0 output would leave an unterminated line; it is rejected below.
        if (count > 0) print_shape(dims, count);
        mask_size size{};
        // The type is tested first because write_output reads mask_data as float; with another
        // element type the shape is not looked at and size stays zero.
        const char *reason = type == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT
                                 ? check_output_shape(dims, count, &size)
                                 : "expected 32-bit float elements";
        if (reason) {
            set_error(msg::bad_output, reason);
            result = -1;
        } else {
            // The state gets its size only after both checks pass. On -1 bgrm_process skips
            // write_output, so no mask of unchecked size is scanned.
            state.mask_height = size.height;
            state.mask_width = size.width;
        }
    }
    g_ort->ReleaseTensorTypeAndShapeInfo(info);
    free(dims);
    return result;
}

}  // namespace

int run_model(process_state &state) {
    const int64_t shape[] = {1, k_model_channels, k_model_side, k_model_side};
    // The tensor wraps input_data without copying it, so that buffer has to stay allocated until
    // release() has dropped input_value. The 4 is the number of entries in shape.
    if (check_status(g_ort->CreateTensorWithDataAsOrtValue(
            g_memory_info, state.input_data, k_input_bytes, shape, 4,
            ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &state.input_value)))
        return -1;
    if (check_status(g_ort->SessionGetInputName(g_session, 0, g_allocator, &state.input_name)))
        return -1;
    if (check_status(g_ort->SessionGetOutputName(g_session, 0, g_allocator, &state.output_name)))
        return -1;
    fprintf(stderr, line::names, state.input_name, state.output_name);

    const char *input_names[] = {state.input_name};
    const OrtValue *inputs[] = {state.input_value};
    const char *output_names[] = {state.output_name};
    // output_value is still null here, which asks the runtime to allocate the output itself; the
    // null second argument selects default run options.
    if (check_status(g_ort->Run(g_session, nullptr, input_names, inputs, 1, output_names, 1,
                                &state.output_value)))
        return -1;

    void *data = nullptr;
    if (check_status(g_ort->GetTensorMutableData(state.output_value, &data))) return -1;
    // This cast comes before the element type is known; read_mask_size checks it, and nothing
    // reads through the pointer until then.
    state.mask_data = static_cast<const float *>(data);
    return read_mask_size(state);
}

}  // namespace bgrm
