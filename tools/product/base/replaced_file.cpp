// SPDX-License-Identifier: MIT
#include "replaced_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "file_names.h"

namespace bgrm_tool {

namespace {

// Builds a file's new contents at a staging path in a private directory and renames the result
// over the target. write_replacing runs the whole sequence: refusal check, staging path, creation,
// the caller's callback, close, then put_in_place. A replaced_file carries the target and the
// staged path between these calls, so the contents have to be written and closed before
// put_in_place. Outcomes travel as strings, where an empty one means success.
std::string failure(const std::string &target, int error) {
    return "cannot write " + target + (error ? std::string(": ") + std::strerror(error) : std::string());
}

}  // namespace

const char *kind_of_file(mode_t mode) {
    if (S_ISLNK(mode)) return "symbolic link";
    if (S_ISFIFO(mode)) return "FIFO";
    if (S_ISDIR(mode)) return "directory";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "device";
    if (S_ISSOCK(mode)) return "socket";
    if (S_ISREG(mode)) return "regular file";
    return "special file";
}

std::string refusal_to_replace(const std::string &target) {
    struct stat status;
    if (lstat(target.c_str(), &status) != 0 || S_ISREG(status.st_mode)) return "";
    return "cannot write " + target + ": it is a " + kind_of_file(status.st_mode) + ", and only a regular file is replaced";
}

std::string replaced_file::staging_path(std::string &reason) {
    if (staged_.empty()) {
        reason = beside_.make(directory_of(target_), k_work_directory_prefix);
        if (!reason.empty()) return "";
        staged_ = beside_.path() + "/" + file_name_of(target_);
    }
    return staged_;
}

std::string replaced_file::put_in_place() {
    // Checked again: the target may have changed while the file was made. A
    // change after this check is harmless, as rename replaces a name and
    // never follows one, and refuses to replace a directory.
    std::string reason = refusal_to_replace(target_);
    struct stat old;
    // When lstat finds no old file the new one keeps the mode it was created with. The mask 07777
    // keeps the permission, set-id and sticky bits and drops the file type.
    if (reason.empty() && lstat(target_.c_str(), &old) == 0 && chmod(staged_.c_str(), old.st_mode & 07777) != 0)
        reason = failure(target_, errno);
    if (reason.empty() && rename(staged_.c_str(), target_.c_str()) != 0) reason = failure(target_, errno);
    beside_.remove();
    staged_.clear();
    return reason;
}

std::string write_replacing(const std::string &target, const std::function<bool(std::FILE *)> &write) {
    const std::string refusal = refusal_to_replace(target);
    if (!refusal.empty()) return refusal;
    replaced_file file(target);
    std::string reason;
    const std::string staged = file.staging_path(reason);
    if (staged.empty()) return "cannot write " + target + ": " + reason;
    // The x makes fopen fail if the name already exists.
    std::FILE *stream = std::fopen(staged.c_str(), "wbx");
    if (!stream) return failure(target, errno);
    // Cleared so that a callback that returns false without a failed system call gives a message
    // without a stale reason. The value is saved before fclose, which may change it.
    errno = 0;
    const bool written = write(stream);
    int write_error = errno;
    const bool closed = std::fclose(stream) == 0;
    if (!closed && written) write_error = errno;
    if (!written || !closed) return failure(target, write_error);
    return file.put_in_place();
}

}  // namespace bgrm_tool
