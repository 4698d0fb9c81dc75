// SPDX-License-Identifier: MIT
// Starting the built bgrm as a user would: its own process, arguments, working
// directory and environment, with its output captured.
#ifndef BGRM_TESTS_CLI_RUN_TOOL_H
#define BGRM_TESTS_CLI_RUN_TOOL_H

#include <functional>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace cli_test {

// Variables to set (a value) or remove (std::nullopt) in the tool's
// environment; the rest is inherited.
using env_changes = std::map<std::string, std::optional<std::string>>;

struct launch_request {
    std::vector<std::string> args;
    std::string cwd;              // empty: the test's own
    env_changes env;
    std::string exe;              // empty: the bgrm of this build
    bool stderr_is_terminal = false;  // a pseudo-terminal instead of a pipe
    // When set, the tool gets this signal once its standard error first
    // holds signal_after.
    int signal = 0;
    std::string signal_after;
    // When set instead, the signal goes once this says so: asked whenever the
    // tool writes, and every few milliseconds.
    std::function<bool()> signal_when;
    // When set, the tool's address space is held to it (as ulimit -v does).
    std::uint64_t address_space_bytes = 0;
};

struct run_result {
    bool exited = false;  // false when a signal ended it
    int status = -1;      // exit status when exited
    std::string out;
    std::string err;
    long max_rss_kb = 0;  // the tool's peak resident memory
    std::vector<std::string> err_lines() const;  // split at '\n'
};

run_result run_tool(const launch_request &launch);

// For gtest messages: status and both streams.
std::string describe(const run_result &result);

}  // namespace cli_test

#endif
