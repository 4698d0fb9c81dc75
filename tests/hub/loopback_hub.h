// SPDX-License-Identifier: MIT
// The loopback model hub of hub_server.py, run as a child process for one
// test: what it serves is a JSON configuration the test writes (and may
// rewrite between fetches), what it was asked is its request log.
#ifndef BGRM_TEST_LOOPBACK_HUB_H
#define BGRM_TEST_LOOPBACK_HUB_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace hub_test {

// One file the hub serves; options are hub_server.py's, as JSON members
// (for instance "\"cut_at\": [1000]").
struct served_file {
    std::string repo;
    std::string path;
    std::string source;
    std::string answer = "redirect";
    std::string options;
};

struct logged_request {
    std::string port;  // "hub" or "blob"
    std::string method;
    std::string path;
    std::string range;          // "" when none was asked
    std::string authorization;  // "" when none was sent
};

class loopback_hub {
public:
    // Starts the server in dir with files served; returns once it listens.
    loopback_hub(const std::string &dir, const std::string &commit, const std::vector<served_file> &files);
    ~loopback_hub();
    loopback_hub(const loopback_hub &) = delete;
    loopback_hub &operator=(const loopback_hub &) = delete;

    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(hub_port_); }
    // What the next requests are answered from.
    void serve(const std::vector<served_file> &files);
    // Lets held requests (stall_head, hold_at) go on.
    void release();
    std::vector<logged_request> requests() const;
    // The GETs of a file's bytes, wherever they were sent.
    std::vector<logged_request> downloads() const;

private:
    std::string dir_;
    std::string commit_;
    pid_t pid_ = -1;
    int control_ = -1;  // the server's standard input
    int hub_port_ = 0;
};

// The SHA-256 of bytes, in lower-case hex.
std::string sha256_hex(const std::string &bytes);

// An address where nothing answers: a loopback port bound but not listening,
// held while the object lives, so a connection is refused at once.
class refusing_port {
public:
    refusing_port();
    ~refusing_port();
    refusing_port(const refusing_port &) = delete;
    refusing_port &operator=(const refusing_port &) = delete;
    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace hub_test

#endif
