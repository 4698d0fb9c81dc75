// SPDX-License-Identifier: MIT
#include "file_names.h"

#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace bgrm_tool {

// Answers questions about paths, partly from the text alone and partly from the file system. The
// extension test and the directory and name splits look only at the characters, while the
// same-file test first compares resolved paths and then asks the system for device and inode.
std::string lower_case(std::string s) {
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool has_extension(const std::string &file_name, const std::string &extension) {
    const std::size_t n = extension.size();
    // The size must exceed n, so "a.PNG" matches ".png" but a file named just ".png" does not.
    return file_name.size() > n && lower_case(file_name.substr(file_name.size() - n)) == extension;
}

std::string directory_of(const std::string &path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    // The root keeps its slash: "/a" gives "/", "a/b" gives "a".
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string file_name_of(const std::string &path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string path_identity(const std::string &path) {
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    if (ec) return fs::path(path).lexically_normal().string();
    fs::path resolved = fs::weakly_canonical(absolute, ec);
    if (ec) return absolute.lexically_normal().string();
    return resolved.string();
}

bool same_file(const std::string &a, const std::string &b) {
    if (path_identity(a) == path_identity(b)) return true;
    struct stat first, second;
    // Hard links have different resolved paths, so only device and inode together show them equal.
    return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

}  // namespace bgrm_tool
