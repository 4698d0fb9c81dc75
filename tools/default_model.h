// Where bgrm looks for its model when no -m is given.
#ifndef BGRM_TOOLS_DEFAULT_MODEL_H
#define BGRM_TOOLS_DEFAULT_MODEL_H

#include <string>
#include <vector>

namespace bgrm_cli {

// The places, in the order they are tried: $BGRM_MODEL, then
// ${XDG_CACHE_HOME:-$HOME/.cache}/tavrimel-bgrm/models/isnet-320.onnx (where
// scripts/prepare_model.sh puts it), then the copy installed beside the tool
// in <directory of bgrm>/../share/tavrimel-bgrm/isnet-320.onnx. A place whose
// variables are unset is left out.
std::vector<std::string> default_model_candidates();

// The first candidate that is an existing file, or "" when there is none.
std::string find_default_model();

}  // namespace bgrm_cli

#endif
