// SPDX-License-Identifier: MIT
// Every std::regex of the CLI tests is instantiated here. GCC 12 warns about
// its std::function internals being used uninitialised when the sanitizers
// are on, a false alarm; the pragma comes first so that it covers the
// standard headers too.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "cli_fixture.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

namespace fs = std::filesystem;

namespace cli_test {

// Gives each CLI test a temporary directory of its own, launches the tool from it, and checks what
// the tool wrote to standard error and to disk. SetUp stores the directory in dir_, which path,
// exists and both run methods build on, so they need it to have succeeded. Each launch goes
// through run_tool, and the functions after the launchers take the resulting run_result apart into
// lines, input and output pairs or a summary.
std::string probe_model(const std::string &name) {
    const std::string file = std::string(BGRM_CLI_MODELS) + "/" + name;
    EXPECT_TRUE(fs::is_regular_file(file)) << "missing probe model " << file;
    return file;
}

void CliTest::SetUp() {
    // mkdtemp replaces the six X in place, so the pattern has to be a writable string and holds
    // the real name only after the call.
    std::string pattern = (fs::temp_directory_path() / "bgrm-cli-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
}

void CliTest::TearDown() {
    // The overload with an error code does not throw on a failed removal, so leftovers cannot fail
    // a test.
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

std::string CliTest::path(const std::string &relative) const {
    const fs::path full = fs::path(dir_) / relative;
    // Only the parents are made: path("a/b.png") creates a, while path("home") does not create
    // home.
    fs::create_directories(full.parent_path());
    return full.string();
}

void CliTest::write_png(const std::string &relative, int width, int height) {
    write_image(path(relative), gradient(width, height));
}

bool CliTest::exists(const std::string &relative) const {
    // Does not go through path(), which would create directories while merely asking.
    return fs::exists(fs::path(dir_) / relative);
}

run_result CliTest::run(const std::vector<std::string> &args, const env_changes &changes) const {
    launch_request launch;
    launch.args = args;
    launch.cwd = dir_;
    launch.env = changes;
    return run_tool(launch);
}

run_result CliTest::run_unprivileged(const std::vector<std::string> &args) const {
    launch_request launch;
    launch.cwd = dir_;
    if (geteuid() == 0) {
        launch.exe = "/usr/bin/setpriv";
        launch.args = {"--bounding-set=-dac_override,-dac_read_search,-fowner", "--", BGRM_EXE};
    }
    // For root the list already holds setpriv's options, "--" and the tool, so the test's
    // arguments must be appended, not assigned.
    launch.args.insert(launch.args.end(), args.begin(), args.end());
    return run_tool(launch);
}

bool full_match(const std::string &text, const std::string &pattern) {
    return std::regex_match(text, std::regex(pattern));
}

bool has_match(const std::string &text, const std::string &pattern) {
    return std::regex_search(text, std::regex(pattern));
}

std::vector<std::pair<std::string, std::string>> processed(const run_result &result) {
    // A line such as "bgrm: [1/3] in/a.png -> out/a.png (0.12 s)" gives {"in/a.png", "out/a.png"}.
    // Skipped and FAILED lines do not have this form and yield no pair.
    static const std::regex line(R"(bgrm: \[(\d+)/(\d+)\] (.+) -> (.+) \(\d+\.\d\d s\))");
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const std::string &text : result.err_lines()) {
        std::smatch m;
        if (std::regex_match(text, m, line)) pairs.emplace_back(m[3], m[4]);
    }
    return pairs;
}

void expect_outcome(const run_result &result, int status, const std::vector<std::string> &lines,
                    const std::vector<std::pair<std::string, std::string>> &processed_pairs) {
    EXPECT_EQ(result.status, status) << describe(result);
    // The added ends tie the pattern to a whole line. An alternation in it needs its own
    // parentheses, or it would split the combined expression.
    for (const std::string &line : lines)
        EXPECT_TRUE(has_match(result.err, "(^|\n)" + line + "(\r?\n|$)")) << line << "\n" << describe(result);
    // An empty list means the pairs are not checked, not that none are expected.
    if (!processed_pairs.empty()) {
        EXPECT_EQ(processed(result), processed_pairs) << describe(result);
    }
}

void expect_summary(const run_result &result, int ok, int failed, int skipped) {
    const std::vector<std::string> lines = result.err_lines();
    // back() on an empty vector is undefined, so the function returns here; the calling test goes
    // on.
    ASSERT_FALSE(lines.empty()) << describe(result);
    // The average is over the successful images, so there is none without one.
    const std::regex summary("bgrm: done: " + std::to_string(ok) + " ok, " + std::to_string(failed) + " failed, " +
                             std::to_string(skipped) + R"( skipped, total \d+\.\d\d s)" +
                             (ok > 0 ? R"(, \d+\.\d\d images/s, \d+\.\d\d s/image)" : "") + "\r?");
    EXPECT_TRUE(std::regex_match(lines.back(), summary)) << describe(result);
}

void expect_rgba_png(const std::string &file, int width, int height) {
    const png_header header = read_png_header(file);
    EXPECT_TRUE(header.signature_ok) << file;
    EXPECT_TRUE(header.ihdr_first) << file;
    EXPECT_EQ(header.colour_type, 6) << file << ": not RGBA";
    EXPECT_EQ(header.bit_depth, 8) << file;
    EXPECT_EQ(header.width, std::uint32_t(width)) << file;
    EXPECT_EQ(header.height, std::uint32_t(height)) << file;
}

}  // namespace cli_test
