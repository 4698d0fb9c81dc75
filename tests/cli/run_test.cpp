// SPDX-License-Identifier: MIT
// A run from start to end: results, failures, what is reported and how, and
// the runs that cannot start.
#include "cli_fixture.h"

namespace cli_test {
namespace {

// Runs the tool from start to end and judges it by its exit status, the files it leaves and the
// lines on its error stream. The tests write their inputs, run the tool, then match the report by
// regular expression or with has_line_starting, which compares only a line's beginning because
// times and system messages vary. Status 0 means that the images succeeded, 1 that at least one
// failed, and 3 that the run could not start. TerminalTest gives the tool a terminal as its error
// stream, where several images share one progress bar instead of getting a line each.
bool has_line_starting(const run_result &result, const std::string &prefix) {
    for (const std::string &line : result.err_lines())
        if (line.rfind(prefix, 0) == 0) return true;
    return false;
}

struct single_case {
    const char *name;
    std::vector<std::string> args;  // after "-m MODEL"
    // Relative to the test's directory, which is also where the tool runs.
    const char *output;
};
void PrintTo(const single_case &c, std::ostream *os) { *os << c.name; }

class SingleImageTest : public CliTest, public ::testing::WithParamInterface<single_case> {};

TEST_P(SingleImageTest, writes_an_rgba_png_of_the_input_size) {
    // Both inputs exist in every case, though a case names only one. They have the same size, so
    // one expected size serves all cases.
    write_png("a.png", 30, 20);
    write_image(path("b.bmp"), gradient(30, 20));
    std::vector<std::string> args{"-m", probe_model("red_plane.onnx")};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());

    const run_result result = run(args);

