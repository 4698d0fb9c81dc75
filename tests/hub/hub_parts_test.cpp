// SPDX-License-Identifier: MIT
// The hub client's parts that need no server: the names it accepts, the
// variables it reads, the CA bundle it picks and the progress line it draws.
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <map>

#include "fixtures.h"
#include "hub_client.h"
#include "hub_names.h"
#include "hub_settings.h"
#include "hub_transfer.h"
#include "loopback_hub.h"

namespace fs = std::filesystem;
using namespace bgrm_tool;

namespace {

// Names a hostile reference or a careless user may give: none may reach the
// network or the file system.
TEST(HubNames, refused_names_fail_before_any_request_or_file) {
    // Each row breaks one rule in one field and keeps the other two valid, so a row that passes
    // points at the rule that was lost. The double dash is refused because the cache folder name
    // joins its parts with "--": org--x/name and org/x--name would both become
    // models--org--x--name.
    const std::vector<hub_file> refused = {
        {"../x", "model.onnx", "main"},       {"org/name/more", "model.onnx", "main"},
        {"name", "model.onnx", "main"},       {"org--x/name", "model.onnx", "main"},
        {"org/.name", "model.onnx", "main"},  {"org/name-", "model.onnx", "main"},
        {"org/na me", "model.onnx", "main"},  {"org/name", "../../x.onnx", "main"},
        {"org/name", "/etc/passwd", "main"},  {"org/name", "onnx//model.onnx", "main"},
        {"org/name", "onnx/./m.onnx", "main"}, {"org/name", "a\\b.onnx", "main"},
        {"org/name", "m\n.onnx", "main"},     {"org/name", "", "main"},
        {"org/name", "model.onnx", "../../x"}, {"org/name", "model.onnx", "ma in"},
        {"org/name", "model.onnx", ""},       {"org/name", "model.onnx", "refs/../x"},
    };
    fixtures::temp_dir dir;
    // The endpoint refuses connections, so a name that got past the check would fail as a
    // connection problem instead of reaching a real hub.
    hub_test::refusing_port nowhere;
    hub_settings settings;
    settings.endpoint = nowhere.endpoint();
    settings.cache_dir = dir.path("hub");
    for (const hub_file &file : refused) {
        const std::string shown = file.repo + " | " + file.path + " | " + file.revision;
        // The check is tried alone and then through the fetch, since a fetch that skipped it would
        // still leave this first expectation green.
        EXPECT_NE(hub_file_problem(file), "") << shown;
        const hub_fetch_result result = fetch_from_hub(file, settings);
        EXPECT_EQ(result.failure, hub_failure::invalid_request) << shown << ": " << result.error;
        // One row carries a newline in its path; the message must escape or omit it to remain a
        // single line on standard error.
        EXPECT_EQ(result.error.find('\n'), std::string::npos) << shown;
    }
    // Looked at once after the whole loop: a single refused name that made the fetch create its
    // cache folder is enough to fail here.
    EXPECT_FALSE(fs::exists(settings.cache_dir));

    // The near neighbours of the refused names: an underscore ending the organisation, a dot
    // inside the name, a plus in the file, and a tag, a ref with slashes and a 40-digit commit as
    // revisions. Only the check runs on them, nothing is fetched.
    const std::vector<hub_file> accepted = {
        {"onnx-community/BiRefNet_lite-ONNX", "onnx/model.onnx", "main"},
        {"PramaLLC/BEN2", "BEN2_Base.onnx", "v1.0"},
        {"Xenova/all-MiniLM-L6-v2", "onnx/model_quantized.onnx", "refs/pr/1"},
        {"a_/b.c", "x+y-z_1.onnx", "751bff37182d3f1213fa05d7196b954e230abad9"},
    };
    for (const hub_file &file : accepted) EXPECT_EQ(hub_file_problem(file), "") << file.repo;
}

TEST(HubNames, cache_names_follow_the_standard_layout) {
    EXPECT_EQ(repository_folder("onnx-community/BiRefNet-ONNX"), "models--onnx-community--BiRefNet-ONNX");
    // The link is relative to the folder that holds it. From snapshots/COMMIT two steps up reach
    // the repository folder; onnx/fp16 adds two more levels, hence four.
    EXPECT_EQ(blob_link_target("model.onnx", "ab"), "../../blobs/ab");
    EXPECT_EQ(blob_link_target("onnx/fp16/model.onnx", "ab"), "../../../../blobs/ab");
    // The weak marker and the quotes both go, so the weak and strong forms of a tag give the same
    // value.
    EXPECT_EQ(etag_value("W/\"abc\""), "abc");
    EXPECT_EQ(etag_value("\"abc\""), "abc");
    // A revision has to stay one segment of the URL, so its slashes are encoded, while a file path
    // keeps its slashes and has only the characters within segments encoded.
    EXPECT_EQ(url_encoded_revision("refs/pr/1"), "refs%2Fpr%2F1");
    EXPECT_EQ(url_encoded_path("onnx/a+b.onnx"), "onnx/a%2Bb.onnx");
    EXPECT_EQ(shown_value("a\nb\x80"), "a\\x0Ab\\x80");
}

// One set of variables and the settings it must give. "{dir}" in a variable, or at the start of
// cache_dir, becomes the test's temporary folder, whose path is not known when the cases are
// built. Timeouts are expected in milliseconds, though the variables give seconds.
struct settings_case {
    const char *name;
    std::map<std::string, std::string> variables;
    std::string cache_dir, endpoint, token;
    bool offline;
    long etag_ms, download_ms;
    std::string problem;  // a part of it, "" for none
};

class HubSettings : public ::testing::TestWithParam<settings_case> {};

TEST_P(HubSettings, read_as_the_fields_client_reads_them) {
    const settings_case &c = GetParam();
    fixtures::temp_dir dir;
    std::map<std::string, std::string> variables = c.variables;
    // Done before the settings are read, on a copy because the parameter is const. Only the first
    // "{dir}" of a value is replaced.
    for (auto &[name, value] : variables) {
        const std::size_t at = value.find("{dir}");
        if (at != std::string::npos) value.replace(at, 5, dir.str());
    }
    // These files exist in every case; the variables alone decide which is read. The blanks and
    // newline around the first token must be trimmed, whereas the space inside the second makes it
    // unusable.
    fixtures::write_file(dir.path("token"), "  hf_from_file\n");
    fixtures::write_file(dir.path("bad-token"), "hf_with space\n");
    fs::create_directories(dir.path("home/huggingface"));
    fixtures::write_file(dir.path("home/huggingface/token"), "hf_in_home");
    // Variables come from the map and not from the process, so the HOME or HF_TOKEN of the machine
    // running the test cannot change a result. Null means unset, as with getenv.
    const hub_settings s = hub_settings_from([&](const char *name) -> const char * {
        const auto found = variables.find(name);
        return found == variables.end() ? nullptr : found->second.c_str();
    });
    std::string cache_dir = c.cache_dir;
    if (cache_dir.compare(0, 5, "{dir}") == 0) cache_dir = dir.str() + cache_dir.substr(5);
    EXPECT_EQ(s.cache_dir, cache_dir);
    EXPECT_EQ(s.endpoint, c.endpoint);
    EXPECT_EQ(s.token, c.token);
    EXPECT_EQ(s.offline, c.offline);
    EXPECT_EQ(s.etag_timeout_ms, c.etag_ms);
    EXPECT_EQ(s.download_timeout_ms, c.download_ms);
    // An empty problem needs its own comparison: searching for "" succeeds in any string and would
    // let an unexpected problem pass.
    if (c.problem.empty())
        EXPECT_EQ(s.problem, "");
    else
        EXPECT_NE(s.problem.find(c.problem), std::string::npos) << s.problem;
}

// Timeouts show the conversion: "2.5" becomes 2500, and 1500000000 seconds, too large for an int
// in milliseconds, is held at INT_MAX. Values that are not usable keep the default 10000, and both
// complaints are joined by "; ". An endpoint loses its trailing slashes; one without a scheme is
// kept as given but reported.
INSTANTIATE_TEST_SUITE_P(
    Variables, HubSettings,
    ::testing::Values(
        settings_case{"defaults_from_home", {{"HOME", "/h"}}, "/h/.cache/huggingface/hub", k_default_hub_endpoint, "",
                      false, 10000, 10000, ""},
        settings_case{"xdg_cache_home", {{"HOME", "/h"}, {"XDG_CACHE_HOME", "/x"}}, "/x/huggingface/hub",
                      k_default_hub_endpoint, "", false, 10000, 10000, ""},
        settings_case{"hf_home_with_a_tilde", {{"HOME", "/h"}, {"HF_HOME", "~/hf"}}, "/h/hf/hub", k_default_hub_endpoint,
                      "", false, 10000, 10000, ""},
        settings_case{"hub_cache_before_hf_home", {{"HOME", "/h"}, {"HF_HOME", "/x"}, {"HF_HUB_CACHE", "/c"}}, "/c",
                      k_default_hub_endpoint, "", false, 10000, 10000, ""},
        settings_case{"hf_home_and_its_token_file", {{"HF_HOME", "{dir}/home/huggingface"}},
                      "{dir}/home/huggingface/hub", k_default_hub_endpoint, "hf_in_home", false, 10000, 10000, ""},
        settings_case{"mirror_offline_and_this_machines_timeouts",
                      {{"HOME", "/h"}, {"HF_ENDPOINT", "http://mirror.local:8080//"}, {"HF_HUB_OFFLINE", "YES"},
                       {"HF_HUB_ETAG_TIMEOUT", "1500000000"}, {"HF_HUB_DOWNLOAD_TIMEOUT", "2.5"}},
                      "/h/.cache/huggingface/hub", "http://mirror.local:8080", "", true, INT_MAX, 2500, ""},
        settings_case{"token_variable_before_token_file",
                      {{"HOME", "/h"}, {"HF_TOKEN", " hf_variable\n"}, {"HF_TOKEN_PATH", "{dir}/token"}},
                      "/h/.cache/huggingface/hub", k_default_hub_endpoint, "hf_variable", false, 10000, 10000, ""},
        settings_case{"token_path", {{"HOME", "/h"}, {"HF_TOKEN_PATH", "{dir}/token"}, {"HF_HUB_OFFLINE", "0"}},
                      "/h/.cache/huggingface/hub", k_default_hub_endpoint, "hf_from_file", false, 10000, 10000, ""},
        settings_case{"token_with_a_space_is_refused", {{"HOME", "/h"}, {"HF_TOKEN_PATH", "{dir}/bad-token"}},
                      "/h/.cache/huggingface/hub", k_default_hub_endpoint, "", false, 10000, 10000, "bad-token"},
        settings_case{"timeouts_that_are_not_seconds",
                      {{"HOME", "/h"}, {"HF_HUB_ETAG_TIMEOUT", "-1"}, {"HF_HUB_DOWNLOAD_TIMEOUT", "ten"}},
                      "/h/.cache/huggingface/hub", k_default_hub_endpoint, "", false, 10000, 10000,
                      "HF_HUB_ETAG_TIMEOUT is not a number of seconds above 0; HF_HUB_DOWNLOAD_TIMEOUT"},
        settings_case{"endpoint_without_a_scheme", {{"HOME", "/h"}, {"HF_ENDPOINT", "mirror.local"}},
                      "/h/.cache/huggingface/hub", "mirror.local", "", false, 10000, 10000, "HF_ENDPOINT"},
        settings_case{"no_home_at_all", {}, "", k_default_hub_endpoint, "", false, 10000, 10000, "no cache folder"}),
    [](const ::testing::TestParamInfo<settings_case> &info) { return std::string(info.param.name); });

TEST(HubTransfer, ca_bundle_is_the_users_then_libcurls_then_the_distributions) {
    // The map is captured by value because the returned lambda outlives the parameter, and the
    // pointers it hands out point into that copy.
    const auto lookup = [](std::map<std::string, std::string> variables) {
        return [variables](const char *name) -> const char * {
            const auto found = variables.find(name);
            return found == variables.end() ? nullptr : found->second.c_str();
        };
    };
    // Pretends that exactly one path exists, which makes the choice independent of the
    // distribution running the test.
    const auto only = [](std::string present) { return [present](const std::string &path) { return path == present; }; };
    const std::string debian = "/etc/ssl/certs/ca-certificates.crt", fedora = "/etc/pki/tls/certs/ca-bundle.crt";
    // /mine.pem is returned although the probe says it does not exist: a bundle named by the user
    // is not swapped for another one.
    EXPECT_EQ(ca_bundle_for(debian, lookup({{"CURL_CA_BUNDLE", "/mine.pem"}, {"SSL_CERT_FILE", "/x.pem"}}), only(debian)),
              "/mine.pem");
    EXPECT_EQ(ca_bundle_for(debian, lookup({{"SSL_CERT_FILE", "/x.pem"}}), only(debian)), "/x.pem");
    // An empty answer means libcurl's own bundle is present and needs no override; the next two
    // lines cover that path missing and no path built in.
    EXPECT_EQ(ca_bundle_for(debian, lookup({}), only(debian)), "");
    EXPECT_EQ(ca_bundle_for(debian, lookup({}), only(fedora)), fedora);
    EXPECT_EQ(ca_bundle_for("", lookup({}), only("/etc/ssl/cert.pem")), "/etc/ssl/cert.pem");
}

TEST(DownloadProgress, bar_line_fits_its_width_and_says_size_rate_and_time_left) {
    download_progress progress;
    progress.name = "onnx-community/BiRefNet_lite-ONNX/onnx/model.onnx";
    progress.total = 23000000;
    progress.done = 9400000;
    progress.resumed_from = 0;
    progress.seconds = 2.0;
    const std::string wide = progress_bar_line(progress, 120);
    // Worked out: 9.4 of 23.0 MB is 40.9%, shown as 40 and as 8 of 20 cells; 9.4 MB in 2 s is 4.7
    // MB/s, and the remaining 13.6 MB take 2.9 s, shown as 00:03.
    EXPECT_EQ(wide, "onnx-community/BiRefNet_lite-ONNX/onnx/model.onnx   40% [########------------]  "
                    "9.4/23.0 MB  4.7 MB/s  00:03 left");
    // The limit holds even at width 0, where the line must be empty. From 50 columns up the
    // figures must survive whole, so the name is what gives way.
    for (int width : {80, 50, 30, 12, 0}) {
        const std::string line = progress_bar_line(progress, width);
        EXPECT_LE(line.size(), std::size_t(width)) << line;
        if (width >= 50) {
            EXPECT_NE(line.find("9.4/23.0 MB  4.7 MB/s  00:03 left"), std::string::npos) << line;
        }
    }
    // The figures take 33 columns and the bracketed bar 22, which already exceeds 50 together.
    EXPECT_EQ(progress_bar_line(progress, 50).find("["), std::string::npos) << "the bar goes before the figures";

    // A resumed download's rate counts only what this transfer brought.
    progress.resumed_from = 5400000;
    progress.done = 23000000;
    progress.finished = true;
    // The size is the whole file, but the rate is (23.0 - 5.4) MB over 2.0 s, or 8.8 MB/s;
    // counting the resumed part would give 11.5.
    EXPECT_EQ(progress_done_line(progress),
              "onnx-community/BiRefNet_lite-ONNX/onnx/model.onnx: 23.0 MB in 2.0 s (8.8 MB/s), resumed at 5.4 MB");
    EXPECT_NE(progress_bar_line(progress, 120).find("100% [####################]  23.0/23.0 MB  8.8 MB/s  done"),
              std::string::npos);
}

}  // namespace
