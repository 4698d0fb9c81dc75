// SPDX-License-Identifier: MIT
// The HTTP side of bgrm serve: the routes, what each request may carry and
// how it is answered. libmicrohttpd frames the requests (http_daemon.h
// runs it); the work itself goes to the worker pool. This file reads
// requests, applies the limits and turns results into replies.
#ifndef BGRM_TOOLS_SERVER_HTTP_SERVICE_H
#define BGRM_TOOLS_SERVER_HTTP_SERVICE_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include <microhttpd.h>

#include "console.h"
#include "worker_pool.h"
#include "job_files.h"
#include "metrics.h"

namespace bgrm_tool {

struct service_settings {
    std::size_t max_upload = 0;   // bytes of a request body
    std::size_t admit_limit = 0;  // image requests at once: running plus queued
    std::uint64_t max_pixels = 0;  // of a decoded image
    std::chrono::duration<double> timeout{60};
    // A body may be silent this long, and after it must have come at the
    // least rate (see k_min_body_rate).
    std::chrono::duration<double> read_timeout{10};
    std::string token;  // "" when no token is asked for
    bool log_requests = true;
};

struct request_state;

class http_service {
public:
    http_service(service_settings settings, worker_pool &pool, private_directory &files, tool_console &console);
    ~http_service();
    http_service(const http_service &) = delete;
    http_service &operator=(const http_service &) = delete;

    // libmicrohttpd's access handler: called when a request's head has
    // arrived, for each piece of its body, at its end, and once more after
    // a suspended request's job is done. request is the handler's own slot.
    MHD_Result answer(MHD_Connection *connection, const char *url, const char *method, const char *upload,
                      std::size_t *upload_size, void **request);
    // The request's reply was sent, or its connection ended.
    void completed(void **request);

    // From now on every new request is answered 503 and its connection closed.
    void refuse_new_requests();
    // Waits until every image request has been answered (or its client left).
    void wait_for_image_requests();

private:
    MHD_Result begin(MHD_Connection *connection, const std::string &url, const std::string &method,
                     request_state &state);
    MHD_Result begin_image(MHD_Connection *connection, request_state &state);
    MHD_Result take_body(MHD_Connection *connection, const char *data, std::size_t size, request_state &state);
    MHD_Result finish_image(MHD_Connection *connection, request_state &state);
    MHD_Result reply_with_result(MHD_Connection *connection, request_state &state);
    MHD_Result send(MHD_Connection *connection, request_state &state);
    MHD_Result close_at_once(MHD_Connection *connection, request_state &state);
    bool authorised(MHD_Connection *connection) const;
    void refuse_busy(request_state &state) const;
    std::string health(int &status) const;
    void log_request(const request_state &state);

    const service_settings settings_;
    worker_pool &pool_;
    private_directory &files_;
    tool_console &console_;
    service_metrics metrics_;
    std::atomic<std::size_t> in_flight_{0};
    std::atomic<bool> refusing_{false};
    // Image requests begun and not yet completed, for the drain at stop.
    std::mutex image_mutex_;
    std::condition_variable image_done_;
    std::size_t image_requests_ = 0;
};

}  // namespace bgrm_tool

#endif
