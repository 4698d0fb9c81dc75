// SPDX-License-Identifier: MIT
// Which files a run picks up and what it calls their results.
#include "cli_fixture.h"

#include <filesystem>
#include <map>
#include <set>

namespace fs = std::filesystem;

namespace cli_test {
namespace {

using pairs = std::vector<std::pair<std::string, std::string>>;

// Every file but the manifests beside the results, which the resume tests judge.
std::set<std::string> files_under(const std::string &root) {
    // Paths are kept relative to root, so expectations need not know the test's directory, and the
    // set makes the order of the directory walk irrelevant.
    std::set<std::string> files;
    for (const auto &entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file() && entry.path().filename() != ".bgrm-manifest")
            files.insert(fs::relative(entry.path(), root).string());
    return files;
}

// One command line and the names it must lead to. The files are created before the run, while args
// decides which of them the run is told about, so a file may be listed once and reached several
// times.
struct naming_case {
    const char *name;
    std::vector<std::string> files;
    std::vector<std::string> args;  // after "-m MODEL"
    pairs expected;                 // input -> output, in processing order
};
// GoogleTest finds this overload through the type's namespace and prints the case's name in place
// of a dump of the object's bytes.
void PrintTo(const naming_case &c, std::ostream *os) { *os << c.name; }

class NamingTest : public CliTest, public ::testing::WithParamInterface<naming_case> {};

// Every expected pair shows up in order, each result is a real cut-out, and
// no input is touched.
TEST_P(NamingTest, results_get_predictable_names_and_never_replace_an_input) {
    const naming_case &c = GetParam();
    std::map<std::string, std::string> before;
    for (const std::string &file : c.files) {
        // Each file gets the same 20 x 12 picture, which is why one size serves for all results
        // below. Only .bmp names get BMP bytes; c.tar.jpg holds a PNG.
        write_image(path(file), gradient(20, 12));
        // Taken from disk after writing, so the later comparison is of exact file bytes, not of
        // decoded pixels.
        before[file] = read_file(path(file));
    }
    std::vector<std::string> args{"-q", "-m", probe_model("red_plane.onnx")};
    args.insert(args.end(), c.args.begin(), c.args.end());

    const run_result result = run(args);

    ASSERT_EQ(result.status, 0) << describe(result);
    // Comparing whole vectors catches a wrong order, a missing pair and an extra one alike, such
    // as a file processed twice.
    EXPECT_EQ(processed(result), c.expected) << describe(result);
    for (const auto &pair : c.expected) expect_rgba_png(path(pair.second), 20, 12);
    for (const auto &[name, bytes] : before) EXPECT_EQ(read_file(path(name)), bytes) << name << " was changed";
}

// How a clash is settled, traced through same_stem_and_extension_gets_a_number: a.png takes
// out/a.png, so a.jpg adds its extension and becomes a-jpg.png. sub/a.jpg would want that same
// name and gets a-jpg-1.png. For a-jpg.bmp the plain stem is already taken by a.jpg's result, so
// it becomes a-jpg-bmp.png. The name of each case becomes part of the test's name, so it must be
// unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cli, NamingTest,
    ::testing::Values(
        naming_case{"beside_the_input",
                   {"a.png", "sub/b.bmp", "c.tar.jpg"},
                   {"a.png", "sub/b.bmp", "c.tar.jpg"},
                   {{"a.png", "a.out.png"}, {"sub/b.bmp", "sub/b.out.png"}, {"c.tar.jpg", "c.tar.out.png"}}},
        naming_case{"same_stem_beside_gets_its_extension",
                   {"a.png", "a.jpg", "a.bmp"},
                   {"a.png", "a.jpg", "a.bmp"},
                   {{"a.png", "a.out.png"}, {"a.jpg", "a-jpg.out.png"}, {"a.bmp", "a-bmp.out.png"}}},
        // x.out.png is named explicitly, so it is an input the result of x.png
        // must not replace.
        naming_case{"result_name_that_is_an_input",
                   {"x.png", "x.out.png"},
                   {"x.png", "x.out.png"},
                   {{"x.png", "x-png.out.png"}, {"x.out.png", "x.out.out.png"}}},
        naming_case{"file_reached_twice_is_processed_once",
                   {"a.png"},
                   {"a.png", "./a.png", "."},
                   {{"a.png", "a.out.png"}}},
        naming_case{"output_dir_same_stem",
                   {"a.png", "a.jpg", "sub/a.bmp"},
                   {"-d", "out", "a.png", "a.jpg", "sub/a.bmp"},
                   {{"a.png", "out/a.png"}, {"a.jpg", "out/a-jpg.png"}, {"sub/a.bmp", "out/a-bmp.png"}}},
        naming_case{"output_dir_holding_an_input",
                   {"out/b.png", "b.jpg"},
                   {"-d", "out", "out/b.png", "b.jpg"},
                   {{"out/b.png", "out/b-png.png"}, {"b.jpg", "out/b-jpg.png"}}},
        naming_case{"same_stem_and_extension_gets_a_number",
                   {"a.png", "a.jpg", "sub/a.jpg", "a-jpg.bmp"},
                   {"-d", "out", "a.png", "a.jpg", "sub/a.jpg", "a-jpg.bmp"},
                   {{"a.png", "out/a.png"},
                    {"a.jpg", "out/a-jpg.png"},
                    {"sub/a.jpg", "out/a-jpg-1.png"},
                    {"a-jpg.bmp", "out/a-jpg-bmp.png"}}},
        naming_case{"output_dir_created_with_parents",
                   {"a.png"},
                   {"--output-dir", "new/deeper", "a.png"},
                   {{"a.png", "new/deeper/a.png"}}}),
    [](const ::testing::TestParamInfo<naming_case> &info) { return std::string(info.param.name); });

// Here only the inputs are judged, in order; the names of the results are left to the cases above.
struct scan_case {
    const char *name;
    std::vector<std::string> args;  // after "-m MODEL"
    std::vector<std::string> inputs;
};
void PrintTo(const scan_case &c, std::ostream *os) { *os << c.name; }

class ScanTest : public CliTest, public ::testing::WithParamInterface<scan_case> {};

// A directory gives its images in name order: by extension in any case, never
// our own earlier results, subdirectories only with -r, and a link back up
// the tree neither loops nor repeats anything.
TEST_P(ScanTest, directory_yields_exactly_its_images_in_name_order) {
    // The same tree serves every case, and only the arguments differ. d.txt, e.out.png and
    // F.OUT.PNG are the ones a directory scan must pass over, the last of them showing that the
    // .out.png ending counts in any case. g.tga.png must be picked up, since its last extension is
    // what counts.
    for (const char *name : {"in/a.PNG", "in/b.JpEg", "in/c.bmp", "in/d.txt", "in/e.out.png", "in/F.OUT.PNG",
                             "in/sub/f.png", "in/sub/deeper/g.tga.png"})
        write_png(name);
    // The target is relative to in/sub, so the link leads back to in. A scan that followed it
    // would meet a.PNG again as in/sub/up/a.PNG. It comes after the files because in/sub must
    // exist by then.
    fs::create_directory_symlink("..", path("in/sub/up"));
    std::vector<std::string> args{"-q", "-m", probe_model("red_plane.onnx")};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());

