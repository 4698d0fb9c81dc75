// SPDX-License-Identifier: MIT
// The formats the tool adds, and the reasons it gives for files it cannot
// use before the library ever sees them.
#include "cli_fixture.h"
#include "format_images.h"

#include <sys/stat.h>

#include <fstream>

namespace cli_test {
namespace {

// Drives the tool over files made by each test and checks its exit status, its error output and
// the PNGs it leaves. AddedFormatTest writes one small picture in an added format, runs the tool
// and looks for the red block at the place the orientation sends it. ReasonTest pairs one unusable
// file with a good one, so that the reason and the continued run are checked together. The
// remaining tests cover a directory scan, the pixel limit at its exact value and a file without
// read permission.
struct format_case {
    const char *name;
    const char *file;
    added_format format;
    int orientation;
    std::vector<std::string> options;
    int width, height;  // of the result
    bool red_at_right;  // where the stored top-left block ends up
    bool exact;         // lossless: the result's colours are the picture's
};
// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// format_case. Without it a failing case would be printed as raw bytes.
void PrintTo(const format_case &c, std::ostream *os) { *os << c.name; }

// CliTest is also used directly by the TEST_F tests, so the parameter comes in through
// WithParamInterface. TestWithParam would bring in a second ::testing::Test base.
class AddedFormatTest : public CliTest, public ::testing::WithParamInterface<format_case> {};

// The name says .img: the format is recognised by content.
TEST_P(AddedFormatTest, is_converted_for_the_library) {
    const format_case &c = GetParam();
    const rgb picture = red_corner(48, 32);
    write_added_format(path(c.file), picture, c.format, c.orientation);

    std::vector<std::string> args{"-q", "-m", probe_model("red_plane.onnx"), "-o", "cut.png"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(c.file);

    const run_result result = run(args);

    ASSERT_EQ(result.status, 0) << describe(result);
    expect_rgba_png(path("cut.png"), c.width, c.height);
    const decoded_image cut = decode(path("cut.png"), 4);
    ASSERT_EQ(cut.width, c.width);
    // Samples row 4, column 4, or the fifth column from the right when the picture was turned, to
    // stay clear of the block's edges. For a 48-wide result the byte index is (4 * 48 + 4) * 4 =
    // 784; for a turned, 32-wide one it is (4 * 32 + 27) * 4 = 620.
    const std::uint8_t *red = &cut.pixels[(size_t(4) * cut.width + (c.red_at_right ? cut.width - 5 : 4)) * 4];
    // The bounds are loose because the HEIC and AVIF cases do not promise exact colours.
    EXPECT_GT(red[0], 200);
    EXPECT_LT(red[1], 60);
    EXPECT_GT(red[3], 200) << "the red block is not opaque";
    // Pixels are compared index by index, which only works when the result keeps the stored
    // layout. That is why tiff_turned is not marked exact. The result has four bytes a pixel and
    // the picture three, so alpha is left out.
    if (c.exact) {
        for (size_t i = 0; i < picture.pixels.size() / 3; ++i)
            for (int k = 0; k < 3; ++k) ASSERT_EQ(cut.pixels[i * 4 + k], picture.pixels[i * 3 + k]) << "pixel " << i;
    }
}

// Orientation 6 asks for a quarter turn clockwise: 48 x 32 becomes 32 x 48 and the top-left block
// moves to the top right. The "kept" cases store the same orientation but pass --no-orient, so
// size and block stay as stored. Names become part of the test names and must be unique, with
// letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(
    Cli, AddedFormatTest,
    ::testing::Values(format_case{"webp", "picture.img", added_format::webp, 1, {}, 48, 32, false, true},
                      format_case{"tiff", "picture.img", added_format::tiff, 1, {}, 48, 32, false, true},
                      format_case{"tiff_turned", "picture.tif", added_format::tiff, 6, {}, 32, 48, true, false},
                      format_case{"tiff_kept", "picture.tif", added_format::tiff, 6, {"--no-orient"}, 48, 32, false, true},
                      format_case{"heic", "picture.heic", added_format::heic, 1, {}, 48, 32, false, false},
                      format_case{"heic_turned", "picture.heic", added_format::heic, 6, {}, 32, 48, true, false},
                      format_case{"heic_kept", "picture.heic", added_format::heic, 6, {"--no-orient"}, 48, 32, false, false},
                      format_case{"avif", "picture.avif", added_format::avif, 1, {}, 48, 32, false, false}),
    [](const ::testing::TestParamInfo<format_case> &info) { return std::string(info.param.name); });

TEST_F(CliTest, directory_scan_picks_up_the_added_formats) {
    write_added_format(path("in/a.webp"), gradient(24, 16), added_format::webp);
    // The upper-case extension checks that the scan ignores case.
    write_added_format(path("in/b.TIFF"), gradient(24, 16), added_format::tiff);
    write_added_format(path("in/c.heic"), gradient(24, 16), added_format::heic);
    write_png("in/d.png");

    const run_result result = run({"-q", "-m", probe_model("red_plane.onnx"), "in"});

    ASSERT_EQ(result.status, 0) << describe(result);
    using pairs = std::vector<std::pair<std::string, std::string>>;
    // Whole vectors are compared, so an extra, missing or reordered entry fails the test.
    EXPECT_EQ(processed(result), (pairs{{"in/a.webp", "in/a.out.png"},
                                        {"in/b.TIFF", "in/b.out.png"},
                                        {"in/c.heic", "in/c.out.png"},
                                        {"in/d.png", "in/d.out.png"}}))
        << describe(result);
}

// A PNG signature and header claiming a grey image of width x height, then
// an empty IDAT (where a header scan stops), and nothing more.
std::string png_header_only(std::uint32_t width, std::uint32_t height) {
    // The length is passed explicitly because the literal holds zero bytes, at which a plain C
    // string would end.
    std::string bytes("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
    // PNG stores its sizes most significant byte first: 20000 becomes 00 00 4E 20.
    for (const std::uint32_t v : {width, height})
        for (int shift = 24; shift >= 0; shift -= 8) bytes += char(v >> shift & 0xFF);
    // The nine bytes are bit depth 8, colour type 0 (grey), three zero method fields and a CRC
    // field of zeros. The twelve after them are a zero length, the type and another zero CRC
    // field.
    return bytes + std::string("\x08\0\0\0\0\0\0\0\0", 9) + std::string("\0\0\0\0IDAT\0\0\0\0", 12);
}

// The contents are a std::string because several cases contain zero bytes. The reason is matched
// in full, up to the end of its line.
struct reason_case {
    const char *name;
    std::string bytes;               // the file's contents
    std::vector<std::string> extra;  // options
    const char *reason;
};
void PrintTo(const reason_case &c, std::ostream *os) { *os << c.name; }

class ReasonTest : public CliTest, public ::testing::WithParamInterface<reason_case> {};

// Each reason comes from the tool's checks: the model is never asked, so a
// model that fails every image would not change them.
TEST_P(ReasonTest, unusable_file_gets_a_reason_a_person_can_act_on) {
    const reason_case &c = GetParam();
    // The case's name acts as a switch here: renamed, "missing" would write an empty file and get
    // the reason for an empty one.
    if (std::string(c.name) != "missing") {
        ASSERT_TRUE(write_bytes(path("input.png"), c.bytes));
    }
    write_png("good.png");
    std::vector<std::string> args{"-q", "-m", probe_model("red_plane.onnx")};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    // The unusable file goes first, so good.out.png can only appear if the run carries on after a
    // failure.
    args.insert(args.end(), {"input.png", "good.png"});

    const run_result result = run(args);

    EXPECT_EQ(result.status, 1) << describe(result);
    const std::string line = std::string("bgrm: FAILED input.png: ") + c.reason + "\n";
    EXPECT_NE(result.err.find(line), std::string::npos) << describe(result);
    // The leading newline and two spaces match only the indented list entry; the FAILED line above
    // cannot satisfy this search.
    EXPECT_NE(result.err.find(std::string("\n  input.png: ") + c.reason + "\n"), std::string::npos)
        << "not listed again at the end\n" << describe(result);
    EXPECT_TRUE(exists("good.out.png"));
    expect_summary(result, 1, 1);
}

// 20000 x 20000 is 400000000 pixels, above 268435456, and 30 x 20 is 600, one above the given 599.
// The broken WebP has consistent sizes, 32 for RIFF (40 bytes less 8) and 20 for its chunk, so it
// is the picture data that is wrong.
INSTANTIATE_TEST_SUITE_P(
    Cli, ReasonTest,
    ::testing::Values(
        reason_case{"missing", "", {}, "no such file"},
        reason_case{"empty", "", {}, "empty file"},
        reason_case{"text", "Dear reader,\nthis is a letter, not a picture.\n", {}, "not an image (text)"},
        reason_case{"svg", "<?xml version=\"1.0\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\"/>\n", {},
                    "unsupported format: SVG"},
        reason_case{"jpeg_xl", std::string("\xFF\x0A\xFA\x7F\x01\x90\x08\x06\x01", 9), {}, "unsupported format: JPEG XL"},
        reason_case{"openexr", std::string("v/1\x01\x02\0\0\0", 8), {}, "unsupported format: OpenEXR"},
        reason_case{"plain_pgm", "P2\n2 1\n255\n0 255\n", {}, "unsupported format: PGM (plain)"},
        reason_case{"header_beyond_the_default_limit", png_header_only(20000, 20000), {},
                    "image is 20000 \u00d7 20000, larger than the limit of 268435456 pixels"},
        reason_case{"beyond_a_given_limit", png_header_only(30, 20), {"--max-pixels", "599"},
                    "image is 30 \u00d7 20, larger than the limit of 599 pixels"},
        reason_case{"broken_webp", std::string("RIFF\x20\0\0\0WEBPVP8 \x14\0\0\0garbage-garbage-garb", 40), {},
                    "cannot read WebP: not a valid WebP file"}),
    [](const ::testing::TestParamInfo<reason_case> &info) { return std::string(info.param.name); });

// Exactly at the limit is still allowed.
TEST_F(CliTest, an_image_at_the_pixel_limit_is_processed) {
    // 24 x 16 is 384 pixels, exactly the limit passed below.
    write_png("a.png", 24, 16);
    const run_result result = run({"-q", "-m", probe_model("red_plane.onnx"), "--max-pixels", "384", "a.png"});
    EXPECT_EQ(result.status, 0) << describe(result);
}

TEST_F(CliTest, unreadable_file_says_permission_denied) {
    write_png("secret.png");
    // Mode 0200 leaves the owner write permission only, so the file exists but cannot be opened
    // for reading.
    chmod(path("secret.png").c_str(), 0200);

    // Root may read a file whatever its mode says, so the refusal needs a run without those
    // rights.
    const run_result result = run_unprivileged({"-q", "-m", probe_model("red_plane.onnx"), "-d", "out", "secret.png"});

    EXPECT_EQ(result.status, 1) << describe(result);
    EXPECT_NE(result.err.find("bgrm: FAILED secret.png: permission denied\n"), std::string::npos) << describe(result);
}

}  // namespace
}  // namespace cli_test
