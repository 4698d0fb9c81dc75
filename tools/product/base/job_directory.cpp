// SPDX-License-Identifier: MIT
#include "job_directory.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace bgrm_tool {

// Hands out paths inside one private directory, which the first request makes and later ones
// reuse; the files themselves are left to the caller to create.
std::string temporary_root() {
    const char *tmpdir = std::getenv("TMPDIR");
    return tmpdir && *tmpdir ? tmpdir : "/tmp";
}

std::string make_private_directory(const std::string &parent, const std::string &prefix) {
    std::string pattern = parent + "/" + prefix + "-XXXXXX";
    // mkdtemp writes the chosen name over the X's in place, so pattern is then the real path.
    return mkdtemp(pattern.data()) != nullptr ? pattern : "";
}

std::string job_directory::file(const std::string &name, std::string &error) {
    if (directory_.path().empty()) {
        const std::string reason = directory_.make(temporary_root(), k_job_directory_prefix);
        if (!reason.empty()) {
            error = "cannot make a temporary directory in " + temporary_root() + ": " + reason;
            return "";
        }
    }
    return directory_.path() + "/" + name;
}

}  // namespace bgrm_tool
