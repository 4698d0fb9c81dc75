// SPDX-License-Identifier: MIT
// The hub client against a loopback hub that speaks the model hub's
// protocol (hub_server.py), serving a real model's bytes and small files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "fixtures.h"
#include "hub_client.h"
#include "loopback_hub.h"

namespace fs = std::filesystem;
using namespace bgrm_tool;
using hub_test::loopback_hub;
using hub_test::served_file;

namespace {

const char k_commit[] = "c0ffee0123456789abcdef0123456789abcdef01";
const char k_repo[] = "test/model";
const char k_model_path[] = "onnx/model.onnx";

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// Every file under dir, relative to it.
std::vector<std::string> files_under(const std::string &dir) {
    std::vector<std::string> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); ++it)
        if (!it->is_directory(ec)) files.push_back(it->path().lexically_relative(dir).string());
    std::sort(files.begin(), files.end());
    return files;
}

class HubClient : public ::testing::Test {
protected:
    void SetUp() override {
        // The real bytes of a model: the prepared u2netp, 4.6 MB.
        model_ = fixtures::read_file(BGRM_HUB_FIXTURE_MODEL);
        ASSERT_GT(model_.size(), 4000000u) << BGRM_HUB_FIXTURE_MODEL;
        model_sha_ = hub_test::sha256_hex(model_);
        fixtures::write_file(dir_.path("small.bin"), "small file bytes\n");
    }

    // The model as onnx/model.onnx, redirected to the blob store, with options.
    served_file model_file(const std::string &options = "", const std::string &answer = "redirect") const {
        return {k_repo, k_model_path, BGRM_HUB_FIXTURE_MODEL, answer, options};
    }

    void start(const std::vector<served_file> &files) { hub_ = std::make_unique<loopback_hub>(dir_.str(), k_commit, files); }

    hub_settings settings() const {
        hub_settings s;
        s.endpoint = hub_ ? hub_->endpoint() : "";
        s.cache_dir = dir_.path("cache");
        s.token = "hf_test_token";
        s.etag_timeout_ms = 20000;
        s.download_timeout_ms = 20000;
        return s;
    }

    hub_fetch_result fetch(const hub_file &file, const hub_settings &s) {
        notes_.clear();
        hub_fetch_callbacks callbacks;
        callbacks.log = [this](const std::string &line) { notes_ += line + "\n"; };
        callbacks.progress = [this](const download_progress &p) {
            last_progress_ = p;
            return true;
        };
        return fetch_from_hub(file, s, callbacks);
    }
    hub_fetch_result fetch_model() { return fetch({k_repo, k_model_path}, settings()); }

    std::string repo_dir() const { return dir_.path("cache/models--test--model"); }
    std::string entry() const { return repo_dir() + "/snapshots/" + k_commit + "/" + k_model_path; }
    std::string blob() const { return repo_dir() + "/blobs/" + model_sha_; }

    // Nothing that a fetch would use: no blob, no snapshot entry, no ref.
    void expect_nothing_usable() const {
        for (const std::string &file : files_under(repo_dir()))
            EXPECT_TRUE(contains(file, ".incomplete")) << "left behind: " << file;
    }

    fixtures::temp_dir dir_;
    std::string model_, model_sha_;
    std::unique_ptr<loopback_hub> hub_;
    std::string notes_;
    download_progress last_progress_;
};

