// SPDX-License-Identifier: MIT
// The model-hub client: one file of a model repository, fetched by the hub's
// download protocol (GET {HF_ENDPOINT}/ORG/NAME/resolve/REVISION/PATH) into
// the hub's standard cache (hub_cache.h), where the field's own client finds
// it too, and found there again without a download, and without the network
// when the hub cannot be reached or HF_HUB_OFFLINE is set.
//
// A download goes to blobs/SHA256.incomplete under the blob's lock, resumes
// what an earlier one left there, is checked against the SHA-256 the hub
// announced, and only then becomes the blob that the snapshot links to: a
// cut connection, a wrong hash, a body longer than announced or a full disk
// never leave a file that is used.
//
// Calls may run on several threads and processes at once: two fetches of one
// file wait for one another on the lock, and one downloads. The client does
// not print; it reports through the callbacks below.
#ifndef BGRM_TOOLS_HUB_CLIENT_H
#define BGRM_TOOLS_HUB_CLIENT_H

#include <functional>
#include <string>

#include "download_progress.h"
#include "hub_settings.h"

namespace bgrm_tool {

extern const char k_default_hub_revision[];  // "main"

// One file of a model repository on the hub.
struct hub_file {
    std::string repo;                            // "ORG/NAME"
    std::string path;                            // "onnx/model.onnx"
    std::string revision = k_default_hub_revision;  // a branch, a tag or a 40-digit commit
};

// Why a fetch failed, for callers that act on the kind; the error text is
// what a person reads.
enum class hub_failure {
    none,
    invalid_request,     // a repository, file or revision name refused, or settings that cannot be used
    not_served,          // the hub answered 401, 403 or 404
    unreachable,         // no answer (name, connection, TLS, timeout) and the file is not in the cache
    offline_not_cached,  // HF_HUB_OFFLINE is set and the file is not in the cache
    bad_answer,          // an answer that cannot be used: no commit or SHA-256, a hostile one, another status
    wrong_hash,          // the bytes are not the ones announced (discarded)
    cut_off,             // the download kept breaking off (the part is kept for the next fetch)
    disk_full,           // no room (or the file size limit) where the cache is
    cache_unwritable,    // the cache cannot be written otherwise
    stopped,             // interrupted, or the progress callback said to stop
};

struct hub_fetch_result {
    hub_failure failure = hub_failure::none;
    // One line without a newline. For unreachable and offline_not_cached it
    // ends with "; put the file at PLACE", so a caller can append
    // " or ..." naming a place of its own.
    std::string error;
    std::string path;     // the file: its snapshot entry, a link to the blob
    std::string commit;   // the commit it is of
    std::string sha256;   // its SHA-256, when the cache or the hub tells it
    bool downloaded = false;
    // Where a copy of the file can be put by hand so that it is found:
    // its snapshot entry (with "COMMIT" when no commit is known).
    std::string place_for_file;

    bool ok() const { return failure == hub_failure::none; }
};

struct hub_fetch_callbacks {
    // While a file downloads, a few times a second, and once when it is
    // complete and checked. Returning false stops the download.
    std::function<bool(const download_progress &)> progress;
    // A note on what the fetch does that the user may want to know: the
    // cache used because the hub is not reached, a wait for another process,
    // a download resumed.
    std::function<void(const std::string &)> log;
};

// "" when the file can be asked for, else why not (its repository, path or
// revision is not in form; see hub_names.h).
std::string hub_file_problem(const hub_file &file);

// How a file is named in messages and progress: "ORG/NAME/PATH", with
// "@REVISION" unless it is main.
std::string hub_file_name(const hub_file &file);

// The file from the cache when it is there, else from the hub. A revision
// that is a commit needs no question to the hub once its file is cached; a
// branch or a tag is asked about each time, and the hub's answer (its commit
// and the file's SHA-256) says whether the cached file is still the one.
// Without an answer (no network, a timeout, a server error, 401 or 403),
// the commit refs/REVISION names is used. Also stops at interruption_requested().
hub_fetch_result fetch_from_hub(const hub_file &file, const hub_settings &settings,
                                const hub_fetch_callbacks &callbacks = {});

// The cache alone, as fetch_from_hub with HF_HUB_OFFLINE.
hub_fetch_result find_in_hub_cache(const hub_file &file, const hub_settings &settings);

}  // namespace bgrm_tool

#endif
