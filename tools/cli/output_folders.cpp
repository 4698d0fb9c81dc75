// SPDX-License-Identifier: MIT
#include "output_folders.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include "complete_output.h"
#include "file_names.h"
#include "interruption.h"
#include "temporary_directory.h"
#include "replaced_file.h"

namespace fs = std::filesystem;

namespace bgrm_tool {

namespace {

const char k_probe_name[] = ".bgrm-probe-XXXXXX";

// How often a run waiting for another's lock tries again, and looks for
// Ctrl-C meanwhile.
constexpr auto k_lock_retry = std::chrono::milliseconds(100);

// A manifest is rewritten with a line per result once it is this large and
// more than twice the size of those lines (each run without --skip-existing
// adds a line for every result it makes again).
constexpr std::uint64_t k_compacted_from_bytes = std::uint64_t(1) << 20;

// Writes a byte to a new file in dir and removes it again: what writing a
// result needs, which access() does not tell (root passes it for /proc and
// read-only mounts, and it knows nothing of a full disk or quota).
std::string probe_write(const fs::path &dir) {
    std::string path = (dir / k_probe_name).string();
    const int fd = mkstemp(path.data());
    if (fd < 0) return std::strerror(errno);
    const char byte = 0;
    std::string reason;
    if (write(fd, &byte, 1) != 1 || fsync(fd) != 0) reason = std::strerror(errno);
    if (close(fd) != 0 && reason.empty()) reason = std::strerror(errno);
    if (unlink(path.c_str()) != 0 && reason.empty()) reason = std::strerror(errno);
    return reason;
}

// Makes each directory of relative below top, or finds it there, without
// following a link.
std::string make_below(const fs::path &top, const fs::path &relative) {
    fs::path at = top;
    for (const fs::path &part : relative) {
        if (part == ".") continue;
        at /= part;
        if (mkdir(at.c_str(), 0777) != 0 && errno != EEXIST) return "cannot create " + at.string() + ": " + std::strerror(errno);
        struct stat status;
        if (lstat(at.c_str(), &status) != 0) return "cannot create " + at.string() + ": " + std::strerror(errno);
        if (S_ISLNK(status.st_mode))
            return "cannot write to " + at.string() + ": it is a symbolic link, and bgrm follows none in the tree under " +
                   top.string();
        if (!S_ISDIR(status.st_mode)) return "cannot create " + at.string() + ": not a directory";
    }
    return "";
}

bool same_inode(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::int64_t mtime_ns(const struct stat &status) {
    return std::int64_t(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
}

// Whether the directory open as dir holds a regular file called name.
bool holds_regular_file(int dir, const std::string &name) {
    struct stat status;
    return fstatat(dir, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode);
}

bool write_whole(int fd, const std::string &text) {
    // One write, so that a line is never interleaved with or cut by another.
    ssize_t written;
    do {
        written = write(fd, text.data(), text.size());
    } while (written < 0 && errno == EINTR);
    return written == static_cast<ssize_t>(text.size());
}

}  // namespace

std::string output_folder::make_ready(const folder_request &request) const {
    const fs::path top = request.base.empty() ? fs::path(path_) : fs::path(request.base);
    std::error_code ec;
    fs::create_directories(top, ec);
    if (ec) return "cannot create " + top.string() + ": " + ec.message();
    if (!fs::is_directory(top, ec)) return "cannot create " + top.string() + ": not a directory";
    if (!request.base.empty()) {
        const std::string reason = make_below(top, fs::path(path_).lexically_relative(top));
        if (!reason.empty()) return reason;
    }
    const std::string reason = probe_write(path_);
    if (!reason.empty()) return "cannot write to " + path_ + ": " + reason;
    return "";
}

std::string output_folder::open(const folder_request &request, const folder_notice &notice) {
    path_ = request.path.empty() ? "." : request.path;
    std::string reason = make_ready(request);
    if (!reason.empty()) return reason;
    dir_.reset(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_.valid()) return "cannot open " + path_ + ": " + std::strerror(errno);
    reason = lock_manifest(notice);
    if (!reason.empty()) return reason;
    sweep_temporary_directories(dir_.get(), k_work_directory_prefix);
    read_records(notice);
    return "";
}

std::string output_folder::lock_manifest(const folder_notice &notice) {
    const std::string shown = (fs::path(path_) / k_manifest_name).string();
    for (bool told = false;;) {
        struct stat named, held;
        const bool exists = fstatat(dir_.get(), k_manifest_name, &named, AT_SYMLINK_NOFOLLOW) == 0;
        if (exists && !S_ISREG(named.st_mode))
            return "cannot use " + shown + ": it is a " + kind_of_file(named.st_mode) + ", not a regular file";
        manifest_.reset(openat(dir_.get(), k_manifest_name,
                               O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
        if (!manifest_.valid()) return "cannot use " + shown + ": " + std::strerror(errno);
        if (fstat(manifest_.get(), &held) != 0 || !S_ISREG(held.st_mode))
            return "cannot use " + shown + ": not a regular file";
        if (held.st_uid != geteuid()) return "cannot use " + shown + ": it belongs to another user";
        // A hard link would have the records appended to another file.
        if (held.st_nlink != 1) return "cannot use " + shown + ": it has another name (a hard link)";
        if (flock(manifest_.get(), LOCK_EX | LOCK_NB) == 0) {
            // A run that compacted the manifest put a new file at its name.
            if (fstatat(dir_.get(), k_manifest_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && same_inode(named, held))
                return "";
            continue;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) return "cannot lock " + shown + ": " + std::strerror(errno);
        if (!told) notice("waiting for another bgrm run that writes to " + path_ + " to end");
        told = true;
        if (interruption_requested()) return "interrupted while waiting for another bgrm run that writes to " + path_;
        std::this_thread::sleep_for(k_lock_retry);
    }
}

void output_folder::read_records(const folder_notice &notice) {
    manifest_reading reading =
        read_manifest(manifest_.get(), [&](const std::string &name) { return holds_regular_file(dir_.get(), name); });
    const std::string shown = (fs::path(path_) / k_manifest_name).string();
    if (reading.foreign > 0)
        notice("ignored " + std::to_string(reading.foreign) + " line" + (reading.foreign == 1 ? "" : "s") +
               " of " + shown + " that bgrm did not write (a name that is not a plain file name, or a malformed or " +
               "overlong line)");
    if (reading.cut)
        notice("read only the first " + std::to_string(k_manifest_read_limit >> 20) + " MiB of " + shown);
    starts_mid_line_ = !reading.ends_in_a_line;
    records_ = std::move(reading.entries);
    if (reading.cut || reading.bytes < k_compacted_from_bytes) return;
    std::string text;
    for (const auto &[name, entry] : records_) text += manifest_line(name, entry);
    if (reading.bytes > 2 * std::uint64_t(text.size())) compact(text);
}

// The new manifest is made beside the old one, locked before it takes the
// old one's name, so that the directory is never without a held manifest;
// anything that fails leaves the old one.
void output_folder::compact(const std::string &text) {
    temporary_directory work;
    struct stat old;
    if (!work.make(path_, k_work_directory_prefix).empty() || fstat(manifest_.get(), &old) != 0) return;
    const std::string made = work.path() + "/manifest";
    owned_fd fresh(::open(made.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fresh.valid() || flock(fresh.get(), LOCK_EX | LOCK_NB) != 0 || !write_whole(fresh.get(), text) ||
        fchmod(fresh.get(), old.st_mode & 07777) != 0 || fsync(fresh.get()) != 0 ||
        renameat(AT_FDCWD, made.c_str(), dir_.get(), k_manifest_name) != 0)
        return;
    manifest_ = std::move(fresh);
    starts_mid_line_ = false;
}

bool output_folder::holds_result_of(const std::string &input, const std::string &name,
                                    const std::string &recipe) const {
    const auto found = records_.find(name);
    if (found == records_.end()) return false;
    const manifest_entry &entry = found->second;
    const file_stamp in = stamp_of(input);
    if (!in.exists || entry.input != in.path || entry.input_size != in.size || entry.input_mtime_ns != in.mtime_ns ||
        entry.recipe != recipe)
        return false;
    const owned_fd out(openat(dir_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat status;
    return out.valid() && fstat(out.get(), &status) == 0 && S_ISREG(status.st_mode) &&
           status.st_uid == geteuid() && entry.output_size == std::uint64_t(status.st_size) &&
           entry.output_mtime_ns == mtime_ns(status) && is_complete_output(out.get());
}

std::string output_folder::record(const std::string &input, const std::string &name, const std::string &recipe) {
    const file_stamp in = stamp_of(input);
    struct stat out;
    if (!in.exists || fstatat(dir_.get(), name.c_str(), &out, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(out.st_mode))
        return "the input or the result is gone";
    const manifest_entry entry{in.path, in.size, in.mtime_ns, recipe, std::uint64_t(out.st_size), mtime_ns(out)};
    const std::string line = (starts_mid_line_ ? "\n" : "") + manifest_line(name, entry);
    if (!write_whole(manifest_.get(), line))
        return "cannot write " + (fs::path(path_) / k_manifest_name).string() + ": " + std::strerror(errno);
    starts_mid_line_ = false;
    return "";
}

std::string output_folders::hold(const std::vector<folder_request> &requests, const folder_notice &notice) {
    std::map<std::string, const folder_request *> ordered;
    for (const folder_request &request : requests) {
        // The directory may not be there yet; it is made before it is judged again.
        ordered.emplace(path_identity(request.path.empty() ? "." : request.path), &request);
    }
    for (const auto &[identity, request] : ordered) {
        auto folder = std::make_unique<output_folder>();
        const std::string reason = folder->open(*request, notice);
        if (!reason.empty()) return reason;
        by_identity_[path_identity(folder->path())] = std::move(folder);
    }
    return "";
}

output_folder *output_folders::of(const std::string &dir) {
    const auto found = by_identity_.find(path_identity(dir.empty() ? "." : dir));
    return found == by_identity_.end() ? nullptr : found->second.get();
}

}  // namespace bgrm_tool
