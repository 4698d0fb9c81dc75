// SPDX-License-Identifier: MIT
// SHA-256 of files and texts (OpenSSL's libcrypto), as lower-case hex.
#ifndef BGRM_TOOLS_CONTENT_HASH_H
#define BGRM_TOOLS_CONTENT_HASH_H

#include <string>

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

namespace bgrm_tool {

// The SHA-256 of the file's bytes; "" with error set when it cannot be read.
std::string file_sha256(const std::string &path, std::string &error);

std::string text_sha256(const std::string &text);

// The SHA-256 of what context has taken so far; context can take more.
std::string sha256_so_far(const evp_md_ctx_st *context);

}  // namespace bgrm_tool

#endif
