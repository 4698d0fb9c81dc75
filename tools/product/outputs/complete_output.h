// SPDX-License-Identifier: MIT
// Whether an earlier result is there in full, for --skip-existing: a PNG
// whose chunks are all whole, with good checksums, up to IEND at the end of
// the file, or a JPEG that starts with its start marker and ends with its end
// marker.
#ifndef BGRM_TOOLS_COMPLETE_OUTPUT_H
#define BGRM_TOOLS_COMPLETE_OUTPUT_H

#include <string>

namespace bgrm_tool {

bool is_complete_output(const std::string &path);

}  // namespace bgrm_tool

#endif
