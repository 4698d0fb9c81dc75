// SPDX-License-Identifier: MIT
// Photos are turned upright by their EXIF Orientation before the model sees
// them, and the result has the upright size.
#include "cli_fixture.h"
#include "format_images.h"

namespace cli_test {
namespace {

enum class corner { top_left, top_right, bottom_right, bottom_left, none };

const char *name_of(corner c) {
    static const char *const names[] = {"top left", "top right", "bottom right", "bottom left", "none"};
    return names[int(c)];
}

// The corner that holds the opaque red block (see red_corner); pixels 4 in
// from each corner are looked at.
corner red_block_corner(const decoded_image &rgba) {
    const int w = rgba.width, h = rgba.height;
    const int xs[] = {4, w - 5, w - 5, 4};
    const int ys[] = {4, 4, h - 5, h - 5};
    for (int i = 0; i < 4; ++i) {
        const std::uint8_t *p = &rgba.pixels[(size_t(ys[i]) * w + xs[i]) * 4];
        if (p[0] > 200 && p[1] < 60 && p[2] < 60 && p[3] > 200) return corner(i);
    }
    return corner::none;
}

struct orientation_case {
    int orientation;
    bool big_endian;
    std::vector<std::string> options;
    int width, height;  // of the result
    corner red;
};
void PrintTo(const orientation_case &c, std::ostream *os) { *os << "orientation " << c.orientation; }

class OrientationTest : public CliTest, public ::testing::WithParamInterface<orientation_case> {};

// The stored picture is 48 x 32 with its red block at the top left.
TEST_P(OrientationTest, result_is_upright_with_the_upright_size) {
    const orientation_case &c = GetParam();
    write_jpeg_with_orientation(path("photo.jpg"), red_corner(48, 32), c.orientation, c.big_endian);
    std::vector<std::string> args{"-q", "-m", probe_model("red_plane.onnx"), "-o", "cut.png"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back("photo.jpg");

    const run_result result = run(args);

    ASSERT_EQ(result.status, 0) << describe(result);
    expect_rgba_png(path("cut.png"), c.width, c.height);
    const decoded_image cut = decode(path("cut.png"), 4);
    ASSERT_EQ(cut.width, c.width);
    EXPECT_STREQ(name_of(red_block_corner(cut)), name_of(c.red));
}

INSTANTIATE_TEST_SUITE_P(
    Cli, OrientationTest,
    ::testing::Values(orientation_case{1, false, {}, 48, 32, corner::top_left},
                      orientation_case{2, false, {}, 48, 32, corner::top_right},
                      orientation_case{3, true, {}, 48, 32, corner::bottom_right},
                      orientation_case{4, false, {}, 48, 32, corner::bottom_left},
                      orientation_case{5, true, {}, 32, 48, corner::top_left},
                      orientation_case{6, false, {}, 32, 48, corner::top_right},
                      orientation_case{7, false, {}, 32, 48, corner::bottom_right},
                      orientation_case{8, true, {}, 32, 48, corner::bottom_left},
                      orientation_case{6, true, {"--no-orient"}, 48, 32, corner::top_left}),
    [](const ::testing::TestParamInfo<orientation_case> &info) {
        return "orientation_" + std::to_string(info.param.orientation) + (info.param.big_endian ? "_mm" : "_ii") +
               (info.param.options.empty() ? "" : "_kept");
    });

// An upright photo reaches the library as the file itself: its result is
// the same, byte for byte, with and without --no-orient, and the library
// names the photo, not a copy.
TEST_F(CliTest, upright_photo_goes_to_the_library_unchanged) {
    write_jpeg_with_orientation(path("photo.jpg"), red_corner(48, 32), 1);
    const std::string model = probe_model("red_plane.onnx");

    const run_result oriented = run({"-m", model, "-o", "a.png", "photo.jpg"});
    const run_result kept = run({"-m", model, "--no-orient", "-o", "b.png", "photo.jpg"});

    ASSERT_EQ(oriented.status, 0) << describe(oriented);
    ASSERT_EQ(kept.status, 0) << describe(kept);
    EXPECT_NE(oriented.err.find("[bgrm] Input: photo.jpg (48x32"), std::string::npos) << describe(oriented);
    EXPECT_EQ(read_file(path("a.png")), read_file(path("b.png")));
}

}  // namespace
}  // namespace cli_test
