// SPDX-License-Identifier: MIT
// Reading a whole file into memory: the inputs of the decoders that take
// bytes, and the server's results.
#ifndef BGRM_TOOLS_FILE_BYTES_H
#define BGRM_TOOLS_FILE_BYTES_H

#include <cstdint>
#include <string>
#include <vector>

namespace bgrm_tool {

// The file's bytes; on failure false, with error saying why.
bool read_file_bytes(const std::string &path, std::vector<std::uint8_t> &bytes, std::string &error);
bool read_file_bytes(const std::string &path, std::string &bytes, std::string &error);

}  // namespace bgrm_tool

#endif
