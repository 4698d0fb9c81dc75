// SPDX-License-Identifier: MIT
#include "replaced_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "interruption.h"

namespace bgrm_tool {

namespace {

std::string failure(const std::string &target, int error) {
    return "cannot write " + target + (error ? std::string(": ") + std::strerror(error) : std::string());
}

// The permissions a file created with fopen would get.
mode_t default_file_mode() {
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

std::string write_in_place(const std::string &target, const std::function<bool(std::FILE *)> &write) {
    std::FILE *file = std::fopen(target.c_str(), "wb");
    if (!file) return failure(target, errno);
    errno = 0;
    const bool written = write(file);
    const int error = errno;
    const bool closed = std::fclose(file) == 0;
    return written && closed ? "" : failure(target, written ? errno : error);
}

std::string write_beside(const std::string &target, const std::function<bool(std::FILE *)> &write) {
    struct stat old;
    const bool exists = stat(target.c_str(), &old) == 0;
    if (exists && !S_ISREG(old.st_mode)) return write_in_place(target, write);

    const std::size_t slash = target.rfind('/');
    const std::size_t name_at = slash == std::string::npos ? 0 : slash + 1;
    std::string temporary = target.substr(0, name_at) + "." + target.substr(name_at) + ".XXXXXX";
    const int fd = mkstemp(temporary.data());
    if (fd < 0) return failure(target, errno);
    hard_stop_cleanup cleanup(temporary);

    std::FILE *file = fchmod(fd, exists ? (old.st_mode & 07777) : default_file_mode()) == 0 ? fdopen(fd, "wb") : nullptr;
    if (!file) {
        const int error = errno;
        close(fd);
        unlink(temporary.c_str());
        return failure(target, error);
    }
    errno = 0;
    const bool written = write(file);
    int error = errno;
    const bool closed = std::fclose(file) == 0;
    if (!closed && written) error = errno;
    if (written && closed && std::rename(temporary.c_str(), target.c_str()) == 0) return "";
    if (written && closed) error = errno;
    unlink(temporary.c_str());
    return failure(target, error);
}

}  // namespace

std::string write_replacing(const std::string &target, const std::function<bool(std::FILE *)> &write) {
    struct stat link;
    if (lstat(target.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        std::unique_ptr<char, void (*)(void *)> resolved(realpath(target.c_str(), nullptr), std::free);
        if (!resolved) return write_in_place(target, write);  // a dangling link
        return write_beside(resolved.get(), write);
    }
    return write_beside(target, write);
}

}  // namespace bgrm_tool
