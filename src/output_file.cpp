#include "output_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <stb_image_write.h>

namespace bgrm {
namespace {

bool write_in_place(const char *path, int width, int height, const uint8_t *rgba) {
    return stbi_write_png(path, width, height, 4, rgba, width * 4) != 0;
}

// "dir/.name.XXXXXX" for "dir/name", ready for mkstemp; null when out of memory.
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

bool write_replacing(const char *target, int width, int height, const uint8_t *rgba) {
    struct stat old;
    const bool exists = stat(target, &old) == 0;
    if (exists && !S_ISREG(old.st_mode)) return write_in_place(target, width, height, rgba);

    char *temp = temporary_template(target);
    const int fd = temp ? mkstemp(temp) : -1;
    if (fd < 0) {
        // No new file can be made beside the target (a read-only directory
        // holding a writable file, say): fall back to writing it directly.
        free(temp);
        return write_in_place(target, width, height, rgba);
    }
    const bool moded = fchmod(fd, exists ? (old.st_mode & 07777) : default_file_mode()) == 0;
    close(fd);
    const bool ok = moded && write_in_place(temp, width, height, rgba) && rename(temp, target) == 0;
    if (!ok) unlink(temp);
    free(temp);
    return ok;
}

// stb_image_write deflates the filtered rows, (4 x width + 1) x height bytes,
// into a buffer whose int capacity runs 2, 5, 11, ... 3 x 2^k - 1 and
// overflows past 1,610,612,735 bytes; the stream takes at most 9 bits a byte,
// so rows up to 8/9 of that (less a margin for the stream's own header and
// trailer) always fit. Beyond it the writer's arithmetic overflows instead of
// failing, so such an image is one it cannot encode.
constexpr long long k_max_filtered_bytes = (1610612735LL - 64) / 9 * 8;

bool writer_can_encode(int width, int height) {
    return (4LL * width + 1) * height <= k_max_filtered_bytes;
}

}  // namespace

bool write_png_file(const char *path, int width, int height, const uint8_t *rgba) {
    if (!writer_can_encode(width, height)) return false;
    struct stat link;
    if (lstat(path, &link) == 0 && S_ISLNK(link.st_mode)) {
        char *target = realpath(path, nullptr);
        if (target == nullptr) return write_in_place(path, width, height, rgba);  // dangling link
        const bool ok = write_replacing(target, width, height, rgba);
        free(target);
        return ok;
    }
    return write_replacing(path, width, height, rgba);
}

}  // namespace bgrm
