// SPDX-License-Identifier: MIT
// Making sure every result has somewhere to go before any image is worked
// on, so that a batch does not run the model on every image only to find it
// cannot write one.
#ifndef BGRM_TOOLS_OUTPUT_DIRS_H
#define BGRM_TOOLS_OUTPUT_DIRS_H

#include <string>
#include <vector>

namespace bgrm_tool {

// Creates the directory of each file (with its parents) where missing and
// checks that each can be written to, by writing a byte to a probe file
// there and removing it. Returns "" when all can, otherwise
// "cannot create DIR: REASON" or "cannot write to DIR: REASON" for the first
// that fails.
std::string prepare_output_directories(const std::vector<std::string> &files);

}  // namespace bgrm_tool

#endif
