// SPDX-License-Identifier: MIT
// One repository's part of the model hub's standard cache, laid out as the
// field's own client lays it out, so that either reuses what the other
// fetched:
//   CACHE/models--ORG--NAME/blobs/SHA256              a file's bytes
//   CACHE/models--ORG--NAME/blobs/SHA256.incomplete   a download under way
//   CACHE/models--ORG--NAME/snapshots/COMMIT/PATH     a relative link to its blob
//   CACHE/models--ORG--NAME/refs/REVISION             the commit a branch or tag named
//   CACHE/.locks/models--ORG--NAME/SHA256.lock        held (flock) while a blob is made
// The names given here have passed the checks of hub_names.h. Functions
// that change the cache return 0 or the errno of what failed.
#ifndef BGRM_TOOLS_HUB_CACHE_H
#define BGRM_TOOLS_HUB_CACHE_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "owned_fd.h"

// OpenSSL's digest state (EVP_MD_CTX).
struct evp_md_ctx_st;

namespace bgrm_tool {

class hub_repository_cache {
public:
    hub_repository_cache(const std::string &cache_dir, const std::string &repo);

    const std::string &folder() const { return folder_; }
    std::string blob(const std::string &sha256) const;
    std::string incomplete_blob_path(const std::string &sha256) const;
    std::string lock_path(const std::string &sha256) const;
    std::string snapshot_entry(const std::string &commit, const std::string &path) const;
    std::string ref_path(const std::string &revision) const;

    // The commit refs/REVISION holds; "" when there is none, or it holds
    // anything but a commit.
    std::string commit_of(const std::string &revision) const;
    // Whether the snapshot has the file: a regular file, or a link that
    // leads to one.
    bool has_entry(const std::string &commit, const std::string &path) const;
    // Whether the blob is there as a regular file (a link is not taken).
    bool has_blob(const std::string &sha256) const;

    // Makes the folders a download needs (blobs/ and the lock's).
    int make_folders() const;
    // refs/REVISION := commit, replaced in one step (written only when it changes).
    int record_ref(const std::string &revision, const std::string &commit) const;
    // snapshots/COMMIT/PATH := a relative link to blobs/SHA256, replaced in
    // one step. Where the file system has no symbolic links, the blob itself
    // is moved there instead, as the field's client does.
    int link_entry(const std::string &commit, const std::string &path, const std::string &sha256) const;

private:
    std::string cache_dir_;
    std::string folder_name_;
    std::string folder_;
};

// Bytes free for an unprivileged writer in the file system of dir, or
// UINT64_MAX when it cannot be told.
std::uint64_t free_bytes(const std::string &dir);

// The lock a blob is made under, shared with the field's client (which
// takes it with flock too). Unlocked and closed when it ends.
class cache_lock {
public:
    cache_lock() = default;
    cache_lock(const cache_lock &) = delete;
    cache_lock &operator=(const cache_lock &) = delete;

    // Opens (or creates) the lock file; 0 or the errno. A symbolic link in
    // its place is refused (ELOOP).
    int open(const std::string &path);
    // Takes the lock if no one holds it.
    bool try_lock();
    // Waits for the lock, asking keep_waiting about every 50 ms; false when
    // it said to stop.
    bool wait_for_lock(const std::function<bool()> &keep_waiting);

private:
    owned_fd fd_;
};

// A blob's file while it downloads (blobs/SHA256.incomplete): what an
// interrupted download left is kept and hashed again, so the download goes
// on from there; the SHA-256 is taken as the bytes arrive. One left empty
// is removed when the object ends.
class incomplete_blob {
public:
    incomplete_blob();
    ~incomplete_blob();
    incomplete_blob(const incomplete_blob &) = delete;
    incomplete_blob &operator=(const incomplete_blob &) = delete;

    // Opens path, keeping its bytes when there are no more than
    // expected_size of them (else it starts empty). Anything but a regular
    // file there (a planted link, a FIFO) is removed first; a directory is
    // an error (EISDIR).
    int open(const std::string &path, std::uint64_t expected_size);
    std::uint64_t size() const { return size_; }
    // Empties the file: the server sends the whole file again.
    int restart();
    int append(const char *data, std::size_t size);
    // The SHA-256 of the bytes so far, in lower-case hex.
    std::string sha256() const;
    // Flushes it to disk, then renames it to blob.
    int finish_as(const std::string &blob);
    // Removes it (a wrong hash, a body longer than announced).
    void discard();

private:
    int hash_existing_part();

    std::string path_;
    owned_fd fd_;
    std::uint64_t size_ = 0;
    std::unique_ptr<evp_md_ctx_st, void (*)(evp_md_ctx_st *)> hash_;
};

}  // namespace bgrm_tool

#endif
