// SPDX-License-Identifier: MIT
// Where the server keeps the images of its requests: one private directory
// (mode 0700, made with mkdtemp) for the life of the server, and in it two
// files per request, named by a counter, never by anything a client sent.
#ifndef BGRM_TOOLS_SERVER_JOB_FILES_H
#define BGRM_TOOLS_SERVER_JOB_FILES_H

#include <atomic>
#include <cstdint>
#include <string>

namespace bgrm_tool {

class private_directory {
public:
    // Creates bgrm-serve-XXXXXX under $TMPDIR (or /tmp); check ok().
    private_directory();
    // Removes the directory with whatever is left in it.
    ~private_directory();
    private_directory(const private_directory &) = delete;
    private_directory &operator=(const private_directory &) = delete;

    bool ok() const { return !path_.empty(); }
    const std::string &path() const { return path_; }
    const std::string &error() const { return error_; }

    // A name not used before in this directory.
    std::string next_stem();

private:
    std::string path_;
    std::string error_;
    std::atomic<std::uint64_t> counter_{0};
};

// The upload and the result of one request, removed when it goes, on every
// path of the request.
class request_files {
public:
    request_files(private_directory &directory, const std::string &output_extension);
    ~request_files();
    request_files(const request_files &) = delete;
    request_files &operator=(const request_files &) = delete;

    const std::string &input() const { return input_; }
    const std::string &output() const { return output_; }

private:
    std::string input_;
    std::string output_;
};

}  // namespace bgrm_tool

#endif
