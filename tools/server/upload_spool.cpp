// SPDX-License-Identifier: MIT
#include "upload_spool.h"

#include <utility>

namespace bgrm_tool {

// The source is left with a null spool and zero bytes, so its destructor gives nothing back and
// the share is returned once.
spool_place::spool_place(spool_place &&other) noexcept
    : spool_(std::exchange(other.spool_, nullptr)), client_(std::move(other.client_)),
      bytes_(std::exchange(other.bytes_, 0)) {}

spool_place &spool_place::operator=(spool_place &&other) noexcept {
    if (this != &other) {
        // The share held so far must go back before its fields are overwritten, or its upload
        // would stay counted.
        release();
        spool_ = std::exchange(other.spool_, nullptr);
        client_ = std::move(other.client_);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

bool spool_place::add(std::uint64_t bytes, std::string &refusal) {
    if (!spool_ || !spool_->add(client_, bytes, refusal)) return false;
    bytes_ += bytes;
    return true;
}

void spool_place::release() {
    // Clearing spool_ first makes a second call, such as the destructor's, do nothing.
    if (spool_) std::exchange(spool_, nullptr)->give_back(client_, std::exchange(bytes_, 0));
}

std::string upload_spool::too_much(const share &client, std::uint64_t bytes) const {
    // Subtracting cannot wrap, since bytes_ stays within the total, while a sum with a huge
    // declared length could. With a total of 100 and 70 taken, 30 fits and 31 is refused.
    if (bytes > limits_.total - bytes_) return "the uploads on their way in fill the server's upload space";
    if (bytes > limits_.per_client - client.bytes)
        return "this address's uploads on their way in fill its share of the upload space";
    return "";
}

spool_place upload_spool::open(const std::string &client, std::uint64_t length, std::string &refusal) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = by_client_.find(client);
    refusal = too_much(found == by_client_.end() ? share{} : found->second, length);
    if (!refusal.empty()) return {};
    ++uploads_;
    ++by_client_[client].uploads;
    // The place keeps a plain pointer, so the spool must outlive it.
    return {this, client};
}

bool upload_spool::add(const std::string &client, std::uint64_t bytes, std::string &refusal) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // The entry exists because open() made it and it stays until the client's last place is
    // released.
    share &mine = by_client_.at(client);
    refusal = too_much(mine, bytes);
    if (!refusal.empty()) return false;
    bytes_ += bytes;
    mine.bytes += bytes;
    return true;
}

void upload_spool::give_back(const std::string &client, std::uint64_t bytes) {
    const std::lock_guard<std::mutex> lock(mutex_);
    bytes_ -= bytes;
    --uploads_;
    const auto found = by_client_.find(client);
    found->second.bytes -= bytes;
    if (--found->second.uploads == 0) by_client_.erase(found);
}

spool_status upload_spool::status() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return {uploads_, bytes_};
}

}  // namespace bgrm_tool
