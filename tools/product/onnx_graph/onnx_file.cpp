// SPDX-License-Identifier: MIT
#include "onnx_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>
#include <vector>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl.h>
#include <google/protobuf/wire_format_lite.h>
#include <onnx/checker.h>
#include <onnx/shape_inference/implementation.h>

#include "owned_fd.h"

namespace bgrm_tool {

namespace {

// Float tensors this small may be read by inference (Resize's scales); larger
// ones are weights.
constexpr int64_t k_largest_inferred_float_tensor = 64;
// Protocol buffers cannot hold more in one message.
constexpr off_t k_largest_model_file = off_t(2) << 30;

// Integer tensors do not count, so they keep their bytes in the copy that inference works on; a
// Reshape's target shape is read from one.
bool is_float_type(int elem_type) {
    return elem_type == onnx::TensorProto::FLOAT || elem_type == onnx::TensorProto::FLOAT16 ||
           elem_type == onnx::TensorProto::DOUBLE || elem_type == onnx::TensorProto::BFLOAT16;
}

int64_t element_count(const onnx::TensorProto &tensor) {
    int64_t count = 1;
    for (int64_t d : tensor.dims()) count *= d;
    return count;
}

// A tensor of exactly 64 elements stays readable; a 3 x 3 x 8 one has 72 and is set aside.
bool is_weight(const onnx::TensorProto &tensor) {
    return is_float_type(tensor.data_type()) && element_count(tensor) > k_largest_inferred_float_tensor;
}

// The raw data of the top graph's weights, moved out while a copy is made
// and put back when this goes (moving a string moves no bytes).
class weights_set_aside {
public:
    // Keeps pointers into the model, so the model has to outlive this object, and its
    // initializers, nodes and attributes must not be added or removed meanwhile.
    explicit weights_set_aside(onnx::ModelProto &model) {
        onnx::GraphProto *graph = model.mutable_graph();
        for (onnx::TensorProto &tensor : *graph->mutable_initializer()) set_aside(tensor);
        for (onnx::NodeProto &node : *graph->mutable_node())
            for (onnx::AttributeProto &attribute : *node.mutable_attribute())
                if (attribute.has_t()) set_aside(*attribute.mutable_t());
    }
    // Runs on an exception from the copy too, so the caller's model gets its weights back either
    // way.
    ~weights_set_aside() {
        for (auto &[tensor, data] : aside_) tensor->mutable_raw_data()->swap(data);
    }
    weights_set_aside(const weights_set_aside &) = delete;
    weights_set_aside &operator=(const weights_set_aside &) = delete;

private:
    void set_aside(onnx::TensorProto &tensor) {
        // Data held in a typed field stays where it is. The empty test also keeps mutable_raw_data
        // from marking an absent field as present.
        if (!is_weight(tensor) || tensor.raw_data().empty()) return;
        aside_.emplace_back(&tensor, std::string());
        tensor.mutable_raw_data()->swap(aside_.back().second);
    }
    std::vector<std::pair<onnx::TensorProto *, std::string>> aside_;
};

}  // namespace

bool read_onnx_file(const std::string &path, onnx::ModelProto &model, std::string &error) {
    // Non-blocking, so that a FIFO in the model's place cannot hold the run.
    owned_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    // The open descriptor is examined, not the path, so the answer holds for the very file that is
    // parsed. Opening a directory read-only succeeds, hence its own message.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        error = "cannot read " + path + ": " + (S_ISDIR(st.st_mode) ? "it is a directory" : "not a regular file");
        return false;
    }
    if (st.st_size > k_largest_model_file) {
        error = path + " is larger than an ONNX file in one piece can be (2 GiB)";
        return false;
    }
    if (!model.ParseFromFileDescriptor(fd.get())) {
        error = path + " is not an ONNX model (its bytes do not parse as one)";
        return false;
    }
    // An empty file gets this far, because zero bytes parse as a message with no fields set.
    if (!model.has_graph()) {
        error = path + " is not an ONNX model (it holds no graph)";
        return false;
    }
    return true;
}

namespace {

// The field numbers of ModelProto.graph and GraphProto.input in onnx.proto.
constexpr int k_model_graph_field = 7;
constexpr int k_graph_input_field = 11;

using wire = google::protobuf::internal::WireFormatLite;

// Reads on to the next length-delimited field number `field` at this level
// and leaves the stream at its bytes; false when the level ends first.
bool seek_field(google::protobuf::io::CodedInputStream &in, int field, std::uint32_t &length) {
    // A tag of 0 marks the end of the stream or of the pushed limit. Fields that do not match are
    // skipped whole, so an equal number nested inside one of them is not taken for a match.
    for (std::uint32_t tag = in.ReadTag(); tag != 0; tag = in.ReadTag()) {
        if (wire::GetTagFieldNumber(tag) == field && wire::GetTagWireType(tag) == wire::WIRETYPE_LENGTH_DELIMITED)
            return in.ReadVarint32(&length);
        if (!wire::SkipField(&in, tag)) return false;
    }
    return false;
}

}  // namespace

