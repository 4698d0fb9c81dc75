// SPDX-License-Identifier: MIT
// The messages between the pool and a worker process, over a Unix socket of
// type SOCK_SEQPACKET, so that one send is one message. A message is a list of
// text fields, each sent as a 4-byte little-endian length and its bytes.
//
//   worker -> pool, once:  "ready"            | "failed" REASON
//   pool -> worker:        "job" INPUT OUTPUT KIND R G B ORIENT MAX_PIXELS JPEG_QUALITY ALLOW_TRUNCATED
//   worker -> pool:        "started"          (the job is in the worker's hands)
//   worker -> pool:        "done" FAILURE REASON
#ifndef BGRM_TOOLS_WORKER_PROTOCOL_H
#define BGRM_TOOLS_WORKER_PROTOCOL_H

#include <optional>
#include <string>
#include <vector>

#include "image_job.h"

namespace bgrm_tool {

using message = std::vector<std::string>;

// Whole messages or nothing; a message that does not fit is refused.
constexpr std::size_t k_max_message_bytes = 64 * 1024;

// Sends one message; false when the peer is gone or the message is too long.
bool send_message(int fd, const message &fields);

// The next message; std::nullopt at the end of the stream, on an error or on
// bytes that do not form a message.
std::optional<message> receive_message(int fd);

struct job_request {
    std::string input;
    std::string output;
    image_job_settings settings;
};

message job_message(const job_request &job);
std::optional<job_request> parse_job_message(const message &fields);

message done_message(const job_result &result);
std::optional<job_result> parse_done_message(const message &fields);

}  // namespace bgrm_tool

#endif
