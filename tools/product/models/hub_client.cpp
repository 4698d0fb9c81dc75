// SPDX-License-Identifier: MIT
#include "hub_client.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hub_cache.h"
#include "hub_names.h"
#include "hub_transfer.h"
#include "interruption.h"

namespace bgrm_tool {

// Brings one file of a hub repository into the local cache and returns its path, or a failure with
// its kind and a text. hub_fetch::run checks the request, answers from the cache where it can and
// otherwise asks the hub; from_answer sorts the status, store takes the blob's lock, download
// fills and checks the part, and linked makes the snapshot entry and the ref. One flag, stop_,
// joins the pieces: blob_sink sets it when the progress callback returns false, and keep_going_
// reads it for the session and for the wait on the lock.
const char k_default_hub_revision[] = "main";

namespace {

// Attempts of one download, each after one that broke off (with bytes, or
// a connection that broke before any came).
constexpr int k_max_download_attempts = 5;
// At most about ten reports a second, the forced first and last ones aside.
constexpr auto k_progress_interval = std::chrono::milliseconds(100);
// 2^50 bytes; parse_size refuses more, which keeps the later sums of sizes far from overflowing 64
// bits.
constexpr std::uint64_t k_max_file_size = std::uint64_t(1) << 50;

// Decimal megabytes: 9400000 bytes give "9.4 MB".
std::string megabytes(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", double(bytes) / 1e6);
    return text;
}

hub_fetch_result failure(hub_failure kind, const std::string &error) {
    hub_fetch_result result;
    result.failure = kind;
    result.error = error;
    return result;
}

// What an errno means for a write into the cache.
hub_failure write_failure_kind(int error) {
    // A used-up quota and a file size limit count as a full disk; other errors, such as EACCES or
    // EROFS, mean the cache cannot be written.
    return error == ENOSPC || error == EDQUOT || error == EFBIG ? hub_failure::disk_full : hub_failure::cache_unwritable;
}

hub_fetch_result write_failure(int error, const std::string &what, const std::string &where) {
    const char *verb = write_failure_kind(error) == hub_failure::disk_full ? "no room to store " : "cannot store ";
    return failure(write_failure_kind(error), verb + what + " in " + where + ": " + std::strerror(error));
}

// The blob's SHA-256 from the entry's link, when it is one into blobs/.
std::string linked_sha256(const std::string &entry) {
    char target[4096];
    const ssize_t length = readlink(entry.c_str(), target, sizeof target - 1);
    // readlink() adds no terminating zero, so the text is cut by length. On a regular file, as
    // where the blob was moved into the snapshot, it fails and the hash stays "".
    if (length <= 0) return "";
    const std::string text(target, std::size_t(length));
    const std::size_t slash = text.rfind('/');
    const std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
    return is_sha256(name) ? name : "";
}

hub_fetch_result cached(const hub_repository_cache &cache, const std::string &commit, const std::string &path) {
    hub_fetch_result result;
    result.path = cache.snapshot_entry(commit, path);
    result.commit = commit;
    result.sha256 = linked_sha256(result.path);
    return result;
}

// The cached file, or failure with the text why_not and the place where
// the file could be put.
hub_fetch_result cached_or_place(const hub_file &file, const hub_repository_cache &cache, hub_failure kind,
                                 const std::string &why_not) {
    const std::string commit = cache.commit_of(file.revision);
    if (!commit.empty() && cache.has_entry(commit, file.path)) return cached(cache, commit, file.path);
    hub_fetch_result result = failure(kind, why_not);
    // Without a known commit the path holds the literal word COMMIT, and the text then also names
    // the ref file that has to hold the real one, so that commit_of finds it next time.
    result.place_for_file = cache.snapshot_entry(commit.empty() ? "COMMIT" : commit, file.path);
    result.error += "; put the file at " + result.place_for_file;
    if (commit.empty()) result.error += " with COMMIT written in " + cache.ref_path(file.revision);
    return result;
}

std::string hub_url(const hub_file &file, const hub_settings &settings) {
    return settings.endpoint + "/" + file.repo + "/resolve/" + url_encoded_revision(file.revision) + "/" +
           url_encoded_path(file.path);
}

std::string header(const header_map &headers, const char *name) {
    const auto found = headers.find(name);
    // An absent header and an empty one look the same to the callers, which take both as not
    // given.
    return found == headers.end() ? "" : found->second;
}

bool parse_size(const std::string &text, std::uint64_t &size) {
    // Nineteen digits make at most 9999999999999999999, below 2^64 (about 1.8e19), so the sum
    // below cannot overflow; a twentieth digit could.
    if (text.empty() || text.size() > 19) return false;
    size = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        size = size * 10 + std::uint64_t(c - '0');
    }
    return size <= k_max_file_size;
}

// What the hub said about the file: enough to find or fetch it.
struct file_facts {
    // The commit picks the snapshot folder, the SHA-256 names the blob, its part and its lock, and
    // the size bounds the transfer.
    std::string commit;
    std::string sha256;
    std::uint64_t size = 0;
    std::string download_url;
};

// "" with facts filled in, or why the answer cannot be used.
std::string read_facts(const hub_answer &answer, const hub_file &file, file_facts &facts) {
    facts.commit = header(answer.headers, "x-repo-commit");
    if (!is_commit(facts.commit))
        return facts.commit.empty() ? "no commit (X-Repo-Commit)"
                                    : "the commit '" + shown_value(facts.commit) + "' is not 40 hexadecimal digits";
    // A revision given as a commit is a promise of exact contents, so an answer for another commit
    // is refused rather than stored.
    if (is_commit(file.revision) && facts.commit != file.revision)
        return "it names the commit " + facts.commit + " for the commit " + file.revision + " asked for";
    // On a redirect the plain ETag may belong to the redirect, so the header about the linked file
    // goes first.
    std::string etag = header(answer.headers, "x-linked-etag");
    if (etag.empty()) etag = header(answer.headers, "etag");
    facts.sha256 = etag_value(etag);
    if (!is_sha256(facts.sha256))
        return facts.sha256.empty() ? "no ETag" : "the ETag '" + shown_value(facts.sha256) +
                                                      "' is not a SHA-256 (only files stored with Git LFS carry one)";
    // A redirect's own Content-Length is its body's, not the file's.
    std::string size = header(answer.headers, "x-linked-size");
    // For example, a 302 with Content-Length 1200 and no X-Linked-Size ends as "no size", not as a
    // file of 1200 bytes.
    if (size.empty() && answer.status < 300) size = header(answer.headers, "content-length");
    if (!parse_size(size, facts.size))
        return size.empty() ? "no size (X-Linked-Size)" : "the size '" + shown_value(size) + "' is not a number of bytes";
    facts.download_url = answer.download_url;
    return "";
}

std::string not_served_detail(const hub_answer &answer, const hub_file &file, const hub_settings &settings) {
    if (answer.status == 401 || answer.status == 403)
        return settings.token.empty() ? " (no token was sent: set HF_TOKEN if the repository is private or gated)" : "";
    // The hub uses 404 for a missing file and for a missing revision alike; this header tells them
    // apart.
    const std::string code = header(answer.headers, "x-error-code");
    if (code == "EntryNotFound") return " (no file " + file.path + " at revision " + file.revision + ")";
    if (code == "RevisionNotFound") return " (no revision " + file.revision + ")";
    return "";
}

bool is_not_served(long status) { return status == 401 || status == 403 || status == 404; }

// The .incomplete file as libcurl's sink: no more bytes than announced,
// progress reported as they come.
class blob_sink : public download_sink {
public:
    blob_sink(incomplete_blob &blob, std::uint64_t expected, download_progress &progress,
              const hub_fetch_callbacks &callbacks, bool &stop)
        : blob_(blob), expected_(expected), progress_(progress), callbacks_(callbacks), stop_(stop),
          start_(std::chrono::steady_clock::now()) {
        // The blob must be open by now: its size is the resumed part, which the rate leaves out.
        // The forced report shows the transfer before its first byte and may already set stop_.
        progress_.resumed_from = blob.size();
        report(true);
    }

