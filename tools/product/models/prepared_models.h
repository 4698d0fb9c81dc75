// SPDX-License-Identifier: MIT
// The prepared-model cache: every model adapted by its recipe and passed by
// the self-check, kept under ${XDG_CACHE_HOME:-~/.cache}/tavrimel-bgrm/prepared/
// as NAME-KEY/ with
//   model.onnx     the adapted model the library loads,
//   recipe.json    the recipe it was adapted by,
//   source.sha256  the SHA-256 of the file it was adapted from.
// KEY is made of the adapter's version, the recipe's adaptation key and the
// source's SHA-256, so a changed recipe or source makes a new entry and an
// unchanged one is found again without any work. An entry is made in a
// temporary directory beside it and renamed into place only once its model
// has passed the self-check; two processes preparing the same entry take
// turns (flock on NAME-KEY.lock), the second then finds it made, and what a
// killed run left of its temporary directory is removed by the next one.
//
// When the cache cannot be written, the model is adapted into a private
// temporary directory that lasts as long as the result (this run only), and
// the result's note says so.
#ifndef BGRM_TOOLS_PREPARED_MODELS_H
#define BGRM_TOOLS_PREPARED_MODELS_H

#include <functional>
#include <memory>
#include <string>

#include "model_recipe.h"
#include "onnx_adapter.h"
#include "self_check.h"

namespace bgrm_tool {

struct prepare_request {
    std::string source_path;
    std::string source_sha256;  // "" to have it computed
    model_recipe recipe;        // its name names the entry ("model" when empty)
    // Lines on what is going on ("adapting ...", "waiting for ..."), for a
    // front end to show; may be empty.
    std::function<void(const std::string &)> log;
};

struct prepared_model {
    std::string path;   // the adapted model, "" when it could not be prepared
    std::string error;  // one line on why not
    std::string note;   // one line when the cache could not be used
    bool reused = false;  // found in the cache, nothing done
    adaptation_report adaptation;  // when adapted now
    self_check_result check;       // when adapted now
    // The private directory of a model prepared outside the cache, removed
    // when the last copy of this result goes.
    std::shared_ptr<const std::string> private_directory;
};

// The cache's directory, ${XDG_CACHE_HOME:-$HOME/.cache}/tavrimel-bgrm/prepared
// (an empty variable counts as unset); "" when neither is set.
std::string prepared_cache_directory();

// The entry a source of this SHA-256 prepared by this recipe has (or would
// have) in the cache, ".../prepared/NAME-KEY"; "" when there is no cache
// directory. Its lock is the same path with ".lock".
std::string prepared_entry(const model_recipe &recipe, const std::string &source_sha256);

// What names a source of this SHA-256 prepared by this recipe (the adapter's
// version, the recipe's adaptation key and the SHA-256, hashed): the KEY of
// its entry, the same whether or not there is a cache to hold it.
std::string prepared_key(const model_recipe &recipe, const std::string &source_sha256);

// Finds or makes the prepared model of request.source_path by its recipe.
prepared_model prepare_model(const prepare_request &request);

// Adapts source by recipe into target and self-checks it, outside any cache
// (what `bgrm models adapt` does). The target is written through a temporary
// file beside it and renamed into place only once the check has passed.
prepared_model adapt_and_check(const std::string &source, const model_recipe &recipe, const std::string &target);

}  // namespace bgrm_tool

#endif
