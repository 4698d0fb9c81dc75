// SPDX-License-Identifier: MIT
// bgrm serve: the HTTP service over a worker pool.
#ifndef BGRM_TOOLS_SERVER_SERVE_MAIN_H
#define BGRM_TOOLS_SERVER_SERVE_MAIN_H

#include "console.h"

namespace bgrm_tool {

bool is_serve_invocation(int argc, char **argv);

// Runs the server until SIGTERM or SIGINT; returns the exit status.
int run_serve(int argc, char **argv, tool_console &console);

}  // namespace bgrm_tool

#endif