    std::uint64_t size() const override { return blob_.size(); }

    bool restart() override {
        write_error_ = blob_.restart();
        // None of the earlier bytes are kept, so the transfer no longer counts as a resumed one.
        progress_.resumed_from = 0;
        return write_error_ == 0;
    }

    bool append(const char *data, std::size_t size) override {
        // Checked before writing: with 100 bytes expected and 90 in hand, a piece of 15 is refused
        // whole. The flag tells download() why the sink said no.
        if (blob_.size() + size > expected_) {
            too_long_ = true;
            return false;
        }
        write_error_ = blob_.append(data, size);
        if (write_error_) return false;
        report(false);
        // The piece is already written and hashed when a stop is seen, so the part stays fit for
        // resuming.
        return !stop_;
    }

    // A report now and then while no bytes come, so the caller sees a stall
    // (and can stop it).
    void tick() { report(false); }

    // The last report: the file is complete and checked.
    void finish() {
        progress_.finished = true;
        report(true);
    }

    int write_error() const { return write_error_; }
    bool too_long() const { return too_long_; }

private:
    void report(bool now) {
        const auto time = std::chrono::steady_clock::now();
        // Even a forced report needs a callback; without one nothing here sets stop_.
        if (!callbacks_.progress || (!now && time - last_report_ < k_progress_interval)) return;
        last_report_ = time;
        progress_.done = blob_.size();
        progress_.seconds = std::chrono::duration<double>(time - start_).count();
        // stop_ is only ever set, never cleared, so a single refusal ends the whole fetch.
        if (!callbacks_.progress(progress_)) stop_ = true;
    }

