// SPDX-License-Identifier: MIT
#include "http_daemon.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include <microhttpd.h>

namespace bgrm_tool {

namespace {

constexpr int k_listen_backlog = 256;
// Memory for one connection's request head, its parsed headers and query
// arguments, and its read buffer: room for the largest head the service
// takes (32 kB) and about 2000 query arguments, so that the service's own
// reply refuses them; past that libmicrohttpd answers 431 itself.
constexpr std::size_t k_connection_memory = 128 * 1024;
// libmicrohttpd's "more strict" level, within what the RFCs allow a server:
// a request's head with a bare CR or LF, a NUL, a Content-Length that is not
// one decimal number, or HTTP/1.1 without Host is refused with one 400 and
// the connection closed, before the service sees it.
constexpr int k_client_discipline = 1;

// A bound, listening socket for host:port, or -1 with the reason.
int listen_on(const std::string &host, int port, int &bound_port, std::string &error) {
    sockaddr_storage address{};
    socklen_t length = 0;
    const std::string numeric = host == "localhost" ? "127.0.0.1" : host;
    auto *v4 = reinterpret_cast<sockaddr_in *>(&address);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&address);
    if (inet_pton(AF_INET, numeric.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<std::uint16_t>(port));
        length = sizeof *v4;
    } else if (inet_pton(AF_INET6, numeric.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<std::uint16_t>(port));
        length = sizeof *v6;
    } else {
        error = "not a numeric address: " + host;
        return -1;
    }
    const int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::strerror(errno);
        return -1;
    }
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Without this, a socket bound to :: could take IPv4 clients too, depending on the system's
    // setting.
    if (address.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), length) != 0 || listen(fd, k_listen_backlog) != 0) {
        error = std::strerror(errno);
        close(fd);
        return -1;
    }
    // With port 0 the system picks the port at bind, so the real one is read back. length must
    // first hold the whole buffer's size again.
    length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    bound_port = ntohs(address.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
    return fd;
}

}  // namespace

MHD_Result http_daemon::on_request(void *self, MHD_Connection *connection, const char *url, const char *method,
                                   const char *, const char *upload, std::size_t *upload_size, void **request) {
    auto &daemon = *static_cast<http_daemon *>(self);
    // The pointer is null only on a request's first call, which comes once the head is parsed.
    // answer() fills it, so this test has to come first.
    if (*request == nullptr) daemon.deadline_.head_arrived(connection);
    return daemon.service_.answer(connection, url, method, upload, upload_size, request);
}

void http_daemon::on_completed(void *self, MHD_Connection *connection, void **request, MHD_RequestTerminationCode) {
    auto &daemon = *static_cast<http_daemon *>(self);
    // The old request is cleared away before the next head's clock starts, so the time that takes
    // is not counted against the client.
    daemon.service_.completed(request);
    daemon.deadline_.request_ended(connection);
}

void http_daemon::on_connection(void *self, MHD_Connection *connection, void **, MHD_ConnectionNotificationCode code) {
    auto &daemon = *static_cast<http_daemon *>(self);
    if (code == MHD_CONNECTION_NOTIFY_CLOSED) return daemon.deadline_.closed(connection);
    const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info) daemon.deadline_.opened(connection, info->connect_fd);
}

http_daemon::http_daemon(daemon_settings settings, http_service &service)
    : settings_(std::move(settings)), service_(service), deadline_(settings_.read_timeout) {}

http_daemon::~http_daemon() {
    if (daemon_) MHD_stop_daemon(daemon_);
    if (listening_fd_ >= 0) close(listening_fd_);
}

std::string http_daemon::start() {
    std::string error;
    listening_fd_ = listen_on(settings_.host, settings_.port, port_, error);
    if (listening_fd_ < 0) return error;
    // A timeout of 0 would mean none; the silence allowed is at least 1 s.
    const auto idle = static_cast<unsigned>(std::max(1.0, std::ceil(settings_.read_timeout.count())));
    // poll, not epoll: libmicrohttpd's edge-triggered epoll loop takes a
    // short read for an empty socket, so a client that sends the last of its
    // data and closes at once would be seen only when the idle timeout came.
    daemon_ = MHD_start_daemon(
        MHD_USE_POLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr, nullptr, on_request, this,
        MHD_OPTION_LISTEN_SOCKET, listening_fd_,
        MHD_OPTION_THREAD_POOL_SIZE, settings_.threads,
        MHD_OPTION_CONNECTION_LIMIT, settings_.max_connections,
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, settings_.max_client_connections,
        MHD_OPTION_CONNECTION_TIMEOUT, idle,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, k_connection_memory,
        MHD_OPTION_CLIENT_DISCIPLINE_LVL, k_client_discipline,
        MHD_OPTION_NOTIFY_COMPLETED, on_completed, this,
        MHD_OPTION_NOTIFY_CONNECTION, on_connection, this,
        MHD_OPTION_END);
    if (!daemon_) return std::string("the HTTP server (libmicrohttpd ") + MHD_get_version() + ") did not start";
    listening_fd_ = -1;  // the daemon's now
    return "";
}

void http_daemon::stop() {
    if (!daemon_) return;
    // Quiescing ends accepting but keeps the event loops running, which the wait below needs,
    // since they send the results. New requests are refused before the wait, or the count it
    // watches might never reach zero.
    const MHD_socket listening = MHD_quiesce_daemon(daemon_);
    if (listening != MHD_INVALID_SOCKET) close(listening);
    service_.refuse_new_requests();
    service_.wait_for_image_requests();
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
}

}  // namespace bgrm_tool
