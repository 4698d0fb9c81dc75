// SPDX-License-Identifier: MIT
#include "hub_transfer.h"

#include <curl/curl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "file_names.h"

namespace bgrm_tool {

namespace {

// Sends HEAD and GET requests over one libcurl handle and sorts every outcome into a hub_answer.
// ask() and download() loop over redirects by hand; each hop goes through state::send(), which
// sets the options, runs the transfer and then judges it. While it runs, the libcurl callbacks
// work on a request_state made for that one request: they collect headers, feed the sink and set
// flags that say why they aborted. send() reads those flags before libcurl's own code, which only
// shows that a callback gave up. The handle and error buffer are shared by a session's requests,
// so these must not overlap.
constexpr int k_max_redirects = 10;
constexpr int k_question_attempts = 3;
constexpr std::size_t k_max_header_bytes = 256 * 1024;
// The body of an error or a redirect is read and dropped up to this much.
constexpr std::size_t k_max_dropped_body = 1 << 20;
// Joined at compile time, so BGRM_HUB_CLIENT_VERSION has to be a string literal.
const char k_user_agent[] = "tavrimel-bgrm/" BGRM_HUB_CLIENT_VERSION;

// Where distributions keep their CA bundle: Debian and Ubuntu, Fedora and
// RHEL (old and new), openSUSE, Alpine.
const char *const k_usual_ca_bundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/ca-bundle.pem",
    "/etc/ssl/cert.pem",
};

// libcurl's global set-up, once a process, before the first handle.
void initialise_curl_once() {
    // Sessions may be made on several threads, and call_once lets the others wait until the set-up
    // is done.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct curl_cleanup {
    void operator()(CURL *curl) const { curl_easy_cleanup(curl); }
};
struct slist_cleanup {
    void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};
struct url_cleanup {
    void operator()(CURLU *url) const { curl_url_cleanup(url); }
};
using header_list = std::unique_ptr<curl_slist, slist_cleanup>;

// Appending to a list that is not empty returns the same head. release() therefore comes before
// reset(), which would otherwise free the list it is about to hold. A null result leaves the old
// list as it was and still owned.
void add_header(header_list &list, const std::string &line) {
    curl_slist *grown = curl_slist_append(list.get(), line.c_str());
    if (grown) {
        list.release();
        list.reset(grown);
    }
}

// "scheme://host:port" in lower case with the default port filled in, or ""
// when url does not parse.
std::string origin_of(const std::string &url) {
    std::unique_ptr<CURLU, url_cleanup> parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return "";
    std::string origin;
    for (CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
        char *value = nullptr;
        if (curl_url_get(parsed.get(), part, &value, CURLU_DEFAULT_PORT) != CURLUE_OK) return "";
        origin += lower_case(value) + (part == CURLUPART_PORT ? "" : part == CURLUPART_SCHEME ? "://" : ":");
        curl_free(value);
    }
    return origin;
}

// Errors of a connection that was made and then lost. ask() tries again on these; a timeout is not
// among them, so a silent hub costs one wait and not three.
bool breaks_off(CURLcode code) {
    switch (code) {
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return true;
    default:
        return false;
    }
}

// Overlaps with breaks_off() on purpose: this one chooses how a failure is reported, the other
// whether a question is repeated.
bool is_unreachable(CURLcode code) {
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
        return true;
    default:
        return false;
    }
}

// Takes a length because libcurl's header data has no terminating NUL; it also removes the line's
// CR LF.
std::string trimmed(const char *data, std::size_t size) {
    std::size_t begin = 0;
    while (begin < size && std::isspace(static_cast<unsigned char>(data[begin]))) ++begin;
    while (size > begin && std::isspace(static_cast<unsigned char>(data[size - 1]))) --size;
    return std::string(data + begin, size - begin);
}

std::string seconds_text(std::chrono::milliseconds ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", double(ms.count()) / 1000);
    return text;
}

