// SPDX-License-Identifier: MIT
// Adapts an ONNX segmentation model, by its recipe, to the library's
// contract: a 1 x 3 x 320 x 320 float input with ImageNet normalisation (what
// the library feeds) and a float mask of rank 2 or more as the first output.
//
// Inside, the adapted graph undoes the ImageNet normalisation, applies the
// recipe's, resizes to the model's side (bilinear, half-pixel; the
// per-channel affine steps run before the resize, where they cost a tenth
// and give the same values, as bilinear weights add up to one) and feeds the
// model's own first input. Only the recipe's output is kept, with the nodes it
// needs; a channel of it is picked, a sigmoid turns logits into a
// probability. 16-bit float weights are widened to 32-bit. A model that
// already meets the contract under its recipe is kept byte for byte (the
// library reads its first output only).
//
// What cannot be adapted is refused with one line saying why: a first input
// that is not a float image N x 3 x H x W, further inputs, an opset older
// than the nodes added, an output that does not exist, weights in external
// files, a graph the ONNX checker refuses.
#ifndef BGRM_TOOLS_ONNX_ADAPTER_H
#define BGRM_TOOLS_ONNX_ADAPTER_H

#include <string>

#include "model_recipe.h"

namespace bgrm_tool {

// What an adaptation did, for the line a front end prints.
struct adaptation_report {
    bool as_is = false;        // the file is the source's bytes
    int opset = 0;             // of the default domain
    int nodes_before = 0;      // top-level nodes of the source
    int nodes_after = 0;       // and of the adapted model
    int widened_tensors = 0;   // 16-bit tensors made 32-bit
    int model_height = 0;      // what the model itself is fed
    int model_width = 0;
    std::string input_name;    // the model's input
    std::string output_name;   // the adapted model's mask
    std::string output_dims;   // its shape as inference gives it
    double seconds = 0;        // the adaptation's time
};

struct adaptation_result {
    std::string error;  // "" on success; else one line, starting with what is refused
    adaptation_report report;
};

// Adapts the model file at source by recipe and writes the result to target
// (created or replaced; the caller self-checks it and renames it into place).
adaptation_result adapt_model(const std::string &source, const model_recipe &recipe, const std::string &target);

// One line on what was done: "opset 15, 1617 nodes -> 1283, 238 16-bit
// tensors widened; fed 1024 x 1024 inside; output 'output' [1, 1, 1024, 1024]".
std::string adaptation_summary(const adaptation_report &report);

}  // namespace bgrm_tool

#endif
