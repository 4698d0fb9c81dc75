// SPDX-License-Identifier: MIT
// Recipes: what a sidecar may say, each mistake on a line of its own, and the
// catalogue's own recipes.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "model_catalog.h"
#include "model_recipe.h"

using namespace bgrm_tool;

namespace {

// Checks the recipe parser, then the tables of built-in models against each other. Sidecar text
// goes through parse_recipe, which returns a recipe together with a list of error lines, so a good
// text is judged by its fields and a bad one by those lines. A table of faulty texts drives one
// parameterised test, which pairs errors and expected fragments by position. The last two tests
// parse no text: they compare the built-in recipes with the known models and look models up by
// name and by hub repository.
TEST(Recipe, ReadsEveryFieldOfAFullRecipe) {
    const recipe_parse parsed = parse_recipe(R"({
      "name": "birefnet-lite", "licence": "MIT",
      "source": {"hub": {"repo": "onnx-community/BiRefNet_lite-ONNX", "file": "onnx/model.onnx", "revision": "main",
                         "sha256": "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"}},
      "side": 1024, "normalisation": {"mean": [0.5, 0.4, 0.3], "std": [0.25, 0.2, 0.15]},
      "output": "logits", "channel": 1, "values": "logits", "picture": "portrait"})",
                                             "r.json");
    // The message after << is built only when the assertion fails, so front() is not reached on an
    // empty list.
    ASSERT_TRUE(parsed.errors.empty()) << parsed.errors.front();
    const model_recipe &r = parsed.recipe;
    EXPECT_EQ(r.name, "birefnet-lite");
    EXPECT_EQ(r.source.hub_repo, "onnx-community/BiRefNet_lite-ONNX");
    EXPECT_EQ(r.source.hub_file, "onnx/model.onnx");
    EXPECT_EQ(r.side, 1024);
    // Exact equality needs the parsed number to end up as the float nearest to 0.3; a value kept
    // in double precision would differ from 0.3f.
    EXPECT_EQ(r.norm.mean[2], 0.3f);
    EXPECT_EQ(r.norm.std[0], 0.25f);
    EXPECT_EQ(r.output_name, "logits");
    EXPECT_EQ(r.channel, 1);
    EXPECT_TRUE(r.logits);
    EXPECT_EQ(r.picture, check_picture::portrait);
    // What the cache stores reads back as the same recipe.
    const recipe_parse again = parse_recipe(recipe_json(r), "stored");
    ASSERT_TRUE(again.errors.empty()) << again.errors.front();
    // Comparing the key and the rewritten text covers fields not checked one by one above: a field
    // written by recipe_json but read back differently would change the second text.
    EXPECT_EQ(adaptation_key(again.recipe), adaptation_key(r));
    EXPECT_EQ(recipe_json(again.recipe), recipe_json(r));
}

// An empty object is a valid recipe. The defaults side 0 and channel -1 are values a sidecar may
// not write itself: the mistake table has side 8 refused as below 16 and channel -1 refused as
// negative.
TEST(Recipe, DefaultsAreTheLibrarysOwnInput) {
    const recipe_parse parsed = parse_recipe("{}", "r.json");
    ASSERT_TRUE(parsed.errors.empty());
    EXPECT_EQ(parsed.recipe.side, 0);
    EXPECT_TRUE(parsed.recipe.norm == imagenet_normalisation());
    EXPECT_EQ(parsed.recipe.output_index, 0);
    EXPECT_EQ(parsed.recipe.channel, -1);
    EXPECT_FALSE(parsed.recipe.logits);
}

// A row holds fragments, not whole messages, because the test searches for each one inside its
// error line.
struct mistake_case {
    const char *text;
    std::vector<std::string> lines;  // each must appear, in this order, one per mistake
};

class RecipeMistakes : public ::testing::TestWithParam<mistake_case> {};

TEST_P(RecipeMistakes, EachMistakeIsALineOfItsOwn) {
    const recipe_parse parsed = parse_recipe(GetParam().text, "m.recipe.json");
    // The counts must match before the loop, which uses one index for both lists. The assertion
    // ends the test on a mismatch, so lines[i] stays in range.
    ASSERT_EQ(parsed.errors.size(), GetParam().lines.size()) << ::testing::PrintToString(parsed.errors);
    for (std::size_t i = 0; i < parsed.errors.size(); ++i) {
        // With start position 0, rfind can match only at the very beginning, so this is a prefix
        // test for the source name.
        EXPECT_EQ(parsed.errors[i].rfind("m.recipe.json: ", 0), 0u) << parsed.errors[i];
        EXPECT_NE(parsed.errors[i].find(GetParam().lines[i]), std::string::npos) << parsed.errors[i];
        EXPECT_EQ(parsed.errors[i].find('\n'), std::string::npos) << parsed.errors[i];
    }
}

