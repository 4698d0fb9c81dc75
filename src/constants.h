// SPDX-License-Identifier: MIT
// Values the library fixes: model geometry, normalisation, message texts.
#ifndef BGRM_CONSTANTS_H
#define BGRM_CONSTANTS_H

#include <cstddef>
#include <cstdint>

namespace bgrm {

// The model's geometry is stated once, as side and channel count, and the buffer sizes follow from
// it at compile time. The texts are printf formats, so a changed conversion must be matched by the
// arguments passed with it.
constexpr uint32_t k_ort_api_version = 17;

constexpr int k_model_side = 320;
constexpr int k_model_channels = 3;
// The cast comes first so that the product is computed in size_t rather than int.
constexpr size_t k_plane_values = size_t(k_model_side) * k_model_side;        // 102400
constexpr size_t k_input_values = k_plane_values * k_model_channels;           // 307200
constexpr size_t k_input_bytes = k_input_values * sizeof(float);               // 1228800
// One byte per sample, so the number equals k_input_values, while the float tensor takes four
// times as much.
constexpr size_t k_resized_bytes = k_plane_values * k_model_channels;          // 307200
constexpr int k_resized_stride = k_model_side * k_model_channels;              // 960

// ImageNet statistics, per channel R, G, B.
constexpr float k_mean[k_model_channels] = {0.485f, 0.456f, 0.406f};
// On the same 0 to 1 scale as the means: a full red sample normalises to (1 - 0.485) / 0.229,
// about 2.25.
constexpr float k_std[k_model_channels] = {0.229f, 0.224f, 0.225f};

// Below this a mask's range counts as flat and is replaced by 1.
constexpr float k_min_mask_range = 1e-6f;

constexpr size_t k_error_capacity = 1024;

namespace msg {
constexpr const char *api_version = "Failed to get ONNX Runtime API v%d";
constexpr const char *ort_error = "ONNX Runtime error: %s";
constexpr const char *not_initialized = "Session not initialized. Call bgrm_init() first.";
constexpr const char *null_argument = "Invalid argument: %s is NULL";
constexpr const char *load_image = "Failed to load image: %s";
constexpr const char *preprocess = "Failed to preprocess image";
constexpr const char *read_output = "Failed to read model output";
constexpr const char *bad_output = "Unsupported model output: %s";
constexpr const char *postprocess = "Failed to postprocess mask";
constexpr const char *write_output = "Failed to write output: %s";
}  // namespace msg

namespace line {
constexpr const char *model_loaded = "[bgrm] Model loaded: %s\n";
constexpr const char *input = "[bgrm] Input: %s (%dx%d, %d channels)\n";
constexpr const char *names = "[bgrm] Input name: '%s', Output name: '%s'\n";
constexpr const char *shape_prefix = "[bgrm] Output shape: ";
// %lld needs a long long, so an int64_t dimension is cast first; %s takes what follows the number,
// such as shape_sep.
constexpr const char *shape_dim = "%lld%s";
constexpr const char *shape_sep = "\xC3\x97";  // U+00D7 MULTIPLICATION SIGN
constexpr const char *output = "[bgrm] Output: %s (%dx%d RGBA)\n";
}  // namespace line

}  // namespace bgrm

#endif
