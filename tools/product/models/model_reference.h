// SPDX-License-Identifier: MIT
// A model reference as every front end takes it (-m, BGRM_MODEL, bgrm serve
// -m, the job library's bgrm_job_open, Python's Remover):
//   NAME                           a model of the catalogue, or NAME.onnx in
//                                  the models folder
//   hf:ORG/NAME[/FILE][@REVISION]  a file of a repository on the model hub;
//                                  without FILE, the catalogue's file of it
//   PATH                           an ONNX file
#ifndef BGRM_TOOLS_MODEL_REFERENCE_H
#define BGRM_TOOLS_MODEL_REFERENCE_H

#include <string>

#include "hub_client.h"

namespace bgrm_tool {

extern const char k_hub_reference_prefix[];  // "hf:"

enum class reference_kind { name = 0, hub = 1, path = 2 };  // numbered as bgrm_job_model_reference_kind gives them

struct model_reference {
    reference_kind kind = reference_kind::name;
    std::string text;  // as given
    std::string name;  // a name
    hub_file hub;      // a hub file: its path is "" when the reference names none
    bool revision_given = false;
    std::string path;  // a path
};

struct reference_parse {
    model_reference reference;
    std::string error;  // "" when the reference is in form; else why not
};

// A name is letters, digits, '.', '_' and '-', not starting with '.' and not
// ending in ".onnx" (a file name is a path); anything else that does not
// start with "hf:" is a path. A hub reference's parts pass hub_names.h's
// checks.
reference_parse parse_model_reference(const std::string &text);

// The reference as messages show it: "isnet", "hf:ORG/NAME/FILE@REVISION",
// the path.
std::string shown_reference(const model_reference &reference);

}  // namespace bgrm_tool

#endif
