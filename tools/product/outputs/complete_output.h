// SPDX-License-Identifier: MIT
// Whether an earlier result is there in full, for --skip-existing: a PNG
// whose chunks are all whole, with good checksums, up to IEND at the end of
// the file, or a JPEG that starts with its start marker and ends with its end
// marker.
#ifndef BGRM_TOOLS_COMPLETE_OUTPUT_H
#define BGRM_TOOLS_COMPLETE_OUTPUT_H

namespace bgrm_tool {

// The file open as fd, read from its start; never a FIFO's or a device's
// endless stream, as only a regular file is read.
bool is_complete_output(int fd);

}  // namespace bgrm_tool

#endif
