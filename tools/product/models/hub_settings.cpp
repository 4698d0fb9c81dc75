// SPDX-License-Identifier: MIT
#include "hub_settings.h"

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <fstream>

#include "file_names.h"

namespace bgrm_tool {

// Turns a set of environment variables into one hub_settings value. Each variable is read through
// a lookup function, so the same code serves the process environment and any other source of
// values. Folders are worked out in a chain, from HOME to the cache home to the hub's home, and
// the later cache and token defaults build on the earlier results, so that order matters. Problems
// do not stop the reading: note() gathers them in settings.problem, and the other fields are still
// filled in.
const char k_default_hub_endpoint[] = "https://huggingface.co";

namespace {

constexpr double k_default_timeout_seconds = 10;
// Bounds the read in read_token, so a path that names a huge or endless file cannot fill the
// memory.
constexpr std::size_t k_max_token_file_size = 64 * 1024;

// Null and "" both come out as "", which is why the code below only needs to test for empty.
std::string value_of(const environment_lookup &variable, const char *name) {
    const char *value = variable(name);
    return value ? value : "";
}

std::string trimmed(const std::string &text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    return text.substr(begin, end - begin);
}

// "~" and "~/..." as the user's home, as the field's client expands them.
std::string expanded(const std::string &path, const std::string &home) {
    // Without a home there is nothing to put in place of '~', so the path stays as written.
    // "~name/x" is also left alone.
    if (home.empty() || path.empty() || path[0] != '~') return path;
    if (path.size() == 1 || path[1] == '/') return home + path.substr(1);
    return path;
}

bool is_true(const std::string &value) {
    const std::string v = lower_case(trimmed(value));
    return v == "1" || v == "true" || v == "yes" || v == "on";
}

// Seconds as a number, maybe with a fraction; "" when it is good, with ms
// set, otherwise the problem.
std::string read_timeout(const environment_lookup &variable, const char *name, long &ms) {
    const std::string text = trimmed(value_of(variable, name));
    // Stays in force when the variable is unset or blank.
    double seconds = k_default_timeout_seconds;
    if (!text.empty()) {
        char *end = nullptr;
        seconds = std::strtod(text.c_str(), &end);
        // "10s" stops at the 's' and "abc" at its first letter, so *end is not the terminator.
        // "inf", "nan" and an overflowing "1e999" get past that test and fail isfinite.
        if (*end != '\0' || !std::isfinite(seconds) || seconds <= 0)
            return std::string(name) + " is not a number of seconds above 0";
    }
    // In double first: the machine that set 1500000000 seconds must not wrap.
    const double wanted = std::ceil(seconds * 1000);
    // Rounding up turns 0.0004 s into 1 ms rather than 0, which libcurl would take as no limit of
    // ours. 1500000000 s is 1.5e12 ms and is held to INT_MAX. On a problem ms is not touched and
    // keeps its default.
    ms = wanted >= double(INT_MAX) ? long(INT_MAX) : long(wanted);
    return "";
}

// The token goes into a header line, where a line break would start another header. Bytes from
// 0x80 up fail whether char is signed (negative) or not. An empty token passes.
bool is_token_text(const std::string &token) {
    for (char c : token)
        if (c <= 0x20 || c >= 0x7f) return false;
    return true;
}

// The token from HF_TOKEN or the token file; "" when it is good.
std::string read_token(const environment_lookup &variable, const std::string &hf_home, std::string &token) {
    // Names the origin of the token in the error, which does not show the token itself.
    std::string source = "HF_TOKEN";
    token = trimmed(value_of(variable, "HF_TOKEN"));
    if (token.empty()) {
        std::string file = value_of(variable, "HF_TOKEN_PATH");
        if (file.empty() && !hf_home.empty()) file = hf_home + "/token";
        if (file.empty()) return "";
        std::ifstream in(file, std::ios::binary);
        if (!in) return "";  // no token file: no token, as for the field's client
        std::string text(k_max_token_file_size, '\0');
        in.read(text.data(), std::streamsize(text.size()));
        // Cuts the buffer to what was read; a short file sets the stream's fail bit, but gcount()
        // is still right.
        text.resize(std::size_t(in.gcount()));
        token = trimmed(text);
        source = "the token file " + file;
    }
    if (!is_token_text(token)) {
        token.clear();
        return source + " holds characters a token cannot have";
    }
    return "";
}

std::string endpoint_problem(const std::string &endpoint) {
    const std::string lower = lower_case(endpoint);
    const std::size_t scheme = lower.compare(0, 8, "https://") == 0 ? 8 : lower.compare(0, 7, "http://") == 0 ? 7 : 0;
    if (scheme == 0 || endpoint.size() == scheme) return "HF_ENDPOINT is not an http:// or https:// address";
    for (char c : endpoint)
        if (c <= 0x20 || c >= 0x7f) return "HF_ENDPOINT is not an http:// or https:// address";
    return "";
}

// Joins problems with "; "; an empty one adds nothing, so results can be passed in without a test.
void note(std::string &problem, const std::string &more) {
    if (more.empty()) return;
    problem += (problem.empty() ? "" : "; ") + more;
}

}  // namespace

hub_settings hub_settings_from(const environment_lookup &variable) {
    hub_settings settings;
    const std::string home = value_of(variable, "HOME");
    std::string cache_home = expanded(value_of(variable, "XDG_CACHE_HOME"), home);
    if (cache_home.empty() && !home.empty()) cache_home = home + "/.cache";
    std::string hf_home = expanded(value_of(variable, "HF_HOME"), home);
    if (hf_home.empty() && !cache_home.empty()) hf_home = cache_home + "/huggingface";

    settings.cache_dir = expanded(value_of(variable, "HF_HUB_CACHE"), home);
    if (settings.cache_dir.empty() && !hf_home.empty()) settings.cache_dir = hf_home + "/hub";
    if (settings.cache_dir.empty()) note(settings.problem, "no cache folder: HF_HUB_CACHE, HF_HOME and HOME are unset");

    std::string endpoint = value_of(variable, "HF_ENDPOINT");
    while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
    // An endpoint made only of slashes is empty by now and leaves the default in place.
    if (!endpoint.empty()) settings.endpoint = endpoint;
    note(settings.problem, endpoint_problem(settings.endpoint));

    settings.offline = is_true(value_of(variable, "HF_HUB_OFFLINE"));
    // Needs hf_home from above for the default token file.
    note(settings.problem, read_token(variable, hf_home, settings.token));
    note(settings.problem, read_timeout(variable, "HF_HUB_ETAG_TIMEOUT", settings.etag_timeout_ms));
    note(settings.problem, read_timeout(variable, "HF_HUB_DOWNLOAD_TIMEOUT", settings.download_timeout_ms));
    return settings;
}

hub_settings hub_settings_from_environment() {
    return hub_settings_from([](const char *name) -> const char * {
        const char *value = std::getenv(name);
        return value && *value ? value : nullptr;
    });
}

}  // namespace bgrm_tool
