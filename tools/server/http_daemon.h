// SPDX-License-Identifier: MIT
// libmicrohttpd running the service: the listening socket, the event loop
// threads, the connection limits and timeouts, and the head deadline.
#ifndef BGRM_TOOLS_SERVER_HTTP_DAEMON_H
#define BGRM_TOOLS_SERVER_HTTP_DAEMON_H

#include <chrono>
#include <string>

#include "head_deadline.h"
#include "http_service.h"

namespace bgrm_tool {

struct daemon_settings {
    std::string host = "127.0.0.1";
    int port = 0;  // 0: any free port
    unsigned threads = 2;  // event loops; they only read, parse and write
    unsigned max_connections = 1000;
    unsigned max_client_connections = 100;  // from one address
    // A connection silent this long is closed; a request's head must have
    // come whole within it.
    std::chrono::duration<double> read_timeout{10};
};

class http_daemon {
public:
    http_daemon(daemon_settings settings, http_service &service);
    // Stops at once if stop() was not called.
    ~http_daemon();
    http_daemon(const http_daemon &) = delete;
    http_daemon &operator=(const http_daemon &) = delete;

    // Binds and starts serving; returns "" or why it could not.
    std::string start();
    int port() const { return port_; }

    // Closes the listening socket, answers new requests on open
    // connections 503, waits for the image requests under way, then ends
    // every connection.
    void stop();

private:
    static MHD_Result on_request(void *self, MHD_Connection *connection, const char *url, const char *method,
                                 const char *version, const char *upload, std::size_t *upload_size, void **request);
    static void on_completed(void *self, MHD_Connection *connection, void **request, MHD_RequestTerminationCode code);
    static void on_connection(void *self, MHD_Connection *connection, void **socket_context,
                              MHD_ConnectionNotificationCode code);

    const daemon_settings settings_;
    http_service &service_;
    head_deadline deadline_;
    MHD_Daemon *daemon_ = nullptr;
    int listening_fd_ = -1;
    int port_ = 0;
};

}  // namespace bgrm_tool

#endif
