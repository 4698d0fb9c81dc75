// SPDX-License-Identifier: MIT
#include "job_files.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "job_directory.h"
#include "replaced_file.h"

namespace fs = std::filesystem;

namespace bgrm_tool {

private_directory::private_directory() {
    const std::string reason = directory_.make(temporary_root(), k_serve_directory_prefix);
    if (!reason.empty())
        error_ = "cannot create a private directory " + temporary_root() + "/" + k_serve_directory_prefix +
                 "-XXXXXX: " + reason;
}

std::string private_directory::next_stem() { return (fs::path(path()) / std::to_string(++counter_)).string(); }

request_files::request_files(private_directory &directory, const std::string &output_extension) {
    const std::string stem = directory.next_stem();
    input_ = stem + ".upload";
    output_ = stem + ".result" + output_extension;
}

request_files::~request_files() {
    unlink(input_.c_str());
    unlink(output_.c_str());
    // The result is written in a work directory beside the output and
    // renamed over it; a worker killed in the middle leaves that directory
    // behind, which no live worker holds any more.
    sweep_temporary_directories(fs::path(output_).parent_path().string(), k_work_directory_prefix);
}

}  // namespace bgrm_tool
