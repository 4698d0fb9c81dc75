// SPDX-License-Identifier: MIT
// Which model a run loads, without -m and with -m NAME. Each case runs a copy
// of bgrm from a prefix of its own, so the place beside the executable is
// under the test's control too. The probe models tell the candidates apart:
// red_plane.onnx processes the image (status 0), bad_input_shape.onnx fails
// it (status 1).
#include "cli_fixture.h"

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace cli_test {
namespace {

// Establishes which model file a run chooses by putting working and failing probe models in the
// candidate places and reading the exit status, or the whole error text when nothing can be
// loaded. Two parametrised tests share the placing of files: one varies the environment and the
// caches without -m, the other the value of -m. Each row of their tables holds the placements and
// the expected outcome, and the test body copies the executable, places the files, fixes the
// environment, launches and compares. The last test reads the --list-models output instead, first
// without BGRM_MODEL and then with it.
enum class placed_model { none, good, bad };

// One row of the table. Rows about precedence place different probes in the competing places, so
// that the status tells which one won. The error text is read only when status is 3, and a status
// of 0 also has the output image checked.
struct model_case {
    const char *name;
    std::optional<std::string> bgrm_model;  // "GOOD" or "BAD" stand for the probe models
    std::optional<std::string> xdg_cache;   // "XDG" stands for the test's cache directory
    placed_model in_xdg_cache;
    placed_model in_home_cache;  // in $HOME/.cache
    placed_model beside_exe;     // in <prefix>/share/tavrimel-bgrm/models
    int status;
    const char *error;           // the whole of standard error when status is 3; PREFIX, DIR stand for those
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// model_case; without it a failure would print the bytes of the struct.
void PrintTo(const model_case &c, std::ostream *os) { *os << c.name; }

// Relative, because it is joined both to the XDG cache directory and to .cache in the home
// directory.
const char k_cache_path[] = "tavrimel-bgrm/models/isnet.onnx";

// Puts a probe model where a case wants it.
class ModelPlacementTest : public CliTest {
protected:
    // With none the candidate is simply absent. Otherwise path() makes the directories on the way,
    // and copy_file throws if the target already exists, so a test can fill each place once.
    void place(placed_model model, const std::string &relative) {
        if (model == placed_model::none) return;
        fs::copy_file(probe_model(model == placed_model::good ? "red_plane.onnx" : "bad_input_shape.onnx"),
                      path(relative));
    }
};

class DefaultModelTest : public ModelPlacementTest, public ::testing::WithParamInterface<model_case> {
protected:
    // Turns the placeholders of a row into real values. This has to happen inside the test,
    // because dir_ is not known until SetUp has run. "XDG" becomes the xdg directory under dir_,
    // while an unset value or a plain one such as "isnet" or "missing.onnx" passes through
    // unchanged.
    std::optional<std::string> expand(const std::optional<std::string> &value) {
        if (!value) return value;
        if (*value == "GOOD") return probe_model("red_plane.onnx");
        if (*value == "BAD") return probe_model("bad_input_shape.onnx");
        if (*value == "XDG") return path("xdg");
        if (*value == "DIR") return dir_;
        return value;
    }
};

TEST_P(DefaultModelTest, first_existing_candidate_is_loaded) {
    const model_case &c = GetParam();
    const std::string exe = path("prefix/bin/bgrm");
    fs::copy_file(BGRM_EXE, exe);
    // path() makes only parents, so these two are made explicitly. They exist even in rows that
    // place nothing in them, which leaves the model as the thing that is missing, not the
    // directory.
    fs::create_directories(path("home"));
    fs::create_directories(path("xdg"));
    place(c.in_xdg_cache, std::string("xdg/") + k_cache_path);
    place(c.in_home_cache, std::string("home/.cache/") + k_cache_path);
    place(c.beside_exe, "prefix/share/tavrimel-bgrm/models/isnet.onnx");
    write_png("a.png");

    launch_request launch;
    launch.exe = exe;
    launch.cwd = dir_;
    launch.args = {"-q", "a.png"};
    // Fixes each variable here that could bring in a model from the machine running the tests.
    // BGRM_MODELS gets no value, and no-data is never created. HOME is set in every row, so a row
    // without XDG_CACHE_HOME still looks in the test's own home directory.
    launch.env = {{"HOME", path("home")}, {"BGRM_MODEL", expand(c.bgrm_model)}, {"XDG_CACHE_HOME", expand(c.xdg_cache)},
                  {"BGRM_MODELS", std::nullopt}, {"XDG_DATA_DIRS", path("no-data")}};
    const run_result result = run_tool(launch);

    ASSERT_TRUE(result.exited) << describe(result);
    EXPECT_EQ(result.status, c.status) << describe(result);
    if (c.status == 0) expect_rgba_png(path("a.out.png"), 24, 16);
    if (c.status == 3) {
        std::string expected = c.error;
        // Replaces only a DIR that follows an equals sign, since "--models DIR" in k_no_default is
        // literal text of the message. at + 1 keeps the sign. The message about a folder has two
        // such places, BGRM_MODEL=DIR and BGRM_MODELS=DIR, hence the loop.
        for (std::size_t at = expected.find("=DIR"); at != std::string::npos; at = expected.find("=DIR", at))
            expected.replace(at + 1, 3, dir_);
        // Compares the whole of standard error, so one extra warning line fails the row as well.
        EXPECT_EQ(result.err, expected);
    }
}

// What a run without a model says: the ways to get one, on one line.
const char k_no_default[] =
    "bgrm: the default model isnet is not installed: install the package tavrimel-bgrm-model-isnet, prepare it with "
    "scripts/prepare_model.sh isnet, use a model from the model hub by name (birefnet-lite, or any that bgrm models "
    "list shows), or put isnet.onnx in a models folder (--models DIR)\n";

const std::optional<std::string> k_unset = std::nullopt;
const placed_model k_none = placed_model::none, k_good = placed_model::good, k_bad = placed_model::bad;

// Read together, the rows fix the order: BGRM_MODEL, then the cache, then the place beside the
// executable. In cache_before_the_executables the bad probe in the cache gives status 1 although a
// good one lies beside the executable. The two caches are alternatives, not a chain: with
// XDG_CACHE_HOME set, a good model in the home cache is not found and the run ends with 3. A
// BGRM_MODEL that leads to no model also ends with 3, even with a good model in the cache.
INSTANTIATE_TEST_SUITE_P(
    Cli, DefaultModelTest,
    ::testing::Values(
        model_case{"nowhere", k_unset, k_unset, k_none, k_none, k_none, 3, k_no_default},
        model_case{"env_variable", "GOOD", k_unset, k_none, k_none, k_none, 0, ""},
        model_case{"env_variable_before_the_cache", "GOOD", "XDG", k_bad, k_none, k_none, 0, ""},
        model_case{"env_variable_may_name_a_model", "isnet", "XDG", k_good, k_none, k_none, 0, ""},
        model_case{"env_variable_naming_no_file_is_an_error", "missing.onnx", "XDG", k_good, k_none, k_none, 3,
                   "bgrm: BGRM_MODEL=missing.onnx names no file (unset it for the default model)\n"},
        model_case{"env_variable_naming_a_folder_is_an_error", "DIR", "XDG", k_good, k_none, k_none, 3,
                   "bgrm: BGRM_MODEL=DIR names a folder, not a model file: name an .onnx file in it, or set "
                   "BGRM_MODELS=DIR to find models by name there\n"},
        model_case{"env_variable_naming_an_unknown_model", "isnett", "XDG", k_good, k_none, k_none, 3,
                   "bgrm: BGRM_MODEL=isnett: no model named 'isnett'; the models known by name are isnet, "
                   "isnet-quantised, u2net, u2netp, birefnet-lite, birefnet, ben2, modnet, ormbg; or give "
                   "hf:ORG/NAME/FILE or the path of an .onnx file\n"},
        model_case{"xdg_cache", k_unset, "XDG", k_good, k_none, k_none, 0, ""},
        model_case{"home_cache_when_xdg_is_unset", k_unset, k_unset, k_none, k_good, k_none, 0, ""},
        model_case{"home_cache_when_xdg_is_empty", k_unset, "", k_none, k_good, k_none, 0, ""},
        model_case{"xdg_set_hides_the_home_cache", k_unset, "XDG", k_none, k_good, k_none, 3, k_no_default},
        model_case{"beside_the_executable", k_unset, "XDG", k_none, k_none, k_good, 0, ""},
        model_case{"cache_before_the_executables", k_unset, "XDG", k_bad, k_none, k_good, 1, ""}),
    [](const ::testing::TestParamInfo<model_case> &info) { return std::string(info.param.name); });

// -m with a known model's name (u2netp here), against what lies where. PREFIX
// in an expected message stands for the copy's install prefix.
struct named_case {
    // Becomes part of the test's name through the lambda at the end of the table, so it must be
    // unique and made of letters, digits and underscores.
    const char *name;
    std::optional<std::string> option;  // the value of -m; none: no -m
    placed_model in_cache;              // u2netp.onnx in $XDG_CACHE_HOME
    placed_model beside_exe;            // u2netp.onnx in <prefix>/share/tavrimel-bgrm/models
    placed_model in_cwd;                // a file named like the option, in the working directory
    bool installed_script;              // <prefix>/share/tavrimel-bgrm/prepare_model.sh exists
    int status;
    const char *error;                  // the whole of standard error when status is 3
};
void PrintTo(const named_case &c, std::ostream *os) { *os << c.name; }

// Needs no expand step: the option values are literal, and only the expected messages hold a
// placeholder.
class NamedModelTest : public ModelPlacementTest, public ::testing::WithParamInterface<named_case> {};

// BGRM_MODEL has no value in any row, so the choice rests on -m and the placed files. The row
// without -m asks for the default model isnet, which is placed nowhere, and so checks the message
// for that case.
TEST_P(NamedModelTest, name_is_looked_up_and_anything_else_is_a_path) {
    const named_case &c = GetParam();
    const std::string exe = path("prefix/bin/bgrm");
    fs::copy_file(BGRM_EXE, exe);
    fs::create_directories(path("xdg"));
    place(c.in_cache, "xdg/tavrimel-bgrm/models/u2netp.onnx");
    place(c.beside_exe, "prefix/share/tavrimel-bgrm/models/u2netp.onnx");
    // The file takes the option's exact text as its name, so that the same word could be read as a
    // model name or as a path. A row without -m has no such name to use.
    if (c.option) place(c.in_cwd, *c.option);
    // Only the presence of the script matters to the rows: with it the expected message names the
    // script under the prefix, without it scripts/prepare_model.sh.
    if (c.installed_script) std::ofstream(path("prefix/share/tavrimel-bgrm/prepare_model.sh")) << "#!/bin/sh\n";
    write_png("a.png");

    launch_request launch;
    launch.exe = exe;
    launch.cwd = dir_;
    launch.args = {"-q", "a.png"};
    if (c.option) launch.args = {"-q", "-m", *c.option, "a.png"};
    // HOME and XDG_DATA_DIRS name directories this test never creates, which leaves the cache, the
    // place beside the executable and the working directory as sources of a model.
    launch.env = {{"HOME", path("home")}, {"XDG_CACHE_HOME", path("xdg")}, {"BGRM_MODEL", std::nullopt},
                  {"BGRM_MODELS", std::nullopt}, {"XDG_DATA_DIRS", path("no-data")}};
    const run_result result = run_tool(launch);

    ASSERT_TRUE(result.exited) << describe(result);
    EXPECT_EQ(result.status, c.status) << describe(result);
    if (c.status == 0) expect_rgba_png(path("a.out.png"), 24, 16);
    if (c.status == 3) {
        std::string expected = c.error;
        // One replacement is enough, as no message in the table holds PREFIX more than once;
        // not_prepared holds none, hence the test for npos. The 6 is the length of the
        // placeholder.
        const size_t at = expected.find("PREFIX");
        if (at != std::string::npos) expected.replace(at, 6, path("prefix"));
        EXPECT_EQ(result.err, expected);
    }
}

const std::optional<std::string> k_no_option = std::nullopt;

// Two rows differ only in the option and the name of the file in the working directory, with a bad
// model in the cache and a good file beside the image. "u2netp" is a known name, so the cached
// model is loaded and the status is 1; "u2netp.onnx" is taken as a path, so the good file is
// loaded and the status is 0.
INSTANTIATE_TEST_SUITE_P(
    Cli, NamedModelTest,
    ::testing::Values(
        named_case{"from_the_cache", "u2netp", k_good, k_none, k_none, false, 0, ""},
        named_case{"beside_the_executable", "u2netp", k_none, k_good, k_none, false, 0, ""},
        named_case{"cache_before_the_executables", "u2netp", k_bad, k_good, k_none, false, 1, ""},
        named_case{"a_name_wins_over_a_file_of_that_name", "u2netp", k_bad, k_none, k_good, false, 1, ""},
        named_case{"any_other_value_is_a_path", "u2netp.onnx", k_bad, k_none, k_good, false, 0, ""},
        named_case{"not_prepared", "u2netp", k_none, k_none, k_none, false, 3,
                   "bgrm: the model u2netp is not installed: prepare it with scripts/prepare_model.sh u2netp, use "
                   "a model from the model hub by name (birefnet-lite, or any that bgrm models list shows), or put "
                   "u2netp.onnx in a models folder (--models DIR)\n"},
        named_case{"not_prepared_in_an_install", "u2netp", k_none, k_none, k_none, true, 3,
                   "bgrm: the model u2netp is not installed: prepare it with "
                   "PREFIX/share/tavrimel-bgrm/prepare_model.sh u2netp, use a model from the model hub by name "
                   "(birefnet-lite, or any that bgrm models list shows), or put u2netp.onnx in a models folder "
                   "(--models DIR)\n"},
        named_case{"default_not_prepared_in_an_install", k_no_option, k_none, k_none, k_none, true, 3,
                   "bgrm: the default model isnet is not installed: install the package "
                   "tavrimel-bgrm-model-isnet, prepare it with PREFIX/share/tavrimel-bgrm/prepare_model.sh isnet, "
                   "use a model from the model hub by name (birefnet-lite, or any that bgrm models list shows), or "
                   "put isnet.onnx in a models folder (--models DIR)\n"}),
    [](const ::testing::TestParamInfo<named_case> &info) { return std::string(info.param.name); });

// What --list-models (the same text as bgrm models list) says of a model
// that is prepared, one that is not, one of the hub, and of BGRM_MODEL.
TEST_F(CliTest, list_models_shows_each_name_where_it_resolves_and_its_licence) {
    const std::string exe = path("prefix/bin/bgrm");
    fs::copy_file(BGRM_EXE, exe);
    const std::string placed = path("prefix/share/tavrimel-bgrm/models/u2netp.onnx");
    fs::copy_file(probe_model("red_plane.onnx"), placed);
    const std::string own = path("own.onnx");
    fs::copy_file(probe_model("red_plane.onnx"), own);

    launch_request launch;
    launch.exe = exe;
    launch.cwd = dir_;
    launch.args = {"--list-models"};
    // HF_HUB_CACHE points to a directory that is not created, so hub models are listed as not
    // fetched whatever the user running the tests has downloaded.
    launch.env = {{"HOME", path("home")}, {"XDG_CACHE_HOME", path("xdg")}, {"BGRM_MODEL", std::nullopt},
                  {"BGRM_MODELS", std::nullopt}, {"XDG_DATA_DIRS", path("no-data")}, {"HF_HUB_CACHE", path("hub")}};
    const run_result listed = run_tool(launch);

    ASSERT_EQ(listed.status, 0) << describe(listed);
    EXPECT_EQ(listed.err, "");
    EXPECT_TRUE(has_match(listed.out, "\nisnet \\(default\\) +not installed \\(about [0-9.]+ MB\\)\n")) << listed.out;
    // The space after the name matters: without it the pattern could start to match at the u2netp
    // line.
    EXPECT_TRUE(has_match(listed.out, "\nu2net +not installed"));
    // A plain search, because the path may hold characters that mean something else in a regular
    // expression. The size rounds to 0.0 MB since the file is a tiny probe model.
    EXPECT_NE(listed.out.find("\nu2netp            ready, 0.0 MB: " + placed + "\n"), std::string::npos) << listed.out;
    // The repeated group steps over lines indented by four spaces only, so the licence found
    // belongs to this entry and not to a later model.
    EXPECT_TRUE(has_match(listed.out, "\nu2netp [^\n]*\n( {4}[^\n]*\n)*    licence: MIT\n")) << listed.out;
    EXPECT_TRUE(has_match(listed.out, "\nbirefnet-lite +not fetched yet: fetched on first use, or by bgrm models pull "
                                      "birefnet-lite\n[^\n]*\n    from hf:onnx-community/BiRefNet_lite-ONNX/onnx/"
                                      "model.onnx\n    licence: MIT\n    not yet verified"))
        << listed.out;
    EXPECT_TRUE(has_match(listed.out, "\nhf:briaai/RMBG-1.4 +not fetched yet[^\n]*\n([^\n]*\n)*    licence: "
                                      "bria-rmbg-1.4: non-commercial"))
        << listed.out;
    EXPECT_TRUE(has_match(listed.out, "\nWithout -m: isnet \\(the default model isnet is not installed"));

    // With BGRM_MODEL set to a good file, that is what a run loads, and the
    // catalogue's default is no longer marked.
    launch.env["BGRM_MODEL"] = own;
    // The same launch is used again with only BGRM_MODEL changed, so a difference between the two
    // listings comes from that variable.
    const run_result with_variable = run_tool(launch);
    ASSERT_EQ(with_variable.status, 0) << describe(with_variable);
    EXPECT_NE(with_variable.out.find("\nWithout -m: BGRM_MODEL=" + own + ", " + own + "\n"), std::string::npos)
        << with_variable.out;
    EXPECT_EQ(with_variable.out.find("(default)"), std::string::npos);
}

}  // namespace
}  // namespace cli_test
