// SPDX-License-Identifier: MIT
// The self-check that guards every prepared model before it is cached or
// used: it runs the model the way the library will, on pictures it draws
// itself, and refuses a model whose mask breaks the contract or does not
// find the object.
//
// It calls ONNX Runtime's C API directly, not the library: the library
// rescales a mask by its own minimum and maximum, which would hide the value
// range that tells a logits model taken for probabilities, and it holds one
// session per process, which a check must not disturb. The runtime is the
// one the core library has loaded (every bgrm process links it).
#ifndef BGRM_TOOLS_SELF_CHECK_H
#define BGRM_TOOLS_SELF_CHECK_H

#include <string>

#include "model_recipe.h"

namespace bgrm_tool {

struct self_check_result {
    std::string error;            // "" when the model passes; else one line saying why not
    std::string output_dims;      // the mask's shape as the run gave it
    float lowest = 0, highest = 0;  // the range of its values (both pictures)
    float object_mean = 0;        // mean mask over the object's core
    float ground_mean = 0;        // and over the ground clear of it
    float mirror_difference = 0;  // mean |mask - mirrored mask of the mirror picture|
    double seconds = 0;           // loading and both runs
};

// Runs the model file on the check picture of the given kind and on its
// mirror image and judges the masks:
//   - the first input takes 1 x 3 x 320 x 320 floats and the first output is
//     a float tensor of rank 2 or more, every dimension at least 1;
//   - every value is finite and within [0, 1] (an adapted model gives
//     probabilities);
//   - the object's core scores at least 0.5 above the ground (a mask that is
//     flat or inverted is refused), in both pictures;
//   - the two masks are mirror images of each other, within 0.1 on average.
self_check_result self_check_model(const std::string &model_path, check_picture picture);

// One line on a passed check: "object 0.99, ground 0.00, mirror difference
// 0.002; values 0.000 to 1.000; mask [1, 1, 1024, 1024]; 1.9 s".
std::string self_check_summary(const self_check_result &result);

}  // namespace bgrm_tool

#endif