    // The sink owns none of these references; the blob, the progress, the callbacks and the flag
    // must outlive it, as they do in download().
    incomplete_blob &blob_;
    std::uint64_t expected_;
    download_progress &progress_;
    const hub_fetch_callbacks &callbacks_;
    bool &stop_;
    // 0 or the errno of the last restart or append.
    int write_error_ = 0;
    bool too_long_ = false;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_report_;
};

// One fetch. It keeps references to the caller's file, settings and callbacks, so it must not
// outlive them, and keep_going_ captures this, so a copy would still read the first object's
// stop_. As stop_ is not reset, an object serves a single run.
class hub_fetch {
public:
    hub_fetch(const hub_file &file, const hub_settings &settings, const hub_fetch_callbacks &callbacks)
        : file_(file), settings_(settings), callbacks_(callbacks), cache_(settings.cache_dir, file.repo),
          name_(hub_file_name(file)), keep_going_([this] { return !stop_ && !interruption_requested(); }) {}

    hub_fetch_result run();

private:
    void note(const std::string &text) const {
        if (callbacks_.log) callbacks_.log(text);
    }
    hub_fetch_result offline() const;
    hub_fetch_result without_answer(const hub_answer &answer) const;
    hub_fetch_result from_answer(const hub_answer &answer, hub_http_session &session);
    hub_fetch_result store(const file_facts &facts, hub_http_session &session);
    hub_fetch_result download(const file_facts &facts, hub_http_session &session);
    hub_fetch_result linked(const file_facts &facts, bool downloaded) const;