TEST_F(HubClient, redirected_file_lands_in_the_standard_layout_and_the_token_stays_with_the_hub) {
    start({model_file()});
    const hub_fetch_result result = fetch_model();
    ASSERT_TRUE(result.ok()) << result.error;
    EXPECT_TRUE(result.downloaded);
    EXPECT_EQ(result.path, entry());
    EXPECT_EQ(result.commit, k_commit);
    EXPECT_EQ(result.sha256, model_sha_);
    EXPECT_EQ(fs::read_symlink(entry()).string(), "../../../blobs/" + model_sha_);
    EXPECT_EQ(fixtures::read_file(entry()), model_);
    EXPECT_EQ(fixtures::read_file(repo_dir() + "/refs/main"), k_commit);
    EXPECT_TRUE(fs::is_regular_file(dir_.path("cache/.locks/models--test--model/" + model_sha_ + ".lock")));
    EXPECT_EQ(fixtures::read_file(dir_.path("cache/CACHEDIR.TAG")).rfind("Signature: 8a477f597d28d172789f06886806bc55\n", 0), 0u);
    EXPECT_EQ(files_under(repo_dir()),
              (std::vector<std::string>{"blobs/" + model_sha_, "refs/main", std::string("snapshots/") + k_commit + "/" + k_model_path}));
    EXPECT_TRUE(last_progress_.finished);
    EXPECT_EQ(last_progress_.done, model_.size());
    EXPECT_EQ(last_progress_.total, model_.size());

    const std::vector<hub_test::logged_request> requests = hub_->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].port, "hub");
    EXPECT_EQ(requests[0].method, "HEAD");
    EXPECT_EQ(requests[0].path, std::string("/test/model/resolve/main/") + k_model_path);
    EXPECT_EQ(requests[0].authorization, "Bearer hf_test_token");
    EXPECT_EQ(requests[1].port, "blob");
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].authorization, "") << "the token went to another origin";
}

TEST_F(HubClient, cached_file_is_used_without_a_download_and_without_the_network) {
    start({model_file()});
    ASSERT_TRUE(fetch_model().ok());

    // Asked again: the hub's answer says the cached file is still the one.
    hub_fetch_result again = fetch_model();
    ASSERT_TRUE(again.ok()) << again.error;
    EXPECT_FALSE(again.downloaded);
    EXPECT_EQ(again.path, entry());
    EXPECT_EQ(hub_->downloads().size(), 1u);
    const std::size_t asked = hub_->requests().size();

    hub_test::refusing_port nowhere;
    hub_settings unreachable = settings();
    unreachable.endpoint = nowhere.endpoint();
    hub_settings offline = settings();
    offline.offline = true;
    const hub_file by_commit{k_repo, k_model_path, k_commit};
    for (const auto &[file, s, note] : {std::make_tuple(hub_file{k_repo, k_model_path}, unreachable, "cannot reach the model hub at"),
                                        std::make_tuple(hub_file{k_repo, k_model_path}, offline, ""),
                                        std::make_tuple(by_commit, settings(), "")}) {
        const hub_fetch_result result = fetch(file, s);
        ASSERT_TRUE(result.ok()) << result.error;
        EXPECT_EQ(result.path, entry());
        EXPECT_EQ(result.commit, k_commit);
        EXPECT_EQ(result.sha256, model_sha_);
        EXPECT_TRUE(std::string(note).empty() ? notes_.empty() : contains(notes_, note)) << notes_;
    }
    EXPECT_EQ(hub_->requests().size(), asked) << "offline, or a cached commit, asked the hub";
}

TEST_F(HubClient, direct_answer_with_an_etag_of_a_commit_needs_no_ref) {
    start({{k_repo, "small.bin", dir_.path("small.bin"), "direct", ""}});
    const hub_fetch_result result = fetch({k_repo, "small.bin", k_commit}, settings());
    ASSERT_TRUE(result.ok()) << result.error;
    const std::string sha = hub_test::sha256_hex("small file bytes\n");
    EXPECT_EQ(result.sha256, sha);
    EXPECT_EQ(fs::read_symlink(result.path).string(), "../../blobs/" + sha);
    EXPECT_EQ(files_under(repo_dir()), (std::vector<std::string>{"blobs/" + sha, std::string("snapshots/") + k_commit + "/small.bin"}));
    ASSERT_EQ(hub_->downloads().size(), 1u);
    EXPECT_EQ(hub_->downloads()[0].port, "hub");
    EXPECT_EQ(hub_->downloads()[0].authorization, "Bearer hf_test_token");

    // An empty file is a file too.
    fixtures::write_file(dir_.path("empty.bin"), "");
    hub_->serve({{k_repo, "empty.bin", dir_.path("empty.bin"), "direct", ""}});
    const hub_fetch_result empty = fetch({k_repo, "empty.bin"}, settings());
    ASSERT_TRUE(empty.ok()) << empty.error;
    EXPECT_EQ(empty.sha256, hub_test::sha256_hex(""));
    EXPECT_EQ(fixtures::read_file(empty.path), "");
}

