// SPDX-License-Identifier: MIT
// Room models: which model file a run loads, and the models known by name.
// Where bgrm finds a model it knows by name, and which model a run loads.
#ifndef BGRM_TOOLS_DEFAULT_MODEL_H
#define BGRM_TOOLS_DEFAULT_MODEL_H

#include <string>
#include <vector>

namespace bgrm_tool {

// The places of a prepared model NAME, in the order they are tried:
// ${XDG_CACHE_HOME:-$HOME/.cache}/tavrimel-bgrm/models/NAME.onnx (where
// scripts/prepare_model.sh puts it), then the copy installed with the tool,
// <directory of bgrm>/../share/tavrimel-bgrm/models/NAME.onnx. A place whose
// variables are unset is left out.
std::vector<std::string> model_places(const std::string &name);

// The first of those places that is an existing file, or "" when there is none.
std::string find_prepared_model(const std::string &name);

// The command that prepares models, as the user can run it: the script
// installed beside the tool's share directory when there is one, else the
// repository's scripts/prepare_model.sh.
std::string prepare_command();

// What a run loads: the path, or the message (a full line) saying why none.
struct model_choice {
    std::string path;
    std::string error;
};

// option is the value of -m, "" when there is none. A value that is the name
// of a known model is that model, looked up with find_prepared_model; any
// other value is a path, taken as it is. Without -m: $BGRM_MODEL when it
// names an existing file, else the default model by name.
model_choice choose_model(const std::string &option);

}  // namespace bgrm_tool

#endif
