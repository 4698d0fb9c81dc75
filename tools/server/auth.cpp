// SPDX-License-Identifier: MIT
#include "auth.h"

#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace bgrm_tool {

namespace {

// Text of blanks alone gives "". For " ab\n", first is 1 and the last non-blank is 2, so two
// characters are kept.
std::string trim(const std::string &text) {
    const char *blanks = " \t\r\n";
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

std::string read_token_file(const std::string &path, std::string &error) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
        error = "cannot read the token file " + path + ": " + std::strerror(errno);
        return "";
    }
    if (!S_ISREG(info.st_mode)) {
        error = "the token file " + path + " is not a regular file";
        return "";
    }
    // Any group or other permission bit refuses the file, not just read: 0640 leaves 040 and
    // fails, 0600 leaves 0 and passes.
    if (info.st_mode & (S_IRWXG | S_IRWXO)) {
        error = "the token file " + path + " may be read by others; chmod 600 it";
        return "";
    }
    std::ifstream in(path);
    std::string line;
    // An empty file fails here; a blank first line gets through and is refused by the length
    // check.
    if (!in || !std::getline(in, line)) {
        error = "cannot read the token file " + path;
        return "";
    }
    const std::string token = trim(line);
    if (token.size() < k_min_token_length) {
        error = "the token in " + path + " is shorter than " + std::to_string(k_min_token_length) + " characters";
        return "";
    }
    return token;
}

// Differences are gathered with OR instead of returning at the first one, and the shorter text is
// padded with zeros. Unequal lengths start at 1, since trailing NUL bytes would otherwise match
// the padding.
bool constant_time_equals(const std::string &a, const std::string &b) {
    unsigned char difference = a.size() == b.size() ? 0 : 1;
    const std::size_t n = a.size() > b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        difference |= static_cast<unsigned char>(x ^ y);
    }
    return difference == 0;
}

// The scheme is compared without regard to case, the token exactly. length is 7, leaving out the
// terminating NUL, and blanks around the token are dropped as they are when the file is read.
bool bearer_matches(const std::string &header, const std::string &token) {
    static const char scheme[] = "Bearer ";
    const std::size_t length = sizeof scheme - 1;
    if (header.size() < length || strncasecmp(header.c_str(), scheme, length) != 0) return false;
    return constant_time_equals(trim(header.substr(length)), token);
}

}  // namespace bgrm_tool
