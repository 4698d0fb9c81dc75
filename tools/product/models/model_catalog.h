// SPDX-License-Identifier: MIT
// The catalogue: the models bgrm knows, each with its built-in recipe (where
// its file comes from, its licence, how it is fed) and what a listing shows
// of it beside the recipe.
#ifndef BGRM_TOOLS_MODEL_CATALOG_H
#define BGRM_TOOLS_MODEL_CATALOG_H

#include <string>
#include <vector>

#include "model_recipe.h"

namespace bgrm_tool {

struct known_model {
    const char *name;     // what -m NAME takes; its built-in recipe's name
    const char *what;     // the network and its weights
    const char *size;     // of the file bgrm loads, "" when not known here
    // Whether its recipe was checked on the model itself here (its masks
    // measured). One that is not is still guarded by the self-check.
    bool verified;
    // false: reached only through its hf: reference, never by a short name
    // (a licence the user must have read first).
    bool by_name;
    // Shown before its file is fetched (a licence's terms), or nullptr.
    const char *notice;

    const model_recipe &recipe() const;
    // Whether its file comes from the model hub (else from a package, as
    // scripts/prepare_model.sh and the model packages prepare it).
    bool from_hub() const { return !recipe().source.hub_repo.empty(); }
};

// The model a run loads when no model is named.
extern const char k_default_model_name[];

// Every entry, those known only by reference last.
const std::vector<known_model> &known_models();

// The entry -m NAME means; nullptr when NAME is none (or only by reference).
const known_model *find_known_model(const std::string &name);

// The entry of a hub repository's file; with an empty file, the entry of the
// repository (the catalogue holds one file a repository). nullptr for none.
const known_model *find_hub_model(const std::string &repo, const std::string &file);

// "isnet, isnet-quantised, ...": the names -m takes, in the catalogue's order.
std::string known_model_names();

// Where a recipe's file comes from, as a listing shows it:
// "hf:ORG/NAME/FILE" (with "@REVISION" unless main) or "npm PACKAGE VERSION, FILE".
std::string source_text(const model_source &source);

}  // namespace bgrm_tool

#endif
