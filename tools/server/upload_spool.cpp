// SPDX-License-Identifier: MIT
#include "upload_spool.h"

#include <utility>

namespace bgrm_tool {

spool_place::spool_place(spool_place &&other) noexcept
    : spool_(std::exchange(other.spool_, nullptr)), client_(std::move(other.client_)), bytes_(other.bytes_) {}

spool_place &spool_place::operator=(spool_place &&other) noexcept {
    if (this != &other) {
        release();
        spool_ = std::exchange(other.spool_, nullptr);
        client_ = std::move(other.client_);
        bytes_ = other.bytes_;
    }
    return *this;
}

void spool_place::release() {
    if (spool_) std::exchange(spool_, nullptr)->give_back(client_, bytes_);
}

spool_place upload_spool::reserve(const std::string &client, std::uint64_t bytes, std::string &refusal) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = by_client_.find(client);
    const std::uint64_t client_bytes = found == by_client_.end() ? 0 : found->second.bytes;
    if (bytes > limits_.total - reserved_) {
        refusal = "the uploads on their way in fill the server's upload space";
        return {};
    }
    if (bytes > limits_.per_client - client_bytes) {
        refusal = "this address's uploads on their way in fill its share of the upload space";
        return {};
    }
    reserved_ += bytes;
    ++uploads_;
    share &mine = by_client_[client];
    mine.bytes += bytes;
    ++mine.uploads;
    return {this, client, bytes};
}

void upload_spool::give_back(const std::string &client, std::uint64_t bytes) {
    const std::lock_guard<std::mutex> lock(mutex_);
    reserved_ -= bytes;
    --uploads_;
    const auto found = by_client_.find(client);
    found->second.bytes -= bytes;
    if (--found->second.uploads == 0) by_client_.erase(found);
}

spool_status upload_spool::status() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return {uploads_, reserved_};
}

}  // namespace bgrm_tool
