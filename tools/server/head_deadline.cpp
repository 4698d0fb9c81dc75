// SPDX-License-Identifier: MIT
#include "head_deadline.h"

#include <sys/socket.h>


namespace bgrm_tool {

namespace {

// How often the watch looks; a late head is ended within this of its deadline.
constexpr std::chrono::milliseconds k_check_interval{100};

}  // namespace

// The thread starts inside the initialiser list and uses the mutex, map and flag at once, so those
// members must be declared before watcher_.
head_deadline::head_deadline(std::chrono::duration<double> limit)
    : limit_(std::chrono::duration_cast<clock::duration>(limit)), watcher_([this] { watch(); }) {}

head_deadline::~head_deadline() {
    {
        // Setting the flag under the lock keeps the watcher from missing the wake-up; the lock is
        // released before join because watch needs it to return.
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    stop_.notify_all();
    watcher_.join();
}

void head_deadline::opened(const void *key, int fd) {
    const std::lock_guard<std::mutex> lock(mutex_);
    connections_[key] = watched{fd, true, clock::now()};
}

void head_deadline::head_arrived(const void *key) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = connections_.find(key);
    if (found != connections_.end()) found->second.waiting_for_head = false;
}

void head_deadline::request_ended(const void *key) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = connections_.find(key);
    if (found == connections_.end()) return;
    // The wait restarts here, so idle time between requests on a kept connection counts against
    // the limit too.
    found->second.waiting_for_head = true;
    found->second.since = clock::now();
}

// Must come before the descriptor is closed, or the watcher could shut down a reused number.
void head_deadline::closed(const void *key) {
    const std::lock_guard<std::mutex> lock(mutex_);
    connections_.erase(key);
}

std::size_t head_deadline::ended() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return ended_;
}

void head_deadline::watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_.wait_for(lock, k_check_interval, [this] { return stopping_; })) {
        const clock::time_point now = clock::now();
        for (auto &[key, connection] : connections_) {
            if (!connection.waiting_for_head || now - connection.since < limit_) continue;
            // The server sees the end of the stream and closes the
            // connection in its own thread; the descriptor stays its.
            shutdown(connection.fd, SHUT_RDWR);
            // Ends and counts the connection once; its entry stays until closed.
            connection.waiting_for_head = false;
            ++ended_;
        }
    }
}

}  // namespace bgrm_tool
