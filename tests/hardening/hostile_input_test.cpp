// SPDX-License-Identifier: MIT
// Headers that claim a side beyond the decoder's limit of 2^24 pixels are
// refused before anything is allocated for the pixels.
#include <bgrm.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures.h"
#include "flat_png.h"
#include "seam_support.h"

using hardening::seam;

namespace {

TEST(HostileInput, SideBeyondTheDecodersLimitIsRefusedWithThePath) {
    hardening::session s("red_plane.onnx");
    ASSERT_TRUE(s.ok()) << bgrm_get_error();
    fixtures::temp_dir dir;
    const uint32_t beyond = (1u << 24) + 1;
    hardening::write_flat_png(dir.path("tall.png"), 1, beyond, 0, false);
    hardening::write_flat_png(dir.path("both.png"), beyond, beyond, 0, false);
    hardening::write_flat_png(dir.path("widest.png"), 0xFFFFFFFFu, 1, 0, false);
    std::vector<std::string> inputs = {dir.path("tall.png"), dir.path("both.png"), dir.path("widest.png")};
    // The seeds with a width of 2^24 + 1: PNG, BMP, PSD, PPM and HDR headers.
    for (const char *seed : {"png-huge.png", "bmp-huge.bmp", "psd-huge.psd", "ppm-huge.ppm", "hdr-huge.hdr"})
        inputs.push_back(std::string(BGRM_FUZZ_CORPUS) + "/" + seed);

    const std::string out = dir.path("out.png");
    for (const std::string &in : inputs) {
        SCOPED_TRACE(in);
        seam().reset();
        const hardening::run_result r = hardening::process(in, out);
        EXPECT_EQ(r.code, -1);
        EXPECT_EQ(r.error, "Failed to load image: " + in);
        EXPECT_EQ(r.lines, std::vector<std::string>{});
        EXPECT_FALSE(fixtures::file_exists(out));
        EXPECT_TRUE(seam().live_blocks.empty());
        // Refused from the header: nothing of the claimed size was allocated.
        EXPECT_LT(seam().allocations, 8);
    }
}

}  // namespace
