// SPDX-License-Identifier: MIT
#include "http_service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "auth.h"
#include "image_job.h"
#include "job_call.h"
#include "page.h"
#include "private_paths.h"
#include "request_options.h"

namespace bgrm_tool {

namespace {

using service_clock = std::chrono::steady_clock;

// A request with more header lines than this, or a larger head (request
// line and headers), is refused (431).
constexpr int k_max_headers = 100;
constexpr std::size_t k_max_head_bytes = 32 * 1024;
// The service knows seven query parameters; a query with more arguments than
// this is refused (400) whatever they are.
constexpr int k_max_query_arguments = 32;
// What is left of a refused request's body is read and thrown away up to
// this many bytes, so that the connection can carry the next request; a
// longer one ends the connection with the reply.
constexpr std::uint64_t k_discard_limit = 1u << 20;
// Past the read timeout, a body that has come slower than this on average
// (bytes a second) ends its connection.
constexpr double k_min_body_rate = 1024;

std::string json_string(const std::string &text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string lower(std::string text) {
    // tolower is undefined for a negative char, hence the cast to unsigned first.
    for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Strips spaces and tabs at both ends. For " 12 " the first kept index is 1 and the last is 2, so
// two characters are taken; text of blanks alone has no first index and gives "".
std::string trimmed(const std::string &text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// A client's text as the log shows it: bytes that could end the line or
// steer a terminal are replaced.
std::string printable(std::string text) {
    for (char &c : text)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '?';
    return text;
}

}  // namespace

// A reply that has been decided but not yet sent. It has no destructor, so a descriptor in file
// must be given to a response or closed by hand; send() does one or the other and then sets the
// field back to -1.
struct reply {
    int status = 200;
    std::string body;
    std::string type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    int file = -1;  // a body sent from this descriptor instead, which the reply then owns
    std::uint64_t file_size = 0;
    bool close = false;  // the connection ends with it
};

namespace {

reply error_reply(int status, const std::string &message) {
    reply r;
    r.status = status;
    r.body = "{\"error\": " + json_string(message) + "}\n";
    return r;
}

// The upload on its way to disk, with the body's byte count held to the limit.
class upload_sink {
public:
    upload_sink(const std::string &path, std::size_t limit) : file_(std::fopen(path.c_str(), "wb")), limit_(limit) {
        if (!file_) error_ = errno;
    }
    ~upload_sink() {
        if (file_) std::fclose(file_);
    }
    upload_sink(const upload_sink &) = delete;
    upload_sink &operator=(const upload_sink &) = delete;

    bool opened() const { return file_ != nullptr; }
    // Counts bytes of the body that are not the image (other form fields).
    bool count(std::size_t n) {
        body_bytes_ += n;
        too_large_ = too_large_ || body_bytes_ > limit_;
        return !too_large_;
    }
    bool write(const char *data, std::size_t n) {
        if (!count(n)) return false;
        image_bytes_ += n;
        if (!write_failed_ && std::fwrite(data, 1, n, file_) != n) fail();
        return !write_failed_;
    }
    // Closes the file; false when it could not be written whole.
    bool finish() {
        if (std::fclose(file_) != 0 && !write_failed_) fail();
        file_ = nullptr;
        return !write_failed_;
    }
    bool too_large() const { return too_large_; }
    bool write_failed() const { return write_failed_; }
    // Why the upload could not be stored (a full disk, say), never where.
    std::string failure() const {
        return std::string("cannot store the upload") + (error_ != 0 ? std::string(": ") + std::strerror(error_) : "");
    }
    std::size_t image_bytes() const { return image_bytes_; }

private:
    std::FILE *file_;
    std::size_t limit_;
    std::size_t body_bytes_ = 0;
    std::size_t image_bytes_ = 0;
    bool too_large_ = false;
    bool write_failed_ = false;
    int error_ = 0;

    void fail() {
        write_failed_ = true;
        error_ = errno;
    }
};

// The status of a job that the worker ran to its end.
int status_for(const job_result &job) {
    // Faults of the picture itself are the client's and give 400, or 413 for one that is too
    // large. Any other failure counts as the server's own.
    switch (job.failure) {
    case job_failure::none:
        return 200;
    case job_failure::not_an_image:
    case job_failure::unsupported_format:
    case job_failure::decode:
    case job_failure::truncated:
        return 400;
    case job_failure::too_large:
        return 413;
    default:
        return 500;
    }
}

int status_for(const pool_result &result) {
    // Only a finished job has a result worth looking into; the other outcomes say that the pool
    // could not bring it to an end, and 503 marks those where trying again may help.
    switch (result.outcome) {
    case pool_outcome::finished:
        return status_for(result.job);
    case pool_outcome::worker_died:
        return 500;
    case pool_outcome::timed_out:
        return 504;
    case pool_outcome::no_worker:
    case pool_outcome::cancelled:
        return 503;
    }
    return 500;
}

// What the head says about the body's framing, and how many lines it has.
struct head_facts {
    int lines = 0;
    int lengths = 0;
    bool lengths_differ = false;
    std::string length;
    int encodings = 0;
    std::string encoding;
    int hosts = 0;
    bool bad_name = false;   // not a token (RFC 9110, 5.1)
    bool bad_value = false;  // a control character other than a tab
};

bool is_token(const char *text) {
    if (!*text) return false;
    for (; *text; ++text) {
        const auto c = static_cast<unsigned char>(*text);
        if (!std::isalnum(c) && !std::strchr("!#$%&'*+-.^_`|~", c)) return false;
    }
    return true;
}

bool has_control(const char *text) {
    for (; *text; ++text) {
        const auto c = static_cast<unsigned char>(*text);
        if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
    }
    return false;
}

MHD_Result note_header(void *cls, MHD_ValueKind, const char *key, const char *value) {
    head_facts &facts = *static_cast<head_facts *>(cls);
    ++facts.lines;
    facts.bad_name = facts.bad_name || !is_token(key);
    facts.bad_value = facts.bad_value || has_control(value ? value : "");
    const std::string name = lower(key);
    const std::string text = trimmed(value ? value : "");
    if (name == "content-length") {
        facts.lengths_differ = facts.lengths_differ || (facts.lengths > 0 && text != facts.length);
        facts.length = text;
        ++facts.lengths;
    } else if (name == "transfer-encoding") {
        facts.encoding = lower(text);
        ++facts.encodings;
    } else if (name == "host") {
        ++facts.hosts;
    }
    return MHD_YES;
}

head_facts read_head(MHD_Connection *connection) {
    head_facts facts;
    MHD_get_connection_values(connection, MHD_HEADER_KIND, note_header, &facts);
    return facts;
}

std::size_t head_bytes(MHD_Connection *connection) {
    const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
    return info ? info->header_size : 0;
}

// What libmicrohttpd leaves to the service of a head that is not plainly
// HTTP/1.1 (it refuses NUL, bare CR and LF, a missing Host and malformed
// lengths itself), and why the body's end cannot be told for certain; or "".
std::string head_fault(const head_facts &facts) {
    if (facts.bad_name) return "a header's name is not a token";
    if (facts.bad_value) return "a header's value holds a control character";
    if (facts.hosts > 1) return "the request has more than one Host header";
    if (facts.lengths_differ) return "the request has Content-Length headers that differ";
    if (facts.lengths > 0 && facts.encodings > 0) return "the request has both Content-Length and Transfer-Encoding";
    if (facts.encodings > 1 || (facts.encodings == 1 && facts.encoding != "chunked"))
        return "only Transfer-Encoding: chunked is accepted";
    return "";
}

// A missing header and an empty one look the same to the caller: both give "".
std::string header(MHD_Connection *connection, const char *name) {
    const char *value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
    return value ? value : "";
}

// Reduces the header to the bare type for comparison: "Image/PNG; q=1" becomes "image/png".
// Without a semicolon find gives npos and the whole text is kept.
std::string media_type(MHD_Connection *connection) {
    std::string type = lower(header(connection, MHD_HTTP_HEADER_CONTENT_TYPE));
    type = type.substr(0, type.find(';'));
    type.erase(std::remove_if(type.begin(), type.end(), [](unsigned char c) { return std::isspace(c); }), type.end());
    return type;
}

std::string client_address(MHD_Connection *connection) {
    const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    // The question mark stays when there is no address or its family is neither IPv4 nor IPv6. The
    // buffer is long enough for the text of both.
    char text[INET6_ADDRSTRLEN] = "?";
    if (info && info->client_addr) {
        const sockaddr *address = info->client_addr;
        if (address->sa_family == AF_INET)
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(address)->sin_addr, text, sizeof text);
        else if (address->sa_family == AF_INET6)
            inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr, text, sizeof text);
    }
    return text;
}

// What the query asks for: the kind of picture and its file type.
struct image_options {
    image_job_settings settings;
    std::string extension = ".png";
    const char *content_type = "image/png";
};

struct query_reading {
    image_request request;
    std::string error;
};

MHD_Result note_query_field(void *cls, MHD_ValueKind, const char *key, const char *value) {
    query_reading &reading = *static_cast<query_reading *>(cls);
    if (!reading.error.empty()) return MHD_NO;
    reading.error = read_query_field(key ? key : "", value ? value : "", reading.request);
    return reading.error.empty() ? MHD_YES : MHD_NO;
}

// Fills options from the query; returns "" or what is wrong with it.
std::string parse_image_options(MHD_Connection *connection, image_options &options) {
    query_reading reading;
    MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, note_query_field, &reading);
    if (!reading.error.empty()) return reading.error;
    const std::string error = apply_image_request(reading.request, option_spelling::query, options.settings);
    if (!error.empty()) return error;
    // The file extension and the content type change together; otherwise the reply would announce
    // a type that is not the one asked for.
    if (reading.request.jpeg) {
        options.extension = ".jpg";
        options.content_type = "image/jpeg";
    }
    return "";
}

MHD_Result note_form_part(void *cls, MHD_ValueKind, const char *key, const char *, const char *, const char *,
                          const char *data, uint64_t, std::size_t size);

}  // namespace

struct request_state {
    service_clock::time_point start = service_clock::now();
    std::string method, path, client;
    // True until answer() is called again for the request. close_at_once() reads it to learn
    // whether a reply can still be queued in the ordinary way.
    bool first_call = true;
    std::uint64_t declared_length = 0;  // 0 too when the body is chunked
    bool chunked = false;
    std::uint64_t body_bytes = 0;

