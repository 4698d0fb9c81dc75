// SPDX-License-Identifier: MIT
#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bgrm {
namespace {

// Writes the file to fd and closes it; a failing close counts, as it may be
// where a full disk shows.
bool write_and_close(int fd, const png_image &image) {
    const bool written = write_png(fd, image);
    return (close(fd) == 0) && written;
}

// As fopen(path, "wb") would open it.
bool write_in_place(const char *path, const png_image &image) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    return fd >= 0 && write_and_close(fd, image);
}

// "dir/.name.XXXXXX" for "dir/name", ready for mkostemp; null when out of memory.
char *temporary_template(const char *target) {
    const char *slash = strrchr(target, '/');
    const size_t dir_len = slash ? size_t(slash - target) + 1 : 0;
    const char *name = target + dir_len;
    const size_t len = strlen(target) + sizeof "/..XXXXXX";
    auto *templ = static_cast<char *>(malloc(len));
    if (templ == nullptr) return nullptr;
    snprintf(templ, len, "%.*s.%s.XXXXXX", int(dir_len), target, name);
    return templ;
}

// The permissions a file created with fopen would get.
mode_t default_file_mode() {
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

bool write_replacing(const char *target, const png_image &image) {
    struct stat old;
    const bool exists = stat(target, &old) == 0;
    if (exists && !S_ISREG(old.st_mode)) return write_in_place(target, image);

    char *temp = temporary_template(target);
    const int fd = temp ? mkostemp(temp, O_CLOEXEC) : -1;
    if (fd < 0) {
        // No new file can be made beside the target (a read-only directory
        // holding a writable file, say): fall back to writing it directly.
        free(temp);
        return write_in_place(target, image);
    }
    const bool moded = fchmod(fd, exists ? (old.st_mode & 07777) : default_file_mode()) == 0;
    const bool written = moded ? write_and_close(fd, image) : (close(fd), false);
    const bool ok = written && rename(temp, target) == 0;
    if (!ok) unlink(temp);
    free(temp);
    return ok;
}

// The file must be the one stbi_write_png writes, so the images it cannot
// encode are refused. It deflates the filtered rows, (4 x width + 1) x height
// bytes, into a buffer whose int capacity runs 2, 5, 11, ... 3 x 2^k - 1 and
// overflows past 1,610,612,735 bytes; the stream takes at most 9 bits a byte,
// so rows up to 8/9 of that (less a margin for the stream's own header and
// trailer) always fit. Beyond it stb's arithmetic overflows instead of
// failing. The bound also keeps the IDAT length within its 31 bits.
constexpr long long k_max_filtered_bytes = (1610612735LL - 64) / 9 * 8;

bool writer_can_encode(int width, int height) {
    return (4LL * width + 1) * height <= k_max_filtered_bytes;
}

}  // namespace

bool write_png_file(const char *path, const png_image &image) {
    if (!writer_can_encode(image.width, image.height)) return false;
    struct stat link;
    if (lstat(path, &link) == 0 && S_ISLNK(link.st_mode)) {
        char *target = realpath(path, nullptr);
        if (target == nullptr) return write_in_place(path, image);  // dangling link
        const bool ok = write_replacing(target, image);
        free(target);
        return ok;
    }
    return write_replacing(path, image);
}

}  // namespace bgrm
