// SPDX-License-Identifier: MIT
// What the tool judges from a file's name alone: its extension, and whether
// two spellings of a path name the same file.
#ifndef BGRM_TOOLS_FILE_NAMES_H
#define BGRM_TOOLS_FILE_NAMES_H

#include <string>

namespace bgrm_tool {

std::string lower_case(std::string s);

// Whether file_name ends in extension (given in lower case, like ".png"; the
// name's may be in any case) with something before it.
bool has_extension(const std::string &file_name, const std::string &extension);

// The directory part of a path ("." when it has none) and its last part,
// as the path is written.
std::string directory_of(const std::string &path);
std::string file_name_of(const std::string &path);

// A key that is equal for two spellings of the same path: absolute, with
// symbolic links and "." / ".." resolved as far as the path exists.
std::string path_identity(const std::string &path);

// Whether two paths name the same file, whether or not it exists yet:
// through symbolic links, and, when both exist, as hard links to one file.
bool same_file(const std::string &a, const std::string &b);

}  // namespace bgrm_tool

#endif
