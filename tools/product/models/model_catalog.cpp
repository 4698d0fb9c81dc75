// SPDX-License-Identifier: MIT
#include "model_catalog.h"

#include <stdexcept>

#include "hub_client.h"

namespace bgrm_tool {

namespace {

const char k_rmbg_notice[] =
    "briaai/RMBG-1.4 is licensed for non-commercial use only (bria-rmbg-1.4); commercial use needs an agreement "
    "with BRIA AI: read https://huggingface.co/briaai/RMBG-1.4 before you use its masks";

// Each row gives name, what, size, verified, by_name and notice, in that order. A name must match
// a built-in recipe, since known_model::recipe() looks it up by that text. The row order is
// visible outside: known_model_names() lists it as it stands, and both find functions return the
// first row that matches.
const std::vector<known_model> k_models = {
    {"isnet", "ISNet, 32-bit float weights (runs at 1024 x 1024 inside)", "176.2 MB", true, true, nullptr},
    {"isnet-quantised", "ISNet, 8-bit quantised weights (blotchy masks on cluttered photos)", "44.3 MB", true, true,
     nullptr},
    {"u2net", "U2-Net", "176.0 MB", true, true, nullptr},
    {"u2netp", "U2-Net small", "4.6 MB", true, true, nullptr},
    {"birefnet-lite", "BiRefNet lite (Swin-T), 1024 x 1024 inside, logits", "", false, true, nullptr},
    {"birefnet", "BiRefNet (Swin-L), 1024 x 1024 inside, logits", "", false, true, nullptr},
    {"ben2", "BEN2 base, 1024 x 1024 inside", "", false, true, nullptr},
    {"modnet", "MODNet, portrait matting, 512 x 512 inside", "", false, true, nullptr},
    {"ormbg", "ORMBG (ISNet trained on synthetic people), 1024 x 1024 inside", "", false, true, nullptr},
    {"rmbg-1.4", "BRIA RMBG-1.4 (ISNet design), 1024 x 1024 inside", "", false, false, k_rmbg_notice},
};

}  // namespace

const char k_default_model_name[] = "isnet";

// Looks the recipe up by name at each call instead of keeping a pointer in the table, so a row
// that has no recipe shows up here as a logic_error, not when the table is built.
const model_recipe &known_model::recipe() const {
    const model_recipe *recipe = find_builtin_recipe(name);
    // Every entry has one; the catalogue's test holds it to that.
    if (!recipe) throw std::logic_error(std::string("no built-in recipe for ") + name);
    return *recipe;
}

const std::vector<known_model> &known_models() { return k_models; }

const known_model *find_known_model(const std::string &name) {
    // A row with by_name false is passed over, so "rmbg-1.4" gives nullptr just as an unknown name
    // does.
    for (const known_model &model : k_models)
        if (model.by_name && name == model.name) return &model;
    return nullptr;
}

const known_model *find_hub_model(const std::string &repo, const std::string &file) {
    // recipe() may throw, so a row without a recipe ends the search with an exception, not a skip.
    // Give a non-empty repo: hub_repo is empty in a recipe that comes from a package.
    for (const known_model &model : k_models) {
        const model_source &source = model.recipe().source;
        if (source.hub_repo == repo && (file.empty() || source.hub_file == file)) return &model;
    }
    return nullptr;
}

std::string known_model_names() {
    std::string names;
    for (const known_model &model : k_models)
        if (model.by_name) names += (names.empty() ? "" : ", ") + std::string(model.name);
    return names;
}

std::string source_text(const model_source &source) {
    if (!source.hub_repo.empty()) {
        hub_file file{source.hub_repo, source.hub_file};
        // When the recipe names no revision, the one hub_file starts with stays in place.
        if (!source.hub_revision.empty()) file.revision = source.hub_revision;
        return "hf:" + hub_file_name(file);
    }
    if (!source.package_registry.empty())
        return source.package_registry + " " + source.package_name + " " + source.package_version + ", " +
               source.package_file;
    // A recipe may have no source at all; the text is then empty.
    return "";
}

}  // namespace bgrm_tool
