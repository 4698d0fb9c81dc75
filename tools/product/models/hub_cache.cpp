// SPDX-License-Identifier: MIT
#include "hub_cache.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

#include "content_hash.h"
#include "hub_names.h"

namespace fs = std::filesystem;

namespace bgrm_tool {

namespace {

// Turns a repository, a revision and a SHA-256 into paths of the hub cache and makes the changes
// there: folders, refs, links, locks and part files. Refs and links are made under a temporary
// name beside their target and renamed over it, so a reader finds the old one or the new one and
// nothing half written. A blob grows in its .incomplete file instead, where incomplete_blob keeps
// the file offset, size_ and the running digest in step until finish_as renames it.
constexpr std::size_t k_ref_file_limit = 256;
constexpr std::size_t k_read_chunk = 1 << 20;
constexpr auto k_lock_poll = std::chrono::milliseconds(50);
// The Cache Directory Tagging Specification's signature line, then a note.
const char k_cache_directory_tag[] =
    "Signature: 8a477f597d28d172789f06886806bc55\n"
    "# This file is a cache directory tag, written by tavrimel-bgrm into the model hub's cache.\n"
    "# For information about cache directory tags see https://bford.info/cachedir/\n";

std::string parent_of(const std::string &path) { return fs::path(path).parent_path().string(); }

int make_directories(const std::string &dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    return ec ? ec.value() : 0;
}

// A name beside target that no other process or thread of ours picks.
std::string temporary_beside(const std::string &target) {
    static std::atomic<unsigned> counter{0};
    // In process 4321 the first two calls for refs/main give "main.tmp.4321.0" and
    // "main.tmp.4321.1": the process id keeps processes apart, the atomic counter threads.
    return target + ".tmp." + std::to_string(getpid()) + "." + std::to_string(counter++);
}

int write_all(int fd, const char *data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // write() may take only a part: if 1000 of 4096 bytes went out, the next round offers the
        // other 3096.
        data += written;
        size -= std::size_t(written);
    }
    return 0;
}

// The directory's own entry on disk, so that a rename into it survives a crash.
void sync_directory(const std::string &dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The rename has already happened when this runs, so a failure here is not reported.
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

// Writes the whole contents to a new file in the same directory, then renames it over target; the
// same directory means the same file system, which rename() needs. On an error target keeps its
// old contents and the temporary is removed.
int replace_with_file(const std::string &target, const std::string &contents) {
    const std::string temporary = temporary_beside(target);
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return errno;
    int error = write_all(fd, contents.data(), contents.size());
    // Some file systems report a failed write only at close, so it counts too, but the first error
    // is the one returned.
    if (close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && rename(temporary.c_str(), target.c_str()) != 0) error = errno;
    if (error != 0) unlink(temporary.c_str());
    return error;
}

// On Linux, symlink() gives EPERM where the file system has no links; link_entry then moves the
// blob instead of failing.
bool no_symbolic_links_here(int error) { return error == EPERM || error == EOPNOTSUPP || error == ENOSYS; }

}  // namespace

// Members are initialised in the order the class declares them, and folder_ is built from
// folder_name_, so folder_name_ must stay declared before it.
hub_repository_cache::hub_repository_cache(const std::string &cache_dir, const std::string &repo)
    : cache_dir_(cache_dir), folder_name_(repository_folder(repo)), folder_(cache_dir + "/" + folder_name_) {}

std::string hub_repository_cache::blob(const std::string &sha256) const { return folder_ + "/blobs/" + sha256; }

std::string hub_repository_cache::incomplete_blob_path(const std::string &sha256) const {
    return blob(sha256) + ".incomplete";
}

std::string hub_repository_cache::lock_path(const std::string &sha256) const {
    return cache_dir_ + "/.locks/" + folder_name_ + "/" + sha256 + ".lock";
}

std::string hub_repository_cache::snapshot_entry(const std::string &commit, const std::string &path) const {
    return folder_ + "/snapshots/" + commit + "/" + path;
}

std::string hub_repository_cache::ref_path(const std::string &revision) const {
    return folder_ + "/refs/" + revision;
}

std::string hub_repository_cache::commit_of(const std::string &revision) const {
    if (is_commit(revision)) return revision;
    // O_NONBLOCK keeps the open from hanging on a FIFO in the ref's place; the fstat below then
    // turns away anything but a regular file.
    const int fd = ::open(ref_path(revision).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return "";
    struct stat st;
    std::string text(k_ref_file_limit, '\0');
    ssize_t got = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? read(fd, text.data(), text.size()) : -1;
    close(fd);
    if (got < 0) return "";
    text.resize(std::size_t(got));
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    return is_commit(text) ? text : "";
}

bool hub_repository_cache::has_entry(const std::string &commit, const std::string &path) const {
    struct stat st;
    // stat() follows the link, so a link whose blob is gone counts as no entry, and a later
    // link_entry replaces it.
    return stat(snapshot_entry(commit, path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool hub_repository_cache::has_blob(const std::string &sha256) const {
    struct stat st;
    return lstat(blob(sha256).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int hub_repository_cache::make_folders() const {
    if (const int error = make_directories(folder_ + "/blobs")) return error;
    // Only the parent folder is wanted and it is the same for every hash, so "x" can stand in for
    // one.
    if (const int error = make_directories(parent_of(lock_path("x")))) return error;
    // Backup tools leave a folder with this tag out, as the field's client
    // marks the cache too; it is only a courtesy, so a failure is no error.
    const std::string tag = cache_dir_ + "/CACHEDIR.TAG";
    if (access(tag.c_str(), F_OK) != 0) replace_with_file(tag, k_cache_directory_tag);
    return 0;
}

int hub_repository_cache::record_ref(const std::string &revision, const std::string &commit) const {
    // A ref with unusable contents reads as "", which differs from a commit, so it is written
    // anew.
    if (commit_of(revision) == commit) return 0;
    const std::string ref = ref_path(revision);
    if (const int error = make_directories(parent_of(ref))) return error;
    return replace_with_file(ref, commit);
}

int hub_repository_cache::link_entry(const std::string &commit, const std::string &path,
                                     const std::string &sha256) const {
    const std::string entry = snapshot_entry(commit, path);
    if (const int error = make_directories(parent_of(entry))) return error;
    // symlink() cannot replace an existing name but rename() can, so the link is made aside and
    // moved over a dangling or older entry.
    const std::string temporary = temporary_beside(entry);
    if (symlink(blob_link_target(path, sha256).c_str(), temporary.c_str()) != 0) {
        const int error = errno;
        if (!no_symbolic_links_here(error)) return error;
        // After this move blobs/ no longer holds the file: has_blob says no and has_entry is what
        // finds it.
        return rename(blob(sha256).c_str(), entry.c_str()) == 0 ? 0 : errno;
    }
    if (rename(temporary.c_str(), entry.c_str()) != 0) {
        const int error = errno;
        unlink(temporary.c_str());
        return error;
    }
    sync_directory(parent_of(entry));
    return 0;
}

std::uint64_t free_bytes(const std::string &dir) {
    struct statvfs fs_info;
    // The largest value passes any comparison with a needed size, so an unknown amount of room
    // does not stop a download.
    if (statvfs(dir.c_str(), &fs_info) != 0) return UINT64_MAX;
    return std::uint64_t(fs_info.f_bavail) * fs_info.f_frsize;
}

int cache_lock::open(const std::string &path) {
    fd_.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
    return fd_.valid() ? 0 : errno;
}

// flock() ties the lock to the open file, so two cache_locks that opened the same path exclude
// each other even within one process.
bool cache_lock::try_lock() { return fd_.valid() && flock(fd_.get(), LOCK_EX | LOCK_NB) == 0; }

bool cache_lock::wait_for_lock(const std::function<bool()> &keep_waiting) {
    // Polled rather than blocking, so that a stop asked for meanwhile is seen.
    while (!try_lock()) {
        // Without an open file try_lock can never succeed, so waiting would not end.
        if (!fd_.valid() || !keep_waiting()) return false;
        std::this_thread::sleep_for(k_lock_poll);
    }
    return true;
}

incomplete_blob::incomplete_blob() : hash_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {}

incomplete_blob::~incomplete_blob() {
    // After finish_as or discard there is no descriptor left, and the path is not touched again.
    if (!fd_.valid()) return;
    fd_.reset();
    // Nothing came: nothing to resume, so no part is left in the cache.
    if (size_ == 0) unlink(path_.c_str());
}

int incomplete_blob::open(const std::string &path, std::uint64_t expected_size) {
    path_ = path;
    if (!hash_) return ENOMEM;
    const int flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    // The first attempt takes what is there; if that is not a regular file it is unlinked, and the
    // second attempt adds O_EXCL, so it succeeds only by creating the file itself.
    for (int attempt = 0; attempt < 2 && !fd_.valid(); ++attempt) {
        fd_.reset(::open(path.c_str(), flags | (attempt ? O_EXCL : 0), 0666));
        if (!fd_.valid() && errno != ELOOP && errno != ENXIO) return errno;  // ENXIO: a FIFO without a reader
        struct stat st;
        if (fd_.valid() && fstat(fd_.get(), &st) != 0) return errno;
        if (fd_.valid() && S_ISREG(st.st_mode)) break;
        fd_.reset();
        if (unlink(path.c_str()) != 0) return errno;
    }
    if (!fd_.valid()) return EEXIST;
    fcntl(fd_.get(), F_SETFL, fcntl(fd_.get(), F_GETFL) & ~O_NONBLOCK);
    struct stat st;
    if (fstat(fd_.get(), &st) != 0) return errno;
    // With 100 bytes expected, a part of 120 cannot be the file's beginning and is emptied, while
    // one of exactly 100 is kept and only needs its hash compared.
    if (std::uint64_t(st.st_size) > expected_size) return restart();
    return hash_existing_part();
}

// Rebuilds size_ and the digest from the file itself. pread() leaves the file offset alone, so the
// lseek at the end is what makes append continue after the last byte.
int incomplete_blob::hash_existing_part() {
    if (EVP_DigestInit_ex(hash_.get(), EVP_sha256(), nullptr) != 1) return ENOMEM;
    size_ = 0;
    std::vector<char> buffer(k_read_chunk);
    for (;;) {
        const ssize_t got = pread(fd_.get(), buffer.data(), buffer.size(), off_t(size_));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return restart();  // what cannot be read is fetched again
        if (got == 0) break;
        EVP_DigestUpdate(hash_.get(), buffer.data(), std::size_t(got));
        size_ += std::uint64_t(got);
    }
    return lseek(fd_.get(), off_t(size_), SEEK_SET) < 0 ? errno : 0;
}

int incomplete_blob::restart() {
    // Truncating does not move the offset; without the lseek the next write would leave a gap of
    // zeros at the start.
    if (ftruncate(fd_.get(), 0) != 0 || lseek(fd_.get(), 0, SEEK_SET) < 0) return errno;
    size_ = 0;
    return EVP_DigestInit_ex(hash_.get(), EVP_sha256(), nullptr) == 1 ? 0 : ENOMEM;
}

int incomplete_blob::append(const char *data, std::size_t size) {
    if (const int error = write_all(fd_.get(), data, size)) return error;
    // The digest and size_ move on only once the whole piece is written.
    EVP_DigestUpdate(hash_.get(), data, size);
    size_ += size;
    return 0;
}

std::string incomplete_blob::sha256() const { return sha256_so_far(hash_.get()); }

int incomplete_blob::finish_as(const std::string &blob) {
    // The bytes reach the disk before the rename, so that a crash does not leave the blob's final
    // name on missing data. The descriptor is released rather than reset so that an error from
    // close is seen.
    if (fsync(fd_.get()) != 0) return errno;
    if (close(fd_.release()) != 0) return errno;
    if (rename(path_.c_str(), blob.c_str()) != 0) return errno;
    sync_directory(parent_of(blob));
    return 0;
}

void incomplete_blob::discard() {
    fd_.reset();
    unlink(path_.c_str());
}

}  // namespace bgrm_tool
