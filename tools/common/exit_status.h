// SPDX-License-Identifier: MIT
// The exit statuses of bgrm, as documented in --help.
#ifndef BGRM_TOOLS_EXIT_STATUS_H
#define BGRM_TOOLS_EXIT_STATUS_H

namespace bgrm_tool {

constexpr int k_exit_ok = 0;            // every image was processed
constexpr int k_exit_some_failed = 1;   // at least one image (or directory) failed
constexpr int k_exit_usage = 2;         // the command line cannot be used
constexpr int k_exit_cannot_start = 3;  // no model, the model does not load, or no images

}  // namespace bgrm_tool

#endif
