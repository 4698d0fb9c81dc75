// SPDX-License-Identifier: MIT
// The deadline for a request's head. libmicrohttpd closes a connection that
// is silent for its timeout, but a client that sends a byte now and then
// keeps that clock reset for ever; this watch ends a connection whose head
// (request line and headers) has not arrived whole within the deadline,
// counted from the connection's start or from the end of its last request.
#ifndef BGRM_TOOLS_SERVER_HEAD_DEADLINE_H
#define BGRM_TOOLS_SERVER_HEAD_DEADLINE_H

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace bgrm_tool {

class head_deadline {
public:
    using clock = std::chrono::steady_clock;

    explicit head_deadline(std::chrono::duration<double> limit);
    // Stops the watch; the connections it knows are left to the server.
    ~head_deadline();
    head_deadline(const head_deadline &) = delete;
    head_deadline &operator=(const head_deadline &) = delete;

    // key names a connection for as long as it is open; fd is its socket.
    void opened(const void *key, int fd);
    void head_arrived(const void *key);
    void request_ended(const void *key);  // the next head's clock starts
    // Must come before the socket is closed, so that the watch never shuts
    // a descriptor that has been given to another connection.
    void closed(const void *key);

    // Connections ended for a late head so far.
    std::size_t ended() const;

private:
    struct watched {
        int fd;
        bool waiting_for_head;
        clock::time_point since;
    };

    void watch();

    const clock::duration limit_;
    mutable std::mutex mutex_;
    std::condition_variable stop_;
    bool stopping_ = false;
    std::map<const void *, watched> connections_;
    std::size_t ended_ = 0;
    std::thread watcher_;
};

}  // namespace bgrm_tool

#endif