// Fragments stand in the order the parser reports, which need not be the order in the text: the
// row with "size" before "normalization" expects the latter first, and the row with "channel"
// before "output" expects "output" first. A new row has to follow the reported order, since the
// test compares by index.
INSTANTIATE_TEST_SUITE_P(
    Table, RecipeMistakes,
    ::testing::Values(
        mistake_case{"{\"side\": 1024,\n \"values\": \"logit\"", {"not valid JSON at line 2"}},
        mistake_case{"[1024]", {"a recipe must be a JSON object"}},
        mistake_case{R"({"side": 1e3089})", {"not valid JSON: number overflow parsing '1e3089'"}},
        mistake_case{R"({"normalisation": {"mean": [1e300, 0, 0], "std": [1, 1, 1]}})",
                     {"\"mean\" must be three finite numbers"}},
        mistake_case{R"({"side": 1024, "side": 512})", {"key \"side\" is given more than once"}},
        mistake_case{R"({"size": 1024, "normalization": "imagenet"})",
                     {"unknown key \"normalization\"", "unknown key \"size\""}},
        mistake_case{R"({"side": "1024", "values": "logit", "picture": "person"})",
                     {"\"side\" must be a whole number", "\"values\" must be one of probability, logits",
                      "\"picture\" must be one of object, portrait"}},
        mistake_case{R"({"side": 8, "channel": -1, "output": -2})",
                     {"\"side\" must lie between 16 and 4096", "\"output\" must be 0 or more",
                      "\"channel\" must be 0 or more"}},
        mistake_case{R"({"side": 1024.5, "output": ""})", {"\"side\" must be a whole number", "must not be an empty"}},
        mistake_case{R"({"normalisation": "imagenet-ish"})", {"unknown name \"imagenet-ish\""}},
        mistake_case{R"({"normalisation": {"mean": [0.5, 0.5], "std": [1, 0, 1], "scale": 2}})",
                     {"unknown key in \"normalisation\": \"scale\"", "\"mean\" must be three numbers",
                      "\"std\" must be above 0"}},
        mistake_case{R"({"name": "../escape"})", {"\"name\" must be letters, digits"}},
        mistake_case{R"({"source": {"hub": {"repo": "no-slash", "file": "../model.onnx", "sha256": "ABC"}}})",
                     {"\"repo\" must be ORG/NAME", "\"file\" must be a path inside the repository",
                      "\"sha256\" must be 64 lower-case hex digits"}},
        mistake_case{R"({"source": {"package": {"registry": "npm", "name": "x"}}})",
                     {"\"version\" is missing", "\"file\" is missing"}},
        mistake_case{R"({"source": {"hub": {}, "package": {}}})", {"\"source\" must be {\"hub\""}}));

TEST(Recipe, BuiltInRecipesAreTheCataloguesModels) {
    // Sets ignore the order of the two tables, so only a name present on one side and absent on
    // the other makes them differ.
    std::set<std::string> recipes, entries;
    for (const model_recipe &recipe : builtin_recipes()) recipes.insert(recipe.name);
    for (const known_model &model : known_models()) {
        entries.insert(model.name);
        const model_recipe &recipe = model.recipe();
        EXPECT_FALSE(recipe.licence.empty()) << model.name;
        // A package's file is pinned; a hub model not yet verified has no
        // SHA-256 to pin, and the self-check guards it instead.
        if (model.from_hub()) {
            EXPECT_FALSE(recipe.source.hub_file.empty()) << model.name;
            // The equality works both ways: a verified hub model must have a SHA-256, and an
            // unverified one must have none.
            EXPECT_EQ(model.verified, !recipe.source.sha256.empty()) << model.name;
        } else {
            EXPECT_EQ(recipe.source.sha256.size(), 64u) << model.name;
        }
        // This compares addresses, so the lookup has to return the very entry of known_models()
        // and not a copy. An entry with by_name false must give null.
        EXPECT_EQ(find_known_model(model.name), model.by_name ? &model : nullptr) << model.name;
    }
    EXPECT_EQ(recipes, entries);
    EXPECT_EQ(std::string(k_default_model_name), "isnet");
    const model_recipe *isnet = find_builtin_recipe("isnet");
    ASSERT_NE(isnet, nullptr);
    EXPECT_EQ(isnet->side, 1024);
    EXPECT_TRUE(isnet->norm == *named_normalisation("mean-0.5-std-1"));
    EXPECT_EQ(find_builtin_recipe("u2"), nullptr);
}

TEST(Recipe, HubModelsAreFoundByRepositoryAndOnlyByReferenceWhenTheyAskForIt) {
    // An empty file name asks by repository alone.
    const known_model *lite = find_hub_model("onnx-community/BiRefNet_lite-ONNX", "");
    ASSERT_NE(lite, nullptr);
    EXPECT_STREQ(lite->name, "birefnet-lite");
    // Once a file is named it has to match too: the right repository with another file gives null.
    EXPECT_EQ(find_hub_model("onnx-community/BiRefNet_lite-ONNX", "onnx/model_fp16.onnx"), nullptr);
    const known_model *rmbg = find_hub_model("briaai/RMBG-1.4", "onnx/model.onnx");
    ASSERT_NE(rmbg, nullptr);
    EXPECT_FALSE(rmbg->by_name);
    EXPECT_NE(rmbg->notice, nullptr);
    // An entry reachable by its hub reference stays out of both the lookup by name and the printed
    // list of names.
    EXPECT_EQ(find_known_model("rmbg-1.4"), nullptr);
    EXPECT_EQ(known_model_names().find("rmbg-1.4"), std::string::npos);
}

}  // namespace
