// SPDX-License-Identifier: MIT
// Where the server keeps the images of its requests: one private directory
// (mode 0700, made with mkdtemp) for the life of the server, and in it two
// files per request, named by a counter, never by anything a client sent.
#ifndef BGRM_TOOLS_SERVER_JOB_FILES_H
#define BGRM_TOOLS_SERVER_JOB_FILES_H

#include <atomic>
#include <cstdint>
#include <string>

#include "temporary_directory.h"

namespace bgrm_tool {

constexpr char k_serve_directory_prefix[] = "bgrm-serve";

// The server's directory is marked as the tool's temporary directories are
// (temporary_directory.h), so that the next start sweeps what a killed
// server left.
class private_directory {
public:
    // Creates bgrm-serve-XXXXXX under $TMPDIR (or /tmp); check ok().
    private_directory();
    private_directory(const private_directory &) = delete;
    private_directory &operator=(const private_directory &) = delete;

    bool ok() const { return !directory_.path().empty(); }
    const std::string &path() const { return directory_.path(); }
    const std::string &error() const { return error_; }

    // A name not used before in this directory.
    std::string next_stem();

private:
    temporary_directory directory_;  // removed with whatever is left in it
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
