// SPDX-License-Identifier: MIT
// The models bgrm knows by name: what each is, where its weights come from
// and under which licence, as scripts/prepare_model.sh prepares them.
#ifndef BGRM_TOOLS_MODEL_CATALOG_H
#define BGRM_TOOLS_MODEL_CATALOG_H

#include <string>
#include <vector>

namespace bgrm_tool {

struct known_model {
    const char *name;           // what -m NAME and prepare_model.sh NAME take
    const char *what;           // the network and its weights
    const char *source;         // the package and version the weights come from
    const char *licence;        // as the package states it
    const char *prepared_size;  // of the prepared file, shown while it is missing
};

// The model a run without -m and without $BGRM_MODEL loads.
extern const char k_default_model_name[];

const std::vector<known_model> &known_models();

// nullptr when the name is not one of the known ones.
const known_model *find_known_model(const std::string &name);

// The text of --list-models: each known model, whether and where it is
// prepared, its size and licence; then how to prepare one.
std::string list_models_text();

}  // namespace bgrm_tool

#endif
