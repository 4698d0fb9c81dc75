// SPDX-License-Identifier: MIT
// Where the prepared files of the catalogue's package models lie (those that
// scripts/prepare_model.sh and the model packages prepare), and the command
// that prepares them.
#ifndef BGRM_TOOLS_DEFAULT_MODEL_H
#define BGRM_TOOLS_DEFAULT_MODEL_H

#include <string>
#include <vector>

namespace bgrm_tool {

// ${XDG_CACHE_HOME:-$HOME/.cache}, "" when neither is set: where the tool
// keeps its model caches.
std::string cache_home();

// The places of a prepared model NAME, in the order they are tried:
// ${XDG_CACHE_HOME:-$HOME/.cache}/tavrimel-bgrm/models/NAME.onnx (where
// scripts/prepare_model.sh puts it); DIR/tavrimel-bgrm/models/NAME.onnx for
// each of data_dirs (a host's own share directory: Python's sys.prefix/share);
// the copy installed with the tool, <directory of bgrm>/../share/tavrimel-bgrm/
// models/NAME.onnx; then the system's data directories,
// ${XDG_DATA_DIRS:-/usr/local/share:/usr/share}, where a model package puts
// it for any host. A place whose variables are unset is left out, and none
// is listed twice.
std::vector<std::string> model_places(const std::string &name, const std::vector<std::string> &data_dirs = {});

// The first of those places that is an existing file, or "" when there is none.
std::string find_prepared_model(const std::string &name, const std::vector<std::string> &data_dirs = {});

// The command that prepares models, as the user can run it: the script
// installed beside the tool's share directory when there is one, else the
// repository's scripts/prepare_model.sh.
std::string prepare_command();

}  // namespace bgrm_tool

#endif
