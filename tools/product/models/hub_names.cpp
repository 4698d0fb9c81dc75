// SPDX-License-Identifier: MIT
#include "hub_names.h"

#include <cstddef>
#include <cstdio>
#include <vector>

namespace bgrm_tool {

namespace {

// Checks and builds strings with pure functions that share no state. The three checks that return
// a problem text lean on split_on_slash and made_of: the text is cut at each '/', every part is
// held to an ASCII allow-list, and a refusal quotes the input through shown_value. The builders of
// folder names, link targets and URL parts check nothing themselves, so their input has to pass
// the matching check first. For example, blob_link_target counts slashes and would climb too far
// for "a//b".
constexpr std::size_t k_max_repository_length = 96;
constexpr std::size_t k_max_path_length = 1024;
constexpr std::size_t k_max_part_length = 255;
constexpr std::size_t k_max_shown_length = 80;

// ASCII ranges spelled out, because std::isalnum answers by the current locale.
bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

std::vector<std::string> split_on_slash(const std::string &text) {
    // Begins with one empty part, so "" gives one part, and "/a", "a/" and "a//b" each contain an
    // empty one, which the callers refuse.
    std::vector<std::string> parts(1);
    for (char c : text) {
        if (c == '/')
            parts.emplace_back();
        else
            parts.back() += c;
    }
    return parts;
}

bool made_of(const std::string &text, const char *extra) {
    for (char c : text) {
        bool allowed = is_alnum(c);
        // A NUL byte inside text is refused too: the scan of extra stops at its terminator without
        // a match.
        for (const char *e = extra; !allowed && *e; ++e) allowed = c == *e;
        if (!allowed) return false;
    }
    return true;
}

// A path of parts made of the given characters, none empty, "." or "..".
bool is_plain_relative_path(const std::string &text, const char *extra) {
    if (text.empty()) return false;
    for (const std::string &part : split_on_slash(text))
        if (part.empty() || part == "." || part == ".." || part.size() > k_max_part_length || !made_of(part, extra))
            return false;
    return true;
}

bool is_lower_hex_of_length(const std::string &text, std::size_t length) {
    if (text.size() != length) return false;
    for (char c : text)
        if (!is_lower_hex(c)) return false;
    return true;
}

std::string percent_encoded(const std::string &text, bool keep_slash) {
    static const char k_hex[] = "0123456789ABCDEF";
    std::string out;
    // unsigned char keeps c >> 4 within 0 to 15; a negative char would index before the table. '/'
    // is 0x2F, so it becomes %2F unless it is kept.
    for (unsigned char c : text) {
        if (is_alnum(char(c)) || c == '-' || c == '_' || c == '.' || c == '~' || (keep_slash && c == '/')) {
            out += char(c);
        } else {
            out += '%';
            out += k_hex[c >> 4];
            out += k_hex[c & 15];
        }
    }
    return out;
}

}  // namespace

std::string repository_problem(const std::string &repo) {
    const std::string why = "the repository '" + shown_value(repo) + "' is not ORG/NAME";
    const std::vector<std::string> parts = split_on_slash(repo);
    if (parts.size() != 2 || repo.size() > k_max_repository_length) return why;
    if (repo.find("--") != std::string::npos || repo.find("..") != std::string::npos) return why + " (no \"--\" or \"..\")";
    for (const std::string &part : parts) {
        if (part.empty() || !made_of(part, "-_.")) return why + " (letters, digits, '-', '_' and '.')";
        // front() and back() need a part that is not empty, which the check before this ensures.
        const auto at_edge_ok = [](char c) { return is_alnum(c) || c == '_'; };
        if (!at_edge_ok(part.front()) || !at_edge_ok(part.back())) return why + " (no '-' or '.' at either end)";
    }
    return "";
}

std::string file_path_problem(const std::string &path) {
    // 1024 bounds the whole path, while is_plain_relative_path also holds each part to 255.
    if (path.size() <= k_max_path_length && is_plain_relative_path(path, "._+-")) return "";
    return "the file name '" + shown_value(path) +
           "' is not a relative path of letters, digits and \"._+-\" (no \".\" or \"..\" parts)";
}

std::string revision_problem(const std::string &revision) {
    // Stricter than a file path: no '+', and 255 bounds the whole name, slashes included.
    if (revision.size() <= k_max_part_length && is_plain_relative_path(revision, "._-")) return "";
    return "the revision '" + shown_value(revision) + "' is not a branch, tag or commit name";
}

bool is_commit(const std::string &text) { return is_lower_hex_of_length(text, 40); }
bool is_sha256(const std::string &text) { return is_lower_hex_of_length(text, 64); }

std::string etag_value(std::string header) {
    // W/"abc" loses its prefix, then its quotes, and gives abc. A lone quote stays as it is, and
    // whether the rest is a hash is left to is_sha256.
    if (header.compare(0, 2, "W/") == 0) header.erase(0, 2);
    if (header.size() >= 2 && header.front() == '"' && header.back() == '"') header = header.substr(1, header.size() - 2);
    return header;
}

std::string repository_folder(const std::string &repo) {
    std::string folder = "models--";
    for (char c : repo) {
        if (c == '/')
            folder += "--";
        else
            folder += c;
    }
    return folder;
}

std::string blob_link_target(const std::string &path, const std::string &sha256) {
    // The first two steps leave COMMIT and snapshots. "onnx/model.onnx" has one slash, so it gives
    // "../../../blobs/SHA".
    std::string target = "../../";
    for (char c : path)
        if (c == '/') target += "../";
    return target + "blobs/" + sha256;
}

std::string url_encoded_revision(const std::string &revision) { return percent_encoded(revision, false); }
std::string url_encoded_path(const std::string &path) { return percent_encoded(path, true); }

std::string shown_value(const std::string &text) {
    std::string out;
    std::size_t i = 0;
    // The limit counts the escaped text, so a newline, shown as \x0A, uses four of the 80.
    // Escaping it also keeps a message on one line.
    for (; i < text.size() && out.size() < k_max_shown_length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7f) {
            out += char(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        }
    }
    if (i < text.size()) out += "...";
    return out;
}

}  // namespace bgrm_tool