// 401, 403 and a hub that is down leave a cached copy usable; 404 says the
// file is gone. Without a copy, each is one line.
TEST_F(HubClient, refusals_and_server_errors_are_one_line_and_fall_back_to_the_cache_where_they_may) {
    struct refusal_case {
        int status;
        hub_failure failure;
        const char *message;  // for the file not cached
        const char *note;     // for the cached one, "" when it is not used
    };
    const refusal_case cases[] = {
        {401, hub_failure::not_served, "the model hub does not serve test/model: HTTP 401",
         "the model hub does not serve test/model: HTTP 401; using test/model/onnx/model.onnx from the cache"},
        {403, hub_failure::not_served, "the model hub does not serve test/model: HTTP 403",
         "the model hub does not serve test/model: HTTP 403; using test/model/onnx/model.onnx from the cache"},
        {404, hub_failure::not_served, "the model hub does not serve test/model: HTTP 404", ""},
        {503, hub_failure::bad_answer, "the model hub answered HTTP 503 for test/model/other.onnx",
         "the model hub answered HTTP 503 for test/model/onnx/model.onnx; using test/model/onnx/model.onnx from the cache"},
    };
    start({model_file()});
    ASSERT_TRUE(fetch_model().ok());
    const hub_file uncached{k_repo, "other.onnx"};
    for (const refusal_case &c : cases) {
        const std::string status = "\"status\": " + std::to_string(c.status);
        hub_->serve({model_file(status), {k_repo, "other.onnx", BGRM_HUB_FIXTURE_MODEL, "redirect", status}});
        const hub_fetch_result cached = fetch_model();
        EXPECT_EQ(cached.ok(), *c.note != '\0') << c.status << ": " << cached.error;
        EXPECT_TRUE(contains(notes_, c.note)) << notes_;
        const hub_fetch_result missing = fetch(uncached, settings());
        EXPECT_EQ(missing.failure, c.failure) << c.status;
        EXPECT_EQ(missing.error, c.message) << c.status;
    }
    // Without a token the user learns that one may be needed; a missing file is named.
    hub_->serve({{k_repo, "gated.onnx", BGRM_HUB_FIXTURE_MODEL, "redirect", "\"status\": 401"}});
    hub_settings no_token = settings();
    no_token.token.clear();
    EXPECT_EQ(fetch({k_repo, "gated.onnx"}, no_token).error, "the model hub does not serve test/model: HTTP 401 (no token was sent: set "
                                               "HF_TOKEN if the repository is private or gated)");
    EXPECT_EQ(fetch(uncached, settings()).error,
              "the model hub does not serve test/model: HTTP 404 (no file other.onnx at revision main)");
}

