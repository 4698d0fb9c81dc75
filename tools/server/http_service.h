// SPDX-License-Identifier: MIT
// The HTTP side of bgrm serve: the routes, what each request may carry and
// how it is answered. libmicrohttpd frames the requests (http_daemon.h
// runs it); the work itself goes to the worker pool. This file reads
// requests, applies the limits and turns results into replies.
#ifndef BGRM_TOOLS_SERVER_HTTP_SERVICE_H
#define BGRM_TOOLS_SERVER_HTTP_SERVICE_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <microhttpd.h>

#include "console.h"
#include "worker_pool.h"
#include "job_files.h"
#include "metrics.h"
#include "private_paths.h"
#include "upload_spool.h"

namespace bgrm_tool {

struct service_settings {
    std::size_t max_upload = 0;   // bytes of a request body
    // Image requests at once whose body has come whole: running plus queued.
    std::size_t admit_limit = 0;
    std::uint64_t max_pixels = 0;  // of a decoded image
    std::chrono::duration<double> timeout{60};
    // A body may be silent this long, and after it must have come at the
    // least rate (see k_min_body_rate).
    std::chrono::duration<double> read_timeout{10};
    // A body must have come whole this long after its head.
    std::chrono::duration<double> upload_timeout{300};
    spool_limits spool;  // the disk the bodies on their way in may take
    // What a reply never names: the server's temporary directory (the
    // requests' files, the workers' temporary files) and the model.
    std::vector<private_path> private_paths;
    std::string token;  // "" when no token is asked for
    bool log_requests = true;
};

struct request_state;
struct reply;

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

    // From now on every new request is answered 503 and its connection
    // closed, and so is an upload whose body comes whole.
    void refuse_new_requests();
    // Waits until every image request admitted to the queue has been
    // answered (or its client left).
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
    // Whether the queue has a place now; none is taken.
    bool queue_has_room() const;
    // Takes a place for a whole upload: false, with the reply, when the
    // queue is full or the server is stopping.
    bool admit(request_state &state);
    reply busy_reply() const;
    reply spool_reply(const std::string &reason) const;
    std::string public_reason(const std::string &reason, const request_state &state) const;
    std::size_t admitted() const;
    std::string health(int &status) const;
    void log_request(const request_state &state);

    const service_settings settings_;
    worker_pool &pool_;
    private_directory &files_;
    tool_console &console_;
    service_metrics metrics_;
    upload_spool spool_;
    // The places of the queue, taken by image requests whose body is whole
    // until they are answered, and the stop that waits for them.
    mutable std::mutex image_mutex_;
    std::condition_variable image_done_;
    std::size_t admitted_ = 0;
    bool refusing_ = false;
};

}  // namespace bgrm_tool

#endif
