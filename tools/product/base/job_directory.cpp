// SPDX-License-Identifier: MIT
#include "job_directory.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace bgrm_tool {

std::string temporary_root() {
    const char *tmpdir = std::getenv("TMPDIR");
    return tmpdir && *tmpdir ? tmpdir : "/tmp";
}

std::string make_private_directory(const std::string &parent, const std::string &prefix) {
    std::string pattern = parent + "/" + prefix + "-XXXXXX";
    return mkdtemp(pattern.data()) != nullptr ? pattern : "";
}

job_directory::~job_directory() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    cleanup_.release();
}

std::string job_directory::file(const std::string &name, std::string &error) {
    if (path_.empty()) {
        path_ = make_private_directory(temporary_root(), "bgrm");
        if (path_.empty()) {
            error = "cannot make a temporary directory in " + temporary_root() + ": " + std::strerror(errno);
            return "";
        }
        cleanup_.hold(path_);
    }
    return path_ + "/" + name;
}

}  // namespace bgrm_tool
