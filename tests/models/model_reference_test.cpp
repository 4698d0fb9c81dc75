// SPDX-License-Identifier: MIT
// How a model reference reads: a name, a file on the model hub, a path, or a
// mistake said as such.
#include <gtest/gtest.h>

#include <string>

#include "model_reference.h"

namespace {

using namespace bgrm_tool;

// Feeds a table of texts to parse_model_reference and checks whether each is read as a name, a
// path, a hub file with its revision, or a mistake. The checks narrow as they go: a row with an
// error stops after the message, a name or a path stops after its kind, and only hub rows go on to
// their parts and to the text that shown_reference gives back.
struct reference_case {
    const char *text;
    reference_kind kind;
    const char *repo, *file, *revision;  // of a hub reference
    const char *error;                   // the start of the mistake, "" for none
};
void PrintTo(const reference_case &c, std::ostream *os) { *os << c.text; }

class ModelReference : public ::testing::TestWithParam<reference_case> {};

TEST_P(ModelReference, reads_as_its_kind) {
    const reference_case &c = GetParam();
    const reference_parse parsed = parse_model_reference(c.text);
    // Compares only as much of the message as the row gives, so an empty expectation matches
    // anything here. The next check closes that gap: both must be empty, or neither.
    EXPECT_EQ(parsed.error.substr(0, std::string(c.error).size()), c.error) << parsed.error;
    EXPECT_EQ(parsed.error.empty(), std::string(c.error).empty()) << parsed.error;
    if (!parsed.error.empty()) return;
    EXPECT_EQ(parsed.reference.kind, c.kind);
    if (c.kind != reference_kind::hub) return;
    EXPECT_EQ(parsed.reference.hub.repo, c.repo);
    EXPECT_EQ(parsed.reference.hub.path, c.file);
    EXPECT_EQ(parsed.reference.hub.revision, c.revision);
    // The round trip must hold for a default revision too: hf:org/name is read with revision main
    // and shown again without it.
    EXPECT_EQ(shown_reference(parsed.reference), c.text);
}

const auto name = reference_kind::name, hub = reference_kind::hub, path = reference_kind::path;

// Cases are named by their index, as GoogleTest allows only letters, digits and underscores there
// and the texts hold slashes and colons. Moving a row therefore renames the cases after it.
INSTANTIATE_TEST_SUITE_P(
    References, ModelReference,
    ::testing::Values(
        reference_case{"isnet", name, "", "", "", ""},
        reference_case{"my-model_2.1", name, "", "", "", ""},
        reference_case{"isnet.onnx", path, "", "", "", ""},  // a file name is a path
        reference_case{"./isnet", path, "", "", "", ""},
        reference_case{"/models/u2netp.onnx", path, "", "", "", ""},
        reference_case{".hidden", path, "", "", "", ""},
        reference_case{"hf:org/name", hub, "org/name", "", "main", ""},
        reference_case{"hf:org/name/onnx/model.onnx", hub, "org/name", "onnx/model.onnx", "main", ""},
        reference_case{"hf:org/name/model.onnx@v1.0", hub, "org/name", "model.onnx", "v1.0", ""},
        reference_case{"hf:org/name@refs/pr/1", hub, "org/name", "", "refs/pr/1", ""},
        reference_case{"hf:org", hub, "", "", "", "the repository 'org' is not ORG/NAME"},
        reference_case{"hf:org/na--me/m.onnx", hub, "", "", "", "the repository 'org/na--me' is not ORG/NAME"},
        reference_case{"hf:org/name/../../x.onnx", hub, "", "", "", "the file name '../../x.onnx' is not a relative path"},
        reference_case{"hf:org/name/", hub, "", "", "", "the file name '' is not a relative path"},
        reference_case{"hf:org/name@", hub, "", "", "", "the revision '' is not a branch"},
        reference_case{"hf:org/name@../main", hub, "", "", "", "the revision '../main' is not a branch"},
        reference_case{"", path, "", "", "", "an empty model reference"}),
    [](const ::testing::TestParamInfo<reference_case> &info) { return std::to_string(info.index); });

}  // namespace
