// SPDX-License-Identifier: MIT
// bgrm models: the commands about models themselves, each a record in one
// table (its name, arguments, help and the function that runs it), so that
// more of them join the same parsing and help.
#ifndef BGRM_TOOLS_MODELS_COMMAND_H
#define BGRM_TOOLS_MODELS_COMMAND_H

#include "console.h"

namespace bgrm_tool {

bool is_models_invocation(int argc, char **argv);

// Runs `bgrm models COMMAND ...`; returns the exit status: 0 done, 1 the
// command failed (a model refused, a file not written), 2 bad usage.
int run_models(int argc, char **argv, tool_console &console);

}  // namespace bgrm_tool

#endif
