// SPDX-License-Identifier: MIT
// From a model reference (model_reference.h) to the file the library loads,
// in one place for every front end:
//
//   - a folder the user chooses (--models DIR, BGRM_MODELS) is searched
//     first for a name: DIR/NAME.onnx, taken with its sidecar recipe
//     (NAME.onnx.recipe.json) when it has one, else with the catalogue's
//     recipe of NAME unless it already takes the library's input (a prepared
//     copy), else as it is; or, for a model whose source is the hub, the
//     hub's cache layout inside DIR (a copied hub cache);
//   - a catalogue model from a package is its prepared file (model_places);
//   - a hub model (a catalogue name, or hf:...) is fetched on first use into
//     the hub's cache, adapted by its recipe, self-checked and kept in the
//     prepared-model cache, and found there again after;
//   - a path is the file, adapted the same way when its sidecar's recipe
//     asks for it.
// Without a reference: $BGRM_MODEL (a reference too; one naming no file is
// an error that says so), else the default model.
#ifndef BGRM_TOOLS_MODEL_RESOLVER_H
#define BGRM_TOOLS_MODEL_RESOLVER_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hub_client.h"

namespace bgrm_tool {

// Where to look and how to report.
struct model_lookup {
    std::string models_dir;              // the folder searched first; "" takes $BGRM_MODELS
    std::vector<std::string> data_dirs;  // a host's share directories (model_places)
    // false: only what is at hand, ready to load; nothing is fetched or adapted.
    bool fetch = true;
    // A download's progress, and the hub client's notes.
    hub_fetch_callbacks hub;
    // Lines on what resolving does: a fetch begins, a licence to read, an
    // adaptation and its self-check. May be empty.
    std::function<void(const std::string &)> log;
    // How the front end spells the folder, for messages: "--models DIR".
    std::string folder_spelling = "--models DIR";
};

// How far a model is from being loaded.
enum class model_state {
    ready,        // path is the file to load
    not_prepared, // the source is at hand (source_path), not yet adapted (fetch = false)
    missing,      // not at hand: to be fetched, installed or prepared
    refused,      // a reference, file or recipe that cannot be used, or a fetch or adaptation that failed
};

struct resolved_model {
    model_state state = model_state::missing;
    std::string path;     // the file to load, when ready
    std::string error;    // one line when not ready
    std::string shown;    // the reference as messages show it
    std::string origin;   // where the file came from, as a phrase: "the model hub (ORG/NAME at commit 1a2b3c4)"
    std::string source_path;  // the file it is made from (the same as path when taken as it is)
    std::string licence;      // of the model, when a recipe states it
    // What results made with it depend on, for the resume manifest: "" for a
    // file taken as it is (its path, size and time say it); for a prepared
    // model its recipe and its source's SHA-256, so that another revision or
    // recipe is another model wherever the file lies.
    std::string identity;
    bool from_environment = false;  // the reference came from $BGRM_MODEL
    // A model prepared outside the cache (it cannot be written) lives in a
    // private directory that lasts as long as a copy of this.
    std::shared_ptr<const std::string> private_directory;

    bool ok() const { return state == model_state::ready; }
};

// A lookup that reports as the tool does, through write: each note as a line
// "PREFIX: NOTE", a download's progress as download_display shows it. A front
// end says why a model cannot be had through its log too, so that the line
// does not land on an unfinished bar.
model_lookup reporting_lookup(const std::function<void(const std::string &)> &write, bool terminal, int columns,
                              const std::string &prefix);

// reference: -m's value; "" for $BGRM_MODEL or else the default model.
resolved_model resolve_model(const std::string &reference, const model_lookup &lookup);

// One line of a listing of the models known now.
struct listed_model {
    std::string name;          // what -m takes: a name, or an hf: reference for one known only by it
    std::string what;          // the network, "" for a file of the folder
    std::string source;        // where its file comes from: "hf:...", "npm ...", "the models folder"
    std::string licence;
    bool verified = false;
    bool is_default = false;
    std::string notice;        // shown before it is fetched
    resolved_model resolved;   // as resolve_model finds it without fetching
    std::uint64_t size = 0;    // of the file it resolves to, 0 when there is none
    std::string size_text;     // what the catalogue says of its size, "" when unknown
};

// The catalogue's models, then the folder's other NAME.onnx files, each as
// it resolves without fetching (lookup.fetch is ignored).
std::vector<listed_model> list_models(const model_lookup &lookup);

// The text of `bgrm models list` and --list-models.
std::string listing_text(const std::vector<listed_model> &models, const model_lookup &lookup);

}  // namespace bgrm_tool

#endif
