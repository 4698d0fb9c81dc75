// SPDX-License-Identifier: MIT
#include "temporary_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include "owned_fd.h"

namespace bgrm_tool {

namespace {

// Makes private directories for temporary files and clears away those that ended processes left
// behind. make creates the directory, opens its marker, takes the lock and then writes the text;
// the open descriptor keeps the lock until remove. A sweep first collects the names that fit the
// pattern, then judges each by type, owner, mode, marker text and lock, and deletes a directory
// only when all of these agree.
const char k_marker_name[] = ".bgrm-private";
const char k_marker_text[] = "bgrm's temporary directory, removed by the process that holds this file locked\n";
constexpr std::size_t k_marker_length = sizeof k_marker_text - 1;
constexpr std::size_t k_random_part = 6;  // mkdtemp's XXXXXX

bool is_made_name(const std::string &name, const std::string &prefix) {
    // With the prefix ".bgrm-work" a name has 10 + 1 + 6 = 17 characters. The length is compared
    // first, so the indexing after it stays inside the name.
    if (name.size() != prefix.size() + 1 + k_random_part || name.compare(0, prefix.size(), prefix) != 0 ||
        name[prefix.size()] != '-')
        return false;
    for (std::size_t i = prefix.size() + 1; i < name.size(); ++i)
        if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
    return true;
}

bool write_all(int fd, const char *data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        // A signal before any byte was written is no failure, so the same bytes are tried again; a
        // short write goes on with the rest.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= std::size_t(n);
    }
    return true;
}

// Whether the marker of the directory open as dir says what a
// temporary_directory writes, with no process holding it: its maker is gone.
bool marker_left_behind(int dir) {
    const owned_fd marker(openat(dir, k_marker_name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat status;
    // LOCK_NB makes flock fail at once while another process holds the marker, instead of waiting
    // for it.
    if (!marker.valid() || fstat(marker.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        std::size_t(status.st_size) != k_marker_length || flock(marker.get(), LOCK_EX | LOCK_NB) != 0)
        return false;
    char text[k_marker_length];
    return pread(marker.get(), text, k_marker_length, 0) == ssize_t(k_marker_length) &&
           std::memcmp(text, k_marker_text, k_marker_length) == 0;
}

bool remove_if_left_behind(int parent, const std::string &name) {
    struct stat status;
    if (fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(status.st_mode) ||
        status.st_uid != geteuid() || (status.st_mode & 07777) != 0700)
        return false;
    const owned_fd dir(openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid() || !marker_left_behind(dir.get())) return false;
    remove_tree_at(parent, name.c_str());
    return true;
}

std::vector<std::string> names_in(int parent, const std::string &prefix) {
    std::vector<std::string> names;
    // Opening "." gives the listing a descriptor of its own, which closedir closes; the caller's
    // parent stays open. A failed open reaches fdopendir as -1 and ends in an empty list.
    DIR *listing = fdopendir(openat(parent, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing) return names;
    while (const dirent *entry = readdir(listing))
        if (is_made_name(entry->d_name, prefix)) names.emplace_back(entry->d_name);
    closedir(listing);
    return names;
}

}  // namespace

std::string temporary_directory::make(const std::string &parent, const std::string &prefix) {
    remove();
    std::string pattern = parent + "/" + prefix + "-XXXXXX";
    if (!mkdtemp(pattern.data())) return std::strerror(errno);
    path_ = pattern;
    cleanup_.hold(path_);
    const owned_fd dir(open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    marker_.reset(dir.valid() ? openat(dir.get(), k_marker_name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)
                              : -1);
    if (!marker_.valid()) {
        // Copied before remove, whose own system calls may change errno.
        const std::string reason = std::strerror(errno);
        remove();
        return reason;
    }
    // The text goes in only under the lock, so a sweep that finds it also
    // finds the lock held. Where the file system cannot lock, the directory
    // stays unmarked: a kill then leaves it, but no sweep can take it.
    if (flock(marker_.get(), LOCK_EX) == 0) write_all(marker_.get(), k_marker_text, k_marker_length);
    return "";
}

void temporary_directory::remove() {
    if (path_.empty()) return;
    // The tree goes while the marker is still locked, so a sweep running at the same time does not
    // take it for one left behind.
    remove_tree_at(AT_FDCWD, path_.c_str());
    marker_.reset();
    cleanup_.release();
    path_.clear();
}

int sweep_temporary_directories(int parent, const std::string &prefix) {
    int removed = 0;
    for (const std::string &name : names_in(parent, prefix))
        if (remove_if_left_behind(parent, name)) ++removed;
    return removed;
}

int sweep_temporary_directories(const std::string &parent, const std::string &prefix) {
    const owned_fd dir(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return dir.valid() ? sweep_temporary_directories(dir.get(), prefix) : 0;
}

}  // namespace bgrm_tool
