// SPDX-License-Identifier: MIT
// The bearer token of --token-file, and the check of a request's
// Authorization header against it.
#ifndef BGRM_TOOLS_SERVER_AUTH_H
#define BGRM_TOOLS_SERVER_AUTH_H

#include <string>

namespace bgrm_tool {

constexpr std::size_t k_min_token_length = 16;

// Reads the token: the file's first line, without surrounding blanks. The
// file must be a regular file that neither its group nor others can read.
// Returns "" and sets error when it cannot be used.
std::string read_token_file(const std::string &path, std::string &error);

// Compares in time that depends on the lengths only, not on where the texts
// first differ.
bool constant_time_equals(const std::string &a, const std::string &b);

// Whether an Authorization header value is "Bearer TOKEN" with this token.
bool bearer_matches(const std::string &header, const std::string &token);

}  // namespace bgrm_tool

#endif
