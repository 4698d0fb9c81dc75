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

std::string prepare(const fs::path &dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return "cannot create " + dir.string() + ": " + ec.message();
    if (!fs::is_directory(dir, ec)) return "cannot create " + dir.string() + ": not a directory";
    if (access(dir.c_str(), W_OK | X_OK) != 0) return "cannot write to " + dir.string() + ": " + std::strerror(errno);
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
