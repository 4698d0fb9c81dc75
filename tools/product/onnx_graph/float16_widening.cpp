// SPDX-License-Identifier: MIT
#include "float16_widening.h"

#include <cstring>
#include <unordered_map>

#include "onnx_file.h"

namespace bgrm_tool {

namespace {

using onnx::TensorProto;

bool is_float_type(int elem_type) { return elem_type == TensorProto::FLOAT || elem_type == TensorProto::FLOAT16; }

// Gives null when the node has no such attribute, so the caller tests the result first.
const onnx::AttributeProto *find_attribute(const onnx::NodeProto &node, const char *name) {
    for (const onnx::AttributeProto &attribute : node.attribute())
        if (attribute.name() == name) return &attribute;
    return nullptr;
}

// An attribute that makes a node produce 16-bit floats (Cast's "to",
// EyeLike's or RandomNormal's "dtype").
bool makes_float16(const onnx::NodeProto &node) {
    for (const onnx::AttributeProto &attribute : node.attribute())
        if (attribute.type() == onnx::AttributeProto::INT && (attribute.name() == "to" || attribute.name() == "dtype") &&
            attribute.i() == TensorProto::FLOAT16)
            return true;
    return false;
}

// Declared ahead because the node test and the graph test call each other: a node can hold graphs
// and those graphs hold nodes, to any depth.
bool graph_uses_float16(const onnx::GraphProto &graph);

bool node_uses_float16(const onnx::NodeProto &node) {
    if (makes_float16(node)) return true;
    for (const onnx::AttributeProto &attribute : node.attribute()) {
        if (attribute.has_t() && attribute.t().data_type() == TensorProto::FLOAT16) return true;
        if (attribute.has_g() && graph_uses_float16(attribute.g())) return true;
        for (const onnx::GraphProto &g : attribute.graphs())
            if (graph_uses_float16(g)) return true;
    }
    return false;
}

bool graph_uses_float16(const onnx::GraphProto &graph) {
    for (const TensorProto &tensor : graph.initializer())
        if (tensor.data_type() == TensorProto::FLOAT16) return true;
    for (const onnx::NodeProto &node : graph.node())
        if (node_uses_float16(node)) return true;
    return false;
}

// Differs from node_uses_float16 in leaving out the node's own attributes, which widen_float16
// deals with separately; only what lies in a nested graph counts here.
bool has_subgraph_with_float16(const onnx::NodeProto &node) {
    for (const onnx::AttributeProto &attribute : node.attribute()) {
        if (attribute.has_g() && graph_uses_float16(attribute.g())) return true;
        for (const onnx::GraphProto &g : attribute.graphs())
            if (graph_uses_float16(g)) return true;
    }
    return false;
}

// The 16-bit values of a tensor, stored either as raw bytes or one per int32.
std::vector<uint16_t> half_values(const TensorProto &tensor) {
    std::vector<uint16_t> values;
    if (tensor.has_raw_data()) {
        values.resize(tensor.raw_data().size() / 2);
        std::memcpy(values.data(), tensor.raw_data().data(), values.size() * 2);
    } else {
        // Each int32 carries one half in its low 16 bits, which the conversion keeps: 15360 is
        // 0x3c00, the bits of 1.0.
        for (int32_t v : tensor.int32_data()) values.push_back(uint16_t(v));
    }
    return values;
}

// A new 32-bit tensor with the same dimensions, name and values, built with
// exactly the fields a fresh tensor of that kind has (no doc string or
// segment carried over).
void widen_tensor(TensorProto &tensor) {
    const std::vector<uint16_t> halves = half_values(tensor);
    std::string raw(halves.size() * sizeof(float), '\0');
    for (std::size_t i = 0; i < halves.size(); ++i) {
        const float value = float_from_half_bits(halves[i]);
        std::memcpy(&raw[i * sizeof(float)], &value, sizeof(float));
    }
    TensorProto widened;
    for (int64_t d : tensor.dims()) widened.add_dims(d);
    if (!tensor.name().empty()) widened.set_name(tensor.name());
    widened.set_data_type(TensorProto::FLOAT);
    widened.set_raw_data(std::move(raw));
    tensor.Swap(&widened);
}

// Every tensor's element type as inference and the initializers give it, to
// tell float-to-float casts from the others.
std::unordered_map<std::string, int> element_types(onnx::ModelProto &model, std::string &error) {
    std::unordered_map<std::string, int> types;
    onnx::ModelProto inferred;
    // An empty map alone is no sign of failure: the caller has to look at error.
    if (!infer_shapes(model, false, inferred, error)) return types;
    const onnx::GraphProto &g = inferred.graph();
    for (const auto *list : {&g.value_info(), &g.input(), &g.output()})
        for (const onnx::ValueInfoProto &value : *list) types[value.name()] = value.type().tensor_type().elem_type();
    // Initializers come last so that the type they are stored with wins over a declared or
    // inferred one of the same name.
    for (const TensorProto &tensor : model.graph().initializer()) types[tensor.name()] = tensor.data_type();
    return types;
}

}  // namespace

float float_from_half_bits(uint16_t bits) {
    const uint32_t sign = uint32_t(bits & 0x8000u) << 16;
    uint32_t exponent = (bits >> 10) & 0x1fu;
    uint32_t mantissa = bits & 0x3ffu;
    uint32_t out;
    if (exponent == 0x1fu) {
        // An all-ones exponent stays all ones: a zero mantissa gives infinity, any other a NaN
        // whose payload moves up 13 bits.
        out = sign | 0x7f800000u | (mantissa << 13);
    } else if (exponent != 0) {
        // The exponent biases are 15 and 127, hence 112 more, and the mantissa grows from 10 to 23
        // bits, hence the shift by 13. For 0x3c00 the exponent 15 becomes 127 and the result is
        // 1.0.
        out = sign | ((exponent + 112) << 23) | (mantissa << 13);
    } else if (mantissa == 0) {
        out = sign;
    } else {
        // A subnormal half is a normal float: shift its leading one out.
        exponent = 113;
        // Each shift doubles the mantissa, and the exponent drops by one to make up for it. For
        // 0x0001 ten shifts bring the one to bit 10 and the exponent to 103, which gives 2^-24. A
        // zero mantissa would never end the loop, so the branch above has to take it first.
        while (!(mantissa & 0x400u)) {
            mantissa <<= 1;
            --exponent;
        }
        out = sign | (exponent << 23) | ((mantissa & 0x3ffu) << 13);
    }
    float value;
    std::memcpy(&value, &out, sizeof value);
    return value;
}

// Goes down into nodes' subgraphs as well, so a model can be reported here that widen_float16 then
// refuses. Declared types count too: a 16-bit graph input is enough.
bool uses_float16(const onnx::ModelProto &model) {
    const onnx::GraphProto &graph = model.graph();
    for (const TensorProto &tensor : graph.initializer())
        if (tensor.data_type() == TensorProto::FLOAT16) return true;
    for (const onnx::NodeProto &node : graph.node())
        if (node_uses_float16(node)) return true;
    for (const auto *list : {&graph.value_info(), &graph.input(), &graph.output()})
        for (const onnx::ValueInfoProto &value : *list)
            if (value.type().tensor_type().elem_type() == TensorProto::FLOAT16) return true;
    return false;
}

widening_result widen_float16(onnx::ModelProto &model) {
    widening_result result;
    std::unordered_map<std::string, int> types = element_types(model, result.error);
    if (!result.error.empty()) {
        result.error = "shape inference fails on the model: " + result.error;
        return result;
    }
    onnx::GraphProto &graph = *model.mutable_graph();
    for (TensorProto &tensor : *graph.mutable_initializer()) {
        if (tensor.data_type() != TensorProto::FLOAT16) continue;
        widen_tensor(tensor);
        ++result.widened_tensors;
    }
    for (onnx::NodeProto &node : *graph.mutable_node()) {
        if (has_subgraph_with_float16(node)) {
            result.error = "node '" + node.name() + "' (" + node.op_type() +
                           ") has 16-bit floats inside its subgraph, which are not widened";
            return result;
        }
        if (node.op_type() == "Cast") {
            const onnx::AttributeProto *to = find_attribute(node, "to");
            // A cast to an integer, bool or other type keeps its target; its input may now be
            // 32-bit, which Cast accepts as well.
            if (!to || !is_float_type(int(to->i()))) continue;
            const auto from = types.find(node.input_size() ? node.input(0) : "");
            // Between two types that widening makes one, a cast has nothing left to do. A source
            // of unknown type takes the other branch, where a cast to 32 bits fits whatever it
            // turns out to be.
            if (from != types.end() && is_float_type(from->second)) {
                node.set_op_type("Identity");
                // Identity takes no attributes, and the ONNX checker refuses one that is left
                // over.
                node.clear_attribute();
            } else {
                for (onnx::AttributeProto &attribute : *node.mutable_attribute()) {
                    if (attribute.name() != "to") continue;
                    attribute.Clear();
                    attribute.set_name("to");
                    attribute.set_i(TensorProto::FLOAT);
                    attribute.set_type(onnx::AttributeProto::INT);
                }
            }
            continue;
        }
        // Casts have left the loop body by now, so what this catches is a type attribute on
        // another operator, such as a dtype on RandomNormal.
        if (makes_float16(node)) {
            result.error = "node '" + node.name() + "' (" + node.op_type() +
                           ") makes 16-bit floats in a way that is not widened";
            return result;
        }
        for (onnx::AttributeProto &attribute : *node.mutable_attribute()) {
            if (!attribute.has_t() || attribute.t().data_type() != TensorProto::FLOAT16) continue;
            widen_tensor(*attribute.mutable_t());
            ++result.widened_tensors;
        }
    }
    // Intermediate and output declarations have to follow the widened tensors; one left at 16 bits
    // would contradict what its node now gives.
    for (auto *list : {graph.mutable_value_info(), graph.mutable_output()})
        for (onnx::ValueInfoProto &value : *list)
            if (value.type().tensor_type().elem_type() == TensorProto::FLOAT16)
                value.mutable_type()->mutable_tensor_type()->set_elem_type(TensorProto::FLOAT);
    return result;
}

}  // namespace bgrm_tool
