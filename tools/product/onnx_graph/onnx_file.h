// SPDX-License-Identifier: MIT
// Room onnx_graph: ONNX models as Debian's libonnx reads them, and the graph
// edits an adaptation is made of. Knows nothing of recipes or of the library.
//
// Reading and writing ONNX files, and the checks a graph edit ends with.
// Every function here reports a failure as one line of text and throws
// nothing (the ONNX checker's and shape inference's exceptions end here).
#ifndef BGRM_TOOLS_ONNX_FILE_H
#define BGRM_TOOLS_ONNX_FILE_H

#include <onnx/onnx_pb.h>

#include <string>

namespace bgrm_tool {

// Reads the ONNX file at path into model; false with error set when the file
// cannot be read or holds no ONNX model.
bool read_onnx_file(const std::string &path, onnx::ModelProto &model, std::string &error);

// The first input of the model's graph, read from the file at path without
// the rest of the model (its weights are skipped over, not parsed), for a
// look at what a model takes at a small fraction of reading it. False with
// error set when the file cannot be read or its graph has no input.
bool read_first_input(const std::string &path, onnx::ValueInfoProto &input, std::string &error);

// Writes model to path (created or replaced, not made durable: the caller
// renames a finished file into place); false with error set.
bool write_onnx_file(const onnx::ModelProto &model, const std::string &path, std::string &error);

// The name of the first tensor whose data the model keeps in an external
// file (an initializer or a node's tensor attribute), or "" when none does.
std::string first_external_tensor(const onnx::ModelProto &model);

// The version of the default ONNX operator set the model imports, or -1.
int default_opset(const onnx::ModelProto &model);

// "" when the ONNX checker accepts the model, else the checker's reason.
std::string checker_refusal(const onnx::ModelProto &model);

// ONNX shape inference into a copy of model (model itself is left as it
// was). The copy leaves out the data of large float tensors, which no
// inference rule reads, so a model of hundreds of megabytes is not copied
// whole. strict: a node whose inference fails is an error. False with error
// set when inference fails.
bool infer_shapes(onnx::ModelProto &model, bool strict, onnx::ModelProto &inferred, std::string &error);

// A tensor value's dimensions as text, "[1, 3, 320, 320]", with symbolic
// dimensions by name and unknown ones as "?".
std::string dims_text(const onnx::ValueInfoProto &value);

// The element type's ONNX name ("float", "int64", ...).
std::string element_type_name(int elem_type);

}  // namespace bgrm_tool

#endif