// The n-th GET breaks off at the n-th offset: twice with progress (resumed
// at once), then three times with none (the fetch gives up after its five
// attempts, keeping the part), and the next fetch resumes from there.
TEST_F(HubClient, cut_connection_resumes_in_the_fetch_and_in_the_next) {
    start({model_file("\"cut_at\": [1000000, 2500000, 2500000, 2500000, 2500000]")});
    const hub_fetch_result first = fetch_model();
    EXPECT_EQ(first.failure, hub_failure::cut_off) << first.error;
    EXPECT_TRUE(contains(first.error, "broke off after 2500000 of " + std::to_string(model_.size()) + " bytes")) << first.error;
    EXPECT_TRUE(contains(notes_, "broke off at 1.0 MB; resuming")) << notes_;
    expect_nothing_usable();
    EXPECT_EQ(fs::file_size(blob() + ".incomplete"), 2500000u);

    const hub_fetch_result second = fetch_model();
    ASSERT_TRUE(second.ok()) << second.error;
    EXPECT_TRUE(contains(notes_, "resuming test/model/onnx/model.onnx at 2.5 MB")) << notes_;
    EXPECT_EQ(fixtures::read_file(second.path), model_);
    EXPECT_EQ(last_progress_.resumed_from, 2500000u);
    std::vector<std::string> ranges;
    for (const auto &request : hub_->downloads()) ranges.push_back(request.range);
    EXPECT_EQ(ranges, (std::vector<std::string>{"", "bytes=1000000-", "bytes=2500000-", "bytes=2500000-", "bytes=2500000-",
                                                "bytes=2500000-"}));
    EXPECT_FALSE(fs::exists(blob() + ".incomplete"));
}

// A question whose connection breaks off unanswered (a proxy dropping a
// stream) is asked again, up to three times.
TEST_F(HubClient, dropped_question_is_asked_again) {
    start({model_file("\"drop_heads\": 2"), {k_repo, "other.onnx", BGRM_HUB_FIXTURE_MODEL, "redirect", "\"drop_heads\": 3"}});
    const hub_fetch_result result = fetch_model();
    ASSERT_TRUE(result.ok()) << result.error;
    const hub_fetch_result dropped = fetch({k_repo, "other.onnx"}, settings());
    EXPECT_EQ(dropped.failure, hub_failure::unreachable) << dropped.error;
    EXPECT_TRUE(contains(dropped.error, "Empty reply from server")) << dropped.error;
    std::size_t heads = 0;
    for (const auto &request : hub_->requests()) heads += request.method == "HEAD";
    EXPECT_EQ(heads, 6u);
}

// A server that answers a Range with the whole file: the part is dropped,
// not doubled.
TEST_F(HubClient, server_that_ignores_the_range_sends_the_file_again) {
    start({model_file("\"cut_at\": [1000000], \"ignore_range\": true")});
    const hub_fetch_result result = fetch_model();
    ASSERT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(fixtures::read_file(result.path), model_);
    ASSERT_EQ(hub_->downloads().size(), 2u);
    EXPECT_EQ(hub_->downloads()[1].range, "bytes=1000000-");
    EXPECT_EQ(last_progress_.resumed_from, 0u);
}

// What a hostile or broken hub sends is refused before it becomes a path,
// and bytes that are not the announced ones are never used.
TEST_F(HubClient, unusable_answers_leave_nothing_that_is_used) {
    struct answer_case {
        const char *options;
        hub_failure failure;
        const char *message;
    };
    const std::string other_sha = hub_test::sha256_hex("other bytes");
    const answer_case cases[] = {
        {"\"etag\": \"../../../../escaped\"", hub_failure::bad_answer, "the ETag '../../../../escaped' is not a SHA-256"},
        {"\"etag\": \"0123456789abcdef0123456789abcdef01234567\"", hub_failure::bad_answer, "only files stored with Git LFS"},
        {"\"commit\": \"../../../../escaped\"", hub_failure::bad_answer, "the commit '../../../../escaped' is not 40"},
        {"\"commit\": \"C0FFEE0123456789ABCDEF0123456789ABCDEF01\"", hub_failure::bad_answer, "is not 40 hexadecimal"},
        {"\"extra_bytes\": 10", hub_failure::bad_answer, "sent more than the announced"},
        {"\"flood\": 300000", hub_failure::bad_answer, "more than 256 kB of headers"},
        // A redirect's target: another scheme, or the same URL again and again.
        {"\"location\": \"file:///etc/passwd\"", hub_failure::bad_answer, "Protocol \"file\" not supported"},
        {"\"location\": \"{self}\"", hub_failure::bad_answer, "more than 10 redirects"},
    };
    start({model_file()});
    for (const auto &c : cases) {
        const bool redirect_only = contains(c.options, "location");
        for (const char *answer : {"redirect", "direct"}) {
            if (redirect_only && std::string(answer) == "direct") continue;
            hub_->serve({model_file(c.options, answer)});
            const hub_fetch_result result = fetch_model();
            EXPECT_EQ(result.failure, c.failure) << c.options << " " << answer;
            EXPECT_TRUE(contains(result.error, c.message)) << result.error;
            expect_nothing_usable();
        }
    }
    hub_->serve({model_file("\"etag\": \"" + other_sha + "\"")});
    const hub_fetch_result wrong = fetch_model();
    EXPECT_EQ(wrong.failure, hub_failure::wrong_hash);
    EXPECT_EQ(wrong.error, "test/model/onnx/model.onnx from the model hub has the SHA-256 " + model_sha_ +
                               ", not the announced " + other_sha + "; the download was discarded");
    EXPECT_EQ(files_under(repo_dir()), std::vector<std::string>{});
    for (const std::string &file : files_under(dir_.str() + "/cache"))
        EXPECT_TRUE(file.rfind(".locks/", 0) == 0 || file == "CACHEDIR.TAG") << file;
    for (const std::string &file : files_under(dir_.str())) EXPECT_FALSE(contains(file, "escaped")) << file;
}