// The first byte of "bytes FIRST-LAST/TOTAL", or -1.
long long content_range_start(const std::string &value) {
    const char prefix[] = "bytes ";
    if (value.compare(0, sizeof prefix - 1, prefix) != 0) return -1;
    const char *digits = value.c_str() + sizeof prefix - 1;
    if (!std::isdigit(static_cast<unsigned char>(*digits))) return -1;
    char *end = nullptr;
    const long long first = std::strtoll(digits, &end, 10);
    return *end == '-' ? first : -1;
}

}  // namespace

// Finds the CA file to hand to libcurl, where "" means that libcurl's own default stays. A file
// named by a variable wins without a check that it exists, so a mistyped path shows up as an error
// instead of being passed over. Next comes the compiled-in place if it is there, then the first
// usual place that exists. The lookup and the file test are parameters, so the choice itself
// touches neither environment nor disk.
std::string ca_bundle_for(const std::string &compiled_in, const environment_lookup &variable,
                          const std::function<bool(const std::string &)> &exists) {
    for (const char *name : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
        const char *value = variable(name);
        if (value && *value) return value;
    }
    if (!compiled_in.empty() && exists(compiled_in)) return "";
    for (const char *place : k_usual_ca_bundles)
        if (exists(place)) return place;
    return "";
}

// One request's traffic as the callbacks see it.
struct request_state {
    header_map headers;
    std::size_t header_bytes = 0;
    bool headers_too_large = false;
    download_sink *sink = nullptr;  // null for a HEAD
    // Where the body must begin: the size of the sink when the Range header was made, or 0 without
    // one.
    std::uint64_t range_start = 0;
    // Set at the first body bytes, so the status and the range are judged once per request.
    bool body_decided = false;
    bool body_kept = false;
    std::size_t dropped = 0;
    std::string body_problem;  // why the body was refused
    bool sink_failed = false;
    bool stopped = false;
    // Points to the caller's function, which has to outlive the request.
    const std::function<bool()> *keep_going = nullptr;
    CURL *curl = nullptr;
    // A download's stall: no byte for this long ends it (0 for a HEAD).
    std::chrono::milliseconds stall_limit{0};
    std::chrono::steady_clock::time_point last_byte = std::chrono::steady_clock::now();
    bool stalled = false;
};

// What a session keeps between requests. The handle holds the open connections, and libcurl is
// given the address of error, so this object must stay in place while requests run.
struct hub_http_session::state {
    std::unique_ptr<CURL, curl_cleanup> curl;
    std::string token;
    std::string hub_origin;
    std::string ca_bundle;
    std::string ca_dir;
    long etag_timeout_ms;
    long download_timeout_ms;
    char error[CURL_ERROR_SIZE] = {};

    // Sends one request; the answer's redirect target, if any, in next_url.
    hub_answer send(const std::string &url, bool head, request_state &request, std::string &next_url);
    void set_common_options(const std::string &url, bool head, request_state &request, header_list &headers);
};

