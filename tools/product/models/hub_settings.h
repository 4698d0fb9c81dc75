// SPDX-License-Identifier: MIT
// Where the model hub is and how it is reached, read from the variables the
// field's own client reads, so that one environment serves both:
//   HF_ENDPOINT              the hub (default https://huggingface.co; a mirror)
//   HF_HUB_CACHE             the cache, else $HF_HOME/hub, else
//                            ${XDG_CACHE_HOME:-~/.cache}/huggingface/hub
//   HF_HUB_OFFLINE           1, true, yes or on (any case): no network at all
//   HF_TOKEN                 the token, else the file $HF_TOKEN_PATH, else
//                            $HF_HOME/token (HF_HOME default
//                            ${XDG_CACHE_HOME:-~/.cache}/huggingface)
//   HF_HUB_ETAG_TIMEOUT      seconds for the hub's answer about a file (default 10)
//   HF_HUB_DOWNLOAD_TIMEOUT  seconds a download may stall (default 10)
// An empty variable counts as unset. Proxies come from https_proxy,
// http_proxy and no_proxy, which libcurl reads itself.
#ifndef BGRM_TOOLS_HUB_SETTINGS_H
#define BGRM_TOOLS_HUB_SETTINGS_H

#include <functional>
#include <string>

namespace bgrm_tool {

extern const char k_default_hub_endpoint[];

struct hub_settings {
    std::string endpoint = k_default_hub_endpoint;  // without a trailing '/'
    std::string cache_dir;                          // the hub's standard cache
    bool offline = false;
    std::string token;  // "" when there is none
    // In milliseconds, at most INT_MAX (24.8 days, as far as libcurl counts):
    // longer ones are held to that.
    long etag_timeout_ms = 10000;
    long download_timeout_ms = 10000;
    // A variable that cannot be used, as a phrase naming it; a fetch with
    // these settings fails with it rather than guess.
    std::string problem;
};

// A variable's value, or nullptr when it is unset.
using environment_lookup = std::function<const char *(const char *name)>;

hub_settings hub_settings_from(const environment_lookup &variable);

// The same from this process's environment.
hub_settings hub_settings_from_environment();

}  // namespace bgrm_tool

#endif
