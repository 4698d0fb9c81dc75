// SPDX-License-Identifier: MIT
// Putting a finished file at its path without ever leaving a part-written
// one there: it is written under a temporary name beside the target and
// renamed over it once complete, as the library does with its PNG.
#ifndef BGRM_TOOLS_REPLACED_FILE_H
#define BGRM_TOOLS_REPLACED_FILE_H

#include <cstdio>
#include <functional>
#include <string>

namespace bgrm_tool {

// Calls write with a stream to write the contents; write returns false when
// it failed. A symbolic link is followed, so the link stays; a target that
// is not a regular file (a device, a FIFO) is written in place. Returns ""
// on success, otherwise the reason; an existing file is then left as it was.
std::string write_replacing(const std::string &target, const std::function<bool(std::FILE *)> &write);

}  // namespace bgrm_tool

#endif
