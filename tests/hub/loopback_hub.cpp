// SPDX-License-Identifier: MIT
#include "loopback_hub.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace hub_test {

namespace {

// Runs a model hub as a child Python process for a test and reads back what it was asked, by way
// of a configuration file, a request log and two pipes. The constructor writes the configuration,
// forks, then blocks on the child's first output line for the port. After that serve() replaces
// the configuration, release() writes to the child's standard input, and requests() parses the log
// afresh on each call. The destructor closes that input and waits for the child.
std::string config_json(const std::string &commit, const std::vector<served_file> &files) {
    std::string json = "{\"repos\": {";
    std::vector<std::string> repos;
    // Each repository is collected once, in order of first appearance, so that it becomes a single
    // JSON key: files of a, b, a give a, b, and both files of a land under one key.
    for (const served_file &file : files) {
        bool known = false;
        for (const std::string &repo : repos) known = known || repo == file.repo;
        if (!known) repos.push_back(file.repo);
    }
    for (std::size_t r = 0; r < repos.size(); ++r) {
        json += (r ? ", " : "") + std::string("\"") + repos[r] + "\": {\"commit\": \"" + commit + "\", \"files\": {";
        bool first = true;
        for (const served_file &file : files) {
            if (file.repo != repos[r]) continue;
            json += (first ? "" : ", ") + std::string("\"") + file.path + "\": {\"source\": \"" + file.source +
                    "\", \"answer\": \"" + file.answer + "\"" + (file.options.empty() ? "" : ", " + file.options) + "}";
            first = false;
        }
        json += "}}";
    }
    return json + "}}";
}

// Empty fields are kept: a line ending in a tab yields a last empty field, so a request without
// authorization still has its five fields.
std::vector<std::string> split(const std::string &line, char separator) {
    std::vector<std::string> fields(1);
    for (char c : line) {
        if (c == separator)
            fields.emplace_back();
        else
            fields.back() += c;
    }
    return fields;
}

}  // namespace

loopback_hub::loopback_hub(const std::string &dir, const std::string &commit, const std::vector<served_file> &files)
    : dir_(dir), commit_(commit) {
    serve(files);
    int to_server[2], from_server[2];
    if (pipe2(to_server, O_CLOEXEC) != 0 || pipe2(from_server, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        dup2(to_server[0], 0);
        dup2(from_server[1], 1);
        for (int fd : {to_server[0], to_server[1], from_server[0], from_server[1]}) close(fd);
        const std::string config = dir_ + "/hub-config.json", log = dir_ + "/hub-requests.log";
        execl(BGRM_TEST_PYTHON, BGRM_TEST_PYTHON, BGRM_HUB_SERVER, config.c_str(), log.c_str(), nullptr);
        // Reached only when exec fails. _exit skips the exit handlers and stream buffers copied
        // from the parent, which then reads end of file and throws.
        _exit(127);
    }
    // The parent must drop the child's ends: if it kept the write end of from_server, a child that
    // died early would never bring end of file and the read below would block.
    close(to_server[0]);
    close(from_server[1]);
    control_ = to_server[1];
    // Its first line says it listens, with its ports; an early end is a failure.
    std::string line;
    char c;
    while (read(from_server[0], &c, 1) == 1 && c != '\n') line += c;
    close(from_server[0]);
    // atoi stops at the first non-digit, so "4100 4200" gives 4100; an empty line gives 0 and
    // counts as a failed start.
    hub_port_ = std::atoi(line.c_str());
    if (hub_port_ <= 0) throw std::runtime_error("the loopback hub did not start: '" + line + "'");
}

loopback_hub::~loopback_hub() {
    if (control_ >= 0) close(control_);  // the end of its input ends the server
    if (pid_ > 0) {
        int status = 0;
        waitpid(pid_, &status, 0);
    }
}

void loopback_hub::serve(const std::vector<served_file> &files) {
    const std::string config = dir_ + "/hub-config.json", staged = config + ".new";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the rename puts it in place in one step; a reader sees the old configuration or the new one,
    // never a part.
    std::ofstream(staged) << config_json(commit_, files);
    std::rename(staged.c_str(), config.c_str());
}

void loopback_hub::release() {
    const char line[] = "release\n";
    // sizeof counts the terminating null as well, so 8 bytes are sent, not 9.
    if (write(control_, line, sizeof line - 1) != ssize_t(sizeof line - 1)) throw std::runtime_error("release failed");
}

std::vector<logged_request> loopback_hub::requests() const {
    std::vector<logged_request> requests;
    std::ifstream log(dir_ + "/hub-requests.log");
    for (std::string line; std::getline(log, line);) {
        const std::vector<std::string> f = split(line, '\t');
        if (f.size() == 5) requests.push_back({f[0], f[1], f[2], f[3], f[4]});
    }
    return requests;
}

std::vector<logged_request> loopback_hub::downloads() const {
    std::vector<logged_request> gets;
    for (const logged_request &request : requests())
        if (request.method == "GET") gets.push_back(request);
    return gets;
}

std::string sha256_hex(const std::string &bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    char two[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(two, sizeof two, "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

refusing_port::refusing_port() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, which lets the system choose a free one; getsockname then reads back
    // which.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&address), size) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &size) != 0)
        throw std::runtime_error("cannot bind a loopback port");
    port_ = ntohs(address.sin_port);
}

refusing_port::~refusing_port() {
    if (fd_ >= 0) close(fd_);
}

}  // namespace hub_test
