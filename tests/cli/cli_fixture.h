// SPDX-License-Identifier: MIT
// A temporary working directory for each test, and the checks the CLI tests
// share.
#ifndef BGRM_TESTS_CLI_CLI_FIXTURE_H
#define BGRM_TESTS_CLI_CLI_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "images.h"
#include "run_tool.h"

namespace cli_test {

// A probe model made by tests/models/make_probe_models.py.
std::string probe_model(const std::string &name);

class CliTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // dir_/relative; the directories on the way are created.
    std::string path(const std::string &relative) const;
    void write_png(const std::string &relative, int width = 24, int height = 16);
    bool exists(const std::string &relative) const;

    // Runs bgrm in the working directory with its own environment left as
    // it is, apart from changes.
    run_result run(const std::vector<std::string> &args, const env_changes &changes = {}) const;

    // The same, bound by file permissions as an ordinary user is: when the
    // tests run as root, through setpriv without the capabilities that let
    // root pass them. It stays root, so a build tree inside a private
    // directory (a clone in mktemp -d) is still reachable.
    run_result run_unprivileged(const std::vector<std::string> &args) const;

    std::string dir_;
};

// ECMAScript regular expressions: over the whole text, or anywhere in it.
bool full_match(const std::string &text, const std::string &pattern);
bool has_match(const std::string &text, const std::string &pattern);

// The "IN -> OUT" pairs of the tool's per-image lines, in order.
std::vector<std::pair<std::string, std::string>> processed(const run_result &result);

// A run that ended with status: some line of its standard error matches
// each of lines, and its "IN -> OUT" pairs are processed when that is not
// empty.
void expect_outcome(const run_result &result, int status, const std::vector<std::string> &lines,
                    const std::vector<std::pair<std::string, std::string>> &processed_pairs);

// Whether a summary line with these counts closes the output.
void expect_summary(const run_result &result, int ok, int failed, int skipped = 0);

// The file is a PNG whose first chunk says 8-bit RGBA of the given size.
void expect_rgba_png(const std::string &file, int width, int height);

}  // namespace cli_test

#endif