    // The reply once it is decided before the body's end; the rest of the
    // body is then thrown away.
    std::optional<reply> pending;
    std::uint64_t discarded = 0;

    // An image request: its body's share of the upload space while it
    // comes, then its place in the queue.
    bool image = false;
    spool_place spooled;
    bool admitted = false;
    image_options options;
    std::unique_ptr<request_files> files;
    std::unique_ptr<upload_sink> sink;
    MHD_PostProcessor *form = nullptr;
    bool saw_image = false, in_image = false;
    std::thread waiter;
    pool_result result;
    bool job_submitted = false;
    int status = 0;
    std::string detail;  // a failure's whole reason, for the server's log

    // The waiter refers to this object, so it must be joined before any member goes; destroying a
    // thread that is still joinable would also end the program. form is still set only when the
    // request broke off before it was finished.
    ~request_state() {
        if (form) MHD_destroy_post_processor(form);
        if (waiter.joinable()) waiter.join();
    }
};

namespace {

MHD_Result note_form_part(void *cls, MHD_ValueKind, const char *key, const char *, const char *, const char *,
                          const char *data, uint64_t, std::size_t size) {
    request_state &state = *static_cast<request_state *>(cls);
    if (!state.sink) return MHD_NO;
    const bool image_field = key && std::string(key) == "image";
    // One field can arrive in many pieces, each with its own call, so in_image carries over from
    // one to the next. A different field ends it, and saw_image then keeps a later field named
    // image from being written after the first; its bytes only count towards the limit.
    if (!state.in_image && image_field && !state.saw_image) state.in_image = state.saw_image = true;
    else if (state.in_image && !image_field) state.in_image = false;
    const bool kept = state.in_image ? state.sink->write(data, size) : state.sink->count(size);
    return kept ? MHD_YES : MHD_NO;
}

// Writes a short reply straight to the socket, for a connection that ends
// in the middle of a body: libmicrohttpd would read the whole body first.
void write_final_reply(MHD_Connection *connection, const reply &r) {
    const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (!info) return;
    // The text is built by hand because no libmicrohttpd response is used here. Only r.body is
    // sent, never r.file; that is enough because file replies are made in reply_with_result(),
    // which goes through send(). MSG_NOSIGNAL below keeps a client that has already left from
    // raising SIGPIPE, and MSG_DONTWAIT keeps a slow one from holding up the event loop.
    const char *phrase = MHD_get_reason_phrase_for(static_cast<unsigned>(r.status));
    std::string text = "HTTP/1.1 " + std::to_string(r.status) + " " + (phrase ? phrase : "") + "\r\nContent-Type: " +
                       r.type + "\r\nContent-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n";
    for (const auto &[name, value] : r.headers) text += name + ": " + value + "\r\n";
    text += "\r\n" + r.body;
    // A short reply fits the socket's buffer, since nothing else is being sent.
    (void)::send(info->connect_fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace

http_service::http_service(service_settings settings, worker_pool &pool, private_directory &files,
                           tool_console &console)
    : settings_(std::move(settings)), pool_(pool), files_(files), console_(console), spool_(settings_.spool) {}

http_service::~http_service() = default;

void http_service::refuse_new_requests() {
    const std::lock_guard<std::mutex> lock(image_mutex_);
    refusing_ = true;
}

void http_service::wait_for_image_requests() {
    std::unique_lock<std::mutex> lock(image_mutex_);
    image_done_.wait(lock, [this] { return admitted_ == 0; });
}

bool http_service::queue_has_room() const {
    const std::lock_guard<std::mutex> lock(image_mutex_);
    return admitted_ < settings_.admit_limit;
}

bool http_service::admit(request_state &state) {
    {
        const std::lock_guard<std::mutex> lock(image_mutex_);
        if (!refusing_ && admitted_ < settings_.admit_limit) {
            ++admitted_;
            state.admitted = true;
            return true;
        }
        if (refusing_) {
            state.pending = error_reply(503, "the server is stopping");
            state.pending->close = true;
            return false;
        }
    }
    state.pending = busy_reply();
    return false;
}

std::size_t http_service::admitted() const {
    const std::lock_guard<std::mutex> lock(image_mutex_);
    return admitted_;
}

MHD_Result http_service::answer(MHD_Connection *connection, const char *url, const char *method, const char *upload,
                                std::size_t *upload_size, void **request) {
    // The first call carries no body. The state belongs to *request before begin() runs, so
    // completed() frees it however begin() ends.
    if (*request == nullptr) {
        auto state = std::make_unique<request_state>();
        request_state &s = *state;
        *request = state.release();
        return begin(connection, url ? url : "", method ? method : "", s);
    }
    request_state &state = *static_cast<request_state *>(*request);
    state.first_call = false;
    if (*upload_size != 0) {
        // Setting the size to 0 tells libmicrohttpd that the whole piece was taken; otherwise it
        // would offer the rest again.
        const std::size_t size = *upload_size;
        *upload_size = 0;
        return take_body(connection, upload, size, state);
    }
    // A call with no upload data means that the body has ended or that the waiter has resumed the
    // connection. The submitted job is tested first, because image is still true then and
    // finish_image() would otherwise run a second time.
    if (state.job_submitted) return reply_with_result(connection, state);
    if (state.pending) return send(connection, state);
    if (state.image) return finish_image(connection, state);
    state.pending = error_reply(500, "the request was not answered");
    return send(connection, state);
}

void http_service::completed(void **request) {
    auto *state = static_cast<request_state *>(*request);
    *request = nullptr;
    if (!state) return;
    const bool admitted = state->admitted;
    // Its files and its share of the upload space go with it, however it ended.
    delete state;
    if (!admitted) return;
    {
        const std::lock_guard<std::mutex> lock(image_mutex_);
        --admitted_;
    }
    image_done_.notify_all();
}

MHD_Result http_service::begin(MHD_Connection *connection, const std::string &url, const std::string &method,
                               request_state &state) {
    state.method = method;
    state.path = url;
    state.client = client_address(connection);

    const head_facts facts = read_head(connection);
    const std::string fault = head_fault(facts);
    if (!fault.empty()) {
        state.pending = error_reply(400, fault);
        return close_at_once(connection, state);
    }
    if (facts.lines > k_max_headers) {
        state.pending = error_reply(431, "the request has more than " + std::to_string(k_max_headers) + " header lines");
        return close_at_once(connection, state);
    }
    if (head_bytes(connection) > k_max_head_bytes) {
        state.pending = error_reply(431, "the request's head is larger than " + std::to_string(k_max_head_bytes / 1024) + " kB");
        return close_at_once(connection, state);
    }
    if (MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, nullptr, nullptr) > k_max_query_arguments) {
        state.pending = error_reply(400, "the query has more than " + std::to_string(k_max_query_arguments) + " arguments");
        return close_at_once(connection, state);
    }
    state.chunked = facts.encodings > 0;
    if (facts.lengths > 0) state.declared_length = std::strtoull(facts.length.c_str(), nullptr, 10);

    const bool reads = method == "GET" || method == "HEAD";
    bool stopping = false;
    {
        const std::lock_guard<std::mutex> lock(image_mutex_);
        stopping = refusing_;
    }
    if (stopping) {
        state.pending = error_reply(503, "the server is stopping");
        return close_at_once(connection, state);
    }
    if (url == "/v1/remove" && method == "POST") return begin_image(connection, state);

    if (url == "/" && reads) {
        reply page;
        page.body.assign(k_index_html, k_index_html_size);
        page.type = "text/html; charset=utf-8";
        // The page's own inline script and style, pictures from blobs it
        // makes, requests to this server only.
        page.headers = {{"Content-Security-Policy",
                         "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                         "img-src blob: data:; connect-src 'self'; form-action 'none'; base-uri 'none'"},
                        {"X-Content-Type-Options", "nosniff"}};
        state.pending = std::move(page);
    } else if (url == "/healthz" && reads) {
        reply health_reply;
        health_reply.body = health(health_reply.status);
        state.pending = std::move(health_reply);
    } else if (url == "/metrics" && reads) {
        if (!authorised(connection)) {
            state.pending = error_reply(401, "a valid 'Authorization: Bearer TOKEN' header is needed");
            state.pending->headers.emplace_back("WWW-Authenticate", "Bearer realm=\"bgrm\"");
        } else {
            reply text;
            text.body = metrics_.render(pool_.status(), admitted(), spool_.status());
            text.type = "text/plain; version=0.0.4; charset=utf-8";
            state.pending = std::move(text);
        }
    } else if (url == "/v1/remove" || url == "/" || url == "/healthz" || url == "/metrics") {
        state.pending = error_reply(405, url == "/v1/remove" ? "POST the image to /v1/remove" : "method not allowed");
        state.pending->headers.emplace_back("Allow", url == "/v1/remove" ? "POST" : "GET, HEAD");
    } else {
        state.pending = error_reply(404, "no such endpoint");
    }
    if (state.declared_length > k_discard_limit) return close_at_once(connection, state);
    return MHD_YES;
}

MHD_Result http_service::begin_image(MHD_Connection *connection, request_state &state) {
    auto refuse = [&](reply r) {
        state.pending = std::move(r);
        return state.declared_length > k_discard_limit ? close_at_once(connection, state) : MHD_YES;
    };
    if (!authorised(connection)) {
        reply r = error_reply(401, "a valid 'Authorization: Bearer TOKEN' header is needed");
        r.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"bgrm\"");
        return refuse(std::move(r));
    }
    state.options.settings.max_pixels = settings_.max_pixels;
    const std::string bad_query = parse_image_options(connection, state.options);
    if (!bad_query.empty()) return refuse(error_reply(400, bad_query));

    const std::string type = media_type(connection);
    const bool multipart = type == "multipart/form-data";
    if (!multipart && !type.empty() && type != "application/octet-stream" && type.rfind("image/", 0) != 0)
        return refuse(error_reply(415, "send the image as image/*, application/octet-stream or multipart/form-data"));
    if (!state.chunked && header(connection, MHD_HTTP_HEADER_CONTENT_LENGTH).empty())
        return refuse(error_reply(411, "a Content-Length header is needed"));
    if (state.declared_length > settings_.max_upload)
        return refuse(error_reply(413, "the request body is larger than the upload limit of " +
                                           std::to_string(settings_.max_upload) + " bytes"));
    // The queue's places are counted here, not taken: a full queue spares
    // the client its upload, and a slow body holds no place.
    if (!queue_has_room()) return refuse(busy_reply());
    std::string no_room;
    state.spooled = spool_.open(state.client, state.chunked ? settings_.max_upload : state.declared_length, no_room);
    if (!state.spooled) return refuse(spool_reply(no_room));

    state.files = std::make_unique<request_files>(files_, state.options.extension);
    state.sink = std::make_unique<upload_sink>(state.files->input(), settings_.max_upload);
    if (!state.sink->opened()) return refuse(error_reply(500, state.sink->failure()));
    if (multipart) {
        state.form = MHD_create_post_processor(connection, 64 * 1024, note_form_part, &state);
        if (!state.form) return refuse(error_reply(400, "the form has no boundary"));
    }
    state.image = true;
    return MHD_YES;
}

MHD_Result http_service::take_body(MHD_Connection *connection, const char *data, std::size_t size,
                                   request_state &state) {
    state.body_bytes += size;
    const double seconds = std::chrono::duration<double>(service_clock::now() - state.start).count();
    if (seconds > settings_.read_timeout.count() && static_cast<double>(state.body_bytes) < k_min_body_rate * seconds) {
        state.pending = error_reply(408, "the request body came too slowly");
        return close_at_once(connection, state);
    }
    if (seconds > settings_.upload_timeout.count()) {
        char limit[32];
        std::snprintf(limit, sizeof limit, "%g", settings_.upload_timeout.count());
        state.pending = error_reply(408, std::string("the request body did not come whole within ") + limit + " s");
        return close_at_once(connection, state);
    }
    if (state.pending) {
        state.discarded += size;
        return state.discarded > k_discard_limit ? close_at_once(connection, state) : MHD_YES;
    }
    std::string no_room;
    if (!state.spooled.add(size, no_room)) {
        state.pending = spool_reply(no_room);
        return close_at_once(connection, state);
    }
    const bool kept = state.form ? MHD_post_process(state.form, data, size) == MHD_YES : state.sink->write(data, size);
    if (kept) return MHD_YES;
    if (state.sink->too_large())
        state.pending = error_reply(413, "the request body is larger than the upload limit of " +
                                             std::to_string(settings_.max_upload) + " bytes");
    else if (state.sink->write_failed())
        state.pending = error_reply(500, state.sink->failure());
    else
        state.pending = error_reply(400, "the form is malformed");
    return MHD_YES;
}

MHD_Result http_service::finish_image(MHD_Connection *connection, request_state &state) {
    auto answer_now = [&](reply r) {
        state.pending = std::move(r);
        return send(connection, state);
    };
    if (state.form) {
        const bool whole = MHD_destroy_post_processor(state.form) == MHD_YES;
        state.form = nullptr;
        if (!whole) return answer_now(error_reply(400, "the form ended early or is malformed"));
    }
    if (!state.sink->finish()) return answer_now(error_reply(500, state.sink->failure()));
    // The body is whole: from here its file counts with the queue's.
    state.spooled.release();
    const bool multipart = media_type(connection) == "multipart/form-data";
    if (multipart && !state.saw_image) return answer_now(error_reply(400, "the form has no field named 'image'"));
    if (state.sink->image_bytes() == 0) return answer_now(error_reply(400, "the request has no image"));

    const job_result checked = check_image_call(state.files->input(), state.options.settings);
    if (!checked.ok()) {
        state.detail = checked.reason;
        return answer_now(error_reply(status_for(checked), public_reason(checked.reason, state)));
    }
    if (!admit(state)) return send(connection, state);
    pool_job job{state.files->input(), state.files->output(), state.options.settings,
                 service_clock::now() + std::chrono::duration_cast<service_clock::duration>(settings_.timeout)};
    job_ticket ticket = pool_.submit(std::move(job));
    // The connection waits without holding a thread of the server; the
    // waiter wakes it when the job is done.
    MHD_suspend_connection(connection);
    state.job_submitted = true;
    state.waiter = std::thread([this, connection, &state, ticket = std::move(ticket)]() mutable {
        state.result = pool_.wait(ticket);
        MHD_resume_connection(connection);
    });
    return MHD_YES;
}

MHD_Result http_service::reply_with_result(MHD_Connection *connection, request_state &state) {
    state.waiter.join();
    state.job_submitted = false;
    const pool_result &result = state.result;
    if (!result.ok()) {
        state.pending = error_reply(status_for(result), public_reason(result.failure_text(), state));
        state.detail = result.failure_text();
        if (result.outcome == pool_outcome::no_worker) state.pending->headers.emplace_back("Retry-After", "10");
        return send(connection, state);
    }
    metrics_.observe_job(result.seconds);
    // Sent from the file: it stays readable through this descriptor once
    // the request's files are removed.
    const int fd = open(state.files->output().c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || fstat(fd, &info) != 0) {
        if (fd >= 0) close(fd);
        state.pending = error_reply(500, "cannot read the result");
        return send(connection, state);
    }
    reply image;
    image.type = state.options.content_type;
    image.file = fd;
    image.file_size = static_cast<std::uint64_t>(info.st_size);
    state.pending = std::move(image);
    return send(connection, state);
}

// The request's files go before its reply does (a result being sent stays
// readable through its open descriptor), so that a client that has its
// answer finds nothing of its request left on disk.
namespace {

void forget_files(request_state &state) {
    if (state.form) MHD_destroy_post_processor(state.form);
    state.form = nullptr;
    state.sink.reset();
    state.files.reset();
    state.spooled.release();
}

}  // namespace

MHD_Result http_service::send(MHD_Connection *connection, request_state &state) {
    forget_files(state);
    reply &r = *state.pending;
    // A response made from a descriptor takes it over and closes it when it is destroyed. The body
    // text is copied, so the response does not depend on how long the state lives.
    MHD_Response *response =
        r.file >= 0 ? MHD_create_response_from_fd(r.file_size, r.file)
                    : MHD_create_response_from_buffer(r.body.size(), r.body.data(), MHD_RESPMEM_MUST_COPY);
    if (!response) {
        if (r.file >= 0) close(r.file);
        return MHD_NO;
    }
    r.file = -1;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, r.type.c_str());
    for (const auto &[name, value] : r.headers) MHD_add_response_header(response, name.c_str(), value.c_str());
    if (r.close) MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(r.status), response);
    // This drops only the reference held here; a queued response is kept by libmicrohttpd until it
    // has been sent.
    MHD_destroy_response(response);
    state.status = r.status;
    log_request(state);
    return queued;
}

// A refusal whose body is not to be read: before the body, libmicrohttpd
// sends the reply and closes the connection without reading on; in the
// middle of one, the reply is written and the connection dropped.
MHD_Result http_service::close_at_once(MHD_Connection *connection, request_state &state) {
    state.pending->close = true;
    // Later calls come in the middle of a body, when no reply can be queued. The reply is then
    // written by hand and logged here, since send() is passed by, and MHD_NO makes libmicrohttpd
    // drop the connection.
    if (state.first_call) return send(connection, state);
    forget_files(state);
    write_final_reply(connection, *state.pending);
    state.status = state.pending->status;
    log_request(state);
    return MHD_NO;
}

bool http_service::authorised(MHD_Connection *connection) const {
    // With no token set each request passes; otherwise the Authorization header has to match it.
    return settings_.token.empty() || bearer_matches(header(connection, MHD_HTTP_HEADER_AUTHORIZATION), settings_.token);
}

reply http_service::busy_reply() const {
    const pool_status pool = pool_.status();
    const double per_worker = metrics_.mean_job_seconds() * static_cast<double>(pool.waiting + 1) /
                              static_cast<double>(std::max(1u, pool.alive));
    const long retry = std::clamp<long>(std::lround(std::ceil(per_worker)), 1, 60);
    reply r = error_reply(503, "the queue is full; try again later");
    r.headers.emplace_back("Retry-After", std::to_string(retry));
    return r;
}

// An upload that stalls is dropped after a read timeout of silence, so the
// space it took comes free about that often at the latest.
reply http_service::spool_reply(const std::string &reason) const {
    const long retry = std::clamp<long>(std::lround(std::ceil(settings_.read_timeout.count())), 1, 60);
    reply r = error_reply(503, reason + "; try again later");
    r.headers.emplace_back("Retry-After", std::to_string(retry));
    return r;
}

// The request's own files by what they are, then every other path of the
// server's by what lies there.
std::string http_service::public_reason(const std::string &reason, const request_state &state) const {
    std::vector<private_path> paths;
    if (state.files) {
        paths.push_back({state.files->input(), "the upload", "", ""});
        paths.push_back({state.files->output(), "the result", "", ""});
    }
    paths.insert(paths.end(), settings_.private_paths.begin(), settings_.private_paths.end());
    return without_private_paths(reason, paths);
}

std::string http_service::health(int &status) const {
    const pool_status pool = pool_.status();
    const bool up = pool.alive > 0;
    status = up ? 200 : 503;
    return std::string("{\"status\": \"") + (up ? "ok" : "no worker") + "\", \"workers\": " +
           std::to_string(pool.workers) + ", \"workers_alive\": " + std::to_string(pool.alive) +
           ", \"queue_depth\": " + std::to_string(pool.waiting) + ", \"running\": " + std::to_string(pool.running) +
           ", \"in_flight\": " + std::to_string(admitted()) + ", \"uploading\": " +
           std::to_string(spool_.status().uploads) + "}\n";
}

void http_service::log_request(const request_state &state) {
    metrics_.count_request(state.status);
    const double seconds = std::chrono::duration<double>(service_clock::now() - state.start).count();
    if (state.path == "/v1/remove" && state.method == "POST") metrics_.observe_image_request(seconds);
    if (!settings_.log_requests) return;
    char timing[32];
    std::snprintf(timing, sizeof timing, " %.3f s", seconds);
    // A server-side failure's reason as it happened, paths and all.
    const std::string detail = state.status >= 500 && !state.detail.empty() ? ": " + printable(state.detail) : "";
    console_.write("bgrm: " + state.client + " " + printable(state.method) + " " + printable(state.path) + " " +
                   std::to_string(state.status) + timing + detail + "\n");
}

}  // namespace bgrm_tool