    const run_result result = run(args);

    ASSERT_EQ(result.status, 0) << describe(result);
    std::vector<std::string> inputs;
    for (const auto &pair : processed(result)) inputs.push_back(pair.first);
    EXPECT_EQ(inputs, GetParam().inputs) << describe(result);
}

// In the recursive case the whole path decides the order: in/sub/deeper/g.tga.png comes before
// in/sub/f.png because "deeper" sorts before "f".
INSTANTIATE_TEST_SUITE_P(
    Cli, ScanTest,
    ::testing::Values(scan_case{"flat", {"in"}, {"in/a.PNG", "in/b.JpEg", "in/c.bmp"}},
                      scan_case{"recursive",
                               {"-r", "in"},
                               {"in/a.PNG", "in/b.JpEg", "in/c.bmp", "in/sub/deeper/g.tga.png", "in/sub/f.png"}},
                      // Named on the command line, any file is an image.
                      scan_case{"explicit_files", {"in/d.txt", "in/e.out.png"}, {"in/d.txt", "in/e.out.png"}}),
    [](const ::testing::TestParamInfo<scan_case> &info) { return std::string(info.param.name); });

// expected holds for both runs alike, since the second must find the same inputs and give their
// results the same names. files_after is the state once both have ended, without the manifests
// that files_under leaves out.
struct rerun_case {
    const char *name;
    std::vector<std::string> args;  // after "-m MODEL"
    pairs expected;
    std::set<std::string> files_after;  // everything under the working directory
};
void PrintTo(const rerun_case &c, std::ostream *os) { *os << c.name; }

