// SPDX-License-Identifier: MIT
// The outputs the tool makes from the library's cut-out: the mask alone, the
// cut-out over a colour, and JPEG files.
#include "cli_fixture.h"
#include "format_images.h"

namespace cli_test {
namespace {

// Runs the tool on one small picture and checks the files it writes, by header, size and pixels.
// OutputTest's SetUp writes a.png, and cutout() makes a plain RGBA result from it with the same
// probe model. The tests of exact output run the tool again with one more option and compare the
// new file with that reference, so a difference can only come from the option. The JPEG tests look
// at the file's signature, a sampled grey or the file size instead, because JPEG does not keep
// pixels exactly.
const int k_w = 40, k_h = 30;

class OutputTest : public CliTest {
protected:
    // The plain cut-out of a.png, to compare the other outputs with.
    decoded_image cutout() {
        // Takes the name cut.png in the test's directory, so a test that calls this has to write
        // its own result under another name.
        const run_result result = run({"-q", "-m", probe_model("red_plane.onnx"), "-o", "cut.png", "a.png"});
        // EXPECT, because ASSERT returns without a value and so does not compile in a function
        // that returns an image.
        EXPECT_EQ(result.status, 0) << describe(result);
        return decode(path("cut.png"), 4);
    }
    void SetUp() override {
        CliTest::SetUp();
        write_image(path("a.png"), red_left_half(k_w, k_h));
    }
};

TEST_F(OutputTest, mask_is_a_grey_png_of_the_cut_outs_alpha) {
    const decoded_image cut = cutout();

    const run_result result = run({"-q", "-m", probe_model("red_plane.onnx"), "--mask", "-o", "mask.png", "a.png"});

    ASSERT_EQ(result.status, 0) << describe(result);
    const png_header header = read_png_header(path("mask.png"));
    // Colour type 0 is greyscale in a PNG header. It is read from the file itself, since the
    // decode below asks for one channel whatever the file holds.
    EXPECT_EQ(header.colour_type, 0) << "not grey";
    EXPECT_EQ(header.bit_depth, 8);
    const decoded_image mask = decode(path("mask.png"), 1);
    // The sizes are asserted before the loop because it indexes both images by k_w and k_h.
    ASSERT_EQ(mask.width, k_w);
    ASSERT_EQ(mask.height, k_h);
    ASSERT_EQ(cut.width, k_w);
    int opaque = 0, clear = 0;
    for (size_t i = 0; i < size_t(k_w) * k_h; ++i) {
        // The mask has one byte a pixel and the cut-out four, alpha last: pixel 2 of the mask is
        // compared with byte 11 of the cut-out.
        ASSERT_EQ(mask.pixels[i], cut.pixels[i * 4 + 3]) << "pixel " << i;
        opaque += mask.pixels[i] == 255;
        clear += mask.pixels[i] == 0;
    }
    // A mask of a single value could equal an equally flat cut-out and prove little, so both
    // extremes must occur.
    EXPECT_GT(opaque, 0);
    EXPECT_GT(clear, 0);
}

// The edge options change the cut-out's edge only: its size, and the colours
// of its opaque pixels, are the plain cut-out's; a pool of workers gives the
// same bytes as the tool alone (the options travel in the job message).
class EdgeOptionTest : public OutputTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(EdgeOptionTest, keeps_opaque_colours_and_gives_the_same_bytes_in_a_pool) {
    const decoded_image plain = cutout();
    const std::string option = GetParam();
    // A second image gives the two workers a job each; only the result of a.png is compared.
    write_image(path("b.png"), red_left_half(k_w, k_h));
    const run_result alone = run({"-q", "-m", probe_model("red_plane.onnx"), option, "-o", "edge.png", "a.png"});
    ASSERT_EQ(alone.status, 0) << describe(alone);
    const run_result pooled =
        run({"-q", "-j", "2", "-m", probe_model("red_plane.onnx"), option, "-d", "pool", "a.png", "b.png"});
    ASSERT_EQ(pooled.status, 0) << describe(pooled);
    EXPECT_EQ(read_file(path("pool/a.png")), read_file(path("edge.png")));

