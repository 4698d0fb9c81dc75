// SPDX-License-Identifier: MIT
// Test helpers: temporary directories, image files made on the fly, decoded
// outputs and captured standard error.
#ifndef BGRM_TEST_FIXTURES_H
#define BGRM_TEST_FIXTURES_H

#include <sched.h>

#include <cstdint>
#include <string>
#include <vector>

namespace fixtures {

std::string model(const std::string &name);  // a probe model by file name

// A directory under /tmp, removed with its contents when the object dies.
class temp_dir {
public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    const std::string &str() const { return dir_; }

private:
    std::string dir_;
};

struct image {
    int width = 0;
    int height = 0;
    int channels = 0;  // as stored in the file
    std::vector<uint8_t> pixels;  // width x height x channels
    uint8_t at(int x, int y, int c) const { return pixels[(size_t(y) * width + x) * channels + c]; }
};

// Pixels of a width x height image with `channels` channels, each sample made
// from its coordinates so that resampling faults show.
std::vector<uint8_t> gradient(int width, int height, int channels);
std::vector<uint8_t> solid(int width, int height, int channels, uint8_t value);

void write_png(const std::string &path, int width, int height, int channels, const std::vector<uint8_t> &pixels);
void write_bmp(const std::string &path, int width, int height, int channels, const std::vector<uint8_t> &pixels);
void write_jpg(const std::string &path, int width, int height, int channels, const std::vector<uint8_t> &pixels);

// Decodes a file with the channels it stores; width 0 when it cannot.
image read_image(const std::string &path);

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &bytes);
bool file_exists(const std::string &path);

// Holds the calling thread (and the threads it starts meanwhile) to one of
// its CPUs while it lives, as a pinned worker or a one-core machine runs.
class one_cpu_only {
public:
    one_cpu_only();
    ~one_cpu_only();
    one_cpu_only(const one_cpu_only &) = delete;
    one_cpu_only &operator=(const one_cpu_only &) = delete;
    bool held() const { return held_; }

private:
    cpu_set_t before_;
    bool held_ = false;
};

// Captures what is written to file descriptor 2 between construction and text().
class stderr_capture {
public:
    stderr_capture();
    ~stderr_capture();
    stderr_capture(const stderr_capture &) = delete;
    stderr_capture &operator=(const stderr_capture &) = delete;
    std::string text();  // stops the capture on its first call

private:
    int saved_ = -1;
    std::string file_;
    std::string text_;
    bool done_ = false;
};

}  // namespace fixtures

#endif