// A hub that does not answer its HEAD in time counts as not reached; a
// download that stalls is cut after its timeout and resumed.
TEST_F(HubClient, silent_hub_and_stalled_download_end_at_their_timeouts) {
    start({model_file("\"hold_at\": 1500000", "direct")});
    hub_settings quick = settings();
    quick.download_timeout_ms = 1000;
    const hub_fetch_result resumed = fetch({k_repo, k_model_path}, quick);
    ASSERT_TRUE(resumed.ok()) << resumed.error;
    EXPECT_EQ(fixtures::read_file(resumed.path), model_);
    // (A loaded machine may pause a second more and cut again: each cut resumes.)
    ASSERT_GE(hub_->downloads().size(), 2u);
    EXPECT_EQ(hub_->downloads()[1].range, "bytes=1500000-");

    hub_->serve({model_file("\"stall_head\": true"), {k_repo, "other.onnx", BGRM_HUB_FIXTURE_MODEL, "redirect", "\"stall_head\": true"}});
    quick.etag_timeout_ms = 1000;
    const hub_fetch_result cached = fetch({k_repo, k_model_path}, quick);
    ASSERT_TRUE(cached.ok()) << cached.error;
    EXPECT_TRUE(contains(notes_, "timed out")) << notes_;
    const hub_fetch_result missing = fetch({k_repo, "other.onnx"}, quick);
    EXPECT_EQ(missing.failure, hub_failure::unreachable);
    EXPECT_TRUE(contains(missing.error, "cannot reach the model hub at " + hub_->endpoint() + ": ")) << missing.error;
    EXPECT_TRUE(contains(missing.error, "; put the file at " + repo_dir() + "/snapshots/" + k_commit + "/other.onnx"))
        << missing.error;
}

// Offline, a missing file is named with the place it can be put; a file put
// there by hand, as the message says, is found.
TEST_F(HubClient, offline_without_the_file_says_where_to_put_it) {
    hub_settings offline = settings();
    offline.offline = true;
    offline.endpoint = "http://127.0.0.1:1";
    const hub_fetch_result missing = fetch({k_repo, k_model_path}, offline);
    EXPECT_EQ(missing.failure, hub_failure::offline_not_cached);
    const std::string place = repo_dir() + "/snapshots/COMMIT/" + k_model_path;
    EXPECT_EQ(missing.error, "the model hub is not asked (HF_HUB_OFFLINE is set) and test/model/onnx/model.onnx is not in "
                             "its cache " + offline.cache_dir + "; put the file at " + place +
                             " with COMMIT written in " + repo_dir() + "/refs/main");
    EXPECT_EQ(missing.place_for_file, place);
    EXPECT_FALSE(fs::exists(offline.cache_dir));

    fs::create_directories(fs::path(entry()).parent_path());
    fs::create_directories(repo_dir() + "/refs");
    fixtures::write_file(entry(), model_);
    fixtures::write_file(repo_dir() + "/refs/main", std::string(k_commit) + "\n");
    const hub_fetch_result found = fetch({k_repo, k_model_path}, offline);
    ASSERT_TRUE(found.ok()) << found.error;
    EXPECT_EQ(found.path, entry());
    EXPECT_EQ(found.sha256, "") << "a file put by hand is not a link to a blob";
}

