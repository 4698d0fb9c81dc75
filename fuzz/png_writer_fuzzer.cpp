// SPDX-License-Identifier: MIT
// libFuzzer target: a small RGB image with its alpha plane, made from the
// input bytes, written by the library's PNG writer and by stbi_write_png
// with its defaults; the two files must be the same, byte for byte.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "png_reference.h"
#include "png_writer.h"
#include "write_output.h"

namespace {

void fail(const char *what) {
    fprintf(stderr, "png_writer_fuzzer: %s\n", what);
    abort();
}

// Input layout: width - 1, height - 1 (each taken modulo 64), a flag byte,
// then the samples. Bit 0 of the flag sends the file through a pipe instead
// of a file; bit 1 spreads the samples over a zero image instead of
// repeating them, so that long runs meet short stretches of data.
struct parsed {
    int width, height;
    bool through_pipe;
    std::vector<uint8_t> rgb, alpha;
};

parsed parse(const uint8_t *data, size_t size) {
    parsed p{1 + data[0] % 64, 1 + data[1] % 64, (data[2] & 1) != 0, {}, {}};
    const bool sparse = (data[2] & 2) != 0;
    const uint8_t *samples = data + 3;
    const size_t count = size - 3;
    const size_t pixels = size_t(p.width) * size_t(p.height);
    p.rgb.assign(pixels * 3, 0);
    p.alpha.assign(pixels, 0);
    const size_t total = pixels * 4;
    for (size_t k = 0; count > 0 && k < (sparse ? count : total); ++k) {
        const uint8_t value = samples[k % count];
        // Sparse: a sample's position is stepped on by the one before it.
        const size_t at = sparse ? (k * 97 + value) % total : k;
        if (at < pixels * 3) p.rgb[at] = value;
        else p.alpha[at - pixels * 3] = value;
    }
    return p;
}

std::vector<uint8_t> read_all(int fd) {
    std::vector<uint8_t> bytes;
    uint8_t buffer[65536];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
    return bytes;
}

// The library's file. A pipe holds the whole file (at most 64 x 64 pixels)
// in its buffer, so no reader runs beside the writer.
std::vector<uint8_t> ours(const parsed &p) {
    const bgrm::png_image image{p.width, p.height, p.rgb.data(), p.alpha.data()};
    std::vector<uint8_t> bytes;
    if (p.through_pipe) {
        int fds[2];
        if (pipe(fds) != 0) fail("cannot make a pipe");
        if (!bgrm::write_png(fds[1], image)) fail("the writer failed on a pipe");
        close(fds[1]);
        bytes = read_all(fds[0]);
        close(fds[0]);
    } else {
        const int fd = memfd_create("png", MFD_CLOEXEC);
        if (fd < 0) fail("cannot make a memory file");
        if (!bgrm::write_png(fd, image)) fail("the writer failed on a file");
        if (lseek(fd, 0, SEEK_SET) != 0) fail("cannot rewind the memory file");
        bytes = read_all(fd);
        close(fd);
    }
    return bytes;
}

std::vector<uint8_t> stbs(const parsed &p) {
    const size_t pixels = size_t(p.width) * size_t(p.height);
    std::vector<uint8_t> rgba(pixels * 4);
    bgrm::compose_rgba(p.rgb.data(), p.alpha.data(), pixels, rgba.data());
    std::vector<uint8_t> bytes = reference::stb_png(rgba.data(), p.width, p.height);
    if (bytes.empty()) fail("stbi_write_png_to_mem failed");
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return -1;
    const parsed p = parse(data, size);
    if (ours(p) != stbs(p)) fail("the PNG files differ");
    return 0;
}
