// SPDX-License-Identifier: MIT
#include "job_files.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "job_directory.h"

namespace fs = std::filesystem;

namespace bgrm_tool {

private_directory::private_directory() {
    path_ = make_private_directory(temporary_root(), "bgrm-serve");
    if (path_.empty())
        error_ = "cannot create a private directory " + temporary_root() + "/bgrm-serve-XXXXXX: " + std::strerror(errno);
}

private_directory::~private_directory() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::string private_directory::next_stem() { return (fs::path(path_) / std::to_string(++counter_)).string(); }

request_files::request_files(private_directory &directory, const std::string &output_extension) {
    const std::string stem = directory.next_stem();
    input_ = stem + ".upload";
    output_ = stem + ".result" + output_extension;
}

request_files::~request_files() {
    unlink(input_.c_str());
    unlink(output_.c_str());
    // The library writes ".NAME.XXXXXX" beside the output and renames it over
    // NAME; a worker killed in the middle leaves that file behind.
    const fs::path output(output_);
    const std::string hidden = "." + output.filename().string() + ".";
    std::error_code ec;
    for (const fs::directory_entry &entry : fs::directory_iterator(output.parent_path(), ec))
        if (entry.path().filename().string().rfind(hidden, 0) == 0) fs::remove(entry.path(), ec);
}

}  // namespace bgrm_tool
