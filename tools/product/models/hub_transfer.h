// SPDX-License-Identifier: MIT
// The model hub's HTTP side, over libcurl: asking the hub about a file (a
// HEAD, whose headers carry the commit, the SHA-256 and the size) and
// downloading it, resumed with a Range where a part is there already.
// Redirects are followed here, not by libcurl, so that the token goes only
// to the hub's own origin (scheme, host and port of HF_ENDPOINT), never to a
// blob store it redirects to.
#ifndef BGRM_TOOLS_HUB_TRANSFER_H
#define BGRM_TOOLS_HUB_TRANSFER_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "hub_settings.h"

namespace bgrm_tool {

// Header names in lower case; a repeated header keeps its last value.
using header_map = std::map<std::string, std::string>;

// How a request ended.
enum class transfer_end {
    answered,     // an HTTP status came back (see status)
    unreachable,  // no answer: the name did not resolve, the connection was refused or timed out
    cut,          // the download broke off after some of the body came (a part to resume from)
    unusable,     // an answer that breaks the rules: a header flood, a redirect loop, a wrong part
    failed,       // anything else: TLS, a proxy, another scheme, the sink's own failure
    stopped,      // keep_going said to stop
};

struct hub_answer {
    transfer_end end = transfer_end::failed;
    std::string reason;  // why, when it did not end as answered
    long status = 0;
    header_map headers;  // of the last response
    // Where the file's bytes are: the target of a redirect that leaves the
    // hub's origin (a blob store), else the URL that answered.
    std::string download_url;
    // The connection broke after it was made (a proxy that drops a stream,
    // a server that closes without an answer): worth trying again.
    bool broke_off = false;
};

// Where a download's body goes.
class download_sink {
public:
    virtual ~download_sink() = default;
    // Bytes in hand: the Range starts there.
    virtual std::uint64_t size() const = 0;
    // The server sends the whole file after all: start from nothing.
    virtual bool restart() = 0;
    // false stops the transfer; the sink keeps its own reason.
    virtual bool append(const char *data, std::size_t size) = 0;
};

class hub_http_session {
public:
    explicit hub_http_session(const hub_settings &settings);
    ~hub_http_session();
    hub_http_session(const hub_http_session &) = delete;
    hub_http_session &operator=(const hub_http_session &) = delete;

    // HEAD url, following redirects within the hub's origin; at most
    // HF_HUB_ETAG_TIMEOUT a request, asked up to three times when the
    // connection breaks off.
    hub_answer ask(const std::string &url, const std::function<bool()> &keep_going);

    // GET url into sink, from sink.size() on, following redirects; a stall
    // of HF_HUB_DOWNLOAD_TIMEOUT ends it. A status other than 200 or 206 is
    // answered (its body is dropped); a 206 must start where asked.
    hub_answer download(const std::string &url, download_sink &sink, const std::function<bool()> &keep_going);

private:
    struct state;
    std::unique_ptr<state> state_;
};

// The CA bundle a TLS connection verifies against: $CURL_CA_BUNDLE, else
// $SSL_CERT_FILE, else "" (libcurl's own) when libcurl's compiled-in file
// exists, else the first of the usual places on Linux distributions that
// exists (a wheel runs where Debian's path may be missing).
std::string ca_bundle_for(const std::string &compiled_in, const environment_lookup &variable,
                          const std::function<bool(const std::string &)> &exists);

}  // namespace bgrm_tool

#endif