// Reads lines from a child's pipe into text.
bool read_some(int fd, std::string &text) {
    char buffer[4096];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0) text.append(buffer, std::size_t(got));
    return got > 0;
}

// A fetch in a child process, its notes ("note: "), bytes in hand
// ("progress: N") and result written to a pipe.
pid_t fetch_in_child(const hub_file &file, const hub_settings &settings, int &out, const rlimit *file_limit = nullptr) {
    int lines[2];
    if (pipe2(lines, O_CLOEXEC) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(lines[0]);
        const int fd = lines[1];
        const auto say = [fd](const std::string &line) {
            const std::string text = line + "\n";
            return write(fd, text.data(), text.size()) == ssize_t(text.size());
        };
        if (file_limit) {
            signal(SIGXFSZ, SIG_IGN);
            setrlimit(RLIMIT_FSIZE, file_limit);
        }
        hub_fetch_callbacks callbacks;
        callbacks.log = [&](const std::string &line) { say("note: " + line); };
        callbacks.progress = [&](const download_progress &p) { return say("progress: " + std::to_string(p.done)); };
        const hub_fetch_result result = fetch_from_hub(file, settings, callbacks);
        say("result: " + std::to_string(int(result.failure)) + " downloaded " + std::to_string(result.downloaded) + " " +
            (result.ok() ? result.path : result.error));
        _exit(0);
    }
    close(lines[1]);
    out = lines[0];
    return pid;
}

// Two processes fetch one file: one downloads, the other waits on the lock
// (the hub holds the download until the wait shows), then both have it.
TEST_F(HubClient, two_processes_fetch_one_file_and_one_downloads) {
    start({model_file("\"hold_at\": 1000000")});
    int out[2];
    const pid_t children[2] = {fetch_in_child({k_repo, k_model_path}, settings(), out[0]),
                               fetch_in_child({k_repo, k_model_path}, settings(), out[1])};
    ASSERT_GT(children[0], 0);
    ASSERT_GT(children[1], 0);
    std::string text[2];
    bool open[2] = {true, true}, released = false;
    while (open[0] || open[1]) {
        pollfd fds[2] = {{out[0], POLLIN, 0}, {out[1], POLLIN, 0}};
        poll(fds, 2, -1);
        for (int i = 0; i < 2; ++i)
            if (open[i] && fds[i].revents) open[i] = read_some(out[i], text[i]);
        if (!released && (contains(text[0], "note: waiting for another process") || contains(text[1], "note: waiting for another process"))) {
            hub_->release();
            released = true;
        }
    }
    for (int i = 0; i < 2; ++i) {
        close(out[i]);
        waitpid(children[i], nullptr, 0);
    }
    EXPECT_TRUE(released) << text[0] << text[1];
    const std::string done = "result: 0 downloaded 1 " + entry(), waited = "result: 0 downloaded 0 " + entry();
    EXPECT_TRUE((contains(text[0], done) && contains(text[1], waited)) || (contains(text[1], done) && contains(text[0], waited)))
        << text[0] << text[1];
    EXPECT_EQ(hub_->downloads().size(), 1u);
    EXPECT_EQ(fixtures::read_file(entry()), model_);
}

