// SPDX-License-Identifier: MIT
// Inputs that decode to gigabytes (opt-in: ctest label "large", see README.md).
// Each must succeed or fail with its message, never crash, and leave nothing
// of the call behind.
#include <bgrm.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures.h"
#include "flat_png.h"
#include "seam_support.h"

using hardening::run_result;
using hardening::seam;

namespace {

class LargeInput : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(s_.ok()) << bgrm_get_error(); }

    run_result run(uint32_t width, uint32_t height) {
        const std::string in = dir_.path("in.png");
        hardening::write_flat_png(in, width, height);
        seam().reset();
        run_result r = hardening::process(in, out_);
        fixtures::write_file(in, "");
        EXPECT_TRUE(seam().live_blocks.empty()) << seam().live_blocks.size() << " blocks not freed";
        EXPECT_EQ(hardening::runtime_leftovers(), std::vector<std::string>{});
        return r;
    }

    hardening::session s_{"red_plane.onnx"};
    fixtures::temp_dir dir_;
    std::string out_ = dir_.path("out.png");
};

const std::vector<std::string> k_up_to_the_shape = {"Input:", "Input name:", "Output shape:"};
const std::vector<std::string> k_all_lines = {"Input:", "Input name:", "Output shape:", "Output:"};

// 16000 x 16000 grey zeros: 250 kB of file, 768 MB decoded, a 1 GB RGBA
// image. Within the decoder's limits, so it is processed like any photo.
TEST_F(LargeInput, DecompressionBombIsProcessed) {
    const run_result r = run(16000, 16000);
    ASSERT_EQ(r.code, 0) << r.error;
    EXPECT_EQ(hardening::line_kinds(r), k_all_lines);
    EXPECT_EQ(hardening::png_size(out_), std::make_pair(16000u, 16000u));
}

// A 36-byte BMP, 1 bit per pixel, whose header claims 42 x 16777199 pixels
// top-down: the decoder fills 2.1 GB from the end of the file, and the image
// is too large for an RGBA image of 32-bit size.
TEST_F(LargeInput, TinyBmpThatDecodesToTwoGigabytesIsRefusedAfterTheModel) {
    const std::string in = std::string(BGRM_FUZZ_CORPUS) + "/regression-bmp-top-down-2gb.bmp";
    seam().reset();
    const run_result r = hardening::process(in, out_);
    EXPECT_EQ(r.code, -1);
    EXPECT_EQ(r.error, "Failed to postprocess mask");
    ASSERT_FALSE(r.lines.empty());
    EXPECT_EQ(r.lines[0], "[bgrm] Input: " + in + " (42x16777199, 3 channels)");
    EXPECT_EQ(hardening::line_kinds(r), k_up_to_the_shape);
    EXPECT_FALSE(fixtures::file_exists(out_));
    EXPECT_TRUE(seam().live_blocks.empty());
}

// The decoder's largest side, 2^24 pixels.
TEST_F(LargeInput, SideAtTheDecodersLimitIsProcessed) {
    const run_result r = run(1u << 24, 1);
    ASSERT_EQ(r.code, 0) << r.error;
    EXPECT_EQ(hardening::png_size(out_), std::make_pair(1u << 24, 1u));
}

// The PNG writer keeps its deflate stream in int-sized arithmetic, which
// holds filtered rows ((4 x width + 1) x height bytes) up to 1,431,655,704.
// 18918 x 18918: 1,431,581,814 bytes of rows, a 1.4 GB RGBA image.
TEST_F(LargeInput, LargestSquareTheWriterCanEncodeIsProcessed) {
    const run_result r = run(18918, 18918);
    ASSERT_EQ(r.code, 0) << r.error;
    EXPECT_EQ(hardening::line_kinds(r), k_all_lines);
    EXPECT_EQ(hardening::png_size(out_), std::make_pair(18918u, 18918u));
}

// 18919 x 18919: 1,431,733,163 bytes of rows, one row too many.
TEST_F(LargeInput, SquareBeyondTheWritersLimitIsRefusedByTheWriter) {
    const run_result r = run(18919, 18919);
    EXPECT_EQ(r.code, -1);
    EXPECT_EQ(r.error, "Failed to write output: " + out_);
    EXPECT_EQ(hardening::line_kinds(r), k_up_to_the_shape);
    EXPECT_FALSE(fixtures::file_exists(out_));
}

// 16384 x 32768 = 536,870,912 pixels: the RGBA size no longer fits 32 bits.
TEST_F(LargeInput, RgbaImageOf2To29PixelsCannotBeMade) {
    const run_result r = run(16384, 32768);
    EXPECT_EQ(r.code, -1);
    EXPECT_EQ(r.error, "Failed to postprocess mask");
    EXPECT_EQ(hardening::line_kinds(r), k_up_to_the_shape);
    EXPECT_FALSE(fixtures::file_exists(out_));
}

// 2304167 x 233 = 536,870,911 pixels: the largest RGBA image there is, whose
// filtered rows do not even fit an int.
TEST_F(LargeInput, ImageWhosePngRowsOverflowTheWriterIsRefusedByTheWriter) {
    const run_result r = run(2304167, 233);
    EXPECT_EQ(r.code, -1);
    EXPECT_EQ(r.error, "Failed to write output: " + out_);
    EXPECT_EQ(hardening::line_kinds(r), k_up_to_the_shape);
    EXPECT_FALSE(fixtures::file_exists(out_));
}

}  // namespace
