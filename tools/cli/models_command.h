// SPDX-License-Identifier: MIT
// bgrm models: the commands about models themselves (pull, list, path,
// adapt), each a record in one table (its words, arguments, help and the
// function that runs it), and their options as records too, so that the
// parser, `bgrm models --help`, the manual page and the docs' table read the
// same rows.
#ifndef BGRM_TOOLS_MODELS_COMMAND_H
#define BGRM_TOOLS_MODELS_COMMAND_H

#include <string>

#include "console.h"
#include "option_record.h"

namespace bgrm_tool {

bool is_models_invocation(int argc, char **argv);

// Runs `bgrm models COMMAND ...`; returns the exit status: 0 done, 1 the
// command failed (a model not had or refused, a file not written), 2 bad usage.
int run_models(int argc, char **argv, tool_console &console);

// The commands, as records ("models pull" and its arguments).
option_records models_command_records();

// The options the commands take.
option_records models_option_records();

// The text of bgrm models --help.
std::string models_help_text();

}  // namespace bgrm_tool

#endif
