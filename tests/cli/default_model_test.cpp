// Which model a run without -m loads. Each case runs a copy of bgrm from a
// prefix of its own, so the place beside the executable is under the test's
// control too. The probe models tell the candidates apart: red_plane.onnx
// processes the image (status 0), bad_input_shape.onnx fails it (status 1).
#include "cli_fixture.h"

#include <filesystem>

namespace fs = std::filesystem;

namespace cli_test {
namespace {

enum class placed_model { none, good, bad };

struct model_case {
    const char *name;
    std::optional<std::string> bgrm_model;  // "GOOD" or "BAD" stand for the probe models
    std::optional<std::string> xdg_cache;   // "XDG" stands for the test's cache directory
    placed_model in_xdg_cache;
    placed_model in_home_cache;  // in $HOME/.cache
    placed_model beside_exe;     // in <prefix>/share/tavrimel-bgrm
    int status;
};
void PrintTo(const model_case &c, std::ostream *os) { *os << c.name; }

const char k_cache_path[] = "tavrimel-bgrm/models/isnet-320.onnx";

class DefaultModelTest : public CliTest, public ::testing::WithParamInterface<model_case> {
protected:
    void place(placed_model model, const std::string &relative) {
        if (model == placed_model::none) return;
        fs::copy_file(probe_model(model == placed_model::good ? "red_plane.onnx" : "bad_input_shape.onnx"),
                      path(relative));
    }
    std::optional<std::string> expand(const std::optional<std::string> &value) {
        if (!value) return value;
        if (*value == "GOOD") return probe_model("red_plane.onnx");
        if (*value == "BAD") return probe_model("bad_input_shape.onnx");
        if (*value == "XDG") return path("xdg");
        return value;
    }
};

TEST_P(DefaultModelTest, first_existing_candidate_is_loaded) {
    const model_case &c = GetParam();
    const std::string exe = path("prefix/bin/bgrm");
    fs::copy_file(BGRM_EXE, exe);
    fs::create_directories(path("home"));
    fs::create_directories(path("xdg"));
    place(c.in_xdg_cache, std::string("xdg/") + k_cache_path);
    place(c.in_home_cache, std::string("home/.cache/") + k_cache_path);
    place(c.beside_exe, "prefix/share/tavrimel-bgrm/isnet-320.onnx");
    write_png("a.png");

    launch_request launch;
    launch.exe = exe;
    launch.cwd = dir_;
    launch.args = {"-q", "a.png"};
    launch.env = {{"HOME", path("home")}, {"BGRM_MODEL", expand(c.bgrm_model)}, {"XDG_CACHE_HOME", expand(c.xdg_cache)}};
    const run_result result = run_tool(launch);

    ASSERT_TRUE(result.exited) << describe(result);
    EXPECT_EQ(result.status, c.status) << describe(result);
    if (c.status == 0) expect_rgba_png(path("a.out.png"), 24, 16);
    if (c.status == 3) {
        EXPECT_EQ(result.err,
                  "bgrm: no default model found; prepare it with: scripts/prepare_model.sh (or pass -m MODEL)\n");
    }
}

const std::optional<std::string> k_unset = std::nullopt;
const placed_model k_none = placed_model::none, k_good = placed_model::good, k_bad = placed_model::bad;

INSTANTIATE_TEST_SUITE_P(
    Cli, DefaultModelTest,
    ::testing::Values(
        model_case{"nowhere", k_unset, k_unset, k_none, k_none, k_none, 3},
        model_case{"nowhere_with_every_variable_set", "missing.onnx", "XDG", k_none, k_none, k_none, 3},
        model_case{"env_variable", "GOOD", k_unset, k_none, k_none, k_none, 0},
        model_case{"env_variable_before_the_cache", "GOOD", "XDG", k_bad, k_none, k_none, 0},
        model_case{"env_variable_naming_no_file_is_passed_over", "missing.onnx", "XDG", k_good, k_none, k_none, 0},
        model_case{"xdg_cache", k_unset, "XDG", k_good, k_none, k_none, 0},
        model_case{"home_cache_when_xdg_is_unset", k_unset, k_unset, k_none, k_good, k_none, 0},
        model_case{"home_cache_when_xdg_is_empty", k_unset, "", k_none, k_good, k_none, 0},
        model_case{"xdg_set_hides_the_home_cache", k_unset, "XDG", k_none, k_good, k_none, 3},
        model_case{"beside_the_executable", k_unset, "XDG", k_none, k_none, k_good, 0},
        model_case{"cache_before_the_executables", k_unset, "XDG", k_bad, k_none, k_good, 1}),
    [](const ::testing::TestParamInfo<model_case> &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cli_test