namespace {

// libcurl calls this once for each header line. Returning anything but the number of bytes
// received aborts the transfer, and headers_too_large then tells send() the cause.
std::size_t on_header(char *data, std::size_t size, std::size_t count, void *user) {
    auto &request = *static_cast<request_state *>(user);
    const std::size_t bytes = size * count;
    request.last_byte = std::chrono::steady_clock::now();
    request.header_bytes += bytes;
    if (request.header_bytes > k_max_header_bytes) {
        request.headers_too_large = true;
        return 0;
    }
    if (bytes >= 5 && std::memcmp(data, "HTTP/", 5) == 0) {
        // A new response (after a 100 Continue, say): its own headers only.
        request.headers.clear();
        return bytes;
    }
    const char *colon = static_cast<const char *>(std::memchr(data, ':', bytes));
    // The blank line that ends the headers has no colon and is passed over.
    if (!colon) return bytes;
    const std::string name = lower_case(trimmed(data, std::size_t(colon - data)));
    // Only the first colon splits, so a URL as value stays whole. Names are in lower case for
    // lookups such as "content-range", and a repeated header keeps its last value.
    request.headers[name] = trimmed(colon + 1, bytes - std::size_t(colon + 1 - data));
    return bytes;
}

// Decides, at the body's first bytes, whether it is the file's (kept) or an
// error's or a redirect's (dropped).
bool decide_body(request_state &request) {
    request.body_decided = true;
    long status = 0;
    curl_easy_getinfo(request.curl, CURLINFO_RESPONSE_CODE, &status);
    // Returns true with body_kept still false: the body is read and dropped, and the sink is not
    // touched by an error page or a redirect.
    if (!request.sink || (status != 200 && status != 206)) return true;
    // A 200 after a Range request means that the server sends the whole file. With 100 of 300
    // bytes in hand, appending would give 400, so the sink is emptied first.
    if (status == 200 && request.sink->size() > 0 && !request.sink->restart()) {
        request.sink_failed = true;
        return false;
    }
    if (status == 206) {
        const auto range = request.headers.find("content-range");
        const long long start = range == request.headers.end() ? -1 : content_range_start(range->second);
        // A missing or unreadable Content-Range counts as -1 and is refused like a wrong start.
        // The sign is tested before the cast, which would turn -1 into a huge number.
        if (start < 0 || std::uint64_t(start) != request.range_start) {
            // What is in hand is not trusted to match what the server has.
            request.sink->restart();
            request.body_problem = "the server sent a part that starts elsewhere than asked";
            return false;
        }
    }
    request.body_kept = true;
    return true;
}

std::size_t on_body(char *data, std::size_t size, std::size_t count, void *user) {
    auto &request = *static_cast<request_state *>(user);
    const std::size_t bytes = size * count;
    request.last_byte = std::chrono::steady_clock::now();
    // Returning 0 for bytes that did arrive makes libcurl end the transfer with a write error; the
    // flags set by decide_body() tell send() why.
    if (!request.body_decided && !decide_body(request)) return 0;
    if (!request.body_kept) {
        request.dropped += bytes;
        // Past the limit the transfer is given up instead of reading an endless error page.
        return request.dropped > k_max_dropped_body ? 0 : bytes;
    }
    if (!request.sink->append(data, bytes)) {
        request.sink_failed = true;
        return 0;
    }
    return bytes;
}

// Called by libcurl about once a second at least, bytes or not.
int on_progress(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto &request = *static_cast<request_state *>(user);
    // Both the pointer and the function may be empty, which means nobody asks to stop.
    if (request.keep_going && *request.keep_going && !(*request.keep_going)()) {
        request.stopped = true;
        return 1;
    }
    // libcurl's own low-speed limit averages over seconds past, so a burst
    // before a stall would hide it for a while; this counts from the last byte.
    if (request.stall_limit.count() > 0 && std::chrono::steady_clock::now() - request.last_byte > request.stall_limit) {
        request.stalled = true;
        return 1;
    }
    return 0;
}

}  // namespace

void hub_http_session::state::set_common_options(const std::string &url, bool head, request_state &request,
                                                 header_list &headers) {
    CURL *handle = curl.get();
    // It clears all options, so a HEAD's CURLOPT_NOBODY and total timeout do not carry over to a
    // download. Everything a request needs has to be set again below.
    curl_easy_reset(handle);  // keeps the connections, so the download reuses the question's
    error[0] = '\0';
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed by ask() and download(), so that the token is decided anew for each
    // address and the headers of each hop can be read.
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    // Without this libcurl may use signals for timeouts, which does not go with several threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(handle, CURLOPT_USERAGENT, k_user_agent);
    // HTTP/1.1, as the field's clients speak it: a proxy that drops HTTP/2
    // streams (one did here) then has nothing to drop.
    curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    if (!ca_bundle.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, ca_bundle.c_str());
    if (!ca_dir.empty()) curl_easy_setopt(handle, CURLOPT_CAPATH, ca_dir.c_str());
    // The size the hub announces is the stored file's, so no compression.
    add_header(headers, "Accept-Encoding: identity");
    // The token goes to the hub's own origin and not to a storage host it redirects to. Scheme and
    // port count: http on port 80 does not match an https hub on 443.
    if (!token.empty() && origin_of(url) == hub_origin) add_header(headers, "Authorization: Bearer " + token);
    // libcurl keeps the pointer and does not copy the list, so each header must be added before
    // this and send() must hold the list until the transfer ends.
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &request);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &request);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &request);
    // on_progress is not called at all unless this is 0, and with it stopping and stall detection
    // would go.
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    if (head) {
        curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
        curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, etag_timeout_ms);
        // Bounds the whole request, connecting included; each attempt and each hop in ask() gets
        // the full time again.
        curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, etag_timeout_ms);
    } else {
        // A download may take long; what must not happen is a stall (on_progress).
        curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, download_timeout_ms);
        request.stall_limit = std::chrono::milliseconds(download_timeout_ms);
    }
}

