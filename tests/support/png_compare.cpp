// SPDX-License-Identifier: MIT
#include "png_compare.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "png_reference.h"
#include "png_writer.h"

namespace png_compare {
namespace {

// Runs the library's PNG writer into a temporary file, reads the bytes back and compares them with
// the reference encoder's output for the same pixels. Reading starts with a seek to the beginning,
// because writing leaves the shared offset elsewhere.
std::vector<uint8_t> read_all(int fd) {
    std::vector<uint8_t> bytes;
    uint8_t buffer[65536];
    ssize_t n;
    lseek(fd, 0, SEEK_SET);
    while ((n = read(fd, buffer, sizeof buffer)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
    return bytes;
}

// The first offset at which the files differ, or -1 for equal files.
long first_difference(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return long(i);
    // When one file is a prefix of the other, they part at the shorter length: 3 bytes against 5
    // gives 3.
    return a.size() == b.size() ? -1 : long(n);
}

}  // namespace

std::vector<uint8_t> written_to_file(const png_cases::image &img) {
    char path[] = "/tmp/bgrm-png-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    // The open descriptor keeps the file alive, so no name is left behind even if the test dies.
    unlink(path);
    EXPECT_TRUE(bgrm::write_png(fd, {img.width, img.height, img.rgb.data(), img.alpha.data()}));
    std::vector<uint8_t> bytes = read_all(fd);
    close(fd);
    return bytes;
}

void expect_same_file(const png_cases::image &img, const std::vector<uint8_t> &ours) {
    const std::vector<uint8_t> theirs = reference::stb_png(png_cases::rgba_of(img).data(), img.width, img.height);
    // An empty reference means the encoder failed, so there is nothing to compare.
    ASSERT_FALSE(theirs.empty()) << img.name;
    EXPECT_EQ(first_difference(ours, theirs), -1)
        << img.name << " (" << img.width << " x " << img.height << "): " << ours.size() << " bytes against "
        << theirs.size();
}

}  // namespace png_compare
