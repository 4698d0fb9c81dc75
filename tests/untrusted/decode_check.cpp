// SPDX-License-Identifier: MIT
// The decoder on its own, called as prepare_input calls it: stbi_load with
// three channels, then the resize to 320x320, with no inference runtime, so
// that valgrind's memcheck can watch it quickly. Every decoded and resized
// byte is compared and also handed to write(2), so a byte the decoder never
// set is reported whether or not a comparison happens to branch on it.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <stb_image.h>
#include <stb_image_resize2.h>

#include "fixtures.h"
#include "image_cases.h"

using image_cases::image_case;

namespace {

constexpr int k_side = 320;

void pass_to_kernel(const unsigned char *data, size_t size) {
    const int fd = open("/dev/null", O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, data, size), ssize_t(size));
    close(fd);
}

void check(const fixtures::temp_dir &dir, const image_case &c) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.path(c.name);
    fixtures::write_file(path, c.bytes);
    int width = 0, height = 0, channels = 0;
    const std::unique_ptr<unsigned char, void (*)(void *)> decoded(
        stbi_load(path.c_str(), &width, &height, &channels, 3), stbi_image_free);
    const unsigned char *pixels = decoded.get();
    if (c.refused) {
        EXPECT_EQ(pixels, nullptr) << width << "x" << height << " decoded";
    } else {
        ASSERT_NE(pixels, nullptr) << stbi_failure_reason();
        EXPECT_EQ(width, c.expected.width);
        EXPECT_EQ(height, c.expected.height);
    }
    if (pixels == nullptr) return;
    // Whatever was decoded, wrongly or not, goes through the same checks.
    const size_t size = size_t(width) * height * 3;
    if (!c.refused && size == c.expected.rgb.size()) {
        for (size_t i = 0; i < size; ++i)
            ASSERT_LE(std::abs(pixels[i] - c.expected.rgb[i]), c.tolerance) << "sample " << i;
    }
    std::vector<unsigned char> resized(size_t(k_side) * k_side * 3);
    EXPECT_NE(stbir_resize_uint8_linear(pixels, width, height, width * 3, resized.data(), k_side, k_side,
                                        k_side * 3, STBIR_RGB),
              nullptr);
    pass_to_kernel(pixels, size);
    pass_to_kernel(resized.data(), resized.size());
}

}  // namespace

TEST(DecodeOnly, ValidFilesDecodeToTheirPixels) {
    fixtures::temp_dir dir;
    for (const image_case &c : image_cases::valid_cases()) check(dir, c);
}

TEST(DecodeOnly, UncommonLayoutsDecodeToTheirPixels) {
    fixtures::temp_dir dir;
    for (const image_case &c : image_cases::uncommon_layout_cases()) check(dir, c);
}

// The library asks for 8 bits; a caller of stbi_load_16 gets PNM samples
// scaled to the 16-bit range instead.
TEST(DecodeOnly, SixteenBitLoadScalesPnmSamplesToTheirFullRange) {
    const std::vector<image_case> cases = image_cases::uncommon_layout_cases();
    const auto c = std::find_if(cases.begin(), cases.end(), [](const image_case &c) { return c.name == "maxval1000.ppm"; });
    ASSERT_NE(c, cases.end());
    fixtures::temp_dir dir;
    const std::string path = dir.path(c->name);
    fixtures::write_file(path, c->bytes);
    int width = 0, height = 0, channels = 0;
    const std::unique_ptr<stbi_us, void (*)(void *)> decoded(stbi_load_16(path.c_str(), &width, &height, &channels, 3),
                                                             stbi_image_free);
    ASSERT_NE(decoded, nullptr) << stbi_failure_reason();
    ASSERT_EQ(width * height, 2);
    EXPECT_EQ(std::vector<stbi_us>(decoded.get(), decoded.get() + 6),
              (std::vector<stbi_us>{0, 32768, 65535, 66, 131, 65469}));
}

TEST(DecodeOnly, MalformedFilesAreRefusedOrDecodeToDefinedPixels) {
    fixtures::temp_dir dir;
    for (const image_case &c : image_cases::hostile_cases()) check(dir, c);
}