// The file size limit stands for a full disk (the write fails the same way,
// with EFBIG for ENOSPC): nothing is used, and the next fetch resumes the part.
TEST_F(HubClient, full_disk_leaves_nothing_used_and_the_next_fetch_resumes) {
    start({model_file()});
    const rlimit one_megabyte{1 << 20, 1 << 20};
    int out = -1;
    const pid_t child = fetch_in_child({k_repo, k_model_path}, settings(), out, &one_megabyte);
    ASSERT_GT(child, 0);
    std::string text;
    while (read_some(out, text)) {
    }
    close(out);
    waitpid(child, nullptr, 0);
    EXPECT_TRUE(contains(text, "result: " + std::to_string(int(hub_failure::disk_full)) + " downloaded 0 no room to store "
                                   "test/model/onnx/model.onnx in " + repo_dir() + "/blobs: File too large"))
        << text;
    expect_nothing_usable();

    const hub_fetch_result result = fetch_model();
    ASSERT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(fixtures::read_file(result.path), model_);
    EXPECT_EQ(hub_->downloads().back().range, "bytes=1048576-");
}

// A download killed mid-file leaves its part and no lock held (the kernel
// lets go of a dead process's flock): the next fetch resumes it.
TEST_F(HubClient, killed_download_leaves_its_part_and_no_lock) {
    start({model_file("\"hold_at\": 1000000")});
    int out = -1;
    const pid_t child = fetch_in_child({k_repo, k_model_path}, settings(), out);
    ASSERT_GT(child, 0);
    std::string text;
    while (!contains(text, "progress: 1000000\n") && read_some(out, text)) {
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(out);
    ASSERT_TRUE(contains(text, "progress: 1000000\n")) << text;

    const hub_fetch_result result = fetch_model();
    ASSERT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(fixtures::read_file(result.path), model_);
    EXPECT_EQ(hub_->downloads().back().range, "bytes=1000000-");
    EXPECT_FALSE(contains(notes_, "waiting")) << notes_;
}

// Links and FIFOs planted where the client writes are not followed: the
// part's name is taken back, a lock that is a link is refused.
TEST_F(HubClient, planted_links_and_fifos_are_not_followed) {
    start({model_file(), {k_repo, "small.bin", dir_.path("small.bin"), "direct", ""}});
    const std::string outside = dir_.path("outside.txt");
    fixtures::write_file(outside, "precious");
    fs::create_directories(repo_dir() + "/blobs");
    fs::create_symlink(outside, blob() + ".incomplete");
    ASSERT_TRUE(fetch_model().ok());
    EXPECT_EQ(fixtures::read_file(outside), "precious");

    const std::string small_sha = hub_test::sha256_hex("small file bytes\n");
    ASSERT_EQ(mkfifo((repo_dir() + "/blobs/" + small_sha + ".incomplete").c_str(), 0600), 0);
    ASSERT_TRUE(fetch({k_repo, "small.bin"}, settings()).ok());

    fs::remove_all(dir_.path("cache"));
    fs::create_directories(dir_.path("cache/.locks/models--test--model"));
    fs::create_symlink(outside, dir_.path("cache/.locks/models--test--model/" + model_sha_ + ".lock"));
    const hub_fetch_result refused = fetch_model();
    EXPECT_EQ(refused.failure, hub_failure::cache_unwritable) << refused.error;
    EXPECT_EQ(fixtures::read_file(outside), "precious");
    expect_nothing_usable();
}

// A stop asked for through the progress callback ends the download at once
// and keeps its part.
TEST_F(HubClient, stop_from_the_progress_callback_keeps_the_part) {
    start({model_file("\"hold_at\": 1000000")});
    hub_fetch_callbacks callbacks;
    callbacks.progress = [](const download_progress &p) { return p.done < 1000000; };
    const hub_fetch_result stopped = fetch_from_hub({k_repo, k_model_path}, settings(), callbacks);
    EXPECT_EQ(stopped.failure, hub_failure::stopped) << stopped.error;
    expect_nothing_usable();
    EXPECT_EQ(fs::file_size(blob() + ".incomplete"), 1000000u);
}

}  // namespace
