// SPDX-License-Identifier: MIT
// The library's PNG writer against stbi_write_png with its default settings:
// the same file, byte for byte, for images that reach every branch of the
// filter choice, the deflate stream and its stored fall-back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "png_cases.h"
#include "png_compare.h"
#include "png_reference.h"
#include "png_writer.h"

using png_cases::content;
using png_compare::expect_same_file;
using png_compare::written_to_file;

namespace {

bgrm::png_image view(const png_cases::image &img) {
    return {img.width, img.height, img.rgb.data(), img.alpha.data()};
}

// The writer's file, written into a pipe, which cannot seek.
std::vector<uint8_t> written_to_pipe(const png_cases::image &img) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    std::vector<uint8_t> bytes;
    std::thread reader([&] {
        uint8_t buffer[65536];
        ssize_t n;
        while ((n = read(fds[0], buffer, sizeof buffer)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
    });
    EXPECT_TRUE(bgrm::write_png(fds[1], view(img)));
    close(fds[1]);
    reader.join();
    close(fds[0]);
    return bytes;
}

// Whether the first block of the file's zlib stream is a stored one.
bool starts_stored(const std::vector<uint8_t> &png) {
    constexpr size_t k_first_block = 8 + 25 + 8 + 2;  // signature, IHDR, IDAT head, zlib header
    return png.size() > k_first_block && (png[k_first_block] & 0x06) == 0;
}

struct table_case {
    const char *name;
    int width, height;
    content kind;
    int alpha;
    int period;
    bool stored;  // the stream must come out in the stored form
};

// Widths around multiples of 4, 8, 16 and 32 bytes (1 + 4 w per row), runs
// beyond the longest match, rows repeating at distances just inside and
// just outside the window of 32768 bytes (period x (1 + 4 w)).
const table_case k_table[] = {
    {"1 x 1 flat", 1, 1, content::flat, 255, 0, false},
    {"1 x 1 noise", 1, 1, content::noise, -1, 0, false},
    {"1 x 300 gradient", 1, 300, content::gradient, -1, 0, false},
    {"300 x 1 gradient", 300, 1, content::gradient, -1, 0, false},
    {"5000 x 1 noise", 5000, 1, content::noise, -1, 0, true},
    {"1 x 5000 noise", 1, 5000, content::noise, -1, 0, true},
    {"flat, runs beyond 258", 300, 200, content::flat, 255, 0, false},
    {"flat, alpha 0", 97, 61, content::flat, 0, 0, false},
    {"gradient", 257, 129, content::gradient, -1, 0, false},
    {"gradient, alpha 0", 130, 70, content::gradient, 0, 0, false},
    {"gradient, alpha 255", 130, 70, content::gradient, 255, 0, false},
    {"noise", 200, 150, content::noise, -1, 0, true},
    {"noise, alpha 0", 181, 67, content::noise, 0, 0, true},
    {"noise, alpha 255", 181, 67, content::noise, 255, 0, true},
    {"mixed", 333, 211, content::mixed, -1, 0, false},
    {"rows again after 32765 bytes", 1, 6553 * 2 + 40, content::periodic, -1, 6553, false},
    {"rows again after 32767 bytes", 54, 151 * 2 + 5, content::periodic, -1, 151, false},
    {"rows again after 32769 bytes", 248, 33 * 2 + 3, content::periodic, -1, 33, true},
    {"rows again after 32770 bytes", 1, 6554 * 2 + 40, content::periodic, -1, 6554, true},
    {"rows again after 20 rows", 301, 90, content::periodic, -1, 20, false},
};

TEST(PngWriter, WritesTheReferenceFileForEveryCaseOfTheTable) {
    for (const table_case &c : k_table) {
        SCOPED_TRACE(c.name);
        const png_cases::image img = png_cases::make(c.name, c.width, c.height, c.kind, c.alpha, c.period);
        const std::vector<uint8_t> ours = written_to_file(img);
        expect_same_file(img, ours);
        EXPECT_EQ(starts_stored(ours), c.stored);
    }
}

TEST(PngWriter, WritesTheReferenceFileForRowsAroundWordAndVectorWidths) {
    for (int width : {1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65}) {
        for (content kind : {content::mixed, content::noise, content::gradient}) {
            const png_cases::image img = png_cases::make("width " + std::to_string(width), width, 9, kind);
            SCOPED_TRACE(img.name);
            expect_same_file(img, written_to_file(img));
        }
    }
}

// A pipe gets the file in one piece at the end; the stored fall-back there
// replaces a stream that was only held.
TEST(PngWriter, WritesTheReferenceFileIntoAPipe) {
    for (content kind : {content::mixed, content::noise}) {
        const png_cases::image img = png_cases::make("pipe", 700, 300, kind);
        expect_same_file(img, written_to_pipe(img));
    }
}

// Enough images for every row of the table above to be seen again in a
// different light: random sizes and contents from a fixed seed.
TEST(PngWriter, WritesTheReferenceFileForRandomSmallImages) {
    uint32_t state = 12345;
    auto next = [&](uint32_t bound) {
        state = state * 1103515245u + 12345u;
        return (state >> 8) % bound;
    };
    for (int i = 0; i < 60; ++i) {
        const int width = 1 + int(next(90));
        const int height = 1 + int(next(40));
        const auto kind = content(next(5));
        const int alpha = next(3) == 0 ? int(next(2)) * 255 : -1;
        const png_cases::image img =
            png_cases::make("random " + std::to_string(i), width, height, kind, alpha, 1 + int(next(6)), state);
        SCOPED_TRACE(img.name);
        expect_same_file(img, written_to_file(img));
    }
}

TEST(PngWriter, WritesTheReferenceFileForThePhotos) {
#ifndef BGRM_PHOTOS_DIR
    GTEST_SKIP() << "no photos given (BGRM_PHOTOS_DIR)";
#else
    for (const char *name : {"astronaut.png", "chelsea.png", "coffee.png"}) {
        SCOPED_TRACE(name);
        reference::rgb_image photo = reference::load_rgb(std::string(BGRM_PHOTOS_DIR) + "/" + name);
        ASSERT_GT(photo.width, 0);
        const png_cases::image img =
            png_cases::with_elliptic_mask(name, photo.width, photo.height, std::move(photo.rgb));
        expect_same_file(img, written_to_file(img));
    }
#endif
}

}  // namespace
