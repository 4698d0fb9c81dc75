// SPDX-License-Identifier: MIT
// Image files a host cannot trust, through bgrm_process with the red-plane
// probe model: every accepted format still decodes, and a malformed file ends
// in the load message or in pixels the file fixes, never in a crash or in
// memory contents reaching the output PNG.
#include <bgrm.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "fixtures.h"
#include "library_calls.h"
#include "image_cases.h"

using fixtures::temp_dir;
using image_cases::image_case;

namespace {

using fixtures::process;
using run_result = fixtures::call_result;

// The output's colour is the decoded image, so it must match the case's pixels.
void expect_output_colour(const std::string &out_path, const image_case &c) {
    const fixtures::image out = fixtures::read_image(out_path);
    ASSERT_EQ(out.width, c.expected.width);
    ASSERT_EQ(out.height, c.expected.height);
    ASSERT_EQ(out.channels, 4);
    for (int y = 0; y < out.height; ++y)
        for (int x = 0; x < out.width; ++x)
            for (int ch = 0; ch < 3; ++ch) {
                const int want = c.expected.rgb[(size_t(y) * out.width + x) * 3 + ch];
                ASSERT_LE(std::abs(out.at(x, y, ch) - want), c.tolerance)
                    << "pixel " << x << "," << y << " channel " << ch;
            }
}

void run_case(const temp_dir &dir, const image_case &c) {
    SCOPED_TRACE(c.name);
    const std::string in = dir.path(c.name), out = dir.path(c.name + ".out.png");
    fixtures::write_file(in, c.bytes);
    const run_result r = process(in, out);
    if (c.refused) {
        EXPECT_EQ(r.code, -1);
        EXPECT_EQ(r.error, "Failed to load image: " + in);
        EXPECT_FALSE(fixtures::file_exists(out));
        return;
    }
    ASSERT_EQ(r.code, 0) << r.error;
    expect_output_colour(out, c);
}

}  // namespace

TEST(UntrustedImages, ValidFileOfEveryAcceptedFormatKeepsItsPixels) {
    fixtures::model_session s("red_plane.onnx");
    ASSERT_TRUE(s.ok()) << bgrm_get_error();
    temp_dir dir;
    for (const image_case &c : image_cases::valid_cases()) run_case(dir, c);
}

TEST(UntrustedImages, FileInAnUncommonLayoutKeepsItsPixels) {
    fixtures::model_session s("red_plane.onnx");
    ASSERT_TRUE(s.ok()) << bgrm_get_error();
    temp_dir dir;
    for (const image_case &c : image_cases::uncommon_layout_cases()) run_case(dir, c);
}

TEST(UntrustedImages, MalformedFileIsRefusedOrDecodedToDefinedPixelsAndTheLibraryCarriesOn) {
    fixtures::model_session s("red_plane.onnx");
    ASSERT_TRUE(s.ok()) << bgrm_get_error();
    temp_dir dir;
    for (const image_case &c : image_cases::hostile_cases()) run_case(dir, c);

    // The process survived the refusals, and the session still works.
    for (const image_case &c : image_cases::valid_cases())
        if (c.name == "image.png") run_case(dir, c);
}
