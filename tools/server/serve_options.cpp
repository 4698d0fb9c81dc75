// SPDX-License-Identifier: MIT
#include "serve_options.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <vector>

#include "request_options.h"

namespace bgrm_tool {

namespace {

// Turns the command line of bgrm serve into serve_options through one table, whose rows pair an
// option's help record with the code that stores it. parse_serve_options looks up each word, then
// sets the row's flag or calls its setter, which returns "" or a complaint; the first complaint
// ends the parse. Rules that span several options wait until the whole line is read, so the order
// of the options does not matter to them. The help text is built from the same table. Some values,
// such as the worker count and the model, are only stored here and checked by run_serve.
std::optional<double> parse_seconds(const std::string &text) {
    char *end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // The test of *end refuses trailing text, as in "10s". strtod also reads "nan", which is false
    // in both comparisons, so only isfinite keeps it out. Fractions such as "0.5" pass, and so
    // does a whole day, 86400, but nothing longer.
    if (text.empty() || *end != '\0' || !std::isfinite(value) || value <= 0 || value > 24 * 3600) return std::nullopt;
    return value;
}

// A whole number from 1 to high, in digits alone: no sign, space or unit. Since 0 is refused, the
// options can use 0 for "not given".
std::optional<std::size_t> parse_count(const std::string &text, std::size_t high) {
    // At most nine digits, so stoul below can neither overflow nor throw. Leading zeros count
    // towards the nine.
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
        // The suffix is cut from the function's own copy: "50M" leaves "50" and gives 50000000. A
        // lone "M" leaves "", which parse_count refuses.
        if (unit != 1) text.pop_back();
    }
    const auto count = parse_count(text, 999999999);
    // The limit is 2^40 bytes, divided by the unit so that the product below is known to fit
    // before it is made: "1099G" passes and "1100G" does not. Without a suffix the nine digits of
    // parse_count are the limit, so 1000000000 has to be written "1G".
    if (!count || *count > (std::size_t(1) << 40) / unit) return std::nullopt;
    return *count * unit;
}

// ADDR:PORT, with an IPv6 address in brackets.
bool parse_listen(const std::string &text, serve_options &options) {
    // Both parts are checked before either is stored, so options are left as they were whenever
    // this returns false.
    std::string host, port;
    if (!text.empty() && text[0] == '[') {
        const std::size_t close = text.find(']');
        // In "[::1]:8080" the bracket closes at 4 and the colon must follow at 5; the host is then
        // "::1" and the port "8080". "[::1]" alone is refused for want of a port.
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const std::size_t colon = text.rfind(':');
        if (colon == std::string::npos) return false;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    // Sixteen bytes hold an IPv6 address, the larger of the two kinds. The bytes are not used:
    // inet_pton serves only to tell whether the host is numeric, and no name but localhost is
    // accepted.
    unsigned char address[16];
    const bool numeric = inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1;
    if (!numeric && host != "localhost") return false;
    // Handled apart because parse_count refuses 0. An empty port, or one above 65535, fails in the
    // other branch.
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

// Reads an option's value into the options; "" or what is wrong with it.
using value_setter = std::string (*)(serve_options &, const std::string &);

// For example "'5x' is not a size such as 50M"; the parser puts "bad value for --max-upload: "
// before it.
std::string bad_value(const std::string &value, const char *expected) {
    return "'" + value + "' is not " + expected;
}

// One option: its record and what reads its value (nullptr for a flag, set
// through the flag member). Adding an option is adding a row: the parser,
// serve --help, the manual page and docs/serve.md all read this table.
struct serve_option_def {
    option_record record;
    // A plain function pointer, so the lambdas in the table must capture nothing.
    value_setter set;
    // Each row has exactly one of set and flag. The parser tests flag first and otherwise calls
    // set without a check, so a row with neither would crash it.
    bool serve_options::*flag;
};

// Rows are searched from the top and their records are handed on in this order. A row that takes a
// value ends with a setter and nullptr, a flag with nullptr and a member of serve_options.
const serve_option_def k_serve_options[] = {
    {{'\0', "listen", "ADDR:PORT",
      "where to listen (default 127.0.0.1:8080; [::1]:8080 for IPv6; port 0 takes a free one). An address other "
      "than a loopback one needs --token-file or --no-auth",
      nullptr, "security.md"},
     [](serve_options &o, const std::string &v) {
         return parse_listen(v, o) ? std::string() : bad_value(v, "ADDR:PORT with a numeric address, or localhost");
     },
     nullptr},
    {{'m', "model", "MODEL",
      "a model reference as for bgrm: a name, hf:ORG/NAME[/FILE][@REVISION] or an ONNX file (default: as for "
      "bgrm); fetched and prepared before the workers start",
      "BGRM_MODEL", "models.md#model-references"},
     [](serve_options &o, const std::string &v) {
         // Any non-empty text is accepted; run_serve resolves it, and a bad reference is reported
         // there as a failed start.
         o.model = v;
         return std::string();
     },
     nullptr},
    {{'\0', "models", "DIR", "a folder searched first for models by name, as for bgrm", "BGRM_MODELS",
      "models.md#a-folder-of-models"},
     [](serve_options &o, const std::string &v) {
         o.models_dir = v;
         return std::string();
     },
     nullptr},
    {{'j', "jobs", "N|auto", "worker processes (default auto: one per 4 usable CPUs, 1 to 3, as the memory allows)",
      nullptr, "#workers"},
     [](serve_options &o, const std::string &v) {
         // Kept as text: run_serve parses it, so a bad count is still a usage error but is worded
         // there.
         o.jobs = v;
         return std::string();
     },
     nullptr},
    {{'\0', "queue", "N",
      "images that may wait for a worker (default 4 x workers), counted once their upload is whole; past that, "
      "requests get 503 with Retry-After",
      nullptr, nullptr},
     [](serve_options &o, const std::string &v) {
         // Never 0 when given, which lets run_serve take 0 as the sign to use four times the
         // workers.
         const auto n = parse_count(v, 100000);
         if (!n) return bad_value(v, "a count from 1 to 100000");
         o.queue = *n;
         return std::string();
     },
     nullptr},
    {{'\0', "max-upload", "SIZE",
      "largest request body, in bytes or with k, M, G (decimal; default 50M); larger ones get 413", nullptr, nullptr},
     [](serve_options &o, const std::string &v) {
         // The two upload spaces are measured against this value, but only after the loop, so it
         // may come before or after them.
         const auto n = parse_size(v);
         if (!n) return bad_value(v, "a size such as 50M");
         o.max_upload = *n;
         return std::string();
     },
     nullptr},
    {{'\0', "upload-space", "SIZE",
      "disk that the bodies on their way in may take in all (default 20 x --max-upload); a body that would not "
      "fit gets 503 with Retry-After",
      nullptr, "security.md#clients"},
     [](serve_options &o, const std::string &v) {
         // Never 0 when given, so settle_upload_space can tell a choice from the default.
         const auto n = parse_size(v);
         if (!n) return bad_value(v, "a size such as 1G");
         o.upload_space = *n;
         return std::string();
     },
     nullptr},
    {{'\0', "client-upload-space", "SIZE",
      "the same for the bodies from one address (default 4 x --max-upload; raise it behind a reverse proxy)",
      nullptr, "security.md#clients"},
     [](serve_options &o, const std::string &v) {
         const auto n = parse_size(v);
         if (!n) return bad_value(v, "a size such as 200M");
         o.client_upload_space = *n;
         return std::string();
     },
     nullptr},
    {{'\0', "max-pixels", "N",
      "refuse images of more than N pixels as decoded (default 67108864, 2^26, a quarter of bgrm's) with 413",
      nullptr, nullptr},
     [](serve_options &o, const std::string &v) {
         // A count, not a size: "64M" is refused here.
         const auto n = parse_count(v, 999999999);
         if (!n) return bad_value(v, "a whole number of pixels");
         o.max_pixels = *n;
         return std::string();
     },
     nullptr},
    {{'\0', "max-connections", "N", "connections open at once (default 1000)", nullptr, nullptr},
     [](serve_options &o, const std::string &v) {
         // At most 1000000, so the cast to unsigned loses nothing. run_serve may still lower the
         // number to fit the descriptor limit.
         const auto n = parse_count(v, 1000000);
         if (!n) return bad_value(v, "a count from 1 to 1000000");
         o.max_connections = static_cast<unsigned>(*n);
         return std::string();
     },
     nullptr},
    {{'\0', "max-client-connections", "N",
      "connections open at once from one address (default 100; raise it behind a reverse proxy)", nullptr, "#limits-and-behaviour"},
     [](serve_options &o, const std::string &v) {
         // May exceed --max-connections without an error; run_serve then uses the smaller of the
         // two.
         const auto n = parse_count(v, 1000000);
         if (!n) return bad_value(v, "a count from 1 to 1000000");
         o.max_client_connections = static_cast<unsigned>(*n);
         return std::string();
     },
     nullptr},
    {{'\0', "timeout", "SECONDS", "longest wait plus processing of an image (default 60); past it the request gets 504",
      nullptr, nullptr},
     [](serve_options &o, const std::string &v) {
         const auto s = parse_seconds(v);
         if (!s) return bad_value(v, "a number of seconds");
         o.timeout_seconds = *s;
         return std::string();
     },
     nullptr},
    {{'\0', "start-timeout", "SECONDS",
      "longest a worker may take to load the model (default 120); a slower one is stopped, like one that dies "
      "while it starts",
      nullptr, "#limits-and-behaviour"},
     [](serve_options &o, const std::string &v) {
         // run_serve rounds this to whole milliseconds, 2.5 to 2500.
         const auto s = parse_seconds(v);
         if (!s) return bad_value(v, "a number of seconds");
         o.start_timeout_seconds = *s;
         return std::string();
     },
     nullptr},
    {{'\0', "read-timeout", "SECONDS",
      "longest silence of a client (default 10); a request's head must come whole within it, and a body past it "
      "at 1 kB/s or more; else the connection is closed",
      nullptr, "#limits-and-behaviour"},
     [](serve_options &o, const std::string &v) {
         // This one value goes to both the service and the listener.
         const auto s = parse_seconds(v);
         if (!s) return bad_value(v, "a number of seconds");
         o.read_timeout_seconds = *s;
         return std::string();
     },
     nullptr},
    {{'\0', "upload-timeout", "SECONDS",
      "longest time for a request's body to come whole (default 300); past it, 408 and the connection is closed",
      nullptr, "security.md#clients"},
     [](serve_options &o, const std::string &v) {
         const auto s = parse_seconds(v);
         if (!s) return bad_value(v, "a number of seconds");
         o.upload_timeout_seconds = *s;
         return std::string();
     },
     nullptr},
    {{'\0', "token-file", "FILE",
      "require 'Authorization: Bearer TOKEN' on /v1/remove and /metrics; TOKEN is the file's first line (at least "
      "16 characters; the file must not be readable by others)",
      nullptr, "#limits-and-behaviour"},
     [](serve_options &o, const std::string &v) {
         // Only the name is kept; run_serve reads the file. The parser refuses empty values, so a
         // non-empty name here always means that the option was given.
         o.token_file = v;
         return std::string();
     },
     nullptr},
    {{'\0', "no-auth", nullptr, "allow a non-loopback address without a token", nullptr, nullptr}, nullptr,
     &serve_options::no_auth},
    {{'q', "quiet", nullptr, "no line per request on standard error", nullptr, nullptr}, nullptr, &serve_options::quiet},
    {{'h', "help", nullptr, "show this help and exit", nullptr, nullptr}, nullptr, &serve_options::help},
};

// The row a word names: "-m", "--model".
const serve_option_def *find_serve_option(const std::string &word) {
    for (const serve_option_def &def : k_serve_options) {
        // Only whole names match: "--max" finds nothing, even though several options begin with
        // it.
        if (word == std::string("--") + def.record.long_name) return &def;
        // Rows with no short name hold '\0' and are skipped. The word must be exactly the dash and
        // the letter, so "-j4" and joined flags such as "-qh" are unknown options.
        if (def.record.short_name && word == std::string("-") + def.record.short_name) return &def;
    }
    return nullptr;
}

// The upload space by default, and that one upload of the largest size fits
// a client's share, and a client's share the whole.
std::string settle_upload_space(serve_options &o) {
    // The client's share is settled first because the default for the whole depends on it. With
    // --max-upload 50M they become 200M and 1G; with --client-upload-space 2G the whole rises to
    // 2G, so a default never fails the checks below.
    if (o.client_upload_space == 0) o.client_upload_space = 4 * std::uint64_t(o.max_upload);
    if (o.upload_space == 0)
        o.upload_space = std::max<std::uint64_t>(20 * std::uint64_t(o.max_upload), o.client_upload_space);
    // Only values given on the command line can fail here: --client-upload-space 200M with
    // --max-upload 300M, for one, could never take an upload of the largest size.
    if (o.client_upload_space < o.max_upload) return "--client-upload-space must be at least --max-upload";
    if (o.upload_space < o.client_upload_space) return "--upload-space must be at least --client-upload-space";
    return "";
}

}  // namespace

serve_parse_result parse_serve_options(int argc, const char *const argv[]) {
    serve_parse_result result;
    serve_options &o = result.options;
    // Starts after the program name and the word "serve".
    for (int i = 2; i < argc; ++i) {
        std::string word = argv[i];
        std::string value;
        bool attached = false;
        // Only long options may carry their value after "=". The first one splits the word, so
        // "--model=a=b" gives "a=b"; "-m=x" stays whole and is unknown.
        if (word.rfind("--", 0) == 0) {
            const std::size_t equals = word.find('=');
            if (equals != std::string::npos) {
                value = word.substr(equals + 1);
                word.resize(equals);
                attached = true;
            }
        }
        const serve_option_def *def = find_serve_option(word);
        if (!def) {
            result.error = word.rfind("-", 0) == 0 ? "unknown option '" + word + "'" : "unexpected argument '" + word + "'";
            return result;
        }
        if (def->flag) {
            if (attached) {
                result.error = "option '" + word + "' takes no value";
                return result;
            }
            // --help too only sets its flag: the rest of the line is still read, and a mistake in
            // it is reported instead of the help.
            o.*def->flag = true;
            continue;
        }
        if (!attached) {
            if (i + 1 >= argc) {
                result.error = "option '" + word + "' needs a value";
                return result;
            }
            // The next word is taken whatever it looks like, so a value may begin with a dash.
            // Advancing i keeps it from being read as an option.
            value = argv[++i];
        }
        // Catches both "--queue=" and an empty word after "--queue", so no setter ever sees an
        // empty value.
        if (value.empty()) {
            result.error = "option '" + word + "' needs a non-empty value";
            return result;
        }
        // A repeated option overwrites the earlier value, so the last one counts.
        const std::string problem = def->set(o, value);
        if (!problem.empty()) {
            result.error = "bad value for " + word + ": " + problem;
            return result;
        }
    }
    if (!o.token_file.empty() && o.no_auth) result.error = "--token-file and --no-auth cannot be used together";
    // Skipped after an error, because settle_upload_space returns "" when all is well and would
    // wipe out the message.
    if (result.error.empty()) result.error = settle_upload_space(o);
    return result;
}

option_records serve_option_records() {
    option_records records;
    for (const serve_option_def &def : k_serve_options) records.push_back(def.record);
    return records;
}

bool is_loopback_host(const std::string &host) {
    // IPv6 loopback is known only by this spelling. A longer form of the same address counts as
    // not loopback, and so needs a token or --no-auth.
    if (host == "localhost" || host == "::1") return true;
    in_addr v4;
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    return false;
}

std::string serve_help_text() {
    // The options and query fields come from their tables, but the endpoints and status codes are
    // written out by hand, so a change of route or status has to be made here as well.
    return std::string(
               "Usage: bgrm serve [OPTIONS]\n"
               "Serves background removal over HTTP/1.1, with a web page at /.\n"
               "\n"
               "Options:\n") +
           help_listing(serve_option_records(), option_syntax::command_line) +
           "\n"
           "Endpoints:\n"
           "  POST /v1/remove   the image as the body (Content-Type image/* or\n"
           "                    application/octet-stream) or as the multipart/form-data\n"
           "                    field 'image'; the query fields below choose the answer.\n"
           "                    Answers the image, or {\"error\": \"...\"} with 400, 401, 408,\n"
           "                    411, 413, 415, 431, 500, 503 or 504\n"
           "  GET /healthz      workers alive and queue depth, as JSON (503 with no worker)\n"
           "  GET /metrics      Prometheus text format\n"
           "  GET /             the web page\n"
           "\n"
           "Query fields of POST /v1/remove (flags take 1 or 0):\n" +
           help_listing(query_field_records(), option_syntax::query) +
           "\n"
           "SIGTERM or SIGINT stops it: running requests finish, new ones are refused.\n";
}

}  // namespace bgrm_tool
