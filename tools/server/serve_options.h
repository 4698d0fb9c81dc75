// SPDX-License-Identifier: MIT
// The command line of bgrm serve and its --help text.
#ifndef BGRM_TOOLS_SERVER_SERVE_OPTIONS_H
#define BGRM_TOOLS_SERVER_SERVE_OPTIONS_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "option_record.h"

namespace bgrm_tool {

struct serve_options {
    std::string host = "127.0.0.1";  // a numeric IPv4 or IPv6 address, or localhost
    int port = 8080;                 // 0: any free port (the one taken is printed)
    std::string model;               // -m: a model reference; empty: the default model
    std::string models_dir;          // --models: the folder searched first for models by name
    std::string jobs;                // -j; empty: auto
    std::size_t queue = 0;           // --queue; 0: 4 x workers
    std::size_t max_upload = 50u * 1000 * 1000;
    // Decoded pixels of one image: a quarter of the command line's default,
    // since a service takes anyone's uploads into memory at once in each worker.
    std::uint64_t max_pixels = std::uint64_t(1) << 26;
    unsigned max_connections = 1000;        // --max-connections: open at once
    unsigned max_client_connections = 100;  // --max-client-connections: from one address
    double timeout_seconds = 60;       // --timeout: waiting and processing of one image
    double read_timeout_seconds = 10;  // --read-timeout: a client's silence, and the time for a request's head
    double upload_timeout_seconds = 300;  // --upload-timeout: a request's body from its head to its end
    // --upload-space, --client-upload-space: what the bodies on their way in
    // may take, in all and from one address; 0 until parsed: 20 and 4 times
    // max_upload.
    std::uint64_t upload_space = 0;
    std::uint64_t client_upload_space = 0;
    std::string token_file;            // --token-file
    bool no_auth = false;              // --no-auth
    bool quiet = false;                // -q: no line per request
    double start_timeout_seconds = 120;  // --start-timeout: a worker's loading of the model
    bool help = false;
};

struct serve_parse_result {
    serve_options options;
    std::string error;  // empty when the command line is usable
};

// argv[1] is "serve"; the options follow it.
serve_parse_result parse_serve_options(int argc, const char *const argv[]);

// Whether host names this machine only (127.0.0.0/8, ::1, localhost).
bool is_loopback_host(const std::string &host);

// Every option the parser takes, in the order --help lists them.
option_records serve_option_records();

std::string serve_help_text();

}  // namespace bgrm_tool

#endif
