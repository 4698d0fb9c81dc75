// SPDX-License-Identifier: MIT
// bgrm_process end to end with probe models whose output is known, on images
// the tests make.
#include <bgrm.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "fixtures.h"
#include "library_calls.h"

using fixtures::image;
using fixtures::read_file;
using fixtures::read_image;
using fixtures::temp_dir;

namespace {

// Each test loads one model through a session, writes its input into a temp_dir, calls process,
// and judges the result's code, error and log together with the image read back from disk. The
// call names only the two paths, so the session has to exist first and stay in scope until the
// call returns. The small helpers here match log text and split RGBA output into colour and alpha,
// which are checked separately: colour against the pixels the test wrote, alpha against the
// rescaling rule or fixed bytes. Success cases come first, then masks, failures and the handling
// of the output file.
bool starts_with(const std::string &s, const std::string &prefix) { return s.rfind(prefix, 0) == 0; }
bool contains(const std::string &s, const std::string &part) { return s.find(part) != std::string::npos; }

using session = fixtures::model_session;

using fixtures::process;
using run_result = fixtures::call_result;

// Walks the interleaved bytes from offset 3 in steps of 4, so it is meaningful only for
// four-channel images: pixel j's alpha sits at 4 * j + 3. An empty image gives an empty vector.
std::vector<uint8_t> alpha_of(const image &img) {
    std::vector<uint8_t> a;
    for (size_t i = 3; i < img.pixels.size(); i += 4) a.push_back(img.pixels[i]);
    return a;
}

// The decoded colour reaches the output unchanged, whatever the alpha.
void expect_rgb_kept(const image &out, const std::vector<uint8_t> &rgb) {
    ASSERT_EQ(out.channels, 4);
    // Compares pixel counts, as the output has 4 bytes a pixel and rgb has 3. It must come before
    // the loop, which indexes both buffers by the same pixel number. A failed ASSERT ends only
    // this helper; the calling test goes on.
    ASSERT_EQ(out.pixels.size() / 4, rgb.size() / 3);
    for (size_t j = 0; j < rgb.size() / 3; ++j)
        for (int c = 0; c < 3; ++c) ASSERT_EQ(out.pixels[4 * j + c], rgb[3 * j + c]) << "pixel " << j;
}

// ---- the exact road of one image ---------------------------------------------

// The red-plane model's mask is the normalised red channel; at 320 x 320 no
// resampling happens, so every alpha byte follows from the numeric rules.
TEST(Pipeline, RedPlaneMaskGivesTheExactAlphaAndKeepsTheColour) {
    session s("red_plane.onnx");
    ASSERT_TRUE(s.ok()) << bgrm_get_error();
    temp_dir dir;
    const auto rgb = fixtures::gradient(320, 320, 3);
    fixtures::write_png(dir.path("in.png"), 320, 320, 3, rgb);

    const run_result r = process(dir.path("in.png"), dir.path("out.png"));
    ASSERT_EQ(r.code, 0) << r.error;
    EXPECT_EQ(r.error, "");

    // The expected mask is rebuilt in single precision with one division per step because the
    // final conversion to a byte drops the fraction: a product of 126.99999 gives 126 while 127.0
    // gives 127, so a different order of operations could shift a byte by one.
    std::vector<float> mask(320 * 320);
    for (size_t i = 0; i < mask.size(); ++i) mask[i] = (float(rgb[3 * i]) / 255.0f - 0.485f) / 0.229f;
    const float lo = *std::min_element(mask.begin(), mask.end());
    // The gradient has to hold at least two different red values, or range would be 0 and the
    // division below would have no meaning. If red runs from 0 to 255, the mask runs from about
    // -2.118 to 2.249 and the range is about 4.367.
    const float range = *std::max_element(mask.begin(), mask.end()) - lo;
    const image out = read_image(dir.path("out.png"));
    ASSERT_EQ(out.width, 320);
    ASSERT_EQ(out.height, 320);
    expect_rgb_kept(out, rgb);
    const auto alpha = alpha_of(out);
    for (size_t i = 0; i < mask.size(); ++i)
        ASSERT_EQ(alpha[i], uint8_t((mask[i] - lo) / range * 255.0f)) << "pixel " << i;
}

TEST(Pipeline, PrintsEveryProgressLineExactly) {
    session s("red_plane.onnx");
    temp_dir dir;
    const std::string in = dir.path("in.png"), out = dir.path("out.png");
    fixtures::write_png(in, 64, 48, 3, fixtures::gradient(64, 48, 3));
    const run_result r = process(in, out);
    ASSERT_EQ(r.code, 0) << r.error;
    // The whole log is compared, so an extra, missing or reordered line fails. The shape is the
    // model's 320 x 320, not the image's 64 x 48. The bytes C3 97 are the UTF-8 multiplication
    // sign; the literals are split after them because a hex escape would otherwise swallow the
    // digit that follows.
    EXPECT_EQ(r.log, "[bgrm] Input: " + in + " (64x48, 3 channels)\n"
                     "[bgrm] Input name: 'input', Output name: 'mask'\n"
                     "[bgrm] Output shape: 1\xC3\x97" "1\xC3\x97" "320\xC3\x97" "320\n"
                     "[bgrm] Output: " + out + " (64x48 RGBA)\n");
}

TEST(Pipeline, NamesArePrintedAsTheRuntimeGivesThem) {
    session s("quoted_names.onnx");
    ASSERT_TRUE(s.ok()) << bgrm_get_error();
    temp_dir dir;
    fixtures::write_png(dir.path("in.png"), 4, 4, 3, fixtures::gradient(4, 4, 3));
    const run_result r = process(dir.path("in.png"), dir.path("out.png"));
    ASSERT_EQ(r.code, 0) << r.error;
    // Quotes inside a name are not escaped, so the name image 'in' ends in two single quotes once
    // the log puts its own pair around it.
    EXPECT_TRUE(contains(r.log, "[bgrm] Input name: 'image 'in'', Output name: 'mask:0 \"out\"'\n")) << r.log;
}

TEST(Pipeline, InputLineReportsTheChannelsStoredInTheFile) {
    session s("red_plane.onnx");
    temp_dir dir;
    // Covers grey, grey with alpha, RGB and RGBA. The input gets a new name each time, while
    // out.png is overwritten and therefore has to be read within the same turn.
    for (int channels : {1, 2, 3, 4}) {
        const std::string in = dir.path("in" + std::to_string(channels) + ".png");
        const auto pixels = fixtures::gradient(20, 10, channels);
        fixtures::write_png(in, 20, 10, channels, pixels);
        const run_result r = process(in, dir.path("out.png"));
        ASSERT_EQ(r.code, 0) << r.error;
        EXPECT_TRUE(starts_with(r.log, "[bgrm] Input: " + in + " (20x10, " + std::to_string(channels) +
                                           " channels)\n"))
            << r.log;
        // Grey is copied into R, G and B; a file's own alpha never reaches the output.
        const image out = read_image(dir.path("out.png"));
        ASSERT_EQ(out.channels, 4);
        for (int y = 0; y < 10; ++y)
            for (int x = 0; x < 20; ++x) {
                // The source stride is the file's own channel count: with 2 channels, x = 3 and y
                // = 2 give (2 * 20 + 3) * 2 = 86.
                const uint8_t *p = &pixels[(size_t(y) * 20 + x) * channels];
                const uint8_t grey_or_red = p[0];
                EXPECT_EQ(out.at(x, y, 0), grey_or_red);
                // With 1 or 2 channels blue must repeat the grey value. In a two-channel file p[1]
                // is alpha, so p[0] is the only colour there.
                EXPECT_EQ(out.at(x, y, 2), channels >= 3 ? p[2] : grey_or_red);
            }
    }
}

TEST(Pipeline, OutputHasTheImageSizeWhateverTheAspect) {
    session s("red_plane.onnx");
    temp_dir dir;
    // On the way to the 320 x 320 mask and back, 640 x 200 shrinks in width and grows in height,
    // 100 x 400 does the opposite, and 1 x 1 is the smallest image possible.
    for (auto [w, h] : std::vector<std::pair<int, int>>{{1, 1}, {640, 200}, {100, 400}}) {
        const auto rgb = fixtures::gradient(w, h, 3);
        fixtures::write_png(dir.path("in.png"), w, h, 3, rgb);
        const run_result r = process(dir.path("in.png"), dir.path("out.png"));
        ASSERT_EQ(r.code, 0) << r.error;
        const image out = read_image(dir.path("out.png"));
        EXPECT_EQ(out.width, w);
        EXPECT_EQ(out.height, h);
        expect_rgb_kept(out, rgb);
    }
}

// JPEG is lossy, so the pixels are not compared; the size and channel count in the log show that
// the decoder went by the bytes and not by the extension.
TEST(Pipeline, JpegNamedPngIsDecodedByContent) {
    session s("red_plane.onnx");
    temp_dir dir;
    fixtures::write_jpg(dir.path("photo.png"), 32, 16, 3, fixtures::gradient(32, 16, 3));
    const run_result r = process(dir.path("photo.png"), dir.path("out.png"));
    ASSERT_EQ(r.code, 0) << r.error;
    EXPECT_TRUE(starts_with(r.log, "[bgrm] Input: " + dir.path("photo.png") + " (32x16, 3 channels)\n"));
}

// ---- masks of every shape and range ----------------------------------------------

struct mask_case {
    // Doubles as the source of the test's name, so two rows of the same suite cannot use the same
    // model.
    const char *model;
    int width, height;                 // image size; equal to the mask's where alpha is listed
    const char *shape_line;            // nullptr: not checked
    std::vector<uint8_t> alpha;        // empty: only the all-zero rule below
    bool all_zero;
};

// GoogleTest finds this overload through the namespace of mask_case, so the two must stay
// together. Without it a failing row would be printed as raw bytes.
void PrintTo(const mask_case &c, std::ostream *os) { *os << c.model; }

class MaskCases : public ::testing::TestWithParam<mask_case> {};

// Runs once per row. Return code, size in pixels and colour are checked for all rows; the shape
// line, the exact alpha and the all-zero rule only where the row asks for them.
TEST_P(MaskCases, AlphaFollowsTheRescalingRules) {
    const mask_case &c = GetParam();
    session s(c.model);
    ASSERT_TRUE(s.ok()) << bgrm_get_error();
    temp_dir dir;
    const auto rgb = fixtures::gradient(c.width, c.height, 3);
    fixtures::write_png(dir.path("in.png"), c.width, c.height, 3, rgb);
    const run_result r = process(dir.path("in.png"), dir.path("out.png"));
    ASSERT_EQ(r.code, 0) << r.error;
    if (c.shape_line) {
        EXPECT_TRUE(contains(r.log, c.shape_line)) << r.log;
    }
    const image out = read_image(dir.path("out.png"));
    expect_rgb_kept(out, rgb);
    const auto alpha = alpha_of(out);
    if (!c.alpha.empty()) {
        EXPECT_EQ(alpha, c.alpha);
    }
    if (c.all_zero) {
        EXPECT_TRUE(std::all_of(alpha.begin(), alpha.end(), [](uint8_t a) { return a == 0; }));
    }
}

// A mask of one element has equal minimum and maximum, so its range is 0 and the expected alpha is
// 0 throughout. In the halfway row, a value in the middle of the range scales to 127.5 and must be
// cut to 127, not rounded to 128. The last row has a shape of only two dimensions, height before
// width, and leaves the alpha values open.
INSTANTIATE_TEST_SUITE_P(
    Masks, MaskCases,
    ::testing::Values(
        mask_case{"constant.onnx", 40, 30, nullptr, {}, true},
        mask_case{"tiny_range.onnx", 8, 8, nullptr, {}, true},
        mask_case{"one_by_one.onnx", 5, 3, "[bgrm] Output shape: 1\xC3\x97" "1\xC3\x97" "1\xC3\x97" "1\n", {}, true},
        mask_case{"nan_first.onnx", 4, 4, nullptr, {}, true},
        mask_case{"inf_pos.onnx", 4, 4, nullptr, {}, true},
        mask_case{"inf_neg.onnx", 4, 4, nullptr, {}, true},
        mask_case{"halfway.onnx", 3, 1, nullptr, {0, 127, 255}, false},
        mask_case{"shape_240x160.onnx", 16, 24, "[bgrm] Output shape: 240\xC3\x97" "160\n", {}, false}),
    [](const auto &info) {
        // GoogleTest accepts only letters, digits and underscores in these names, so the extension
        // goes and hyphens become underscores: shape_240x160.onnx gives shape_240x160.
        std::string name = info.param.model;
        name = name.substr(0, name.find('.'));
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

TEST(Masks, NanElementsAfterTheFirstAreIgnoredAndGiveZero) {
    session s("nan_inner.onnx");
    ASSERT_TRUE(s.ok()) << bgrm_get_error();
    temp_dir dir;
    fixtures::write_png(dir.path("in.png"), 4, 4, 3, fixtures::gradient(4, 4, 3));
    const run_result r = process(dir.path("in.png"), dir.path("out.png"));
    ASSERT_EQ(r.code, 0) << r.error;
    const auto alpha = alpha_of(read_image(dir.path("out.png")));
    // Guards the fixed indices below. Pixels are in row order, so index 5 is x = 1, y = 1 and
    // index 15 is the last one; its 255 shows that a usable range was still found.
    ASSERT_EQ(alpha.size(), 16u);
    EXPECT_EQ(alpha[0], 0);
    EXPECT_EQ(alpha[5], 0);
    EXPECT_EQ(alpha[15], 255);
}

// Only the first 64 x 48 values are the mask; the second batch holds a large
// constant that would flatten the alpha if it were read.
TEST(Masks, LeadingDimensionsOnlyPrecedeTheMask) {
    session s("shape_2x1x64x48.onnx");
    ASSERT_TRUE(s.ok()) << bgrm_get_error();
    temp_dir dir;
    // Width comes first here but height comes first in the model's shape, so 48 x 64 matches the
    // 64 x 48 mask and nothing is resampled.
    fixtures::write_png(dir.path("in.png"), 48, 64, 3, fixtures::gradient(48, 64, 3));
    const run_result r = process(dir.path("in.png"), dir.path("out.png"));
    ASSERT_EQ(r.code, 0) << r.error;
    EXPECT_TRUE(contains(r.log, "[bgrm] Output shape: 2\xC3\x97" "1\xC3\x97" "64\xC3\x97" "48\n")) << r.log;
    const auto alpha = alpha_of(read_image(dir.path("out.png")));
    // Rescaling maps the mask's largest value to 255 and its smallest to 0. Both ends are reached
    // only if the range was taken from the mask alone.
    EXPECT_EQ(*std::max_element(alpha.begin(), alpha.end()), 255);
    EXPECT_EQ(*std::min_element(alpha.begin(), alpha.end()), 0);
}

TEST(Masks, OnlyTheFirstOutputIsUsed) {
    session s("multi_output.onnx");
    ASSERT_TRUE(s.ok()) << bgrm_get_error();
    temp_dir dir;
    fixtures::write_png(dir.path("in.png"), 8, 8, 3, fixtures::gradient(8, 8, 3));
    const run_result r = process(dir.path("in.png"), dir.path("out.png"));
    ASSERT_EQ(r.code, 0) << r.error;
    // The name in the log tells which output was taken.
    EXPECT_TRUE(contains(r.log, "Output name: 'mask'")) << r.log;
}

// ---- failures ------------------------------------------------------------------

TEST(Failures, UndecodableInputsAreRefusedWithThePathAndNothingWritten) {
    session s("red_plane.onnx");
    temp_dir dir;
    fixtures::write_png(dir.path("good.png"), 16, 16, 3, fixtures::gradient(16, 16, 3));
    const std::string png = read_file(dir.path("good.png"));
    // The cases fail at different depths: no bytes at all, a valid start that breaks off, a
    // text-form PPM, and a JPEG start marker with nonsense behind it.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"empty.png", ""},
        {"truncated.png", png.substr(0, png.size() / 2)},
        {"plain.ppm", "P3\n2 1\n255\n255 0 0 0 255 0\n"},
        {"garbage.jpg", "\xFF\xD8\xFF garbage that is no JPEG"},
        // A header of 0 x 0 pixels that the HDR decoder accepts.
        {"empty.hdr", "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 0 +X 0\n"},
    };
    for (const auto &[name, bytes] : files) fixtures::write_file(dir.path(name), bytes);
    std::vector<std::string> paths;
    for (const auto &f : files) paths.push_back(dir.path(f.first));
    // Added after the files are written, so that this path names nothing on disk.
    paths.push_back(dir.path("missing.png"));

    for (const std::string &in : paths) {
        const std::string out = dir.path("out.png");
        const run_result r = process(in, out);
        EXPECT_EQ(r.code, -1) << in;
        EXPECT_EQ(r.error, "Failed to load image: " + in);
        // The input line belongs to a successful decode, so the log must still be empty. One
        // output name serves for all the inputs because none of them may create it.
        EXPECT_EQ(r.log, "") << in;
        EXPECT_FALSE(fixtures::file_exists(out)) << in;
    }
}

// The model loads, and the failure comes only when it runs. The names are logged before the run
// and the shape after it, which fixes where the log stops. Only the start of the error is
// compared, as the rest is the runtime's own wording.
TEST(Failures, RunFailurePrintsTheNamesButNotTheShape) {
    session s("bad_input_shape.onnx");
    ASSERT_TRUE(s.ok()) << bgrm_get_error();
    temp_dir dir;
    fixtures::write_png(dir.path("in.png"), 8, 8, 3, fixtures::gradient(8, 8, 3));
    const run_result r = process(dir.path("in.png"), dir.path("out.png"));
    EXPECT_EQ(r.code, -1);
    EXPECT_TRUE(starts_with(r.error, "ONNX Runtime error: ")) << r.error;
    EXPECT_TRUE(contains(r.log, "[bgrm] Input name: ")) << r.log;
    EXPECT_FALSE(contains(r.log, "Output shape")) << r.log;
    EXPECT_FALSE(fixtures::file_exists(dir.path("out.png")));
}

TEST(Failures, OutputsOutsideTheMaskContractAreRejected) {
    temp_dir dir;
    fixtures::write_png(dir.path("in.png"), 8, 8, 3, fixtures::gradient(8, 8, 3));
    // These models load without error; it is their output that is refused, each for the listed
    // reason. The element limit is 2^31 - 1, the largest 32-bit signed integer.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"out_1d.onnx", "expected at least 2 dimensions"},
        {"out_scalar.onnx", "expected at least 2 dimensions"},
        {"out_int64.onnx", "expected 32-bit float elements"},
        {"out_zero_batch.onnx", "fewer elements than the mask needs"},
        {"out_zero_width.onnx", "mask height and width must be at least 1"},
        {"out_tall.onnx", "mask larger than 2147483647 elements"},
        {"out_wide_product.onnx", "mask larger than 2147483647 elements"},
    };
    for (const auto &[model_file, reason] : cases) {
        // Declared inside the loop, so one model's session is destroyed before the next is
        // created.
        session s(model_file);
        ASSERT_TRUE(s.ok()) << model_file << ": " << bgrm_get_error();
        const run_result r = process(dir.path("in.png"), dir.path("out.png"));
        EXPECT_EQ(r.code, -1) << model_file;
        EXPECT_EQ(r.error, "Unsupported model output: " + reason) << model_file;
        // The colon matters: it keeps this search from matching the "Output shape" line, which may
        // already have been printed.
        EXPECT_FALSE(contains(r.log, "[bgrm] Output: ")) << model_file;
        EXPECT_FALSE(fixtures::file_exists(dir.path("out.png"))) << model_file;
    }
}

TEST(Failures, OutputInAMissingDirectoryIsReportedWithItsPath) {
    session s("red_plane.onnx");
    temp_dir dir;
    fixtures::write_png(dir.path("in.png"), 8, 8, 3, fixtures::gradient(8, 8, 3));
    const std::string out = dir.path("no/such/dir/out.png");
    const run_result r = process(dir.path("in.png"), out);
    EXPECT_EQ(r.code, -1);
    EXPECT_EQ(r.error, "Failed to write output: " + out);
    // The closing log line stands for a finished file, so it must not appear when the write fails.
    EXPECT_FALSE(contains(r.log, "[bgrm] Output: "));
}

TEST(Failures, NullPathsAreRefused) {
    session s("red_plane.onnx");
    EXPECT_EQ(bgrm_process(nullptr, "out.png"), -1);
    EXPECT_STREQ(bgrm_get_error(), "Invalid argument: input path is NULL");
    // This test creates no in.png, yet the message is about the output path: both pointers have to
    // be checked before the input is opened.
    EXPECT_EQ(bgrm_process("in.png", nullptr), -1);
    EXPECT_STREQ(bgrm_get_error(), "Invalid argument: output path is NULL");
}

TEST(Failures, LongPathsAreCutInTheMessage) {
    session s("red_plane.onnx");
    // The full message would be 22 + 13 + 1500 + 4 = 1539 characters. Cut to 1023, it keeps the 22
    // of the prefix, the 13 of the directory and 988 of the letters.
    const std::string in = "/nonexistent/" + std::string(1500, 'i') + ".png";
    const run_result r = process(in, "out.png");
    EXPECT_EQ(r.code, -1);
    EXPECT_EQ(r.error, ("Failed to load image: " + in).substr(0, 1023));
}

// ---- the output file -----------------------------------------------------------

TEST(OutputFile, ExistingFileIsReplacedOnSuccessAndKeptOnEarlierFailure) {
    session s("red_plane.onnx");
    temp_dir dir;
    const std::string out = dir.path("out.png");
    fixtures::write_file(out, "previous contents");
    fixtures::write_file(dir.path("broken.png"), "not an image");
    // The input has to be decoded before the output is opened for writing; opening it earlier
    // would truncate the old contents that the next line expects.
    EXPECT_EQ(process(dir.path("broken.png"), out).code, -1);
    EXPECT_EQ(read_file(out), "previous contents");

    fixtures::write_png(dir.path("in.png"), 8, 8, 3, fixtures::gradient(8, 8, 3));
    const run_result r = process(dir.path("in.png"), out);
    ASSERT_EQ(r.code, 0) << r.error;
    // The old text could not be decoded as an image, so four channels here prove that the file was
    // replaced.
    EXPECT_EQ(read_image(out).channels, 4);
}

TEST(OutputFile, InputMayBeTheOutput) {
    session s("red_plane.onnx");
    temp_dir dir;
    const std::string path = dir.path("photo.png");
    const auto rgb = fixtures::gradient(30, 20, 3);
    fixtures::write_png(path, 30, 20, 3, rgb);
    // Works only if the input is read completely before the same path is opened for writing. The
    // comparison uses the pixels in memory, since the original file is gone by then.
    const run_result r = process(path, path);
    ASSERT_EQ(r.code, 0) << r.error;
    expect_rgb_kept(read_image(path), rgb);
}

TEST(OutputFile, SuccessAfterAFailureLeavesTheErrorTextEmpty) {
    session s("red_plane.onnx");
    temp_dir dir;
    fixtures::write_png(dir.path("in.png"), 8, 8, 3, fixtures::gradient(8, 8, 3));
    // Each round sets an error first, so the empty text after the good call shows that success
    // clears it and that nothing carries over from earlier rounds.
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(process(dir.path("missing.png"), dir.path("out.png")).code, -1);
        const run_result r = process(dir.path("in.png"), dir.path("out.png"));
        ASSERT_EQ(r.code, 0);
        EXPECT_EQ(r.error, "");
    }
}

}  // namespace