    ASSERT_EQ(result.status, 0) << describe(result);
    expect_rgba_png(path(GetParam().output), 30, 20);
    // A name given by option replaces the default one, so no a.out.png may appear beside it. In
    // the default_name case that file is the result itself, so the check is skipped.
    if (std::string(GetParam().output) != "a.out.png") {
        EXPECT_FALSE(exists("a.out.png"));
    }
    expect_summary(result, 1, 0);
}

INSTANTIATE_TEST_SUITE_P(Cli, SingleImageTest,
                         ::testing::Values(single_case{"default_name", {"a.png"}, "a.out.png"},
                                           single_case{"bmp_input", {"b.bmp"}, "b.out.png"},
                                           single_case{"output_file", {"-o", "cut.png", "a.png"}, "cut.png"},
                                           single_case{"output_dir", {"-d", "res", "a.png"}, "res/a.png"}),
                         [](const ::testing::TestParamInfo<single_case> &info) { return std::string(info.param.name); });

// broken.png sorts first, so the good images come after a failure.
TEST_F(CliTest, broken_file_fails_alone_and_the_batch_goes_on) {
    write_garbage(path("in/broken.png"));
    write_png("in/good1.png");
    // The size matches what write_png gives good1.png by default, so both results are expected to
    // be 24 x 16.
    write_image(path("in/good2.bmp"), gradient(24, 16));

    const run_result result = run({"-q", "-m", probe_model("red_plane.onnx"), "in"});

    // Asserted first, as the exit status is only worth comparing if the process did exit.
    ASSERT_TRUE(result.exited) << describe(result);
    EXPECT_EQ(result.status, 1) << describe(result);
    // The line must name the file and go on with a reason: at least one visible character has to
    // follow the colon.
    EXPECT_TRUE(has_match(result.err, R"((^|\n)bgrm: FAILED in/broken\.png: \S[^\n]*\n)"))
        << describe(result);
    // The failed file has used up number 1, so the good ones are numbers 2 and 3 of 3.
    EXPECT_TRUE(has_line_starting(result, "bgrm: [2/3] in/good1.png -> in/good1.out.png (")) << describe(result);
    EXPECT_TRUE(has_line_starting(result, "bgrm: [3/3] in/good2.bmp -> in/good2.out.png (")) << describe(result);
    expect_rgba_png(path("in/good1.out.png"), 24, 16);
    expect_rgba_png(path("in/good2.out.png"), 24, 16);
    expect_summary(result, 2, 1);
}

// A model that fails on every image at run time: each image is reported and
// the run still ends with its summary.
TEST_F(CliTest, every_image_failing_gives_status_1_and_a_line_each) {
    write_png("a.png");
    write_png("b.png");

    const run_result result = run({"-q", "-m", probe_model("bad_input_shape.onnx"), "a.png", "b.png"});

    // This model fails image by image, which gives status 1; a model that cannot be loaded ends
    // the run with status 3 before any image, as CannotStartTest checks.
    EXPECT_EQ(result.status, 1) << describe(result);
    EXPECT_TRUE(has_line_starting(result, "bgrm: FAILED a.png: ")) << describe(result);
    EXPECT_TRUE(has_line_starting(result, "bgrm: FAILED b.png: ")) << describe(result);
    expect_summary(result, 0, 2);
}

TEST_F(CliTest, without_a_terminal_each_image_gets_one_numbered_line_then_the_summary) {
    for (const char *name : {"in/a.png", "in/b.png", "in/c.png"}) write_png(name);

    const run_result result = run({"-q", "-m", probe_model("red_plane.onnx"), "in"});

    ASSERT_EQ(result.status, 0) << describe(result);
    // The bar starts each redraw with a carriage return, so a single one in the output would
    // betray it.
    EXPECT_EQ(result.err.find('\r'), std::string::npos) << "a bar was drawn into a pipe";
    const std::vector<std::string> lines = result.err_lines();
    // Three image lines and the summary. The exact count rules out stray lines under -q, and it
    // keeps lines[i] below in range.
    ASSERT_EQ(lines.size(), 4u) << describe(result);
    for (int i = 0; i < 3; ++i) {
        const std::string name = std::string(1, char('a' + i));
        // Brackets, dots and parentheses are escaped because this is a regular expression. For i =
        // 1 it accepts "bgrm: [2/3] in/b.png -> in/b.out.png (0.12 s)", with any time of two
        // decimals.
        const std::string expected = "bgrm: \\[" + std::to_string(i + 1) + "/3\\] in/" + name + "\\.png -> in/" +
                                     name + "\\.out\\.png \\(\\d+\\.\\d\\d s\\)";
        EXPECT_TRUE(full_match(lines[i], expected)) << lines[i];
    }
    expect_summary(result, 3, 0);
}

TEST_F(CliTest, quiet_hides_the_library_lines_and_keeps_the_tools_own) {
    write_garbage(path("in/broken.png"));
    write_png("in/good.png");
    const std::string model = probe_model("red_plane.onnx");

    const run_result loud = run({"-m", model, "in"});
    // The first run has left in/good.out.png in this folder. The second must not take it as an
    // input, or the count of 2 expected from both runs below would be wrong.
    const run_result quiet = run({"--quiet", "-m", model, "in"});

    EXPECT_TRUE(has_line_starting(loud, "[bgrm] ")) << describe(loud);
    EXPECT_FALSE(has_line_starting(quiet, "[bgrm] ")) << describe(quiet);
    // Searches the whole text as well, so a library line that begins in the middle of another line
    // is also caught.
    EXPECT_EQ(quiet.err.find("[bgrm]"), std::string::npos) << describe(quiet);
    for (const run_result *result : {&loud, &quiet}) {
        EXPECT_EQ(result->status, 1);
        // The failure's reason still comes from the library.
        EXPECT_TRUE(has_match(result->err, R"((^|\n)bgrm: FAILED in/broken\.png: \S)"))
            << describe(*result);
        EXPECT_TRUE(has_line_starting(*result, "bgrm: [2/2] in/good.png -> in/good.out.png")) << describe(*result);
        expect_summary(*result, 1, 1);
    }
}

class TerminalTest : public CliTest {
protected:
    // Builds the launch request itself in order to set stderr_is_terminal. The captured text then
    // holds the raw control sequences, which the tests match as they were sent.
    run_result run_on_terminal(const std::vector<std::string> &args) const {
        launch_request launch;
        launch.args = args;
        launch.cwd = dir_;
        launch.stderr_is_terminal = true;
        return run_tool(launch);
    }
};

TEST_F(TerminalTest, several_images_draw_one_bar_redrawn_in_place) {
    for (const char *name : {"a.png", "b.png", "c.png"}) write_png(name);

    const run_result result = run_on_terminal({"-q", "-m", probe_model("red_plane.onnx"), "a.png", "b.png", "c.png"});

    ASSERT_EQ(result.status, 0) << describe(result);
    // Each redraw returns to the start of the line and erases it (\r, then ESC [K) before it draws
    // 20 cells. This is the full bar, such as "[####################] 3/3  12.34 img/s  ETA
    // 00:00".
    EXPECT_TRUE(has_match(result.err, R"(\r\x1b\[K\[#{20}\] 3/3  \d+\.\d\d img/s  ETA \d\d:\d\d)"))
        << describe(result);
    // The empty bar must have been drawn too, before the first image was finished.
    EXPECT_TRUE(has_match(result.err, R"(\r\x1b\[K\[-{20}\] 0/3 )")) << describe(result);
    EXPECT_EQ(result.err.find("bgrm: [1/3]"), std::string::npos) << "per-image lines beside the bar";
    // The terminal turns "\n" into "\r\n".
    EXPECT_TRUE(has_match(result.err, R"(\nbgrm: done: 3 ok, 0 failed, 0 skipped, total [^\n]*\r\n$)"))
        << describe(result);
}

// On a terminal the bar is the only thing that moves, unless -v asks for the
// library's lines too.
TEST_F(TerminalTest, library_lines_reach_a_terminal_only_with_verbose) {
    // Two images, because a single one gets a plain line and no bar.
    for (const char *name : {"a.png", "b.png"}) write_png(name);
    const std::string model = probe_model("red_plane.onnx");

    const run_result plain = run_on_terminal({"-m", model, "a.png", "b.png"});
    const run_result verbose = run_on_terminal({"-v", "-m", model, "a.png", "b.png"});

    ASSERT_EQ(plain.status, 0) << describe(plain);
    ASSERT_EQ(verbose.status, 0) << describe(verbose);
    // Without -q the same lines do reach a pipe, as the quiet test shows; here it is the terminal
    // that holds them back.
    EXPECT_EQ(plain.err.find("[bgrm]"), std::string::npos) << describe(plain);
    EXPECT_NE(verbose.err.find("[bgrm] Input: a.png"), std::string::npos) << describe(verbose);
}

TEST_F(TerminalTest, a_single_image_gets_its_line_and_no_bar) {
    write_png("a.png");

    const run_result result = run_on_terminal({"-q", "-m", probe_model("red_plane.onnx"), "a.png"});

    ASSERT_EQ(result.status, 0) << describe(result);
    // Every drawing of the bar contains this erase sequence, so its absence means that no bar was
    // drawn.
    EXPECT_EQ(result.err.find("\x1b[K"), std::string::npos) << describe(result);
    EXPECT_NE(result.err.find("bgrm: [1/1] a.png -> a.out.png ("), std::string::npos) << describe(result);
}

struct cannot_start {
    const char *name;
    std::vector<std::string> args;  // MODEL stands for red_plane.onnx
    const char *message;            // the start of a line
};
void PrintTo(const cannot_start &c, std::ostream *os) { *os << c.name; }

class CannotStartTest : public CliTest, public ::testing::WithParamInterface<cannot_start> {};

TEST_P(CannotStartTest, reports_why_and_exits_with_status_3) {
    write_png("a.png");
    // Serves as a model that cannot be loaded and also as a plain file standing where an output
    // folder is asked for, which makes creating garbage.onnx/sub fail.
    write_garbage(path("garbage.onnx"));
    write_garbage(path("nothing/notes.txt"));
    // A real PNG, so only its name can rule it out: an earlier result is not an input, and the
    // folder counts as empty of images.
    write_png("nothing/a.out.png");
    std::vector<std::string> args;
    // GoogleTest builds the cases before any test runs, so the model's path is put in here; other
    // arguments pass unchanged.
    for (const std::string &arg : GetParam().args) args.push_back(arg == "MODEL" ? probe_model("red_plane.onnx") : arg);

    const run_result result = run(args);

    ASSERT_TRUE(result.exited) << describe(result);
    EXPECT_EQ(result.status, 3) << describe(result);
    EXPECT_TRUE(has_line_starting(result, GetParam().message)) << describe(result);
    // A run that never started has no summary, and the check below makes sure that it has left no
    // result for a.png either.
    EXPECT_FALSE(has_line_starting(result, "bgrm: done:")) << describe(result);
    EXPECT_FALSE(exists("a.out.png"));
}

INSTANTIATE_TEST_SUITE_P(
    Cli, CannotStartTest,
    ::testing::Values(
        cannot_start{"missing_model", {"-m", "missing.onnx", "a.png"}, "bgrm: no such model file: missing.onnx"},
        cannot_start{"model_folder", {"-m", ".", "a.png"}, "bgrm: . is a folder, not a model file: name an .onnx file in it, or search it for models by name with --models ."},
        cannot_start{"model_that_is_not_onnx", {"-m", "garbage.onnx", "a.png"}, "bgrm: cannot load model garbage.onnx: "},
        cannot_start{"directory_without_images", {"-m", "MODEL", "nothing"}, "bgrm: no input images found"},
        // Found before the model loads: the garbage model would fail otherwise.
        cannot_start{"uncreatable_output_dir", {"-m", "garbage.onnx", "-d", "garbage.onnx/sub", "a.png"},
                     "bgrm: cannot create garbage.onnx/sub: "},
        cannot_start{"uncreatable_output_file_dir", {"-m", "garbage.onnx", "-o", "garbage.onnx/cut.png", "a.png"},
                     "bgrm: cannot create garbage.onnx: "}),
    [](const ::testing::TestParamInfo<cannot_start> &info) { return std::string(info.param.name); });

// The grey of the 16-pixel checkerboard square holding (x, y), light first.
int checker(int x, int y) { return (x / 16 + y / 16) % 2 == 0 ? 0xCC : 0x99; }

// Under red_plane.onnx the left half becomes opaque and the right half
// transparent, so the preview must show the picture on the left and the bare
// checkerboard on the right; a 40x40 image spans squares of both greys.
TEST_F(CliTest, preview_shows_the_cut_out_over_a_checkerboard_of_the_same_size) {
    // At 40 pixels the clear columns 20 to 39 fall in the second and third squares of each row:
    // (20, 0) gives 1 + 0, odd, so 0x99, and (32, 0) gives 2 + 0, even, so 0xCC.
    write_image(path("a.png"), red_left_half(40, 40));

    const run_result result =
        run({"-q", "-m", probe_model("red_plane.onnx"), "-o", "cut.png", "--preview", "look.png", "a.png"});

    ASSERT_EQ(result.status, 0) << describe(result);
    const decoded_image cut = decode(path("cut.png"), 4);
    const decoded_image preview = decode(path("look.png"), 3);
    // The sizes are asserted because the loop below indexes both images with a fixed width of 40.
    ASSERT_EQ(preview.width, 40) << describe(result);
    ASSERT_EQ(preview.height, 40);
    ASSERT_EQ(cut.width, 40);

    int opaque = 0, light = 0, dark = 0;
    for (int y = 0; y < 40; ++y) {
        for (int x = 0; x < 40; ++x) {
            // The same pixel lies at different offsets, with four bytes a pixel here and three in
            // the preview: x = 2, y = 1 is byte 168 of the cut-out and byte 126 of the preview.
            const std::uint8_t *in = &cut.pixels[(size_t(y) * 40 + x) * 4];
            const std::uint8_t *out = &preview.pixels[(size_t(y) * 40 + x) * 3];
            for (int c = 0; c < 3; ++c) {
                // Only the two extremes have a value known without blending; pixels of partial
                // alpha are passed over.
                if (in[3] == 255) {
                    EXPECT_EQ(out[c], in[c]) << "opaque pixel " << x << "," << y;
                } else if (in[3] == 0) {
                    EXPECT_EQ(out[c], checker(x, y)) << "transparent pixel " << x << "," << y;
                }
            }
            opaque += in[3] == 255;
            // The conditional picks which of the two counters is incremented.
            if (in[3] == 0) (checker(x, y) == 0xCC ? light : dark)++;
        }
    }
    // Each kind of pixel must have occurred, or one of the branches above would have passed
    // without checking anything.
    EXPECT_GT(opaque, 0);
    EXPECT_GT(light, 0);
    EXPECT_GT(dark, 0);
}

}  // namespace
}  // namespace cli_test