    const decoded_image edge = decode(path("edge.png"), 4);
    ASSERT_EQ(edge.width, k_w);
    ASSERT_EQ(edge.height, k_h);
    for (size_t i = 0; i < size_t(k_w) * k_h; ++i) {
        // Only pixels opaque in both results are compared: the options may alter alpha along the
        // edge and the colours of pixels that are not fully opaque.
        if (plain.pixels[i * 4 + 3] != 255 || edge.pixels[i * 4 + 3] != 255) continue;
        for (int c = 0; c < 3; ++c) ASSERT_EQ(edge.pixels[i * 4 + c], plain.pixels[i * 4 + c]) << "pixel " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Options, EdgeOptionTest, ::testing::Values("--refine", "--decontaminate", "--clear-transparent"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             // Skips the two leading dashes and turns the others into underscores,
                             // since a test name may hold only letters, digits and underscores:
                             // "--clear-transparent" becomes "clear_transparent".
                             std::string name = info.param + 2;
                             for (char &c : name) c = c == '-' ? '_' : c;
                             return name;
                         });

// The right half is clear (the probe's alpha is the red plane) over the
// gradient's green and blue, which the plain cut-out keeps.
TEST_F(OutputTest, clear_transparent_blackens_only_the_fully_clear_pixels) {
    const decoded_image plain = cutout();
    const run_result result =
        run({"-q", "-m", probe_model("red_plane.onnx"), "--clear-transparent", "-o", "clear.png", "a.png"});
    ASSERT_EQ(result.status, 0) << describe(result);
    const decoded_image clear = decode(path("clear.png"), 4);
    ASSERT_EQ(clear.pixels.size(), plain.pixels.size());
    int cleared = 0;
    for (size_t i = 0; i < size_t(k_w) * k_h; ++i) {
        const bool hidden = plain.pixels[i * 4 + 3] == 0;
        // Counts clear pixels that still carry green or blue in the plain cut-out. Red is left out
        // because it is the probe's alpha, so it is zero wherever alpha is.
        cleared += hidden && (plain.pixels[i * 4 + 1] | plain.pixels[i * 4 + 2]) != 0;
        for (int c = 0; c < 4; ++c)
            ASSERT_EQ(clear.pixels[i * 4 + c], hidden ? 0 : plain.pixels[i * 4 + c]) << "pixel " << i << " " << c;
    }
    // With no hidden colour in the picture, the comparison above would pass even if the option did
    // nothing.
    EXPECT_GT(cleared, 0) << "the fixture hides no colour";
}

// Every pixel is colour x alpha + background x (1 - alpha), rounded.
TEST_F(OutputTest, background_lays_the_cut_out_over_the_colour) {
    const decoded_image cut = cutout();

    const run_result result =
        run({"-q", "-m", probe_model("red_plane.onnx"), "--background", "#20a0ff", "-o", "card.png", "a.png"});

    ASSERT_EQ(result.status, 0) << describe(result);
    // Colour type 2 is RGB without alpha: once laid over a colour, the result has no transparency
    // left to store.
    EXPECT_EQ(read_png_header(path("card.png")).colour_type, 2) << "not RGB";
    const decoded_image card = decode(path("card.png"), 3);
    ASSERT_EQ(card.width, k_w);
    ASSERT_EQ(cut.width, k_w);
    const unsigned background[3] = {0x20, 0xa0, 0xff};
    for (size_t i = 0; i < size_t(k_w) * k_h; ++i) {
        const unsigned alpha = cut.pixels[i * 4 + 3];
        for (int c = 0; c < 3; ++c) {
            // Adding 127 before the division rounds to the nearest value. Colour 255 at alpha 128
            // over 32 gives 32640 + 4064 = 36704, and (36704 + 127) / 255 is 144, where plain
            // division would give 143.
            const unsigned expected = (cut.pixels[i * 4 + c] * alpha + background[c] * (255 - alpha) + 127) / 255;
            ASSERT_EQ(card.pixels[i * 3 + c], expected) << "pixel " << i << " channel " << c;
        }
    }
}

struct jpeg_case {
    const char *name;
    std::vector<std::string> options;
    // The extension alone asks for JPEG, as no option does; the cases spell it .jpg, .JPEG and
    // .jpeg.
    const char *output;
    int background;  // the grey the transparent half must show
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// jpeg_case.
void PrintTo(const jpeg_case &c, std::ostream *os) { *os << c.name; }

class JpegOutputTest : public OutputTest, public ::testing::WithParamInterface<jpeg_case> {};

// A JPEG has no alpha: the transparent right half shows the background,
// white unless --background says otherwise.
TEST_P(JpegOutputTest, jpeg_by_name_shows_the_background_where_the_cut_out_is_clear) {
    std::vector<std::string> args{"-q", "-m", probe_model("red_plane.onnx")};
    args.insert(args.end(), GetParam().options.begin(), GetParam().options.end());
    args.insert(args.end(), {"-o", GetParam().output, "a.png"});

    const run_result result = run(args);

    ASSERT_EQ(result.status, 0) << describe(result);
    const std::string bytes = read_file(path(GetParam().output));
    ASSERT_GE(bytes.size(), 4u);
    // The leading bytes show that the content is JPEG too, and not a PNG under a JPEG name.
    EXPECT_EQ(bytes.substr(0, 3), "\xFF\xD8\xFF");
    const decoded_image jpeg = decode(path(GetParam().output), 3);
    ASSERT_EQ(jpeg.width, k_w) << describe(result);
    ASSERT_EQ(jpeg.height, k_h);
    // Samples the middle row three pixels from the right edge, well inside the clear half: row 15,
    // column 37, which is byte (15 * 40 + 37) * 3 = 1911.
    const std::uint8_t *right = &jpeg.pixels[(size_t(k_h / 2) * k_w + k_w - 3) * 3];
    // The margin of 12 allows for JPEG's loss, which is larger at the low quality of one case.
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(right[c], GetParam().background, 12) << "channel " << c;
}

INSTANTIATE_TEST_SUITE_P(
    Cli, JpegOutputTest,
    ::testing::Values(jpeg_case{"cut_out_over_white", {}, "cut.jpg", 255},
                      jpeg_case{"background_colour", {"--background", "black"}, "cut.JPEG", 0},
                      jpeg_case{"quality", {"--background", "#808080", "--jpeg-quality", "40"}, "cut.jpeg", 128}),
    [](const ::testing::TestParamInfo<jpeg_case> &info) { return std::string(info.param.name); });

TEST_F(OutputTest, jpeg_quality_changes_the_file) {
    const std::string model = probe_model("red_plane.onnx");
    ASSERT_EQ(run({"-q", "-m", model, "--jpeg-quality", "10", "-o", "low.jpg", "a.png"}).status, 0);
    ASSERT_EQ(run({"-q", "-m", model, "--jpeg-quality", "100", "-o", "high.jpg", "a.png"}).status, 0);
    // If the quality were ignored, both files would have the same size and this strict comparison
    // would fail.
    EXPECT_LT(read_file(path("low.jpg")).size(), read_file(path("high.jpg")).size());
}

}  // namespace
}  // namespace cli_test
