// SPDX-License-Identifier: MIT
// The adapter and the self-check on models made in the shape of each kind of
// recipe (tests/models/make_recipe_models.py): adapted by their right recipe
// they give, through the library, the mask the generator computed without
// the adapter; by a wrong one the self-check refuses them; and what cannot be
// adapted is refused with its reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "bgrm.h"
#include "fixtures.h"
#include "float16_widening.h"
#include "onnx_file.h"
#include "prepared_models.h"

using namespace bgrm_tool;

namespace {

// Adapts small generated models by their recipes and checks both outcomes. With the right recipe
// the adapted model runs through bgrm_init and bgrm_process, and the alpha of the cut-out is
// compared with a stored reference mask rescaled by expected_alpha. With a wrong one,
// adapt_and_check must name the reason and leave no file. Two further tests read the adapted graph
// itself, and a table pairs models and recipes that cannot be adapted with the refusal each must
// give.
std::string recipe_model(const std::string &name) { return std::string(BGRM_TEST_MODELS) + "/recipes/" + name; }

// A missing or faulty recipe is recorded as a failure without ending the test, since ASSERT cannot
// return from a function that has a result. The caller goes on with what was parsed, or with a
// default recipe when nothing was.
model_recipe recipe_from(const std::string &path) {
    const std::optional<recipe_parse> parsed = read_recipe_file(path);
    EXPECT_TRUE(parsed && parsed->errors.empty()) << path;
    return parsed ? parsed->recipe : model_recipe{};
}

// The alpha the library makes of a 320 x 320 mask of this image's size, as
// its postprocessing rescales it (min-max, truncated to bytes).
std::vector<int> expected_alpha(const std::vector<float> &mask) {
    // The first value seeds both ends, so the mask must not be empty.
    float lowest = mask[0], highest = mask[0];
    for (float v : mask) {
        lowest = v < lowest ? v : lowest;
        highest = v > highest ? v : highest;
    }
    float range = highest - lowest;
    // A flat mask would otherwise divide by nearly zero; with a range of 1 all its values come out
    // as alpha 0.
    if (range < 1e-6f) range = 1.0f;
    std::vector<int> alpha;
    for (float v : mask) {
        const float unit = (v - lowest) / range;
        // The cast truncates: in a mask running from 0.2 to 0.6, the value 0.4 gives a unit of
        // 0.5, and 127.5 becomes 127.
        alpha.push_back(unit < 0 ? 0 : unit > 1.0f ? 255 : int(unit * 255.0f));
    }
    return alpha;
}

std::vector<float> read_floats(const std::string &path) {
    const std::string bytes = fixtures::read_file(path);
    // Only whole floats are counted, so odd bytes at the end are dropped. The values are taken in
    // the machine's own byte order.
    std::vector<float> values(bytes.size() / sizeof(float));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return values;
}

struct recipe_case {
    const char *model;
    const char *wrong_reason;  // what the self-check says of the wrong recipe
};

// GoogleTest finds this by argument-dependent lookup and names the model in a failure instead of
// dumping the bytes of the struct.
void PrintTo(const recipe_case &c, std::ostream *os) { *os << c.model; }

class RecipeModels : public ::testing::TestWithParam<recipe_case> {};

TEST_P(RecipeModels, AdaptedByItsRecipeTheCutOutHasTheReferenceMask) {
    const std::string source = recipe_model(std::string(GetParam().model) + ".onnx");
    fixtures::temp_dir dir;
    const prepared_model adapted = adapt_and_check(source, recipe_from(sidecar_path(source)), dir.path("m.onnx"));
    ASSERT_EQ(adapted.error, "");
    EXPECT_FALSE(adapted.adaptation.as_is);

    ASSERT_EQ(bgrm_init(adapted.path.c_str()), 0) << bgrm_get_error();
    // The status is kept and asserted only after the shutdown: a failing ASSERT returns at once
    // and would leave the library initialised for the next case.
    const int status = bgrm_process(recipe_model("recipe_input.ppm").c_str(), dir.path("cut.png").c_str());
    bgrm_shutdown();
    ASSERT_EQ(status, 0) << bgrm_get_error();
    const fixtures::image cut = fixtures::read_image(dir.path("cut.png"));
    ASSERT_EQ(cut.width, 320);
    ASSERT_EQ(cut.channels, 4);
    const std::vector<int> alpha =
        expected_alpha(read_floats(recipe_model(std::string(GetParam().model) + ".reference.f32")));
    // The loop below indexes alpha up to 320 * 320 - 1, so a short reference file has to stop the
    // test here.
    ASSERT_EQ(alpha.size(), std::size_t(320 * 320));
    int worst = 0, opaque = 0;
    for (int y = 0; y < 320; ++y)
        for (int x = 0; x < 320; ++x) {
            const int a = cut.at(x, y, 3);
            // The reference is stored row by row: x 5, y 2 is element 2 * 320 + 5 = 645.
            worst = std::max(worst, std::abs(a - alpha[std::size_t(y) * 320 + x]));
            // Two blank masks would also agree, so opaque pixels are counted. A third of the
            // 102400 pixels is about 34133, which leaves room above the limit of 25600.
            opaque += a > 200;
        }
    // Single-precision rounding in the runtime against the generator's doubles.
    EXPECT_LE(worst, 1);
    // The band covers a third of the picture: the comparison saw a mask.
    EXPECT_GT(opaque, 320 * 80);
}

TEST_P(RecipeModels, ByAWrongRecipeTheSelfCheckRefusesIt) {
    const std::string name = GetParam().model;
    fixtures::temp_dir dir;
    const prepared_model adapted =
        adapt_and_check(recipe_model(name + ".onnx"), recipe_from(recipe_model(name + ".wrong.json")),
                        dir.path("m.onnx"));
    EXPECT_NE(adapted.error.find("the self-check refuses"), std::string::npos) << adapted.error;
    EXPECT_NE(adapted.error.find(GetParam().wrong_reason), std::string::npos) << adapted.error;
    // A refusal gives neither a path nor a file, so a model that failed the self-check cannot be
    // picked up by mistake.
    EXPECT_EQ(adapted.path, "");
    EXPECT_FALSE(fixtures::file_exists(dir.path("m.onnx")));
}

// The model name builds the file names: a new row needs its .onnx with the recipe beside it, a
// .wrong.json and a .reference.f32. The reason is a fragment of the error that the wrong recipe
// must cause.
INSTANTIATE_TEST_SUITE_P(
    Shapes, RecipeModels,
    ::testing::Values(recipe_case{"recipe_1024", "does not tell the object from the ground"},
                      recipe_case{"recipe_logits", "outside [0, 1]: the model gives logits"},
                      recipe_case{"recipe_outputs", "the mask is inverted"},
                      recipe_case{"recipe_explicit", "does not tell the object from the ground"},
                      recipe_case{"recipe_dynamic", "does not tell the object from the ground"},
                      recipe_case{"recipe_float16", "what a sigmoid makes of probabilities"}));

// Reads the written file back, so the tests judge what was saved and not a graph in memory. The
// caller owns the directory, and a second call with the same one would write to the same m.onnx.
onnx::ModelProto adapted_graph(const std::string &name, fixtures::temp_dir &dir) {
    const std::string source = recipe_model(name + ".onnx");
    const prepared_model adapted = adapt_and_check(source, recipe_from(sidecar_path(source)), dir.path("m.onnx"));
    EXPECT_EQ(adapted.error, "");
    onnx::ModelProto model;
    std::string error;
    EXPECT_TRUE(read_onnx_file(dir.path("m.onnx"), model, error)) << error;
    return model;
}

TEST(Adapter, SixteenBitWeightsAreWidenedAndTheirCastsBecomeIdentities) {
    fixtures::temp_dir dir;
    const onnx::ModelProto model = adapted_graph("recipe_float16", dir);
    EXPECT_FALSE(uses_float16(model));
    // Once the weights are 32 bits wide, a cast to or from 16 bits has nothing left to convert, so
    // the graph must hold no Cast at all.
    for (const onnx::NodeProto &node : model.graph().node()) EXPECT_NE(node.op_type(), "Cast") << node.name();
    // A half has 1 sign bit, 5 exponent bits biased by 15 and 10 fraction bits. 0x3c00 has
    // exponent 15 and fraction 0, so it is 2 to the power 0; 0xc000 has the sign set and exponent
    // 16, so it is -2.
    EXPECT_FLOAT_EQ(float_from_half_bits(0x3c00), 1.0f);
    EXPECT_FLOAT_EQ(float_from_half_bits(0xc000), -2.0f);
    EXPECT_FLOAT_EQ(float_from_half_bits(0x0001), 5.9604645e-8f);  // the smallest subnormal
    // An exponent field of all ones means infinity when the fraction is zero and NaN otherwise.
    EXPECT_TRUE(std::isinf(float_from_half_bits(0x7c00)));
    EXPECT_TRUE(std::isnan(float_from_half_bits(0x7e00)));
}

TEST(Adapter, OnlyTheChosenOutputAndWhatItNeedsAreKept) {
    fixtures::temp_dir dir;
    const onnx::ModelProto model = adapted_graph("recipe_outputs", dir);
    ASSERT_EQ(model.graph().output_size(), 1);
    // Gathers the tensors that the remaining nodes produce: a dropped output must lose its node
    // too, not just its place in the graph's output list.
    std::vector<std::string> made;
    for (const onnx::NodeProto &node : model.graph().node())
        for (const std::string &out : node.output()) made.push_back(out);
    // The debugging output had a node of its own; the background feeds the masks.
    EXPECT_EQ(std::count(made.begin(), made.end(), "debug"), 0);
    EXPECT_EQ(std::count(made.begin(), made.end(), "background"), 1);
}

// The recipe is JSON text here, not a file name, and the reason may be any part of the error.
struct refusal_case {
    const char *model;
    const char *recipe;
    const char *reason;
};

void PrintTo(const refusal_case &c, std::ostream *os) { *os << c.model << " " << c.recipe; }

class Unadaptable : public ::testing::TestWithParam<refusal_case> {};

TEST_P(Unadaptable, IsRefusedWithItsReason) {
    fixtures::temp_dir dir;
    const recipe_parse recipe = parse_recipe(GetParam().recipe, "recipe");
    // A recipe with a parse error would be refused for another cause than the one the row is
    // about.
    ASSERT_TRUE(recipe.errors.empty());
    // An absolute path is used as it stands, which lets a row name a file that does not exist;
    // other names are looked up among the recipe models.
    const std::string model = GetParam().model[0] == '/' ? GetParam().model : recipe_model(GetParam().model);
    const prepared_model adapted = adapt_and_check(model, recipe.recipe, dir.path("m.onnx"));
    EXPECT_NE(adapted.error.find(GetParam().reason), std::string::npos) << adapted.error;
    // The error must stay on one line even when it quotes the ONNX checker, as the unknown
    // operator's row does.
    EXPECT_EQ(adapted.error.find('\n'), std::string::npos) << adapted.error;
    EXPECT_FALSE(fixtures::file_exists(dir.path("m.onnx")));
}

// Outputs and channels count from 0: the model with 3 outputs refuses output 3, and its masks with
// 2 channels refuse channel 2. Several rows share one model, so each recipe must contain just the
// one mistake its reason names.
INSTANTIATE_TEST_SUITE_P(
    Table, Unadaptable,
    ::testing::Values(
        refusal_case{"text_model.onnx", "{}",
                     "its first input 'input_ids' is int64 [batch, sequence], not a float image N x 3 x H x W: it "
                     "is not an image model"},
        refusal_case{"grey_input.onnx", "{}", "is float [1, 1, 320, 320], not a float image N x 3 x H x W"},
        refusal_case{"two_inputs.onnx", "{}", "the model takes 2 inputs ('input', 'gain')"},
        refusal_case{"old_opset_1024.onnx", "{}", "opset 11 is older than the Resize the adaptation adds (13"},
        refusal_case{"unknown_operator.onnx", "{}", "the ONNX checker refuses the model: No Op registered for Frobnicate"},
        refusal_case{"external_data.onnx", "{}", "keeps its weights in external data files (tensor"},
        refusal_case{"recipe_1024.onnx", R"({"side": 512})", "the model takes 1024 x 1024 images, the recipe says 512"},
        refusal_case{"recipe_dynamic.onnx", "{}", "takes images of any size [batch, 3, height, width]; its recipe must "
                                                  "name a side"},
        refusal_case{"recipe_outputs.onnx", R"({"output": "mask"})",
                     "no output 'mask' (its outputs: 'background', 'masks', 'debug')"},
        refusal_case{"recipe_outputs.onnx", R"({"output": 3})", "no output 3 (it has 3"},
        refusal_case{"recipe_outputs.onnx", R"({"output": "masks"})", "has 2 channels; the recipe must name the mask's"},
        refusal_case{"recipe_outputs.onnx", R"({"output": "masks", "channel": 2})", "has no channel 2"},
        refusal_case{"recipe_input.ppm", "{}", "is not an ONNX model"},
        refusal_case{"/nonexistent/model.onnx", "{}", "cannot read /nonexistent/model.onnx: No such file"}));

}  // namespace