// Finds the first input without parsing the whole model: it goes from ModelProto to its graph and
// from there to the first input field, and skips nodes and weights on the way.
bool read_first_input(const std::string &path, onnx::ValueInfoProto &input, std::string &error) {
    owned_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        error = "cannot read " + path + ": " + (fd.get() < 0 ? std::strerror(errno) : "not a regular file");
        return false;
    }
    google::protobuf::io::FileInputStream file(fd.get());
    google::protobuf::io::CodedInputStream in(&file);
    std::uint32_t length = 0;
    if (!seek_field(in, k_model_graph_field, length)) {
        error = path + " is not an ONNX model (it holds no graph)";
        return false;
    }
    // The limit makes the graph's end look like the end of the stream, so the next search cannot
    // run on into the model's later fields.
    const auto graph = in.PushLimit(int(length));
    if (!seek_field(in, k_graph_input_field, length)) {
        error = path + " is not an ONNX model with an input";
        return false;
    }
    std::string bytes;
    if (!in.ReadString(&bytes, int(length)) || !input.ParseFromString(bytes)) {
        error = path + " is not an ONNX model (its first input does not parse)";
        return false;
    }
    in.PopLimit(graph);
    return true;
}

bool write_onnx_file(const onnx::ModelProto &model, const std::string &path, std::string &error) {
    // Opening empties a file already there, so a later failure may leave an empty or partial file
    // at path, which the caller must not use.
    owned_fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.get() < 0) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    if (!model.SerializeToFileDescriptor(fd.get())) {
        error = "cannot write " + path + ": " + (errno ? std::strerror(errno) : "the model does not serialise");
        return false;
    }
    // Closed here, so that a failed close (a full disk on NFS) is seen.
    if (::close(fd.release()) != 0) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

std::string first_external_tensor(const onnx::ModelProto &model) {
    const onnx::GraphProto &graph = model.graph();
    for (const onnx::TensorProto &tensor : graph.initializer())
        if (tensor.data_location() == onnx::TensorProto::EXTERNAL) return tensor.name();
    for (const onnx::NodeProto &node : graph.node())
        for (const onnx::AttributeProto &attribute : node.attribute())
            if (attribute.has_t() && attribute.t().data_location() == onnx::TensorProto::EXTERNAL)
                return attribute.t().name().empty() ? node.name() : attribute.t().name();
    return "";
}

// The default operator set goes by the empty domain or by ai.onnx; imports of other domains are
// passed over, and -1 says that there is none.
int default_opset(const onnx::ModelProto &model) {
    for (const onnx::OperatorSetIdProto &entry : model.opset_import())
        if (entry.domain().empty() || entry.domain() == "ai.onnx") return int(entry.version());
    return -1;
}

std::string checker_refusal(const onnx::ModelProto &model) {
    try {
        onnx::checker::check_model(model);
        return "";
    } catch (const std::exception &e) {
        std::string reason = e.what();
        // The checker appends its context on further lines.
        const std::size_t end = reason.find('\n');
        if (end != std::string::npos) reason.resize(end);
        // An empty string means accepted, so an exception without a text needs words of its own.
        return reason.empty() ? "the ONNX checker refuses it" : reason;
    }
}

bool infer_shapes(onnx::ModelProto &model, bool strict, onnx::ModelProto &inferred, std::string &error) {
    {
        // The copy gets names, types and dimensions but no raw bytes for the large float weights,
        // so it serves for reading shapes and not as a model to run or save. The inner scope ends
        // before inference, and model is whole again by then.
        const weights_set_aside aside(model);
        inferred = model;
    }
    try {
        onnx::ShapeInferenceOptions options(false, strict ? 1 : 0, false);
        onnx::shape_inference::InferShapes(inferred, onnx::OpSchemaRegistry::Instance(), options);
        return true;
    } catch (const std::exception &e) {
        // error is written only on failure, so a caller that tests it, as widen_float16 does, has
        // to pass it in empty.
        error = e.what();
        const std::size_t end = error.find('\n');
        if (end != std::string::npos) error.resize(end);
        return false;
    }
}

std::string dims_text(const onnx::ValueInfoProto &value) {
    const onnx::TypeProto &type = value.type();
    if (!type.has_tensor_type()) return "(not a tensor)";
    if (!type.tensor_type().has_shape()) return "(shape unknown)";
    std::string text = "[";
    for (const onnx::TensorShapeProto_Dimension &dim : type.tensor_type().shape().dim()) {
        // The text starts with one bracket, so a length above 1 means a dimension is already
        // there. A shape of 1, 3, H and an unset size gives [1, 3, H, ?], and a scalar gives [].
        if (text.size() > 1) text += ", ";
        if (dim.has_dim_value())
            text += std::to_string(dim.dim_value());
        else if (dim.has_dim_param() && !dim.dim_param().empty())
            text += dim.dim_param();
        else
            text += "?";
    }
    return text + "]";
}

std::string element_type_name(int elem_type) {
    // The name lookup needs a value of the enum; any other is shown by its number, as in "type
    // 99".
    if (!onnx::TensorProto_DataType_IsValid(elem_type)) return "type " + std::to_string(elem_type);
    std::string name = onnx::TensorProto_DataType_Name(onnx::TensorProto_DataType(elem_type));
    for (char &c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

}  // namespace bgrm_tool
