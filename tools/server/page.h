// SPDX-License-Identifier: MIT
// The web page of the server, tools/server/index.html, built into the binary
// so that it needs no file at run time and no asset from elsewhere.
#ifndef BGRM_TOOLS_SERVER_PAGE_H
#define BGRM_TOOLS_SERVER_PAGE_H

#include <cstddef>

namespace bgrm_tool {

extern const char k_index_html[];
extern const std::size_t k_index_html_size;

}  // namespace bgrm_tool

#endif
