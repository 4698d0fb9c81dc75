// SPDX-License-Identifier: MIT
// A batch that checks where its results go before it starts, mirrors the
// tree it reads, can be resumed, and stops cleanly when interrupted.
#include "cli_fixture.h"
#include "format_images.h"

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace fs = std::filesystem;

namespace cli_test {
namespace {

// Every file but the manifests beside the results, which the resume tests judge.
std::set<std::string> files_under(const std::string &root) {
    std::set<std::string> files;
    for (const auto &entry : fs::recursive_directory_iterator(root))
        if (!entry.is_directory() && entry.path().filename() != ".bgrm-manifest")
            files.insert(fs::relative(entry.path(), root).string());
    return files;
}

// A model that cannot load shows that the directories were judged first.
TEST_F(CliTest, read_only_output_directory_stops_the_run_before_the_model_loads) {
    write_png("a.png");
    write_garbage(path("garbage.onnx"));
    fs::create_directory(path("locked"));
    chmod(path("locked").c_str(), 0555);

    const run_result result = run_unprivileged({"-m", "garbage.onnx", "-d", "locked", "a.png"});

    ASSERT_TRUE(result.exited) << describe(result);
    EXPECT_EQ(result.status, 3) << describe(result);
    EXPECT_EQ(result.err, "bgrm: cannot write to locked: Permission denied\n");
}

TEST_F(CliTest, output_file_in_a_missing_directory_gets_the_directory_made) {
    write_png("a.png");
    const run_result result = run({"-q", "-m", probe_model("red_plane.onnx"), "-o", "new/deeper/cut.png", "a.png"});
    ASSERT_EQ(result.status, 0) << describe(result);
    expect_rgba_png(path("new/deeper/cut.png"), 24, 16);
}

// Same names in two subdirectories stay apart; a second run with
// --skip-existing redoes only the result that is not complete, and a third
// finds nothing to do, so it does not even load the model; with another
// model nothing is a result of it, so all are redone (here: its load fails).
TEST_F(CliTest, mirrored_tree_is_resumed_by_skip_existing) {
    write_png("in/a/pic.png");
    write_png("in/b/pic.png");
    write_png("in/top.png");
    write_garbage(path("garbage.onnx"));
    const std::string model = probe_model("red_plane.onnx");

    const run_result first = run({"-q", "-m", model, "-r", "-d", "res", "in"});
    ASSERT_EQ(first.status, 0) << describe(first);
    using pairs = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(processed(first), (pairs{{"in/a/pic.png", "res/a/pic.png"},
                                       {"in/b/pic.png", "res/b/pic.png"},
                                       {"in/top.png", "res/top.png"}}));
    const std::string whole = read_file(path("res/b/pic.png"));
    std::ofstream(path("res/b/pic.png"), std::ios::binary) << whole.substr(0, whole.size() / 2);

    const run_result second = run({"-q", "-m", model, "--skip-existing", "-r", "-d", "res", "in"});
    ASSERT_EQ(second.status, 0) << describe(second);
    EXPECT_EQ(processed(second), (pairs{{"in/b/pic.png", "res/b/pic.png"}})) << describe(second);
    EXPECT_NE(second.err.find("bgrm: [1/3] in/a/pic.png: skipped, res/a/pic.png is complete\n"), std::string::npos)
        << describe(second);
    expect_summary(second, 1, 0, 2);
    EXPECT_EQ(read_file(path("res/b/pic.png")), whole);

    const run_result third = run({"-m", model, "--skip-existing", "-r", "-d", "res", "in"});
    EXPECT_EQ(third.status, 0) << describe(third);
    EXPECT_EQ(third.err.find("[bgrm] "), std::string::npos) << describe(third);
    expect_summary(third, 0, 0, 3);

    const run_result other_model = run({"-q", "-m", "garbage.onnx", "--skip-existing", "-r", "-d", "res", "in"});
    EXPECT_EQ(other_model.status, 3) << describe(other_model);
}

struct interrupt_case {
    const char *name;
    int signal;
    std::vector<std::string> options;
};
void PrintTo(const interrupt_case &c, std::ostream *os) { *os << c.name; }

class InterruptTest : public CliTest, public ::testing::WithParamInterface<interrupt_case> {};

// Turned photos and the mask output make the tool use temporary files of its
// own (in TMPDIR) besides the results it writes beside the inputs. After the
// signal only whole results are left, one for each image reported done.
TEST_P(InterruptTest, stops_after_the_current_image_and_leaves_no_partial_or_temporary_file) {
    const int total = 8;
    std::set<std::string> inputs;
    for (int i = 0; i < total; ++i) {
        const std::string name = "in/p" + std::to_string(i) + ".jpg";
        write_jpeg_with_orientation(path(name), red_corner(48, 32), 6);
        inputs.insert(name);
    }
    fs::create_directory(path("tmp"));
    launch_request launch;
    launch.cwd = dir_;
    launch.env = {{"TMPDIR", path("tmp")}};
    // Each image takes a second or more (its corner is bright red), so the
    // signal always lands while images are left.
    launch.args = {"-q", "-m", probe_model("paced_by_red.onnx")};
    launch.args.insert(launch.args.end(), GetParam().options.begin(), GetParam().options.end());
    launch.args.push_back("in");
    launch.signal = GetParam().signal;
    launch.signal_after = "bgrm: [1/8]";

    const run_result result = run_tool(launch);

    ASSERT_TRUE(result.exited) << describe(result);
    EXPECT_EQ(result.status, 128 + GetParam().signal) << describe(result);
    const std::vector<std::string> lines = result.err_lines();
    ASSERT_FALSE(lines.empty());
    const int done = int(processed(result).size());
    EXPECT_GE(done, 1);
    EXPECT_LT(done, total) << "the run did not stop";
    EXPECT_EQ(lines.back(), "bgrm: interrupted after " + std::to_string(done) + " of 8") << describe(result);
    std::set<std::string> expected = inputs;
    for (int i = 0; i < done; ++i) {
        const std::string output = "in/p" + std::to_string(i) + ".out.png";
        expected.insert(output);
        EXPECT_EQ(read_png_header(path(output)).width, 32u) << output;
    }
    std::set<std::string> left;
    for (const std::string &file : files_under(dir_))
        if (file.rfind("in/", 0) == 0) left.insert(file);
    EXPECT_EQ(left, expected);
    EXPECT_TRUE(files_under(path("tmp")).empty()) << "temporary files left";
    EXPECT_TRUE(fs::is_empty(path("tmp"))) << "temporary directories left";
}

INSTANTIATE_TEST_SUITE_P(Cli, InterruptTest,
                         ::testing::Values(interrupt_case{"ctrl_c", SIGINT, {}},
                                           interrupt_case{"sigterm_with_mask_output", SIGTERM, {"--mask"}}),
                         [](const ::testing::TestParamInfo<interrupt_case> &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cli_test
