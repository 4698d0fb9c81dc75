// SPDX-License-Identifier: MIT
#include "file_bytes.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace bgrm_tool {

namespace {

// Reads a file through stdio in 64 KiB chunks; one template serves both overloads, and the file is
// closed on every return.
struct file_close {
    void operator()(std::FILE *file) const { std::fclose(file); }
};

template <typename Bytes>
bool read_whole_file(const std::string &path, Bytes &bytes, std::string &error) {
    std::unique_ptr<std::FILE, file_close> file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        error = std::string("cannot open: ") + std::strerror(errno);
        return false;
    }
    // Cleared only after the open, so a failed open leaves the caller's bytes as they were.
    bytes.clear();
    std::uint8_t chunk[1 << 16];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, file.get())) > 0;)
        bytes.insert(bytes.end(), chunk, chunk + n);
    // fread returns 0 both at the end and on an error; after an error, bytes keeps the part
    // already read.
    if (std::ferror(file.get())) {
        error = std::string("cannot read: ") + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace

bool read_file_bytes(const std::string &path, std::vector<std::uint8_t> &bytes, std::string &error) {
    return read_whole_file(path, bytes, error);
}

bool read_file_bytes(const std::string &path, std::string &bytes, std::string &error) {
    return read_whole_file(path, bytes, error);
}

}  // namespace bgrm_tool
