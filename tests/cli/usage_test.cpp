// SPDX-License-Identifier: MIT
// What bgrm does with a command line it cannot use, and with the spellings of
// the ones it can.
#include "cli_fixture.h"

#include <sstream>

namespace cli_test {
namespace {

// Runs bgrm on real command lines and checks its exit status, its two streams and the files it
// leaves. Two tables drive most of the cases: each bad_usage row must be refused in the same
// two-line form, and each spelling row must succeed and write the same output file. The single
// tests after them cover "--", the help text and the version text. CliTest supplies the helpers
// that create inputs, run the tool and look for files.
struct bad_usage {
    const char *name;
    std::vector<std::string> args;
    const char *reason;  // part of the "bgrm: REASON" line
};
// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of the struct.
// Failures then show the row's name instead of its raw bytes.
void PrintTo(const bad_usage &c, std::ostream *os) { *os << c.name; }

class BadUsageTest : public CliTest, public ::testing::WithParamInterface<bad_usage> {};

// Usage is judged before anything else: a default model is there to be found,
// so a refusal that came too late would show up as library lines and results.
TEST_P(BadUsageTest, refuses_with_one_reason_line_and_a_hint_and_status_2) {
    // The images and the directory that the rows name as inputs exist, so a refusal has to come
    // from the command line and not from a missing file.
    write_png("a.png");
    write_png("b.png");
    write_png("dir/c.png");
    write_garbage(path("plain_file"));

    const run_result result = run(GetParam().args, {{"BGRM_MODEL", probe_model("red_plane.onnx")}});

    ASSERT_TRUE(result.exited) << describe(result);
    EXPECT_EQ(result.status, 2) << describe(result);
    EXPECT_EQ(result.out, "");
    const std::vector<std::string> lines = result.err_lines();
    // An ASSERT, because the checks below index both lines and would read past the end if there
    // were fewer.
    ASSERT_EQ(lines.size(), 2u) << describe(result);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(lines[0].rfind("bgrm: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(GetParam().reason), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], "Try 'bgrm --help'.");
    // a.out.png is the name used for a.png when no output is given, and out.png is the one several
    // rows pass to -o. Neither may appear after a refusal.
    EXPECT_FALSE(exists("a.out.png"));
    EXPECT_FALSE(exists("out.png"));
}

// A row's name becomes part of the test's name, so it must be unique and hold only letters, digits
// and underscores. Each reason is just a fragment of the message. Some rows pin down finer points:
// "-qz" must blame z and not q, "./a.png" must be recognised as a.png despite its spelling, "-5"
// must be read as the value of --max-pixels and not as an option, and 0 and 101 lie just outside
// the accepted 1 to 100.
INSTANTIATE_TEST_SUITE_P(
    Cli, BadUsageTest,
    ::testing::Values(
        bad_usage{"no_inputs", {}, "no input"},
        bad_usage{"only_options", {"-q", "-r"}, "no input"},
        bad_usage{"unknown_short", {"-x", "a.png"}, "unknown option '-x'"},
        bad_usage{"unknown_in_group", {"-qz", "a.png"}, "unknown option '-z'"},
        bad_usage{"unknown_long", {"--bogus", "a.png"}, "unknown option '--bogus'"},
        bad_usage{"missing_short_value", {"a.png", "-m"}, "'-m' needs a value"},
        bad_usage{"missing_long_value", {"a.png", "--output-dir"}, "'--output-dir' needs a value"},
        bad_usage{"empty_value", {"--output=", "a.png"}, "non-empty value"},
        bad_usage{"value_for_a_flag", {"--quiet=yes", "a.png"}, "takes no value"},
        bad_usage{"output_with_two_images", {"-o", "out.png", "a.png", "b.png"}, "-o FILE takes a single input image"},
        bad_usage{"output_with_a_directory", {"-o", "out.png", "dir"}, "-o FILE takes a single input image"},
        bad_usage{"preview_with_two_images", {"--preview", "p.png", "a.png", "b.png"}, "--preview FILE takes a single"},
        bad_usage{"preview_over_the_input", {"--preview", "./a.png", "a.png"}, "must differ"},
        bad_usage{"preview_over_the_output", {"--preview", "a.out.png", "a.png"}, "must differ"},
        bad_usage{"output_and_output_dir", {"-o", "out.png", "-d", "results", "a.png"}, "cannot be used together"},
        bad_usage{"quiet_and_verbose", {"-q", "-v", "a.png"}, "-q and -v cannot be used together"},
        bad_usage{"mask_and_background", {"--mask", "--background", "white", "a.png"}, "cannot be used together"},
        bad_usage{"mask_as_jpeg", {"--mask", "-o", "out.jpg", "a.png"}, "--mask writes a PNG"},
        bad_usage{"unknown_colour", {"--background", "mauve", "a.png"}, "--background takes a colour name"},
        bad_usage{"four_hex_digits", {"--background", "#ffff", "a.png"}, "--background takes"},
        bad_usage{"quality_zero", {"--jpeg-quality", "0", "a.png"}, "--jpeg-quality takes a number from 1 to 100"},
        bad_usage{"quality_too_high", {"--jpeg-quality", "101", "a.png"}, "--jpeg-quality takes"},
        bad_usage{"max_pixels_not_a_number", {"--max-pixels", "12k", "a.png"}, "--max-pixels takes a whole number"},
        bad_usage{"max_pixels_negative", {"--max-pixels", "-5", "a.png"}, "--max-pixels takes"},
        bad_usage{"preview_of_a_mask", {"--mask", "--preview", "p.png", "a.png"}, "--preview shows the cut-out"}),
    [](const ::testing::TestParamInfo<bad_usage> &info) { return std::string(info.param.name); });

// Each row is a different way to write one request: cut a.png out with the given model and save
// the result as cut.png. The test checks for that file by name, so a new row has to write it too.
struct spelling {
    const char *name;
    std::vector<std::string> args;  // the model path is appended where MODEL stands
};
void PrintTo(const spelling &c, std::ostream *os) { *os << c.name; }

class SpellingTest : public CliTest, public ::testing::WithParamInterface<spelling> {};

// The model's path is known only at run time, so the rows carry a placeholder that is replaced
// here before the launch.
TEST_P(SpellingTest, option_spellings_getopt_users_expect_are_accepted) {
    write_png("a.png");
    const std::string model = probe_model("red_plane.onnx");
    std::vector<std::string> args;
    for (const std::string &arg : GetParam().args) {
        // The text before MODEL is kept and the path follows it: "-mMODEL" has it at 2 and becomes
        // "-m" plus the path, while a bare "MODEL" has it at 0 and becomes the path alone.
        // Anything after MODEL would be dropped, so it must come last in its argument. The match
        // is case-sensitive, which leaves "--model" untouched.
        const size_t at = arg.find("MODEL");
        args.push_back(at == std::string::npos ? arg : arg.substr(0, at) + model);
    }

    const run_result result = run(args);

    EXPECT_EQ(result.status, 0) << describe(result);
    EXPECT_TRUE(exists("cut.png")) << describe(result);
}

// In "-qm" the flag q is followed by m, whose value is then the next argument.
INSTANTIATE_TEST_SUITE_P(
    Cli, SpellingTest,
    ::testing::Values(spelling{"attached_short_value", {"-mMODEL", "-ocut.png", "a.png"}},
                      spelling{"grouped_flags_then_value", {"-qm", "MODEL", "-o", "cut.png", "a.png"}},
                      spelling{"long_with_equals", {"--model=MODEL", "--output=cut.png", "a.png"}},
                      spelling{"options_after_inputs", {"a.png", "--model", "MODEL", "-o", "cut.png"}}),
    [](const ::testing::TestParamInfo<spelling> &info) { return std::string(info.param.name); });

// After "--" a leading dash is part of a file name.
TEST_F(CliTest, file_named_after_double_dash_may_start_with_a_dash) {
    write_png("-a.png");
    const run_result result = run({"-m", probe_model("red_plane.onnx"), "--", "-a.png"});
    EXPECT_EQ(result.status, 0) << describe(result);
    // The default output name keeps the leading dash of the input.
    EXPECT_TRUE(exists("-a.out.png"));
}

TEST_F(CliTest, help_documents_usage_examples_and_every_exit_status) {
    const run_result help = run({"-h"});
    ASSERT_EQ(help.status, 0) << describe(help);
    // Help that was asked for is a result, so it belongs on standard output and standard error
    // stays empty.
    EXPECT_EQ(help.err, "");
    EXPECT_NE(help.out.find("Usage: bgrm"), std::string::npos);
    EXPECT_NE(help.out.find("Examples:"), std::string::npos);
    // The two spaces on each side keep "1" from being found inside "130" or in running text.
    for (const char *status : {"  0  ", "  1  ", "  2  ", "  3  ", "  130, 143  "})
        EXPECT_NE(help.out.find(status), std::string::npos) << "exit status" << status << "undocumented";
}

// Every option is documented, and the help reads in an 80-column terminal.
TEST_F(CliTest, help_covers_every_option_within_80_columns) {
    const run_result help = run({"--help"});
    ASSERT_EQ(help.status, 0) << describe(help);
    // The pattern wants each option at the start of an indented line with a space after it, so a
    // mention in a sentence or a longer option with the same beginning does not count.
    for (const char *option :
         {"-m, --model", "-o, --output", "-d, --output-dir", "-r, --recursive", "--mask", "--background",
          "--jpeg-quality", "--no-orient", "--max-pixels", "--skip-existing", "--preview", "-q, --quiet",
          "-v, --verbose", "-h, --help", "-V, --version"})
        EXPECT_TRUE(has_match(help.out, std::string("\n +") + option + " ")) << option << " undocumented";
    std::istringstream lines(help.out);
    // size() counts bytes, so a character outside ASCII would use up more than one of the 80.
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
}

// The runtime check accepts any patch release of 1.17, so moving to another minor version means
// changing the pattern here.
TEST_F(CliTest, version_names_tool_library_and_runtime) {
    const run_result result = run({"-V"});
    ASSERT_EQ(result.status, 0) << describe(result);
    EXPECT_TRUE(has_match(result.out, R"(^bgrm \d+\.\d+\.\d+\n)")) << result.out;
    EXPECT_NE(result.out.find("tavrimel-bgrm"), std::string::npos) << result.out;
    EXPECT_TRUE(has_match(result.out, R"(ONNX Runtime 1\.17\.\d+\n)")) << result.out;
}

}  // namespace
}  // namespace cli_test