class RerunTest : public CliTest, public ::testing::WithParamInterface<rerun_case> {};

// Runs one command line twice with nothing changed in between. Had the second run taken
// in/a.out.png for an input, it would report a third pair and leave another result behind.
TEST_P(RerunTest, second_run_over_the_same_folder_ignores_the_first_runs_results) {
    write_png("in/a.png");
    write_image(path("in/sub/b.bmp"), gradient(24, 16));
    std::vector<std::string> args{"-q", "-m", probe_model("red_plane.onnx")};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());

    // These checks are fatal because the second run proves nothing unless the first really left
    // the results it has to ignore.
    const run_result first = run(args);
    ASSERT_EQ(first.status, 0) << describe(first);
    ASSERT_EQ(processed(first), GetParam().expected) << describe(first);

    const run_result second = run(args);
    ASSERT_EQ(second.status, 0) << describe(second);
    EXPECT_EQ(processed(second), GetParam().expected) << describe(second);
    // Looks at the disk as well as the reported pairs, so a stray file that no output line
    // mentions also fails the test.
    EXPECT_EQ(files_under(dir_), GetParam().files_after);
}

// In output_dir_spelled_differently, ./in/sub/../results/ is the same directory as in/results, so
// the scan must leave it out although the text differs. The reported pairs keep the spelling given
// on the command line, while files_after lists the plain paths found on disk.
INSTANTIATE_TEST_SUITE_P(
    Cli, RerunTest,
    ::testing::Values(
        rerun_case{"beside_the_inputs",
                  {"-r", "in"},
                  {{"in/a.png", "in/a.out.png"}, {"in/sub/b.bmp", "in/sub/b.out.png"}},
                  {"in/a.png", "in/a.out.png", "in/sub/b.bmp", "in/sub/b.out.png"}},
        // The results directory sits inside the scanned tree; its NAME.png
        // files would be images to a scan that went in.
        rerun_case{"output_dir_inside_the_scanned_tree",
                  {"-r", "-d", "in/results", "in"},
                  {{"in/a.png", "in/results/a.png"}, {"in/sub/b.bmp", "in/results/sub/b.png"}},
                  {"in/a.png", "in/sub/b.bmp", "in/results/a.png", "in/results/sub/b.png"}},
        rerun_case{"output_dir_spelled_differently",
                  {"-r", "-d", "./in/sub/../results/", "in"},
                  {{"in/a.png", "./in/sub/../results/a.png"}, {"in/sub/b.bmp", "./in/sub/../results/sub/b.png"}},
                  {"in/a.png", "in/sub/b.bmp", "in/results/a.png", "in/results/sub/b.png"}}),
    [](const ::testing::TestParamInfo<rerun_case> &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cli_test
