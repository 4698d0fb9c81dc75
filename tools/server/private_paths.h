// SPDX-License-Identifier: MIT
// What a reply may say of a failure: the reason, without the server's own
// paths. A client learns that a temporary file could not be written, not
// where the server keeps its files or its model; the server's log has the
// whole text.
#ifndef BGRM_TOOLS_SERVER_PRIVATE_PATHS_H
#define BGRM_TOOLS_SERVER_PRIVATE_PATHS_H

#include <string>
#include <vector>

namespace bgrm_tool {

struct private_path {
    std::string path;  // a file, or a directory whose whole tree is private
    std::string name;  // what a reply says instead: "the upload", "the model"
    // For a directory: what a reply says of a file or directory in it
    // (told apart by a dot in the last part, as the server names its files).
    std::string file_inside, directory_inside;
};

// text with each of the paths, and whatever lies under a directory among
// them, replaced by its name; the first of paths that matches at a place wins.
std::string without_private_paths(const std::string &text, const std::vector<private_path> &paths);

}  // namespace bgrm_tool

#endif
