// The HTTP side of bgrm serve: the routes, what each request may carry and
// how it is answered. The work itself goes to the worker pool; this file
// reads requests, applies the limits and turns results into replies.
#ifndef BGRM_TOOLS_SERVER_HTTP_SERVICE_H
#define BGRM_TOOLS_SERVER_HTTP_SERVICE_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>

#include <httplib.h>

#include "console.h"
#include "worker_pool.h"
#include "job_files.h"
#include "metrics.h"

namespace bgrm_tool {

struct service_settings {
    std::size_t max_upload = 0;   // bytes of a request body
    std::size_t admit_limit = 0;  // image requests at once: running plus queued
    std::chrono::duration<double> timeout{60};
    std::string token;  // "" when no token is asked for
    bool log_requests = true;
};

class http_service {
public:
    http_service(service_settings settings, worker_pool &pool, private_directory &files, tool_console &console);

    // Puts the routes, the error replies, the request log and the limits on
    // the server.
    void install(httplib::Server &server);

private:
    void remove_background(const httplib::Request &req, httplib::Response &res,
                           const httplib::ContentReader &read_body);
    void health(httplib::Response &res) const;
    void metrics(const httplib::Request &req, httplib::Response &res) const;
    bool authorised(const httplib::Request &req, httplib::Response &res) const;
    void refuse_busy(httplib::Response &res) const;
    void log_request(const httplib::Request &req, const httplib::Response &res);

    const service_settings settings_;
    worker_pool &pool_;
    private_directory &files_;
    tool_console &console_;
    service_metrics metrics_;
    std::atomic<std::size_t> in_flight_{0};
};

}  // namespace bgrm_tool

#endif
