// SPDX-License-Identifier: MIT
#include "private_paths.h"

#include <cctype>

namespace bgrm_tool {

namespace {

// The characters of the names the server and the product layer give their
// files and directories.
bool in_a_path(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '.' || c == '_' || c == '-';
}

// How many characters of text at `at` are path, or 0 unless the whole of
// path starts there as a path of its own (not the start of a longer name).
std::size_t matched(const std::string &text, std::size_t at, const private_path &p) {
    if (p.path.empty() || text.compare(at, p.path.size(), p.path) != 0) return 0;
    if (at > 0 && in_a_path(text[at - 1])) return 0;
    std::size_t end = at + p.path.size();
    if (end == text.size() || !in_a_path(text[end])) return p.path.size();
    if (text[end] != '/' || p.file_inside.empty()) return 0;
    while (end < text.size() && in_a_path(text[end])) ++end;
    return end - at;
}

std::string name_of(const std::string &found, const private_path &p) {
    if (found.size() == p.path.size()) return p.name;
    const std::size_t last = found.find_last_of('/', found.size() - 2);
    return found.find('.', last + 1) != std::string::npos ? p.file_inside : p.directory_inside;
}

}  // namespace

std::string without_private_paths(const std::string &text, const std::vector<private_path> &paths) {
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        bool replaced = false;
        for (const private_path &p : paths) {
            const std::size_t length = matched(text, at, p);
            if (length == 0) continue;
            out += name_of(text.substr(at, length), p);
            at += length;
            replaced = true;
            break;
        }
        if (!replaced) out += text[at++];
    }
    return out;
}

}  // namespace bgrm_tool
