// SPDX-License-Identifier: MIT
// Widens a graph stored with 16-bit float weights to 32-bit floats.
//
// ONNX Runtime's CPU provider has few 16-bit kernels and wraps the others in
// casts at load time, which makes such a graph run about twice as slowly. The
// weights (initializers and nodes' tensor attributes) are widened exactly,
// casts between the two float types become identities, and casts from other
// types to 16-bit floats make 32-bit ones instead.
#ifndef BGRM_TOOLS_FLOAT16_WIDENING_H
#define BGRM_TOOLS_FLOAT16_WIDENING_H

#include <onnx/onnx_pb.h>

#include <string>

namespace bgrm_tool {

// True when the top graph holds a 16-bit float tensor or a cast to one.
bool uses_float16(const onnx::ModelProto &model);

struct widening_result {
    int widened_tensors = 0;  // weights and constants made 32-bit
    std::string error;        // "" on success
};

// Widens model in place. Refuses (with the model partly changed) a graph
// that makes 16-bit floats some other way: a node's dtype attribute, or
// anything 16-bit inside a subgraph.
widening_result widen_float16(onnx::ModelProto &model);

// The 32-bit float with the value of a 16-bit one's bits (NaN payloads kept).
float float_from_half_bits(uint16_t bits);

}  // namespace bgrm_tool

#endif
