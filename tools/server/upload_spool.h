// SPDX-License-Identifier: MIT
// The disk the request bodies on their way in may take. An upload reserves
// its size (the declared length, or the upload limit for a chunked body)
// when its head arrives, before any byte is stored, and gives it back when
// its body is whole or its request ends, whichever comes first. The
// reservations are bounded in all and per client address, so that slow
// uploads wait for their own bytes without holding a worker's place or the
// disk that other clients need.
#ifndef BGRM_TOOLS_SERVER_UPLOAD_SPOOL_H
#define BGRM_TOOLS_SERVER_UPLOAD_SPOOL_H

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace bgrm_tool {

struct spool_limits {
    std::uint64_t total = 0;       // bytes reserved by every upload at once
    std::uint64_t per_client = 0;  // by the uploads of one address
};

struct spool_status {
    std::size_t uploads = 0;  // bodies on their way in
    std::uint64_t bytes = 0;  // reserved for them
};

class upload_spool;

// One upload's share, given back when it goes (or on release()).
class spool_place {
public:
    spool_place() = default;
    ~spool_place() { release(); }
    spool_place(spool_place &&other) noexcept;
    spool_place &operator=(spool_place &&other) noexcept;
    spool_place(const spool_place &) = delete;
    spool_place &operator=(const spool_place &) = delete;

    explicit operator bool() const { return spool_ != nullptr; }
    void release();

private:
    friend class upload_spool;
    spool_place(upload_spool *spool, std::string client, std::uint64_t bytes)
        : spool_(spool), client_(std::move(client)), bytes_(bytes) {}

    upload_spool *spool_ = nullptr;
    std::string client_;
    std::uint64_t bytes_ = 0;
};

class upload_spool {
public:
    explicit upload_spool(spool_limits limits) : limits_(limits) {}
    upload_spool(const upload_spool &) = delete;
    upload_spool &operator=(const upload_spool &) = delete;

    // Reserves bytes for an upload from client; when that would pass a
    // bound, the place is empty and refusal says which bound.
    spool_place reserve(const std::string &client, std::uint64_t bytes, std::string &refusal);

    spool_status status() const;

private:
    friend class spool_place;
    void give_back(const std::string &client, std::uint64_t bytes);

    const spool_limits limits_;
    mutable std::mutex mutex_;
    std::uint64_t reserved_ = 0;
    std::size_t uploads_ = 0;
    struct share {
        std::uint64_t bytes = 0;
        std::size_t uploads = 0;
    };
    std::map<std::string, share> by_client_;  // the addresses with an upload on its way only
};

}  // namespace bgrm_tool

#endif
