// SPDX-License-Identifier: MIT
// libFuzzer target: the strict reading of a recipe (a sidecar file is
// whatever a user or a download put beside a model). Any bytes must give a
// recipe or mistakes, never a crash; a recipe read without mistakes must read
// back from what the cache stores of it, as the same adaptation.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "model_recipe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    const bgrm_tool::recipe_parse parsed = bgrm_tool::parse_recipe(text, "fuzz");
    if (!parsed.errors.empty()) return 0;
    const bgrm_tool::recipe_parse again = bgrm_tool::parse_recipe(bgrm_tool::recipe_json(parsed.recipe), "stored");
    if (!again.errors.empty() ||
        bgrm_tool::adaptation_key(again.recipe) != bgrm_tool::adaptation_key(parsed.recipe)) {
        fprintf(stderr, "recipe_fuzzer: the stored recipe reads back otherwise: %s\n",
                again.errors.empty() ? bgrm_tool::adaptation_key(again.recipe).c_str() : again.errors[0].c_str());
        abort();
    }
    return 0;
}