    const hub_file &file_;
    const hub_settings &settings_;
    const hub_fetch_callbacks &callbacks_;
    hub_repository_cache cache_;
    std::string name_;
    bool stop_ = false;
    std::function<bool()> keep_going_;
};

hub_fetch_result hub_fetch::offline() const {
    return cached_or_place(file_, cache_, hub_failure::offline_not_cached,
                           "the model hub is not asked (HF_HUB_OFFLINE is set) and " + name_ + " is not in its cache " +
                               settings_.cache_dir);
}

hub_fetch_result hub_fetch::without_answer(const hub_answer &answer) const {
    const std::string why = "cannot reach the model hub at " + settings_.endpoint + ": " + answer.reason;
    hub_fetch_result result = cached_or_place(file_, cache_, hub_failure::unreachable,
                                              why + "; " + name_ + " is not in its cache " + settings_.cache_dir);
    // The result looks like any other success, so the log is where the caller learns that the hub
    // was not heard.
    if (result.ok()) note(why + "; using " + name_ + " from the cache (commit " + result.commit + ")");
    return result;
}

// Goes from cheap to costly: checks, the cache for a commit, the offline setting, then the
// network. Of the ways the question can end without an answer, only unreachable falls back on the
// cache; the others return a failure.
hub_fetch_result hub_fetch::run() {
    if (!settings_.problem.empty()) return failure(hub_failure::invalid_request, "model hub settings: " + settings_.problem);
    const std::string problem = hub_file_problem(file_);
    if (!problem.empty()) return failure(hub_failure::invalid_request, problem);
    if (settings_.cache_dir.empty()) return failure(hub_failure::invalid_request, "no folder for the model hub's cache");
    // The files of a commit never change: once cached, nothing to ask.
    if (is_commit(file_.revision) && cache_.has_entry(file_.revision, file_.path))
        return cached(cache_, file_.revision, file_.path);
    if (settings_.offline) return offline();

    // The same session asks about the file and later downloads it.
    hub_http_session session(settings_);
    const hub_answer answer = session.ask(hub_url(file_, settings_), keep_going_);
    if (answer.end == transfer_end::stopped) return failure(hub_failure::stopped, "stopped while asking the model hub about " + name_);
    if (answer.end == transfer_end::unreachable) return without_answer(answer);
    if (answer.end == transfer_end::unusable)
        return failure(hub_failure::bad_answer, "the model hub's answer for " + name_ + " cannot be used: " + answer.reason);
    if (answer.end != transfer_end::answered)
        return failure(hub_failure::unreachable, "cannot reach the model hub at " + settings_.endpoint + ": " + answer.reason);
    return from_answer(answer, session);
}

hub_fetch_result hub_fetch::from_answer(const hub_answer &answer, hub_http_session &session) {
    const long status = answer.status;
    if (is_not_served(status) || status >= 500) {
        const std::string why = is_not_served(status)
                                    ? "the model hub does not serve " + file_.repo + ": HTTP " + std::to_string(status)
                                    : "the model hub answered HTTP " + std::to_string(status) + " for " + name_;
        // A repository refused now, or a hub that is down, leaves the cached copy usable.
        if (status != 404) {
            // A 404 does not come here: it ends as not_served even when a copy is cached, while
            // 401, 403 and 5xx use the copy that the ref leads to.
            const std::string commit = cache_.commit_of(file_.revision);
            if (!commit.empty() && cache_.has_entry(commit, file_.path)) {
                note(why + "; using " + name_ + " from the cache (commit " + commit + ")");
                return cached(cache_, commit, file_.path);
            }
        }
        // The kind separates a broken hub (5xx, bad_answer) from a refusal or a missing file
        // (not_served).
        return failure(status >= 500 ? hub_failure::bad_answer : hub_failure::not_served,
                       why + not_served_detail(answer, file_, settings_));
    }
    // A redirect that comes back from ask() is one out of the hub, to the bytes.
    if (status < 200 || status >= 400)
        return failure(hub_failure::bad_answer, "the model hub answered HTTP " + std::to_string(status) + " for " + name_);
    file_facts facts;
    const std::string unusable = read_facts(answer, file_, facts);
    if (!unusable.empty())
        return failure(hub_failure::bad_answer, "the model hub's answer for " + name_ + " cannot be used: " + unusable);
    return store(facts, session);
}

// The last step for a blob just made as well as for one already there. The entry comes before the
// ref, so a newly written ref leads to a snapshot that has this file.
hub_fetch_result hub_fetch::linked(const file_facts &facts, bool downloaded) const {
    if (!cache_.has_entry(facts.commit, file_.path)) {
        if (const int error = cache_.link_entry(facts.commit, file_.path, facts.sha256))
            return write_failure(error, name_, cache_.folder());
    }
    // For "main" the answer's commit differs from the revision and is written to refs/main; a
    // revision that is itself the commit needs no ref.
    if (facts.commit != file_.revision) {
        // Only what finds the file offline rests on it; a read-only cache
        // that holds the file still serves.
        if (const int error = cache_.record_ref(file_.revision, facts.commit))
            note("cannot record " + cache_.ref_path(file_.revision) + ": " + std::strerror(error));
    }
    hub_fetch_result result;
    result.path = cache_.snapshot_entry(facts.commit, file_.path);
    result.commit = facts.commit;
    result.sha256 = facts.sha256;
    result.downloaded = downloaded;
    return result;
}

hub_fetch_result hub_fetch::store(const file_facts &facts, hub_http_session &session) {
    // Neither a lock nor a folder is needed for what is already there, so a hit here creates no
    // lock file.
    if (cache_.has_entry(facts.commit, file_.path) || cache_.has_blob(facts.sha256)) return linked(facts, false);
    // Must come before the lock and the part are opened, since both are created inside these
    // folders.
    if (const int error = cache_.make_folders()) return write_failure(error, name_, settings_.cache_dir);

    // Held until store returns, so it covers the download, the rename to the blob and the link
    // made in linked().
    cache_lock lock;
    if (const int error = lock.open(cache_.lock_path(facts.sha256)))
        return write_failure(error, name_ + "'s lock", cache_.lock_path(facts.sha256));
    // Tried once without waiting, so that the note about another process appears only when there
    // is one to wait for.
    if (!lock.try_lock()) {
        note("waiting for another process that fetches " + name_ + " (it holds " + cache_.lock_path(facts.sha256) + ")");
        if (!lock.wait_for_lock(keep_going_))
            return failure(hub_failure::stopped, "stopped while waiting for another process that fetches " + name_);
    }
    // The other process may have made the blob meanwhile.
    if (cache_.has_blob(facts.sha256)) return linked(facts, false);
    return download(facts, session);
}

// Runs under the blob's lock, so processes that take it do not write the same part together. Each
// outcome either keeps the part for the next fetch to resume or discards it, because its bytes
// cannot become the announced file.
hub_fetch_result hub_fetch::download(const file_facts &facts, hub_http_session &session) {
    const std::string blobs = cache_.folder() + "/blobs";
    incomplete_blob blob;
    const std::string part = cache_.incomplete_blob_path(facts.sha256);
    if (const int error = blob.open(part, facts.size)) return write_failure(error, name_, blobs);
    const std::uint64_t room = free_bytes(blobs);
    // Only the missing bytes need room: 23.0 MB with 9.4 MB in hand needs 13.6 MB. open() leaves
    // no more than facts.size bytes, so the subtraction does not wrap.
    if (room < facts.size - blob.size())
        return failure(hub_failure::disk_full, "no room to store " + name_ + " in " + blobs + ": it needs " +
                                                   megabytes(facts.size - blob.size()) + ", " + megabytes(room) +
                                                   " are free");
    if (blob.size() > 0) note("resuming " + name_ + " at " + megabytes(blob.size()));

    download_progress progress;
    progress.name = name_;
    progress.total = facts.size;
    blob_sink sink(blob, facts.size, progress, callbacks_, stop_);
    const std::function<bool()> keep_going = [&] {
        // The tick goes first, so a stop given by its callback is seen by the check right after
        // it.
        sink.tick();
        return keep_going_();
    };
    hub_answer answer;
    // A part that is already complete skips the loop and goes straight to the hash check.
    for (int attempt = 0; attempt < k_max_download_attempts && blob.size() < facts.size; ++attempt) {
        const std::uint64_t before = blob.size();
        answer = session.download(facts.download_url, sink, keep_going);
        // stop_ is looked at as well, since the sink's refusal may make the transfer end under
        // another name.
        if (answer.end == transfer_end::stopped || stop_)
            return failure(hub_failure::stopped, "stopped while downloading " + name_ + " (the part is kept in " + part + ")");
        // The sink's own reasons come before the answer's: a refused piece is what ended the
        // transfer, whatever the session reports.
        if (sink.too_long()) {
            blob.discard();
            return failure(hub_failure::bad_answer, "the model hub sent more than the announced " +
                                                        std::to_string(facts.size) + " bytes of " + name_ +
                                                        "; the download was discarded");
        }
        if (sink.write_error()) return write_failure(sink.write_error(), name_, blobs);
        if (answer.end == transfer_end::answered && answer.status == 416) {
            // The part in hand does not fit the file the server has.
            if (const int error = blob.restart()) return write_failure(error, name_, blobs);
            // The emptied part makes the next attempt start from byte 0. This skips the check for
            // progress below, but still uses up one of the attempts.
            continue;
        }
        // 200 carries the whole file and 206 the range asked for; other statuses bring no bytes of
        // the file and are not tried again.
        if (answer.end == transfer_end::answered && answer.status != 200 && answer.status != 206) {
            const std::string why = is_not_served(answer.status)
                                        ? "the model hub does not serve " + file_.repo + ": HTTP " + std::to_string(answer.status)
                                        : "the model hub answered HTTP " + std::to_string(answer.status) + " to the download of " + name_;
            return failure(is_not_served(answer.status) ? hub_failure::not_served : hub_failure::bad_answer, why);
        }
        if (answer.end == transfer_end::failed || answer.end == transfer_end::unusable)
            return failure(hub_failure::bad_answer, "cannot download " + name_ + ": " + answer.reason);
        // The exchange itself went well, so there is no reason from the session; this one is used
        // only if bytes are still missing.
        if (answer.end == transfer_end::answered) answer.reason = "the body ended early";
        // Another attempt needs a sign that it may go better: new bytes, or a connection that
        // broke. An answer that ended in order without a byte would likely repeat.
        if (blob.size() == before && !answer.broke_off) break;
        if (blob.size() < facts.size) note("the download of " + name_ + " broke off at " + megabytes(blob.size()) + "; resuming");
    }
    // With nothing in hand there is nothing to resume, and the blob's destructor removes the empty
    // part. With some bytes the part stays and the failure is cut_off.
    if (blob.size() < facts.size && blob.size() == 0)
        return failure(hub_failure::unreachable, "cannot download " + name_ + ": " + answer.reason);
    if (blob.size() < facts.size)
        return failure(hub_failure::cut_off, "the download of " + name_ + " broke off after " + std::to_string(blob.size()) +
                                                 " of " + std::to_string(facts.size) + " bytes (" + answer.reason +
                                                 "); the next fetch resumes it");
    // The digest covers the resumed bytes too, since open() hashed them again.
    const std::string got = blob.sha256();
    if (got != facts.sha256) {
        // A full part left here would be taken as complete by the next fetch, which would fail on
        // the same hash without downloading anything.
        blob.discard();
        return failure(hub_failure::wrong_hash, name_ + " from the model hub has the SHA-256 " + got + ", not the announced " +
                                                    facts.sha256 + "; the download was discarded");
    }
    if (const int error = blob.finish_as(cache_.blob(facts.sha256))) {
        // finish_as may have closed the file already; discard still removes the part by its path.
        blob.discard();
        return write_failure(error, name_, blobs);
    }
    // Sent only once the blob has its final name. A stop returned by this callback changes
    // nothing, as stop_ is not read after it.
    sink.finish();
    return linked(facts, true);
}

}  // namespace

// Gives the first problem found, in the order repository, path, revision, or "" when all three
// pass.
std::string hub_file_problem(const hub_file &file) {
    for (const std::string &problem :
         {repository_problem(file.repo), file_path_problem(file.path), revision_problem(file.revision)})
        if (!problem.empty()) return problem;
    return "";
}

std::string hub_file_name(const hub_file &file) {
    return file.repo + "/" + file.path + (file.revision == k_default_hub_revision ? "" : "@" + file.revision);
}

hub_fetch_result fetch_from_hub(const hub_file &file, const hub_settings &settings, const hub_fetch_callbacks &callbacks) {
    return hub_fetch(file, settings, callbacks).run();
}

hub_fetch_result find_in_hub_cache(const hub_file &file, const hub_settings &settings) {
    // The caller's settings are copied, not changed. With offline set, run() returns before it
    // makes a session, so the network is not used.
    hub_settings offline = settings;
    offline.offline = true;
    return fetch_from_hub(file, offline);
}

}  // namespace bgrm_tool
