// SPDX-License-Identifier: MIT
#include "onnx_adapter.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "float16_widening.h"
#include "graph_pruning.h"
#include "onnx_file.h"

namespace fs = std::filesystem;

namespace bgrm_tool {

namespace {

using onnx::TensorProto;

// What the library feeds.
constexpr int k_library_side = 320;
// Resize with an empty roi and scales and a sizes input means the same from
// this opset on; Slice takes its bounds as inputs from opset 10.
constexpr int k_resize_opset = 13;
constexpr int k_slice_opset = 10;

// Every name the adaptation adds starts with this.
const char k_prefix[] = "bgrm_adapt/";

// The prefix keeps the added tensors and nodes apart from the model's own names; new_front,
// new_back and the helpers that build constants and nodes get their names here.
std::string added(const std::string &name) { return k_prefix + name; }

std::string quoted(const std::string &name) { return "'" + name + "'"; }

// 16-bit floats pass the planning checks because adapt_model_file widens them before it edits the
// graph.
bool is_float_elem(int elem_type) { return elem_type == TensorProto::FLOAT || elem_type == TensorProto::FLOAT16; }

// A dimension's fixed size, or nullopt when it is symbolic or unknown.
std::optional<int64_t> fixed(const onnx::TensorShapeProto_Dimension &dim) {
    // A stored 0 or negative size comes back as it is, not as nullopt, so callers still have to
    // check the range.
    if (dim.has_dim_value()) return dim.dim_value();
    return std::nullopt;
}

// The graph's inputs that are not initializers: what a caller must feed.
std::vector<int> fed_inputs(const onnx::GraphProto &graph) {
    // Older ONNX files list their weights among the graph's inputs too; without this set,
    // plan_input would count those weights as images to feed.
    std::unordered_set<std::string> initializers;
    for (const TensorProto &t : graph.initializer()) initializers.insert(t.name());
    std::vector<int> fed;
    for (int i = 0; i < graph.input_size(); ++i)
        if (!initializers.count(graph.input(i).name())) fed.push_back(i);
    return fed;
}

std::string type_text(const onnx::ValueInfoProto &value) {
    if (!value.type().has_tensor_type()) return "not a tensor";
    return element_type_name(value.type().tensor_type().elem_type()) + " " + dims_text(value);
}

// The plan of one adaptation, worked out before the graph is touched.
struct plan {
    int input = 0;       // index in graph.input
    // Good only until keep_only_output has run; from then on the chosen output is output 0, which
    // is what new_back edits.
    int output = 0;      // index in graph.output
    int height = 0;      // what the model is fed
    int width = 0;
    bool renormalise = false;
    bool resize = false;
    bool pick_channel = false;
    bool sigmoid = false;
    bool widen = false;
    // Meaningful once widen is set too, which happens after the plan_ functions. Extra outputs do
    // not prevent it as long as the mask is output 0; a mask at another index needs the graph
    // rewritten, since the library is given one output.
    bool as_is() const { return !renormalise && !resize && !pick_channel && !sigmoid && !widen && output == 0; }
};

// Checks the model's first input and finds the size it is fed; "" or why not.
std::string plan_input(const onnx::GraphProto &graph, const model_recipe &recipe, plan &p) {
    // The type of the first input is checked before the number of inputs, so a model that takes
    // integer tokens is told it is not an image model rather than that it has too many inputs.
    const std::vector<int> fed = fed_inputs(graph);
    if (fed.empty()) return "the model has no input";
    p.input = fed[0];
    const onnx::ValueInfoProto &input = graph.input(p.input);
    const std::string name = quoted(input.name());
    const onnx::TypeProto &type = input.type();
    const bool is_tensor = type.has_tensor_type() && type.tensor_type().has_shape();
    // -1 stands for no tensor or no known shape. The tests in float_image run left to right, so
    // dim(1) is read only once the rank is known to be 4. The channel count must be a fixed 3: [N,
    // 3, H, W] passes, while [N, C, H, W] falls back to 0 and is refused, as is a channels-last
    // [1, 320, 320, 3].
    const int rank = is_tensor ? type.tensor_type().shape().dim_size() : -1;
    const bool float_image = is_tensor && is_float_elem(type.tensor_type().elem_type()) && rank == 4 &&
                             fixed(type.tensor_type().shape().dim(1)).value_or(0) == 3;
    if (!float_image) {
        std::string why = "its first input " + name + " is " + type_text(input) + ", not a float image N x 3 x H x W";
        if (is_tensor && !is_float_elem(type.tensor_type().elem_type()))
            why += ": it is not an image model";
        return why;
    }
    if (fed.size() > 1)
        return "the model takes " + std::to_string(fed.size()) + " inputs (" + name + ", " +
               quoted(graph.input(fed[1]).name()) + (fed.size() > 2 ? ", ..." : "") +
               "); the library feeds one image";
    const auto &dims = type.tensor_type().shape().dim();
    // A symbolic batch counts as 1 and passes, to be fixed at 1 by set_library_input. Reading the
    // optional in the message cannot fail, because an empty one never differs from 1 here.
    if (fixed(dims[0]).value_or(1) != 1)
        return "its first input " + name + " takes a batch of " + std::to_string(*fixed(dims[0])) +
               " images; the library feeds one";
    const std::optional<int64_t> h = fixed(dims[2]), w = fixed(dims[3]);
    if (h && w) {
        // A side of 0 means the recipe names none. One that is named must agree with a model of
        // fixed size, as the model cannot be fed anything else.
        if (recipe.side && (*h != recipe.side || *w != recipe.side))
            return "the model takes " + std::to_string(*h) + " x " + std::to_string(*w) + " images, the recipe says " +
                   std::to_string(recipe.side);
        // Also keeps the narrowing to int below within range.
        if (*h < 1 || *w < 1 || *h > 16384 || *w > 16384)
            return "its first input " + name + " has a size no image has: " + dims_text(input);
        p.height = int(*h);
        p.width = int(*w);
    } else {
        // With one or both sizes open, the recipe's side fills the gap: [1, 3, H, W] with side 512
        // is fed 512 x 512, and [1, 3, 256, W] with the same side is fed 256 x 512.
        if (!recipe.side)
            return "the model takes images of any size " + dims_text(input) + "; its recipe must name a side";
        p.height = h ? int(*h) : recipe.side;
        p.width = w ? int(*w) : recipe.side;
    }
    p.resize = p.height != k_library_side || p.width != k_library_side;
    // The comparison is exact: a recipe that states precisely the ImageNet values needs no
    // arithmetic, since the library's input is already normalised that way.
    p.renormalise = !(recipe.norm == imagenet_normalisation());
    return "";
}

std::string output_names(const onnx::GraphProto &graph) {
    std::string names;
    // Capped at eight names, so that the error stays one readable line for a model with many
    // outputs.
    for (int i = 0; i < graph.output_size() && i < 8; ++i) names += (i ? ", " : "") + quoted(graph.output(i).name());
    if (graph.output_size() > 8) names += ", ...";
    return names;
}

// Finds the recipe's output and what it needs; "" or why not.
std::string plan_output(const onnx::GraphProto &graph, const model_recipe &recipe, plan &p) {
    if (graph.output_size() == 0) return "the model has no output";
    if (!recipe.output_name.empty()) {
        // A name in the recipe wins over its index. -1 marks it as not found until the loop meets
        // it.
        p.output = -1;
        for (int i = 0; i < graph.output_size(); ++i)
            if (graph.output(i).name() == recipe.output_name) p.output = i;
        if (p.output < 0)
            return "the model has no output " + quoted(recipe.output_name) + " (its outputs: " + output_names(graph) +
                   ")";
    } else {
        if (recipe.output_index >= graph.output_size())
            return "the model has no output " + std::to_string(recipe.output_index) + " (it has " +
                   std::to_string(graph.output_size()) + ": " + output_names(graph) + ")";
        p.output = recipe.output_index;
    }
    const onnx::ValueInfoProto &output = graph.output(p.output);
    const std::string name = quoted(output.name());
    if (!output.type().has_tensor_type() || !is_float_elem(output.type().tensor_type().elem_type()))
        return "its output " + name + " is " + type_text(output) + ", not a float mask";
    const bool shaped = output.type().tensor_type().has_shape();
    // -1 when the model declares no shape. The shape checks below are then skipped, and
    // check_adapted looks again once shape inference has run.
    const int rank = shaped ? output.type().tensor_type().shape().dim_size() : -1;
    // A negative channel means that the recipe picks none.
    if (recipe.channel >= 0) {
        if (shaped && rank < 3)
            return "its output " + name + " is " + dims_text(output) + ", which has no channel axis to pick " +
                   std::to_string(recipe.channel) + " from";
        // Axis 1 exists here, because a declared rank below 3 was refused just above.
        const std::optional<int64_t> channels =
            shaped ? fixed(output.type().tensor_type().shape().dim(1)) : std::nullopt;
        if (channels && recipe.channel >= *channels)
            return "its output " + name + " " + dims_text(output) + " has no channel " + std::to_string(recipe.channel);
        // With a single channel there is nothing to cut away, so [1, 1, 320, 320] with channel 0
        // needs no Slice, while [1, 2, 320, 320] does. An unknown count keeps the Slice.
        p.pick_channel = !(channels && *channels == 1);
    } else {
        if (shaped && rank < 2) return "its output " + name + " is " + dims_text(output) + ", which holds no mask";
        // Rank 2 and 3 are taken as masks without a channel axis. From rank 4 on, axis 1 counts as
        // channels, and more than one would leave the mask ambiguous; an unknown count passes.
        if (shaped && rank >= 4) {
            const std::optional<int64_t> channels = fixed(output.type().tensor_type().shape().dim(1));
            if (channels && *channels > 1)
                return "its output " + name + " " + dims_text(output) + " has " + std::to_string(*channels) +
                       " channels; the recipe must name the mask's (\"channel\")";
        }
    }
    p.sigmoid = recipe.logits;
    return "";
}

std::string plan_opset(int opset, const plan &p) {
    // Resize is asked about first because its opset, 13, also covers the 10 that Slice needs when
    // both are added.
    const int needed = p.resize ? k_resize_opset : p.pick_channel ? k_slice_opset : 1;
    if (opset >= needed) return "";
    // A negative opset is below the smallest need, 1, so it ends up here and gets its own message
    // instead of being called too old.
    if (opset < 0) return "the model imports no default ONNX operator set";
    return "its opset " + std::to_string(opset) + " is older than the " + (p.resize ? "Resize" : "Slice") +
           " the adaptation adds (" + std::to_string(needed) + " or later)";
}

// Adds a constant [1, 3, 1, 1] float tensor (or int64 of sizes) as an initializer.
std::string add_channel_constant(onnx::GraphProto &graph, const std::string &name, const std::array<float, 3> &values) {
    TensorProto *tensor = graph.add_initializer();
    // This shape broadcasts over N x 3 x H x W, giving one value to each colour channel.
    for (int64_t d : {1, 3, 1, 1}) tensor->add_dims(d);
    tensor->set_name(added(name));
    tensor->set_data_type(TensorProto::FLOAT);
    // The bytes must agree with the type and dimensions set above: 3 floats of 4 bytes make 12.
    tensor->set_raw_data(std::string(reinterpret_cast<const char *>(values.data()), sizeof(float) * 3));
    return tensor->name();
}

std::string add_int64_constant(onnx::GraphProto &graph, const std::string &name, const std::vector<int64_t> &values) {
    TensorProto *tensor = graph.add_initializer();
    // One dimension, as long as the list, which is the form Resize wants for its sizes and Slice
    // for its starts, ends and axes.
    tensor->add_dims(int64_t(values.size()));
    tensor->set_name(added(name));
    tensor->set_data_type(TensorProto::INT64);
    tensor->set_raw_data(std::string(reinterpret_cast<const char *>(values.data()), sizeof(int64_t) * values.size()));
    return tensor->name();
}

onnx::NodeProto make_node(const std::string &op, const std::vector<std::string> &inputs, const std::string &output,
                          const std::string &name) {
    onnx::NodeProto node;
    // An empty input name is ONNX's way to leave out an optional input while keeping the places of
    // those after it; the Resize node relies on this.
    for (const std::string &input : inputs) node.add_input(input);
    // Taken as given, without the prefix: callers pass a full tensor name, whereas the node's own
    // name is prefixed here.
    node.add_output(output);
    node.set_name(added(name));
    node.set_op_type(op);
    return node;
}

void add_string_attribute(onnx::NodeProto &node, const std::string &name, const std::string &value) {
    onnx::AttributeProto *attribute = node.add_attribute();
    attribute->set_name(name);
    attribute->set_s(value);
    // ONNX tells which value field of an attribute holds by this type, so it has to be set along
    // with the string.
    attribute->set_type(onnx::AttributeProto::STRING);
}

// Changes what nodes read, not what they produce. It descends into the subgraphs held by
// attributes, such as the branches of If or the body of Loop, because these may read tensors of
// the outer graph by name.
void rename_reads(onnx::GraphProto &graph, const std::string &from, const std::string &to) {
    for (onnx::NodeProto &node : *graph.mutable_node()) {
        for (std::string &input : *node.mutable_input())
            if (input == from) input = to;
        for (onnx::AttributeProto &attribute : *node.mutable_attribute()) {
            if (attribute.has_g()) rename_reads(*attribute.mutable_g(), from, to);
            for (onnx::GraphProto &g : *attribute.mutable_graphs()) rename_reads(g, from, to);
        }
    }
}

void set_library_input(onnx::ValueInfoProto &input, const std::string &name) {
    // Clearing wipes the input's own name as well, so name must not refer to that field; both
    // callers pass a copy. It also drops the old element type and symbolic sizes, which are
    // replaced below.
    input.Clear();
    input.set_name(name);
    onnx::TypeProto_Tensor *tensor = input.mutable_type()->mutable_tensor_type();
    tensor->set_elem_type(TensorProto::FLOAT);
    for (int64_t d : {1, 3, k_library_side, k_library_side}) tensor->mutable_shape()->add_dim()->set_dim_value(d);
}

// The new front: from the library's input to the model's own.
std::vector<onnx::NodeProto> new_front(onnx::GraphProto &graph, const model_recipe &recipe, const plan &p) {
    onnx::ValueInfoProto &input = *graph.mutable_input(p.input);
    const std::string outer = input.name();
    const std::string inner = added("model_input");
    // The graph input keeps its outer name for the caller, and the model's nodes now read the
    // inner one. The front nodes are built afterwards in their own list, so their reads of the
    // outer name are left alone.
    rename_reads(graph, outer, inner);
    set_library_input(input, outer);

    std::vector<onnx::NodeProto> front;
    // The tensor the next step reads. It starts at the graph input and moves on with each step.
    std::string last = outer;
    // Each step's result is named apart from its constant and its node.
    auto step = [&](const std::string &op, const std::string &operand, const std::string &name,
                    const std::string &result, bool final) {
        // The last step of the front must write the inner name, or the model's first nodes would
        // read a tensor that nothing produces.
        const std::string out = final ? inner : added(result);
        front.push_back(make_node(op, {last, operand}, out, name));
        last = out;
    };
    const normalisation imagenet = imagenet_normalisation();
    // A mean of 0 or a deviation of 1 changes nothing, so that step is left out. A recipe with
    // both, for a model fed plain 0 to 1 values, gets just the Mul and the Add.
    const bool shift = recipe.norm.mean != std::array<float, 3>{0, 0, 0};
    const bool scale = recipe.norm.std != std::array<float, 3>{1, 1, 1};
    if (p.renormalise) {
        // The library's normalisation is undone in reverse: multiply by the deviation, then add
        // the mean. The recipe's own is then applied. With ImageNet's usual red mean 0.485 and
        // deviation 0.229, an input of 1 becomes 0.714; a recipe of mean 0.5 and deviation 0.5
        // turns that into 0.428.
        step("Mul", add_channel_constant(graph, "imagenet_std", imagenet.std), "undo_std", "scaled", false);
        // The last argument is true when no later step follows, so that exactly one node of the
        // front writes the inner name.
        step("Add", add_channel_constant(graph, "imagenet_mean", imagenet.mean), "undo_mean", "unit",
             !p.resize && !shift && !scale);
        if (shift)
            step("Sub", add_channel_constant(graph, "recipe_mean", recipe.norm.mean), "apply_mean", "centred",
                 !p.resize && !scale);
        if (scale)
            step("Div", add_channel_constant(graph, "recipe_std", recipe.norm.std), "apply_std", "normalised",
                 !p.resize);
    }
    if (p.resize) {
        // Resize takes the full output shape, batch and channels included; 1 and 3 leave those two
        // axes unchanged.
        const std::string sizes = add_int64_constant(graph, "model_sizes", {1, 3, p.height, p.width});
        // Always the last step when present, so it writes the inner name itself. Roi and scales
        // are left empty because the sizes, the fourth input, decide the result. Without
        // renormalising, it reads the graph input directly.
        onnx::NodeProto resize = make_node("Resize", {last, "", "", sizes}, inner, "to_model_size");
        add_string_attribute(resize, "coordinate_transformation_mode", "half_pixel");
        add_string_attribute(resize, "mode", "linear");
        front.push_back(std::move(resize));
    }
    return front;
}

// The steps after the chosen output: a channel picked, a sigmoid; the graph's
// output becomes their result.
std::vector<onnx::NodeProto> new_back(onnx::GraphProto &graph, const model_recipe &recipe, const plan &p) {
    std::vector<onnx::NodeProto> back;
    // With nothing to append, the output keeps the model's own name and declaration.
    if (!p.pick_channel && !p.sigmoid) return back;
    // Relies on keep_only_output having run, which leaves the chosen output at index 0.
    onnx::ValueInfoProto &output = *graph.mutable_output(0);
    std::string last = output.name();
    const std::string mask = added("mask");
    if (p.pick_channel) {
        // The end of a Slice is exclusive, so channel 1 is cut as start 1, end 2 on axis 1. The
        // axis stays with size 1: [1, 2, 320, 320] becomes [1, 1, 320, 320].
        const int64_t c = recipe.channel;
        // When a sigmoid follows, the slice gets a name in between, and the mask's name is left
        // for the last node.
        const std::string out = p.sigmoid ? added("channel") : mask;
        back.push_back(make_node("Slice",
                                 {last, add_int64_constant(graph, "channel_start", {c}),
                                  add_int64_constant(graph, "channel_end", {c + 1}),
                                  add_int64_constant(graph, "channel_axis", {1})},
                                 out, "pick_channel"));
        last = out;
        // The declared shape has to follow the slice, or it would contradict the one inferred in
        // check_adapted. The guard leaves an output without a shape as it is, where dim(1) would
        // not exist.
        if (output.type().tensor_type().has_shape() && output.type().tensor_type().shape().dim_size() > 1)
            output.mutable_type()->mutable_tensor_type()->mutable_shape()->mutable_dim(1)->set_dim_value(1);
    }
    // Sigmoid works element by element, so the declared shape needs no change.
    if (p.sigmoid) back.push_back(make_node("Sigmoid", {last}, mask, "sigmoid"));
    // The graph output is found by tensor name, so this rename is what makes the new last node the
    // result; the model's former output becomes an inner tensor.
    output.set_name(mask);
    output.mutable_type()->mutable_tensor_type()->set_elem_type(TensorProto::FLOAT);
    return back;
}

// Checks the adapted model as the ONNX tools see it; "" or why it fails.
std::string check_adapted(onnx::ModelProto &model, adaptation_report &report) {
    const std::string refused = checker_refusal(model);
    if (!refused.empty()) return "the adapted model fails the ONNX checker: " + refused;
    // Used for the checks and the report alone; the file is written from model.
    onnx::ModelProto inferred;
    std::string error;
    if (!infer_shapes(model, true, inferred, error)) return "shape inference fails on the adapted model: " + error;
    const onnx::ValueInfoProto &out = inferred.graph().output(0);
    report.output_name = out.name();
    report.output_dims = dims_text(out);
    if (out.type().tensor_type().elem_type() != TensorProto::FLOAT)
        return "the adapted model's output " + quoted(out.name()) + " is " + type_text(out) + ", not 32-bit floats";
    if (out.type().tensor_type().has_shape()) {
        // The last two axes are taken as height and width. A symbolic size counts as 1 and passes,
        // while a fixed 0 is refused as empty.
        const auto &dims = out.type().tensor_type().shape().dim();
        if (dims.size() < 2) return "the adapted model's output " + quoted(out.name()) + " " + report.output_dims +
                                    " holds no mask";
        for (int i = dims.size() - 2; i < dims.size(); ++i)
            if (fixed(dims[i]).value_or(1) < 1)
                return "the adapted model's output " + quoted(out.name()) + " " + report.output_dims + " is empty";
    }
    return "";
}

bool copy_file(const std::string &source, const std::string &target, std::string &error) {
    std::error_code ec;
    // The overload with an error code reports a failure instead of throwing, and an existing
    // target is replaced.
    fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
    if (ec) error = "cannot copy " + source + " to " + target + ": " + ec.message();
    return !ec;
}

std::string doc_string(const model_recipe &recipe, const plan &p, const std::string &output) {
    std::string text = "Adapted by tavrimel-bgrm";
    if (!recipe.name.empty()) text += " by the recipe " + recipe.name;
    text += ": input 1x3x" + std::to_string(k_library_side) + "x" + std::to_string(k_library_side) +
            " with ImageNet normalisation";
    if (p.resize) text += ", resized to " + std::to_string(p.height) + "x" + std::to_string(p.width) + " inside";
    return text + "; output '" + output + "' only";
}

// The adaptation itself; adapt_model times it.
adaptation_result adapt_model_file(const std::string &source, const model_recipe &recipe, const std::string &target) {
    adaptation_result result;
    adaptation_report &report = result.report;
    onnx::ModelProto model;
    std::string error;
    if (!read_onnx_file(source, model, error)) {
        result.error = error;
        return result;
    }
    // Found before the graph is edited, since weights outside the file would be missing from the
    // single file written here.
    const std::string external = first_external_tensor(model);
    if (!external.empty()) {
        result.error = "the model keeps its weights in external data files (tensor " + quoted(external) +
                       "), which are not read: use a model stored in one file";
        return result;
    }
    // A converted graph need not be ordered, which the checker demands.
    if (!sort_topologically(*model.mutable_graph())) {
        result.error = "the model's graph has a cycle";
        return result;
    }
    // The source is checked before planning, so that a broken model is reported as such and not as
    // a fault of the adaptation.
    const std::string refused = checker_refusal(model);
    if (!refused.empty()) {
        result.error = "the ONNX checker refuses the model: " + refused;
        return result;
    }
    onnx::GraphProto &graph = *model.mutable_graph();
    report.opset = default_opset(model);
    report.nodes_before = graph.node_size();
    plan p;
    result.error = plan_input(graph, recipe, p);
    // Each check runs only if the ones before it passed. plan_opset comes last because it reads
    // the resize and pick_channel decisions of the other two.
    if (result.error.empty()) result.error = plan_output(graph, recipe, p);
    if (result.error.empty()) result.error = plan_opset(report.opset, p);
    if (!result.error.empty()) return result;
    // Set before as_is is asked: a model with 16-bit floats is rewritten even when its size,
    // normalisation and output already fit.
    p.widen = uses_float16(model);
    report.model_height = p.height;
    report.model_width = p.width;
    report.input_name = graph.input(p.input).name();

    // Nothing to change, so the source file itself is copied and model, sorted in memory, is
    // dropped.
    if (p.as_is()) {
        report.as_is = true;
        report.nodes_after = report.nodes_before;
        report.output_name = graph.output(0).name();
        report.output_dims = dims_text(graph.output(0));
        if (!copy_file(source, target, error)) result.error = error;
        return result;
    }

    if (p.widen) {
        // Must come before the new nodes: their constants are 32-bit, and ONNX wants both operands
        // of Mul, Add, Sub and Div to have the same type.
        const widening_result widened = widen_float16(model);
        if (!widened.error.empty()) {
            result.error = widened.error;
            return result;
        }
        report.widened_tensors = widened.widened_tensors;
    }
    // From here the mask is output 0 and p.output no longer applies.
    keep_only_output(graph, p.output);
    std::vector<onnx::NodeProto> front;
    // Without either step the front stays empty, but the input is still declared anew, which fixes
    // a symbolic batch at 1 and the element type at 32-bit floats.
    if (p.renormalise || p.resize)
        front = new_front(graph, recipe, p);
    else
        set_library_input(*graph.mutable_input(p.input), std::string(graph.input(p.input).name()));
    std::vector<onnx::NodeProto> back = new_back(graph, recipe, p);
    // Protobuf appends at the end of a repeated field, so the front can go first only by building
    // a new list: front, the model's nodes, back. The nodes are moved, not copied, and the swap
    // leaves the emptied ones to be freed with this local.
    google::protobuf::RepeatedPtrField<onnx::NodeProto> nodes;
    for (onnx::NodeProto &node : front) nodes.Add(std::move(node));
    for (onnx::NodeProto &node : *graph.mutable_node()) nodes.Add(std::move(node));
    for (onnx::NodeProto &node : back) nodes.Add(std::move(node));
    graph.mutable_node()->Swap(&nodes);
    // Sorted once more after joining, since check_adapted runs the checker, which demands that
    // producers come before their readers.
    if (!sort_topologically(graph)) {
        result.error = "the model's graph has a cycle";
        return result;
    }
    // Set after new_back, when output 0 bears its final name.
    model.set_doc_string(doc_string(recipe, p, graph.output(0).name()));
    report.nodes_after = graph.node_size();

    // The target is written only when the checks pass, so a model refused here leaves no file from
    // this call.
    result.error = check_adapted(model, report);
    if (result.error.empty() && !write_onnx_file(model, target, error)) result.error = error;
    return result;
}

}  // namespace

// The time is filled in for failures too, since adapt_model_file returns its errors in the result.
adaptation_result adapt_model(const std::string &source, const model_recipe &recipe, const std::string &target) {
    const auto started = std::chrono::steady_clock::now();
    adaptation_result result = adapt_model_file(source, recipe, target);
    result.report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return result;
}

// Two forms: a model kept as it is has no count of new nodes or widened tensors worth showing, so
// its line stops at the output. Both end with the time.
std::string adaptation_summary(const adaptation_report &report) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "; %.1f s", report.seconds);
    if (report.as_is)
        return "opset " + std::to_string(report.opset) + ", " + std::to_string(report.nodes_before) +
               " nodes, kept as it is (it meets the contract); output " + quoted(report.output_name) + " " +
               report.output_dims + seconds;
    std::string text = "opset " + std::to_string(report.opset) + ", " + std::to_string(report.nodes_before) +
                       " nodes -> " + std::to_string(report.nodes_after);
    // A count of 0 means that nothing was widened, and is put into words instead of a number.
    text += report.widened_tensors ? ", " + std::to_string(report.widened_tensors) + " 16-bit tensors widened"
                                   : ", weights as stored";
    // Height comes first. This is the size behind the added Resize, which can differ from the
    // library's 320 x 320.
    text += "; fed " + std::to_string(report.model_height) + " x " + std::to_string(report.model_width) + " inside";
    return text + "; output " + quoted(report.output_name) + " " + report.output_dims + seconds;
}

}  // namespace bgrm_tool
