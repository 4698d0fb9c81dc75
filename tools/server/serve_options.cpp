// SPDX-License-Identifier: MIT
#include "serve_options.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <vector>

namespace bgrm_tool {

namespace {

std::optional<double> parse_seconds(const std::string &text) {
    char *end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !std::isfinite(value) || value <= 0 || value > 24 * 3600) return std::nullopt;
    return value;
}

std::optional<std::size_t> parse_count(const std::string &text, std::size_t high) {
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const std::size_t value = std::stoul(text);
    if (value < 1 || value > high) return std::nullopt;
    return value;
}

// "50M", "200k", "1G" or plain bytes; decimal units, as the help says.
std::optional<std::size_t> parse_size(std::string text) {
    std::size_t unit = 1;
    if (!text.empty()) {
        switch (text.back()) {
        case 'k': case 'K': unit = 1000; break;
        case 'm': case 'M': unit = 1000 * 1000; break;
        case 'g': case 'G': unit = 1000 * 1000 * 1000; break;
        default: break;
        }
        if (unit != 1) text.pop_back();
    }
    const auto count = parse_count(text, 999999999);
    if (!count || *count > (std::size_t(1) << 40) / unit) return std::nullopt;
    return *count * unit;
}

// ADDR:PORT, with an IPv6 address in brackets.
bool parse_listen(const std::string &text, serve_options &options) {
    std::string host, port;
    if (!text.empty() && text[0] == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const std::size_t colon = text.rfind(':');
        if (colon == std::string::npos) return false;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    unsigned char address[16];
    const bool numeric = inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1;
    if (!numeric && host != "localhost") return false;
    if (port == "0") {
        options.port = 0;
    } else {
        const auto number = parse_count(port, 65535);
        if (!number) return false;
        options.port = static_cast<int>(*number);
    }
    options.host = host;
    return true;
}

bool needs_value(const std::string &name) {
    static const std::vector<std::string> with_value{"--listen", "-m", "--model", "-j", "--jobs", "--queue",
                                                     "--max-upload", "--max-pixels", "--max-connections",
                                                     "--max-client-connections", "--timeout", "--read-timeout",
                                                     "--upload-timeout", "--upload-space", "--client-upload-space",
                                                     "--start-timeout", "--token-file"};
    for (const std::string &n : with_value)
        if (n == name) return true;
    return false;
}

std::string set_option(serve_options &o, const std::string &name, const std::string &value) {
    if (value.empty()) return "option '" + name + "' needs a non-empty value";
    const std::string bad = "bad value for " + name + ": '" + value + "'";
    if (name == "--listen") return parse_listen(value, o) ? "" : bad + " (ADDR:PORT with a numeric address, or localhost)";
    if (name == "-m" || name == "--model") o.model = value;
    else if (name == "-j" || name == "--jobs") o.jobs = value;
    else if (name == "--token-file") o.token_file = value;
    else if (name == "--queue") {
        const auto v = parse_count(value, 100000);
        if (!v) return bad;
        o.queue = *v;
    } else if (name == "--max-pixels") {
        const auto v = parse_count(value, 999999999);
        if (!v) return bad + " (a whole number of pixels)";
        o.max_pixels = *v;
    } else if (name == "--max-connections" || name == "--max-client-connections") {
        const auto v = parse_count(value, 1000000);
        if (!v) return bad;
        (name == "--max-connections" ? o.max_connections : o.max_client_connections) = static_cast<unsigned>(*v);
    } else if (name == "--max-upload") {
        const auto v = parse_size(value);
        if (!v) return bad;
        o.max_upload = *v;
    } else if (name == "--upload-space" || name == "--client-upload-space") {
        const auto v = parse_size(value);
        if (!v) return bad;
        (name == "--upload-space" ? o.upload_space : o.client_upload_space) = *v;
    } else {
        const auto v = parse_seconds(value);
        if (!v) return bad;
        (name == "--timeout"           ? o.timeout_seconds
         : name == "--read-timeout"   ? o.read_timeout_seconds
         : name == "--upload-timeout" ? o.upload_timeout_seconds
                                      : o.start_timeout_seconds) = *v;
    }
    return "";
}

// The upload space by default, and that one upload of the largest size fits
// a client's share, and a client's share the whole.
std::string settle_upload_space(serve_options &o) {
    if (o.client_upload_space == 0) o.client_upload_space = 4 * std::uint64_t(o.max_upload);
    if (o.upload_space == 0) o.upload_space = std::max<std::uint64_t>(20 * std::uint64_t(o.max_upload), o.client_upload_space);
    if (o.client_upload_space < o.max_upload) return "--client-upload-space must be at least --max-upload";
    if (o.upload_space < o.client_upload_space) return "--upload-space must be at least --client-upload-space";
    return "";
}

}  // namespace

serve_parse_result parse_serve_options(int argc, const char *const argv[]) {
    serve_parse_result result;
    serve_options &o = result.options;
    for (int i = 2; i < argc; ++i) {
        std::string word = argv[i];
        std::string value;
        bool attached = false;
        if (word.rfind("--", 0) == 0) {
            const std::size_t equals = word.find('=');
            if (equals != std::string::npos) {
                value = word.substr(equals + 1);
                word.resize(equals);
                attached = true;
            }
        }
        if (word == "-h" || word == "--help") o.help = true;
        else if (word == "-q" || word == "--quiet") o.quiet = true;
        else if (word == "--no-auth") o.no_auth = true;
        else if (needs_value(word)) {
            if (!attached) {
                if (i + 1 >= argc) {
                    result.error = "option '" + word + "' needs a value";
                    return result;
                }
                value = argv[++i];
            }
            result.error = set_option(o, word, value);
            if (!result.error.empty()) return result;
            continue;
        } else {
            result.error = word.rfind("-", 0) == 0 ? "unknown option '" + word + "'" : "unexpected argument '" + word + "'";
            return result;
        }
        if (attached) {
            result.error = "option '" + word + "' takes no value";
            return result;
        }
    }
    if (!o.token_file.empty() && o.no_auth) result.error = "--token-file and --no-auth cannot be used together";
    if (result.error.empty()) result.error = settle_upload_space(o);
    return result;
}

bool is_loopback_host(const std::string &host) {
    if (host == "localhost" || host == "::1") return true;
    in_addr v4;
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    return false;
}

std::string serve_help_text() {
    return
        "Usage: bgrm serve [OPTIONS]\n"
        "Serves background removal over HTTP/1.1, with a web page at /.\n"
        "\n"
        "Options:\n"
        "      --listen ADDR:PORT  where to listen (default 127.0.0.1:8080; [::1]:8080\n"
        "                          for IPv6; port 0 takes a free one). An address\n"
        "                          other than a loopback one needs --token-file or\n"
        "                          --no-auth\n"
        "  -m, --model MODEL       a model name or an ONNX file (default: as for bgrm)\n"
        "  -j, --jobs N|auto       worker processes (default auto, as for bgrm)\n"
        "      --queue N           images that may wait for a worker (default 4 x\n"
        "                          workers), counted once their upload is whole;\n"
        "                          past that, requests get 503 with Retry-After\n"
        "      --max-upload SIZE   largest request body, in bytes or with k, M, G\n"
        "                          (decimal; default 50M); larger ones get 413\n"
        "      --upload-space SIZE disk that the bodies on their way in may take in\n"
        "                          all (default 20 x --max-upload); a body that would\n"
        "                          not fit gets 503 with Retry-After\n"
        "      --client-upload-space SIZE\n"
        "                          the same for the bodies from one address (default\n"
        "                          4 x --max-upload; raise it behind a reverse proxy)\n"
        "      --max-pixels N      refuse images of more than N pixels as decoded\n"
        "                          (default 67108864, 2^26, a quarter of bgrm's); 413\n"
        "      --max-connections N connections open at once (default 1000)\n"
        "      --max-client-connections N\n"
        "                          connections open at once from one address (default\n"
        "                          100; raise it behind a reverse proxy)\n"
        "      --timeout SECONDS   longest wait plus processing of an image (default 60);\n"
        "                          past it the request gets 504\n"
        "      --start-timeout SECONDS\n"
        "                          longest a worker may take to load the model\n"
        "                          (default 120); a slower one is stopped, like one\n"
        "                          that dies while it starts\n"
        "      --read-timeout SECONDS\n"
        "                          longest silence of a client (default 10); a\n"
        "                          request's head must come whole within it, and a\n"
        "                          body past it at 1 kB/s or more; else the\n"
        "                          connection is closed\n"
        "      --upload-timeout SECONDS\n"
        "                          longest time for a request's body to come whole\n"
        "                          (default 300); past it, 408 and the connection\n"
        "                          is closed\n"
        "      --token-file FILE   require 'Authorization: Bearer TOKEN' on /v1/remove\n"
        "                          and /metrics; TOKEN is the file's first line (at\n"
        "                          least 16 characters; the file must not be readable\n"
        "                          by others)\n"
        "      --no-auth           allow a non-loopback address without a token\n"
        "  -q, --quiet             no line per request on standard error\n"
        "  -h, --help              show this help and exit\n"
        "\n"
        "Endpoints:\n"
        "  POST /v1/remove   the image as the body (Content-Type image/* or\n"
        "                    application/octet-stream) or as the multipart/form-data\n"
        "                    field 'image'; query: mask=1 (the mask as a grey PNG),\n"
        "                    background=COLOR (white, black or RRGGBB: over a\n"
        "                    colour), format=png|jpeg, jpeg-quality=1..100,\n"
        "                    allow_truncated=1 (a truncated file is processed as its\n"
        "                    decoder reads it, instead of refused with 400).\n"
        "                    Answers the image, or {\"error\": \"...\"} with 400, 401, 408,\n"
        "                    411, 413, 415, 431, 500, 503 or 504\n"
        "  GET /healthz      workers alive and queue depth, as JSON (503 with no worker)\n"
        "  GET /metrics      Prometheus text format\n"
        "  GET /             the web page\n"
        "\n"
        "SIGTERM or SIGINT stops it: running requests finish, new ones are refused.\n";
}

}  // namespace bgrm_tool
