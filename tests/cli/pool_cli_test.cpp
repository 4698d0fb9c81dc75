// SPDX-License-Identifier: MIT
// bgrm -j N: the batch on worker processes gives what one process gives.
#include "cli_fixture.h"
#include "format_images.h"

#include <signal.h>

#include <filesystem>
#include <regex>
#include <set>

namespace fs = std::filesystem;

namespace cli_test {
namespace {

struct jobs_case {
    const char *name;
    std::vector<std::string> options;
};

class PoolCliTest : public CliTest, public ::testing::WithParamInterface<jobs_case> {
protected:
    // PNGs and JPEGs of different sizes, one turned by its EXIF orientation,
    // and a file that is not an image among them.
    void write_inputs() {
        for (int i = 0; i < 10; ++i) {
            const std::string stem = "in/sub/p" + std::to_string(i);
            if (i % 3 == 0)
                write_jpeg(path(stem + ".jpg"), gradient(20 + i, 14));
            else
                write_image(path(stem + ".png"), red_left_half(20 + i, 14 + i));
        }
        write_jpeg_with_orientation(path("in/turned.jpg"), red_corner(30, 20), 6);
        write_garbage(path("in/sub/broken.png"));
    }

    run_result run_with(const std::string &jobs, const std::string &out) {
        std::vector<std::string> args{"-m", probe_model("red_plane.onnx"), "-j", jobs, "-r", "-d", out};
        args.insert(args.end(), GetParam().options.begin(), GetParam().options.end());
        args.push_back("in");
        return run(args);
    }
};

// Every line of a run but the library's, with the times and the output
// directory, which differ between runs, taken out.
std::vector<std::string> comparable_lines(const run_result &result, const std::string &out) {
    static const std::regex seconds(R"(\d+\.\d\d (s|images/s))");
    const std::regex directory(" -> " + out + "/");
    std::vector<std::string> lines;
    for (const std::string &line : result.err_lines())
        if (line.rfind("[bgrm] ", 0) != 0)
            lines.push_back(std::regex_replace(std::regex_replace(line, seconds, "T s"), directory, " -> OUT/"));
    return lines;
}

TEST_P(PoolCliTest, four_workers_write_the_same_bytes_and_report_the_same_lines_as_one_process) {
    write_inputs();

    const run_result one = run_with("1", "one");
    const run_result four = run_with("4", "four");

    ASSERT_TRUE(one.exited && four.exited) << describe(one) << describe(four);
    EXPECT_EQ(one.status, 1) << describe(one);
    EXPECT_EQ(four.status, 1) << describe(four);
    expect_summary(four, 11, 1);
    EXPECT_EQ(comparable_lines(four, "four"), comparable_lines(one, "one"));
    std::size_t compared = 0;
    // The manifests hold the files' times, which differ between the runs.
    for (const auto &entry : fs::recursive_directory_iterator(path("one"))) {
        if (entry.is_directory() || entry.path().filename() == ".bgrm-manifest") continue;
        const fs::path relative = fs::relative(entry.path(), path("one"));
        EXPECT_EQ(read_file(entry.path().string()), read_file(path("four/" + relative.string()))) << relative;
        ++compared;
    }
    EXPECT_EQ(compared, 11u);
    EXPECT_EQ(std::distance(fs::recursive_directory_iterator(path("four")), fs::recursive_directory_iterator()),
              std::distance(fs::recursive_directory_iterator(path("one")), fs::recursive_directory_iterator()));
}

INSTANTIATE_TEST_SUITE_P(Cli, PoolCliTest,
                         ::testing::Values(jobs_case{"cut_out", {}}, jobs_case{"mask", {"--mask"}},
                                           jobs_case{"jpeg_over_colour", {"--background", "#3366cc"}}),
                         [](const ::testing::TestParamInfo<jobs_case> &info) { return std::string(info.param.name); });

TEST_F(CliTest, jobs_takes_a_count_or_auto) {
    write_png("a.png");
    for (const char *bad : {"0", "65", "two", "-1"}) {
        const run_result result = run({"-j", bad, "a.png"});
        EXPECT_EQ(result.status, 2) << bad << ": " << describe(result);
        EXPECT_NE(result.err.find("-j takes a number of workers from 1 to 64, or auto"), std::string::npos)
            << describe(result);
    }
    const run_result automatic = run({"-m", probe_model("red_plane.onnx"), "-j", "auto", "a.png"});
    EXPECT_EQ(automatic.status, 0) << describe(automatic);
}

TEST_F(CliTest, skip_existing_with_workers_leaves_complete_results_alone) {
    write_png("in/a.png");
    write_png("in/b.png", 30, 20);
    const std::string model = probe_model("red_plane.onnx");
    ASSERT_EQ(run({"-m", model, "-d", "out", "in/a.png"}).status, 0);

    const run_result result = run({"-m", model, "-j", "2", "--skip-existing", "-d", "out", "in"});

    EXPECT_EQ(result.status, 0) << describe(result);
    expect_summary(result, 1, 0, 1);
    expect_rgba_png(path("out/b.png"), 30, 20);
}

// Ctrl-C: the jobs no worker has taken are withdrawn, the running ones
// finish and are reported in order, and nothing temporary is left. Each
// image takes the paced model a second or more, so the run is surely still
// going when the first result comes in.
TEST_F(CliTest, ctrl_c_with_workers_finishes_the_running_images_and_withdraws_the_rest) {
    rgb red;
    red.width = 20;
    red.height = 10;
    red.pixels.assign(std::size_t(20) * 10 * 3, 0);
    for (std::size_t i = 0; i < red.pixels.size(); i += 3) red.pixels[i] = 255;
    for (int i = 0; i < 6; ++i) write_image(path("in/p" + std::to_string(i) + ".png"), red);
    fs::create_directory(path("tmp"));
    launch_request launch;
    launch.cwd = dir_;
    launch.env = {{"TMPDIR", path("tmp")}};
    launch.args = {"-q", "-j", "2", "--mask", "-m", probe_model("paced_by_red.onnx"), "-d", "out", "in"};
    launch.signal = SIGINT;
    launch.signal_after = "bgrm: [1/6]";

    const run_result result = run_tool(launch);

    ASSERT_TRUE(result.exited) << describe(result);
    EXPECT_EQ(result.status, 130) << describe(result);
    const auto done = processed(result);
    ASSERT_GE(done.size(), 1u);
    EXPECT_LT(done.size(), 6u) << describe(result);
    for (std::size_t i = 0; i < done.size(); ++i)
        EXPECT_EQ(done[i].first, "in/p" + std::to_string(i) + ".png") << describe(result);
    EXPECT_EQ(result.err_lines().back(), "bgrm: interrupted after " + std::to_string(done.size()) + " of 6");
    std::set<std::string> outputs;
    for (const auto &entry : fs::directory_iterator(path("out")))
        if (entry.path().filename() != ".bgrm-manifest") outputs.insert(entry.path().filename().string());
    EXPECT_EQ(outputs.size(), done.size());
    EXPECT_TRUE(fs::is_empty(path("tmp"))) << "temporary files left";
}

}  // namespace
}  // namespace cli_test
