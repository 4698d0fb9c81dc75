#include "http_service.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <optional>

#include "file_bytes.h"
#include "image_job.h"
#include "job_call.h"
#include "auth.h"
#include "page.h"

namespace bgrm_tool {

namespace {

using httplib::Request;
using httplib::Response;

using service_clock = std::chrono::steady_clock;

// When the headers of the request on this connection's thread were read.
thread_local service_clock::time_point t_request_start;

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

void reply_error(Response &res, int status, const std::string &message) {
    res.status = status;
    res.set_content("{\"error\": " + json_string(message) + "}\n", "application/json");
}

// For a refusal before the body was read: what is left of it on the
// connection is not a request, so the connection ends with the reply.
void refuse_unread(Response &res, int status, const std::string &message) {
    reply_error(res, status, message);
    res.set_header("Connection", "close");
}

void refuse_too_large(Response &res, std::size_t limit) {
    refuse_unread(res, 413, "the request body is larger than the upload limit of " + std::to_string(limit) + " bytes");
}

std::string lower(std::string text) {
    for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string media_type(const Request &req) {
    std::string type = lower(req.get_header_value("Content-Type"));
    type = type.substr(0, type.find(';'));
    type.erase(std::remove_if(type.begin(), type.end(), [](unsigned char c) { return std::isspace(c); }), type.end());
    return type;
}

void replace_all(std::string &text, const std::string &from, const std::string &to) {
    for (std::size_t at = text.find(from); !from.empty() && at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// What the query asks for: the kind of picture and its file type.
struct image_options {
    image_job_settings settings;
    std::string extension = ".png";
    const char *content_type = "image/png";
};

std::optional<bool> parse_flag(const std::string &value) {
    const std::string v = lower(value);
    if (v.empty() || v == "1" || v == "true" || v == "yes") return true;
    if (v == "0" || v == "false" || v == "no") return false;
    return std::nullopt;
}

std::optional<rgb_colour> parse_colour(std::string value) {
    if (!value.empty() && value[0] == '#') value.erase(0, 1);
    if (value.size() == 3) value = {value[0], value[0], value[1], value[1], value[2], value[2]};
    if (value.size() != 6 || value.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return std::nullopt;
    const unsigned long rgb = std::stoul(value, nullptr, 16);
    return rgb_colour{static_cast<uint8_t>(rgb >> 16), static_cast<uint8_t>(rgb >> 8), static_cast<uint8_t>(rgb)};
}

// Fills options from the query; returns "" or what is wrong with it.
std::string parse_image_options(const Request &req, image_options &options) {
    bool mask = false, background = false;
    for (const auto &[name, value] : req.params) {
        if (name == "mask") {
            const auto flag = parse_flag(value);
            if (!flag) return "mask takes 1 or 0";
            mask = *flag;
        } else if (name == "background") {
            const auto colour = parse_colour(value);
            if (!colour) return "background takes a colour as RRGGBB (hex digits)";
            options.settings.background = *colour;
            background = true;
        } else if (name == "allow_truncated") {
            const auto flag = parse_flag(value);
            if (!flag) return "allow_truncated takes 1 or 0";
            options.settings.allow_truncated = *flag;
        } else if (name == "format") {
            const std::string format = lower(value);
            if (format == "png") {
                options.extension = ".png";
                options.content_type = "image/png";
            } else if (format == "jpeg" || format == "jpg") {
                options.extension = ".jpg";
                options.content_type = "image/jpeg";
            } else {
                return "format takes png or jpeg";
            }
        } else {
            return "unknown parameter '" + name + "' (known: mask, background, format, allow_truncated)";
        }
    }
    if (mask && background) return "mask and background cannot be used together";
    options.settings.kind = mask ? output_kind::mask : background ? output_kind::background : output_kind::cutout;
    return "";
}

// The upload on its way to disk, with the body's byte count held to the limit.
class upload_sink {
public:
    upload_sink(const std::string &path, std::size_t limit) : file_(std::fopen(path.c_str(), "wb")), limit_(limit) {}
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
        write_failed_ = write_failed_ || std::fwrite(data, 1, n, file_) != n;
        return !write_failed_;
    }
    // Closes the file; false when it could not be written whole.
    bool finish() {
        const bool closed = std::fclose(file_) == 0;
        file_ = nullptr;
        return closed && !write_failed_;
    }
    bool too_large() const { return too_large_; }
    std::size_t image_bytes() const { return image_bytes_; }

private:
    std::FILE *file_;
    std::size_t limit_;
    std::size_t body_bytes_ = 0;
    std::size_t image_bytes_ = 0;
    bool too_large_ = false;
    bool write_failed_ = false;
};

// The status of a job that the worker ran to its end.
int status_for(const job_result &job) {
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

// Holds one of the places for image requests for as long as it lives.
class admission {
public:
    admission(std::atomic<std::size_t> &in_flight, std::size_t limit) : in_flight_(in_flight) {
        admitted_ = ++in_flight_ <= limit;
    }
    ~admission() { --in_flight_; }
    admission(const admission &) = delete;
    admission &operator=(const admission &) = delete;
    explicit operator bool() const { return admitted_; }

private:
    std::atomic<std::size_t> &in_flight_;
    bool admitted_;
};

// A client's text as the log shows it: bytes that could end the line or
// steer a terminal are replaced.
std::string printable(std::string text) {
    for (char &c : text)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '?';
    return text;
}

}  // namespace

http_service::http_service(service_settings settings, worker_pool &pool, private_directory &files,
                           tool_console &console)
    : settings_(std::move(settings)), pool_(pool), files_(files), console_(console) {}

void http_service::install(httplib::Server &server) {
    server.set_payload_max_length(settings_.max_upload);
    server.set_pre_routing_handler([](const Request &, Response &) {
        t_request_start = service_clock::now();
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server.Get("/", [](const Request &, Response &res) {
        res.set_content(k_index_html, k_index_html_size, "text/html; charset=utf-8");
        // The page's own inline script and style, pictures from blobs it
        // makes, requests to this server only.
        res.set_header("Content-Security-Policy",
                       "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                       "img-src blob: data:; connect-src 'self'; form-action 'none'; base-uri 'none'");
        res.set_header("X-Content-Type-Options", "nosniff");
    });
    server.Get("/healthz", [this](const Request &, Response &res) { health(res); });
    server.Get("/metrics", [this](const Request &req, Response &res) { metrics(req, res); });
    server.Post("/v1/remove", [this](const Request &req, Response &res, const httplib::ContentReader &read) {
        remove_background(req, res, read);
    });
    server.Get("/v1/remove", [](const Request &, Response &res) {
        reply_error(res, 405, "POST the image to /v1/remove");
        res.set_header("Allow", "POST");
    });
    server.set_error_handler(httplib::Server::HandlerWithResponse([](const Request &, Response &res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        const char *text = res.status == 404   ? "no such endpoint"
                           : res.status == 413 ? "the request body is larger than the upload limit"
                           : res.status == 405 ? "method not allowed"
                                               : "bad request";
        reply_error(res, res.status, text);
        return httplib::Server::HandlerResponse::Handled;
    }));
    server.set_exception_handler([](const Request &, Response &res, std::exception_ptr failure) {
        std::string what = "unexpected failure";
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception &e) {
            what = e.what();
        } catch (...) {
        }
        reply_error(res, 500, "internal error: " + what);
    });
    server.set_logger([this](const Request &req, const Response &res) { log_request(req, res); });
}

bool http_service::authorised(const Request &req, Response &res) const {
    if (settings_.token.empty() || bearer_matches(req.get_header_value("Authorization"), settings_.token)) return true;
    refuse_unread(res, 401, "a valid 'Authorization: Bearer TOKEN' header is needed");
    res.set_header("WWW-Authenticate", "Bearer realm=\"bgrm\"");
    return false;
}

void http_service::refuse_busy(Response &res) const {
    const pool_status pool = pool_.status();
    const double per_worker = metrics_.mean_job_seconds() * static_cast<double>(pool.waiting + 1) /
                              static_cast<double>(std::max(1u, pool.alive));
    const long retry = std::clamp<long>(std::lround(std::ceil(per_worker)), 1, 60);
    refuse_unread(res, 503, "the queue is full; try again later");
    res.set_header("Retry-After", std::to_string(retry));
}

void http_service::remove_background(const Request &req, Response &res, const httplib::ContentReader &read_body) {
    const service_clock::time_point start = t_request_start;
    struct observe {
        service_metrics &metrics;
        service_clock::time_point start;
        ~observe() { metrics.observe_image_request(std::chrono::duration<double>(service_clock::now() - start).count()); }
    } observed{metrics_, start};

    if (!authorised(req, res)) return;
    const admission admitted(in_flight_, settings_.admit_limit);
    if (!admitted) return refuse_busy(res);

    image_options options;
    const std::string bad_query = parse_image_options(req, options);
    if (!bad_query.empty()) return refuse_unread(res, 400, bad_query);

    const bool multipart = req.is_multipart_form_data();
    const std::string type = media_type(req);
    if (!multipart && !type.empty() && type != "application/octet-stream" && type.rfind("image/", 0) != 0)
        return refuse_unread(res, 415, "send the image as image/*, application/octet-stream or multipart/form-data");
    const bool chunked = lower(req.get_header_value("Transfer-Encoding")).find("chunked") != std::string::npos;
    if (!chunked) {
        const std::string length = req.get_header_value("Content-Length");
        if (length.empty()) return refuse_unread(res, 411, "a Content-Length header is needed");
        if (length.size() > 19 || length.find_first_not_of("0123456789") != std::string::npos)
            return refuse_unread(res, 400, "bad Content-Length");
        if (std::stoull(length) > settings_.max_upload) return refuse_too_large(res, settings_.max_upload);
    }

    request_files files(files_, options.extension);
    upload_sink sink(files.input(), settings_.max_upload);
    if (!sink.opened()) return refuse_unread(res, 500, "cannot store the upload");
    bool saw_image = false;
    bool in_image = false;
    const bool body_read =
        multipart ? read_body(
                        [&](const httplib::MultipartFormData &part) {
                            in_image = part.name == "image" && !saw_image;
                            saw_image = saw_image || in_image;
                            return true;
                        },
                        [&](const char *data, std::size_t n) { return in_image ? sink.write(data, n) : sink.count(n); })
                  : read_body([&](const char *data, std::size_t n) { return sink.write(data, n); });
    const bool stored = sink.finish();
    if (!body_read || sink.too_large()) {
        if (sink.too_large() || res.status == 413) return refuse_too_large(res, settings_.max_upload);
        return refuse_unread(res, 400, "the request body ended early or is malformed");
    }
    if (!stored) return reply_error(res, 500, "cannot store the upload");
    if (multipart && !saw_image) return reply_error(res, 400, "the form has no field named 'image'");
    if (sink.image_bytes() == 0) return reply_error(res, 400, "the request has no image");

    auto client_text = [&](std::string reason) {
        replace_all(reason, files.input(), "the upload");
        replace_all(reason, files.output(), "the result");
        return reason;
    };
    const job_result checked = check_image_call(files.input(), options.settings);
    if (!checked.ok()) return reply_error(res, status_for(checked), client_text(checked.reason));

    pool_job job{files.input(), files.output(), options.settings,
                 service_clock::now() + std::chrono::duration_cast<service_clock::duration>(settings_.timeout)};
    job_ticket ticket = pool_.submit(std::move(job));
    const pool_result result = pool_.wait(ticket);
    if (!result.ok()) {
        reply_error(res, status_for(result), client_text(result.failure_text()));
        if (result.outcome == pool_outcome::no_worker) res.set_header("Retry-After", "10");
        return;
    }
    metrics_.observe_job(result.seconds);
    std::string image, error;
    if (!read_file_bytes(files.output(), image, error)) return reply_error(res, 500, "cannot read the result");
    res.set_content(std::move(image), options.content_type);
}

void http_service::health(Response &res) const {
    const pool_status pool = pool_.status();
    const bool up = pool.alive > 0;
    res.status = up ? 200 : 503;
    res.set_content(std::string("{\"status\": \"") + (up ? "ok" : "no worker") + "\", \"workers\": " +
                        std::to_string(pool.workers) + ", \"workers_alive\": " + std::to_string(pool.alive) +
                        ", \"queue_depth\": " + std::to_string(pool.waiting) +
                        ", \"running\": " + std::to_string(pool.running) +
                        ", \"in_flight\": " + std::to_string(in_flight_.load()) + "}\n",
                    "application/json");
}

void http_service::metrics(const Request &req, Response &res) const {
    if (!authorised(req, res)) return;
    res.set_content(metrics_.render(pool_.status(), in_flight_.load()), "text/plain; version=0.0.4; charset=utf-8");
}

void http_service::log_request(const Request &req, const Response &res) {
    metrics_.count_request(res.status);
    if (!settings_.log_requests) return;
    const double seconds = std::chrono::duration<double>(service_clock::now() - t_request_start).count();
    char timing[32];
    std::snprintf(timing, sizeof timing, " %.3f s\n", seconds);
    console_.write("bgrm: " + req.remote_addr + " " + printable(req.method) + " " + printable(req.path) + " " +
                   std::to_string(res.status) +
                   timing);
}

}  // namespace bgrm_tool
