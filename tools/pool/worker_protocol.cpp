// SPDX-License-Identifier: MIT
#include "worker_protocol.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <limits>

namespace bgrm_tool {

namespace {

// Turns messages into bytes and back, and jobs and results into messages. A message is a list of
// strings, each sent as a four-byte length, lowest byte first, and then its bytes; a field of 300
// bytes starts with 2C 01 00 00. One message travels as one record of the socket, so no outer
// length is needed. The builders and parsers for jobs and results agree on the order and number of
// fields, and a parser returns nothing if one field is wrong.
void append_length(std::string &bytes, std::size_t length) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
}

// The caller makes sure that four bytes are left at this position. The cast to unsigned char
// matters: a byte such as 0x90 could otherwise be sign-extended and set all the higher bits.
std::size_t read_length(const std::string &bytes, std::size_t at) {
    std::size_t length = 0;
    for (int i = 0; i < 4; ++i) length |= static_cast<std::size_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return length;
}

// Takes plain digits only, without sign or space. Eighteen digits stay below 10^18, which fits in
// 64 signed bits, so the sum cannot overflow before the range is checked.
std::optional<std::int64_t> parse_number(const std::string &text, std::int64_t low, std::int64_t high) {
    if (text.empty() || text.size() > 18) return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value < low || value > high) return std::nullopt;
    return value;
}

}  // namespace

bool send_message(int fd, const message &fields) {
    std::string bytes;
    for (const std::string &field : fields) {
        append_length(bytes, field.size());
        bytes += field;
    }
    // Checked before sending, because receive_message rejects a longer record.
    if (bytes.size() > k_max_message_bytes) return false;
    for (;;) {
        // MSG_NOSIGNAL turns a vanished peer into an error return; without it SIGPIPE could end
        // this process.
        const ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent == static_cast<ssize_t>(bytes.size())) return true;
        if (sent < 0 && errno == EINTR) continue;
        return false;
    }
}

std::optional<message> receive_message(int fd) {
    // One byte more than the limit, so that an oversized record shows by its count instead of
    // being cut to a length that looks valid.
    std::string bytes(k_max_message_bytes + 1, '\0');
    ssize_t got;
    do {
        got = recv(fd, bytes.data(), bytes.size(), 0);
    } while (got < 0 && errno == EINTR);
    // Zero is taken as the end of the channel, so a message needs at least one field.
    if (got <= 0 || static_cast<std::size_t>(got) > k_max_message_bytes) return std::nullopt;
    bytes.resize(static_cast<std::size_t>(got));

    message fields;
    std::size_t at = 0;
    while (at < bytes.size()) {
        if (bytes.size() - at < 4) return std::nullopt;
        const std::size_t length = read_length(bytes, at);
        at += 4;
        // Compared with what is left, not as at + length, which could wrap. With 10 bytes and at =
        // 4, a length of 6 fits and 7 is rejected.
        if (length > bytes.size() - at) return std::nullopt;
        fields.push_back(bytes.substr(at, length));
        at += length;
    }
    return fields;
}

// The order here must match the indexes in parse_job_message, and a new setting also changes the
// count of 14 there.
message job_message(const job_request &job) {
    const image_job_settings &s = job.settings;
    return {"job",
            job.input,
            job.output,
            std::to_string(static_cast<int>(s.kind)),
            std::to_string(s.background.r),
            std::to_string(s.background.g),
            std::to_string(s.background.b),
            s.orient ? "1" : "0",
            std::to_string(s.max_pixels),
            std::to_string(s.jpeg_quality),
            s.allow_truncated ? "1" : "0",
            s.refine ? "1" : "0",
            s.decontaminate ? "1" : "0",
            s.clear_transparent ? "1" : "0"};
}

std::optional<job_request> parse_job_message(const message &fields) {
    // The count comes first, since every index below depends on it.
    if (fields.size() != 14 || fields[0] != "job") return std::nullopt;
    // Enumerators are sent as numbers; both ends are the same binary.
    const auto kind = parse_number(fields[3], 0, 255);
    const auto r = parse_number(fields[4], 0, 255), g = parse_number(fields[5], 0, 255),
               b = parse_number(fields[6], 0, 255);
    const auto orient = parse_number(fields[7], 0, 1);
    const auto max_pixels = parse_number(fields[8], 1, std::numeric_limits<std::int64_t>::max());
    const auto quality = parse_number(fields[9], 1, 100);
    const auto allow_truncated = parse_number(fields[10], 0, 1);
    const auto refine = parse_number(fields[11], 0, 1), decontaminate = parse_number(fields[12], 0, 1);
    const auto clear_transparent = parse_number(fields[13], 0, 1);
    // One bad field rejects the whole job, so no setting silently falls back to a default.
    if (!kind || !r || !g || !b || !orient || !max_pixels || !quality || !allow_truncated || !refine ||
        !decontaminate || !clear_transparent)
        return std::nullopt;
    job_request job;
    job.input = fields[1];
    job.output = fields[2];
    job.settings.kind = static_cast<output_kind>(*kind);
    job.settings.background = {static_cast<uint8_t>(*r), static_cast<uint8_t>(*g), static_cast<uint8_t>(*b)};
    job.settings.orient = *orient == 1;
    job.settings.max_pixels = static_cast<std::uint64_t>(*max_pixels);
    job.settings.jpeg_quality = static_cast<int>(*quality);
    job.settings.allow_truncated = *allow_truncated == 1;
    job.settings.refine = *refine == 1;
    job.settings.decontaminate = *decontaminate == 1;
    job.settings.clear_transparent = *clear_transparent == 1;
    return job;
}

message done_message(const job_result &result) {
    // The reason is sent even when it is empty, so that the count stays at three.
    return {"done", std::to_string(static_cast<int>(result.failure)), result.reason};
}

// An empty return makes worker_process::run treat the worker as died.
std::optional<job_result> parse_done_message(const message &fields) {
    if (fields.size() != 3 || fields[0] != "done") return std::nullopt;
    const auto failure = parse_number(fields[1], 0, 255);
    if (!failure) return std::nullopt;
    return job_result{static_cast<job_failure>(*failure), fields[2]};
}

}  // namespace bgrm_tool
