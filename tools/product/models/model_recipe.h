// SPDX-License-Identifier: MIT
// How a segmentation model is fed and read, and where it comes from: the
// recipe by which a model is adapted to the library's contract (a 1 x 3 x
// 320 x 320 ImageNet-normalised input, a float mask out). The catalogue's
// models carry built-in recipes; a local file may carry one in a sidecar
// file beside it, MODEL.onnx.recipe.json (see docs/recipes.md).
#ifndef BGRM_TOOLS_MODEL_RECIPE_H
#define BGRM_TOOLS_MODEL_RECIPE_H

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace bgrm_tool {

// The per-channel affine step a model expects: (s / 255 - mean[c]) / std[c]
// for red, green and blue.
struct normalisation {
    std::array<float, 3> mean{};
    std::array<float, 3> std{};
    bool operator==(const normalisation &other) const { return mean == other.mean && std == other.std; }
};

// What the library feeds, (s / 255 - ImageNet mean) / ImageNet std.
normalisation imagenet_normalisation();

// The normalisations known by name in a recipe: "imagenet", "mean-0.5-std-1"
// (s / 255 - 0.5), "minus-1-to-1" (mean 0.5, std 0.5), "0-to-1" (s / 255).
std::optional<normalisation> named_normalisation(const std::string &name);

// The picture the self-check draws: a plain object on a plain ground, or a
// head and shoulders for portrait models.
enum class check_picture { object, portrait };

// Where a model's file comes from, so that the catalogue can be data.
struct model_source {
    // The model hub: hf:ORG/NAME, a file in it, a revision and the file's
    // SHA-256 where known.
    std::string hub_repo, hub_file, hub_revision;
    // Or a pinned file of another project's package ("npm", "pypi").
    std::string package_registry, package_name, package_version, package_file;
    std::string sha256;  // of the source file as fetched, when known
};

struct model_recipe {
    std::string name;     // what the adapted model is called; names its cache entry
    std::string licence;  // as the model's publisher states it
    model_source source;

    // The side of the model's input: 0 takes the model's own fixed input
    // size; a model with a dynamic height and width needs one.
    int side = 0;
    normalisation norm = imagenet_normalisation();
    // Which output is the mask: by name when output_name is set, else by index.
    int output_index = 0;
    std::string output_name;
    // The channel of that output (axis 1) when it has several; -1 for none.
    int channel = -1;
    // Logits get a sigmoid; probabilities are taken as they are.
    bool logits = false;
    check_picture picture = check_picture::object;
};

// A recipe read from JSON: the recipe, or one line per mistake.
struct recipe_parse {
    model_recipe recipe;
    std::vector<std::string> errors;
};

// Parses a recipe strictly: unknown or repeated keys, wrong types and values
// out of range are each a mistake. origin names the text in the messages
// ("isnet.onnx.recipe.json"), each of which starts with it.
recipe_parse parse_recipe(const std::string &json, const std::string &origin);

// The recipe as JSON, every field written out, in a fixed order: what the
// prepared-model cache stores beside an adapted file.
std::string recipe_json(const model_recipe &recipe);

// The part of a recipe that shapes the adapted file (not its name, licence or
// source), as canonical text: two recipes with the same key adapt a model
// the same way.
std::string adaptation_key(const model_recipe &recipe);

// Whether the recipe feeds and reads a model as the library does (320 or
// the model's own side, ImageNet, the first output, probabilities): a model
// under it needs no adaptation when it meets the contract already.
bool is_contract_recipe(const model_recipe &recipe);

// Letters, digits, '.', '_' and '-', not starting with '.' (at most 96):
// what a recipe's name may be, safe as a file name.
bool is_plain_recipe_name(const std::string &name);

// The sidecar of a model file: PATH.recipe.json.
std::string sidecar_path(const std::string &model_path);

// Reads a recipe file (a sidecar or one named by the user). nullopt when the
// file does not exist; errors say why it cannot be used otherwise.
std::optional<recipe_parse> read_recipe_file(const std::string &path);

// The built-in recipes of the models known by name (the catalogue), parsed
// from the JSON they are kept as.
const std::vector<model_recipe> &builtin_recipes();
const model_recipe *find_builtin_recipe(const std::string &name);

}  // namespace bgrm_tool

#endif
