// SPDX-License-Identifier: MIT
// The disk that request bodies on their way in may take, in all and from one
// client address. A body is counted by the bytes it has brought, not by the
// length it declares, so that an upload that comes slowly holds no more
// than it has sent, and no client can fill the space with promises. Its
// declared length is checked against the room left when its head arrives,
// which spares a client an upload that cannot fit now; a body that outgrows
// the room later (others filled it meanwhile) is refused there. A body gives
// its bytes back when it is whole (its file then counts with the queue's) or
// its request ends.
#ifndef BGRM_TOOLS_SERVER_UPLOAD_SPOOL_H
#define BGRM_TOOLS_SERVER_UPLOAD_SPOOL_H

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace bgrm_tool {

struct spool_limits {
    std::uint64_t total = 0;       // bytes of every body on its way in
    std::uint64_t per_client = 0;  // of the bodies from one address
};

struct spool_status {
    std::size_t uploads = 0;  // bodies on their way in
    std::uint64_t bytes = 0;  // that they have brought
};

class upload_spool;

// One body's share, given back when it goes (or on release()).
class spool_place {
public:
    spool_place() = default;
    ~spool_place() { release(); }
    spool_place(spool_place &&other) noexcept;
    spool_place &operator=(spool_place &&other) noexcept;
    spool_place(const spool_place &) = delete;
    spool_place &operator=(const spool_place &) = delete;

    explicit operator bool() const { return spool_ != nullptr; }
    // Counts bytes that have come; false, with the bound passed in refusal,
    // when they do not fit (they are not counted then).
    bool add(std::uint64_t bytes, std::string &refusal);
    void release();

private:
    friend class upload_spool;
    spool_place(upload_spool *spool, std::string client) : spool_(spool), client_(std::move(client)) {}

    upload_spool *spool_ = nullptr;
    std::string client_;
    std::uint64_t bytes_ = 0;
};

class upload_spool {
public:
    explicit upload_spool(spool_limits limits) : limits_(limits) {}
    upload_spool(const upload_spool &) = delete;
    upload_spool &operator=(const upload_spool &) = delete;

    // A place for a body from client that declares length bytes (for a
    // chunked one, the most it may bring); empty, with the bound in
    // refusal, when that many would not fit now.
    spool_place open(const std::string &client, std::uint64_t length, std::string &refusal);

    spool_status status() const;

private:
    friend class spool_place;
    struct share {
        std::uint64_t bytes = 0;
        std::size_t uploads = 0;
    };

    // With the mutex held: why bytes more from client would pass a bound, or "".
    std::string too_much(const share &client, std::uint64_t bytes) const;
    bool add(const std::string &client, std::uint64_t bytes, std::string &refusal);
    void give_back(const std::string &client, std::uint64_t bytes);

    const spool_limits limits_;
    mutable std::mutex mutex_;
    std::uint64_t bytes_ = 0;
    std::size_t uploads_ = 0;
    std::map<std::string, share> by_client_;  // the addresses with a body on its way only
};

}  // namespace bgrm_tool

#endif
