/*
 * Makes a job's temporary directory when the first file name is asked for, hands out paths inside
 * it, and removes the whole tree when the object is destroyed.
 */
#include "job_directory.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace bgrm_cli {

namespace {

std::string temporary_root() {
    const char *tmpdir = std::getenv("TMPDIR");
    return tmpdir && *tmpdir ? tmpdir : "/tmp";
}

}  // namespace

job_directory::~job_directory() {
    if (path_.empty()) return;
    std::error_code ec;
    // The error_code overload does not throw on a failed removal, so the release below still runs.
    std::filesystem::remove_all(path_, ec);
    cleanup_.release();
}

std::string job_directory::file(const std::string &name, std::string &error) {
    if (path_.empty()) {
        std::string pattern = temporary_root() + "/bgrm-XXXXXX";
        if (!mkdtemp(pattern.data())) {
            error = "cannot make a temporary directory in " + temporary_root() + ": " + std::strerror(errno);
            return "";
        }
        // mkdtemp has replaced the X's in place, so pattern now holds the real name.
        path_ = pattern;
        cleanup_.hold(path_);
    }
    return path_ + "/" + name;
}

}  // namespace bgrm_cli
