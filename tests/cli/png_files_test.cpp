// SPDX-License-Identifier: MIT
// The tool's own PNG files: what encode_png writes decodes (with stb, as
// any reader would) to the very pixels it was given, and read_rgba_png reads
// stb's RGBA files, every filter type included, to stb's own pixels, and
// refuses broken ones with a reason.
#include <gtest/gtest.h>

#include <libdeflate.h>

#include <cstring>
#include <random>

#include "fixtures.h"
#include "png_files.h"

namespace bgrm_tool {
namespace {

// Noise in the left half (where stb's adaptive choice varies its filter from
// row to row) and a gradient in the right half.
std::vector<std::uint8_t> mixed_pixels(int width, int height, int channels) {
    std::vector<std::uint8_t> pixels = fixtures::gradient(width, height, channels);
    std::mt19937 random(std::uint32_t(width * 131 + height * 7 + channels));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width / 2; ++x)
            for (int c = 0; c < channels; ++c)
                pixels[(std::size_t(y) * width + x) * channels + c] = std::uint8_t(random());
    return pixels;
}

struct image_case {
    int width, height, channels;
};
void PrintTo(const image_case &c, std::ostream *os) { *os << c.width << "x" << c.height << "x" << c.channels; }

const image_case k_images[] = {{1, 1, 1}, {1, 1, 3}, {1, 1, 4}, {3, 2, 3},   {17, 5, 4},
                               {64, 33, 1}, {301, 7, 3}, {2, 300, 4}, {257, 129, 4}};
// Large enough to be deflated in strips, on threads: three strips of rows
// (a stamp-sized cut-out), and eight (8 MB of rows).
const image_case k_striped_images[] = {{600, 400, 4}, {1700, 1300, 4}, {4100, 2100, 1}};

class PngFileTest : public ::testing::TestWithParam<image_case> {
protected:
    fixtures::temp_dir dir_;
};

void expect_round_trip(const image_case &c, const fixtures::temp_dir &dir) {
    const std::vector<std::uint8_t> pixels = mixed_pixels(c.width, c.height, c.channels);
    const std::vector<std::uint8_t> png = encode_png({pixels.data(), c.width, c.height, c.channels});
    ASSERT_FALSE(png.empty());
    const std::string path = dir.path("out.png");
    fixtures::write_file(path, std::string(png.begin(), png.end()));

    const fixtures::image back = fixtures::read_image(path);
    ASSERT_EQ(back.width, c.width);
    ASSERT_EQ(back.height, c.height);
    ASSERT_EQ(back.channels, c.channels);  // grey, RGB or RGBA in the header, as given
    EXPECT_EQ(back.pixels, pixels);
}

TEST_P(PngFileTest, encoded_file_decodes_to_the_same_pixels) { expect_round_trip(GetParam(), dir_); }

using StripedPngFileTest = PngFileTest;
TEST_P(StripedPngFileTest, encoded_file_decodes_to_the_same_pixels) { expect_round_trip(GetParam(), dir_); }

// The strips are cut by the image alone: a process held to one CPU (a pinned
// worker, a small machine) writes the bytes that one with every CPU writes.
TEST_P(StripedPngFileTest, bytes_do_not_depend_on_the_cpus) {
    const image_case c = GetParam();
    const std::vector<std::uint8_t> pixels = mixed_pixels(c.width, c.height, c.channels);
    const pixel_view view{pixels.data(), c.width, c.height, c.channels};
    const std::vector<std::uint8_t> with_every_cpu = encode_png(view);
    std::vector<std::uint8_t> with_one_cpu;
    {
        const fixtures::one_cpu_only one;
        ASSERT_TRUE(one.held());
        with_one_cpu = encode_png(view);
    }
    EXPECT_FALSE(with_every_cpu.empty());
    EXPECT_TRUE(with_one_cpu == with_every_cpu);
}

TEST_P(PngFileTest, reads_what_stb_writes_to_stbs_pixels) {
    const image_case &c = GetParam();
    const std::vector<std::uint8_t> pixels = mixed_pixels(c.width, c.height, c.channels);
    const std::string path = dir_.path("in.png");
    fixtures::write_png(path, c.width, c.height, c.channels, pixels);

    const decoded_image read = read_rgba_png(path);
    ASSERT_EQ(read.error, "");
    ASSERT_EQ(read.image.width, c.width);
    ASSERT_EQ(read.image.height, c.height);
    ASSERT_EQ(read.image.channels, 4);
    // Other layouts than RGBA come through stb, expanded to RGBA.
    for (std::size_t i = 0; i < read.image.pixels.size() / 4; ++i) {
        const std::uint8_t *got = &read.image.pixels[i * 4];
        const std::uint8_t *in = &pixels[i * c.channels];
        const std::uint8_t expected[4] = {in[0], c.channels >= 3 ? in[1] : in[0], c.channels >= 3 ? in[2] : in[0],
                                          c.channels == 4 ? in[3] : std::uint8_t(255)};
        ASSERT_EQ(std::memcmp(got, expected, 4), 0) << "pixel " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, PngFileTest, ::testing::ValuesIn(k_images));
INSTANTIATE_TEST_SUITE_P(Sizes, StripedPngFileTest, ::testing::ValuesIn(k_striped_images));

// An RGBA PNG of 4 x 2 whose filtered rows are given, deflated by libdeflate.
std::string rgba_png_of(const std::vector<std::uint8_t> &filtered) {
    auto *compressor = libdeflate_alloc_compressor(6);
    std::vector<std::uint8_t> z(libdeflate_zlib_compress_bound(compressor, filtered.size()));
    z.resize(libdeflate_zlib_compress(compressor, filtered.data(), filtered.size(), z.data(), z.size()));
    libdeflate_free_compressor(compressor);
    auto be32 = [](std::uint32_t v) {
        return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    };
    const std::string no_crc(4, '\0');  // the reader leaves chunk CRCs unchecked, as stb does
    return std::string("\x89PNG\r\n\x1A\n", 8) + be32(13) + "IHDR" + be32(4) + be32(2) +
           std::string("\x08\x06\x00\x00\x00", 5) + no_crc + be32(std::uint32_t(z.size())) + "IDAT" +
           std::string(z.begin(), z.end()) + no_crc + be32(0) + "IEND" + no_crc;
}

struct broken_case {
    const char *name;
    std::string file;
    const char *reason;
};
void PrintTo(const broken_case &c, std::ostream *os) { *os << c.name; }

std::vector<std::uint8_t> rows_with_types(std::uint8_t first, std::uint8_t second) {
    std::vector<std::uint8_t> rows(2 * 17, 40);
    rows[0] = first;
    rows[17] = second;
    return rows;
}

const std::string k_good = rgba_png_of(rows_with_types(4, 3));

class BrokenPngTest : public ::testing::TestWithParam<broken_case> {
protected:
    fixtures::temp_dir dir_;
};

TEST_P(BrokenPngTest, is_refused_with_the_reason) {
    const std::string path = dir_.path("broken.png");
    fixtures::write_file(path, GetParam().file);
    const decoded_image read = read_rgba_png(path);
    EXPECT_EQ(read.error, GetParam().reason);
    EXPECT_TRUE(read.image.pixels.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Files, BrokenPngTest,
    ::testing::Values(broken_case{"filter_type_5", rgba_png_of(rows_with_types(0, 5)), "corrupt PNG: bad filter type"},
                      broken_case{"one_row_short", rgba_png_of(std::vector<std::uint8_t>(17, 0)),
                                  "corrupt PNG: bad image data"},
                      broken_case{"one_byte_long", rgba_png_of(std::vector<std::uint8_t>(35, 0)),
                                  "corrupt PNG: bad image data"},
                      broken_case{"cut_in_the_image_data", k_good.substr(0, 50), "corrupt PNG: no complete image data"},
                      broken_case{"no_image_data", k_good.substr(0, 33), "corrupt PNG: no complete image data"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ReadRgbaPng, good_handmade_file_reads_and_a_missing_file_says_so) {
    fixtures::temp_dir dir;
    fixtures::write_file(dir.path("good.png"), k_good);
    const decoded_image good = read_rgba_png(dir.path("good.png"));
    ASSERT_EQ(good.error, "");
    // Row 0, Paeth from zeros: each byte is 40 plus its left neighbour's.
    EXPECT_EQ(good.image.pixels[0], 40);
    EXPECT_EQ(good.image.pixels[4], 80);
    // Row 1, average: 40 + (left + above) / 2.
    EXPECT_EQ(good.image.pixels[16], 40 + 40 / 2);
    EXPECT_EQ(good.image.pixels[20], std::uint8_t(40 + (60 + 80) / 2));

    EXPECT_NE(read_rgba_png(dir.path("missing.png")).error, "");
}

}  // namespace
}  // namespace bgrm_tool
