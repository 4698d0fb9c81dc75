// SPDX-License-Identifier: MIT
#include "fixtures.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <stb_image.h>
#include <stb_image_write.h>

namespace fixtures {

// Gives tests scratch directories, synthetic pixels, image files and guards over process state.
// Pixels from gradient or solid go to disk through the image writers, and read_image decodes a
// file back for checking. Creating a temporary path or writing a file throws std::runtime_error on
// failure, while a failed decode gives an empty image. The guards swap file descriptor 2 or the
// thread's CPU mask and put the old one back when destroyed, so nested captures must end in
// reverse order.
std::string model(const std::string &name) { return std::string(BGRM_TEST_MODELS) + "/" + name; }

temp_dir::temp_dir() {
    char templ[] = "/tmp/bgrm-test-XXXXXX";
    if (mkdtemp(templ) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = templ;
}

temp_dir::~temp_dir() {
    // The error_code overload reports failure through its argument, so a failed removal does not
    // throw out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

// Samples are interleaved by row and wrap at 256: channel 1 at x = 2, y = 1 is 14 + 13 + 60 = 87.
std::vector<uint8_t> gradient(int width, int height, int channels) {
    std::vector<uint8_t> p(size_t(width) * height * channels);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < channels; ++c)
                p[(size_t(y) * width + x) * channels + c] = uint8_t((x * 7 + y * 13 + c * 60) & 0xFF);
    return p;
}

std::vector<uint8_t> solid(int width, int height, int channels, uint8_t value) {
    return std::vector<uint8_t>(size_t(width) * height * channels, value);
}

static void check_written(int ok, const std::string &path) {
    if (!ok) throw std::runtime_error("cannot write fixture " + path);
}

void write_png(const std::string &path, int w, int h, int c, const std::vector<uint8_t> &p) {
    check_written(stbi_write_png(path.c_str(), w, h, c, p.data(), w * c), path);
}

void write_bmp(const std::string &path, int w, int h, int c, const std::vector<uint8_t> &p) {
    check_written(stbi_write_bmp(path.c_str(), w, h, c, p.data()), path);
}

void write_jpg(const std::string &path, int w, int h, int c, const std::vector<uint8_t> &p) {
    check_written(stbi_write_jpg(path.c_str(), w, h, c, p.data(), 95), path);
}

image read_image(const std::string &path) {
    image img;
    unsigned char *data = stbi_load(path.c_str(), &img.width, &img.height, &img.channels, 0);
    // A fresh image is returned because the decoder may already have filled in the dimensions, and
    // callers tell failure by width 0.
    if (data == nullptr) return image{};
    img.pixels.assign(data, data + size_t(img.width) * img.height * img.channels);
    stbi_image_free(data);
    return img;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) throw std::runtime_error("cannot write " + path);
}

bool file_exists(const std::string &path) { return std::filesystem::exists(path); }

stderr_capture::stderr_capture() {
    char templ[] = "/tmp/bgrm-stderr-XXXXXX";
    const int fd = mkstemp(templ);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    file_ = templ;
    // Text buffered before the capture must reach the old descriptor, or it would land in the
    // file.
    fflush(stderr);
    saved_ = dup(2);
    dup2(fd, 2);
    close(fd);
}

std::string stderr_capture::text() {
    // The destructor calls this again after a test has; the flag keeps the closed saved_ from
    // being used twice.
    if (!done_) {
        // Flushed while descriptor 2 still points to the file, so buffered text is part of the
        // capture.
        fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        text_ = read_file(file_);
        unlink(file_.c_str());
        done_ = true;
    }
    return text_;
}

stderr_capture::~stderr_capture() { text(); }

one_cpu_only::one_cpu_only() {
    if (sched_getaffinity(0, sizeof before_, &before_) != 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    // Picks the lowest CPU the thread is already allowed.
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &before_)) {
            CPU_SET(cpu, &one);
            break;
        }
    held_ = sched_setaffinity(0, sizeof one, &one) == 0;
}

one_cpu_only::~one_cpu_only() {
    if (held_) sched_setaffinity(0, sizeof before_, &before_);
}

}  // namespace fixtures
