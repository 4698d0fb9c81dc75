// SPDX-License-Identifier: MIT
// SHA-256 of files and texts (OpenSSL's libcrypto), as lower-case hex.
#ifndef BGRM_TOOLS_CONTENT_HASH_H
#define BGRM_TOOLS_CONTENT_HASH_H

#include <string>

namespace bgrm_tool {

// The SHA-256 of the file's bytes; "" with error set when it cannot be read.
std::string file_sha256(const std::string &path, std::string &error);

std::string text_sha256(const std::string &text);

}  // namespace bgrm_tool

#endif