hub_answer hub_http_session::state::send(const std::string &url, bool head, request_state &request,
                                         std::string &next_url) {
    header_list headers;
    request.curl = curl.get();
    if (request.sink && request.sink->size() > 0) {
        // Offsets count from 0: with 100 bytes in hand "bytes=100-" asks for the first missing
        // one. decide_body() holds the answer to this number.
        request.range_start = request.sink->size();
        add_header(headers, "Range: bytes=" + std::to_string(request.range_start) + "-");
    }
    set_common_options(url, head, request, headers);
    // Kept to tell below whether this request added anything to the sink.
    const std::uint64_t size_before = request.sink ? request.sink->size() : 0;
    // Restarts the stall clock, so time spent on the set-up does not count.
    request.last_byte = std::chrono::steady_clock::now();
    const CURLcode code = curl_easy_perform(curl.get());

    hub_answer answer;
    answer.headers = request.headers;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &answer.status);
    // A stall comes first, since libcurl would only report an abort by callback. Its error buffer
    // is more precise than the generic text for the code, but may be empty.
    std::string reason = request.stalled ? "no data came for " + seconds_text(request.stall_limit) + " s"
                         : error[0]      ? error
                                         : curl_easy_strerror(code);
    if (code == CURLE_SSL_CACERT_BADFILE || code == CURLE_PEER_FAILED_VERIFICATION)
        reason += " (CURL_CA_BUNDLE or SSL_CERT_FILE can name the CA certificates to trust)";
    // Kept apart from end, because a lost connection can end as cut or unreachable, and ask()
    // repeats a question on this flag alone.
    answer.broke_off = breaks_off(code) && !request.stopped;
    // The flags go before the code: each of these cases also gives a libcurl error, and testing
    // that first would report a user's stop as a failed transfer.
    if (request.stopped) {
        answer.end = transfer_end::stopped;
        answer.reason = "stopped";
    } else if (request.headers_too_large) {
        answer.end = transfer_end::unusable;
        answer.reason = "an answer with more than 256 kB of headers";
    } else if (!request.body_problem.empty()) {
        answer.end = transfer_end::unusable;
        answer.reason = request.body_problem;
    } else if (request.sink_failed) {
        answer.end = transfer_end::failed;
        answer.reason = "the download was not stored";
    } else if ((code != CURLE_OK || request.stalled) && request.sink && request.body_kept &&
               request.sink->size() > size_before) {
        // Part of the file was added before the transfer failed, so a later download() into the
        // same sink can go on from there.
        answer.end = transfer_end::cut;
        answer.reason = reason;
    } else if (code != CURLE_OK) {
        // Reached when no file bytes were gained. Lost connections, timeouts and stalls count as
        // unreachable, other errors, such as a refused certificate, as failed.
        answer.end = is_unreachable(code) || breaks_off(code) || request.stalled ? transfer_end::unreachable
                                                                                : transfer_end::failed;
        answer.reason = reason;
    } else {
        // Any HTTP status counts as answered, 404 and 500 included; judging it is left to the
        // caller.
        answer.end = transfer_end::answered;
        // Receives the absolute URL that libcurl would have followed, even for a relative Location
        // header. The text belongs to the handle, so it is copied into next_url at once.
        char *location = nullptr;
        if (answer.status >= 300 && answer.status < 400 &&
            curl_easy_getinfo(curl.get(), CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location)
            next_url = location;
    }
    return answer;
}

