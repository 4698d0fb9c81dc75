// SPDX-License-Identifier: MIT
#include "output_dirs.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <system_error>

namespace fs = std::filesystem;

namespace bgrm_tool {

namespace {

const char k_probe_name[] = ".bgrm-probe-XXXXXX";

// Writes a byte to a new file in dir and removes it again: what writing a
// result needs, which access() does not tell (root passes it for /proc and
// read-only mounts, and it knows nothing of a full disk or quota).
std::string probe_write(const fs::path &dir) {
    std::string path = (dir / k_probe_name).string();
    const int fd = mkstemp(path.data());
    if (fd < 0) return std::strerror(errno);
    const char byte = 0;
    std::string reason;
    if (write(fd, &byte, 1) != 1 || fsync(fd) != 0) reason = std::strerror(errno);
    if (close(fd) != 0 && reason.empty()) reason = std::strerror(errno);
    if (unlink(path.c_str()) != 0 && reason.empty()) reason = std::strerror(errno);
    return reason;
}

std::string prepare(const fs::path &dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return "cannot create " + dir.string() + ": " + ec.message();
    if (!fs::is_directory(dir, ec)) return "cannot create " + dir.string() + ": not a directory";
    const std::string reason = probe_write(dir);
    if (!reason.empty()) return "cannot write to " + dir.string() + ": " + reason;
    return "";
}

}  // namespace

std::string prepare_output_directories(const std::vector<std::string> &files) {
    std::set<fs::path> seen;
    for (const std::string &file : files) {
        fs::path dir = fs::path(file).parent_path();
        if (dir.empty()) dir = ".";
        if (!seen.insert(dir).second) continue;
        const std::string reason = prepare(dir);
        if (!reason.empty()) return reason;
    }
    return "";
}

}  // namespace bgrm_tool