hub_http_session::hub_http_session(const hub_settings &settings) : state_(std::make_unique<state>()) {
    // Has to come before curl_easy_init().
    initialise_curl_once();
    // May give null; the constructor does not report it, but ask() and download() check for it and
    // return failed.
    state_->curl.reset(curl_easy_init());
    state_->token = settings.token;
    state_->hub_origin = origin_of(settings.endpoint);
    state_->etag_timeout_ms = settings.etag_timeout_ms;
    state_->download_timeout_ms = settings.download_timeout_ms;
    const char *compiled_in = nullptr;
    if (state_->curl) curl_easy_getinfo(state_->curl.get(), CURLINFO_CAINFO, &compiled_in);
    const auto variable = [](const char *name) -> const char * { return std::getenv(name); };
    state_->ca_bundle = ca_bundle_for(compiled_in ? compiled_in : "", variable, [](const std::string &path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0;
    });
    const char *ca_dir = std::getenv("SSL_CERT_DIR");
    if (ca_dir) state_->ca_dir = ca_dir;
}

// Defined here, where state is a complete type, as destroying it requires.
hub_http_session::~hub_http_session() = default;

// Asks with HEAD about a file and follows redirects as long as they stay on the hub. It ends at
// the first final answer, at a failure, or at a redirect to another origin, whose target becomes
// download_url while status and headers remain those of the hub.
hub_answer hub_http_session::ask(const std::string &url, const std::function<bool()> &keep_going) {
    if (!state_->curl) return {transfer_end::failed, "libcurl could not start", 0, {}, ""};
    std::string current = url;
    // Hop 0 is the first address, so this allows 11 requests and 10 redirects.
    for (int hop = 0; hop <= k_max_redirects; ++hop) {
        std::string next;
        hub_answer answer;
        // Three tries at most, and a second only after a connection that broke off. The answer of
        // the last try is the one used.
        for (int attempt = 0; attempt < k_question_attempts && (attempt == 0 || answer.broke_off); ++attempt) {
            // A new state for each try, so headers and flags of a broken one do not mix into the
            // next.
            request_state request;
            request.keep_going = &keep_going;
            answer = state_->send(current, true, request, next);
        }
        answer.download_url = current;
        if (answer.end == transfer_end::answered && answer.status >= 300 && answer.status < 400 && next.empty())
            return {transfer_end::unusable, "a redirect without a target", answer.status, answer.headers, current};
        // Comes before next is compared with the hub's origin, as "" is no address to follow.
        if (answer.end != transfer_end::answered || next.empty()) return answer;
        // A redirect out of the hub leads to the bytes; the headers that
        // describe them came with it.
        if (origin_of(next) != state_->hub_origin) {
            answer.download_url = next;
            return answer;
        }
        current = next;
    }
    return {transfer_end::unusable, "more than 10 redirects", 0, {}, ""};
}

// Fetches the body into sink and follows redirects to any origin. The sink's size is read again at
// each hop, so the Range header goes along to the final address. There is no retry here: a broken
// transfer is returned as it ended, and calling again with the same sink resumes it.
hub_answer hub_http_session::download(const std::string &url, download_sink &sink,
                                      const std::function<bool()> &keep_going) {
    if (!state_->curl) return {transfer_end::failed, "libcurl could not start", 0, {}, ""};
    std::string current = url;
    for (int hop = 0; hop <= k_max_redirects; ++hop) {
        request_state request;
        request.keep_going = &keep_going;
        request.sink = &sink;
        std::string next;
        hub_answer answer = state_->send(current, false, request, next);
        answer.download_url = current;
        // A failure, a final status or a redirect without a target ends the loop; the caller has
        // to look at status, since only 200 and 206 fill the sink.
        if (answer.end != transfer_end::answered || next.empty()) return answer;
        current = next;
    }
    return {transfer_end::unusable, "more than 10 redirects", 0, {}, ""};
}

}  // namespace bgrm_tool
