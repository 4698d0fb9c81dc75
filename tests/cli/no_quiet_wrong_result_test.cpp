// SPDX-License-Identifier: MIT
// Results that used to be wrong and reported as success, or refused for a
// wrong reason: each case makes the small file that showed it, runs bgrm as
// a user would and judges the status, the lines and the files.
#include <tiffio.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "cli_fixture.h"
#include "format_images.h"

namespace fs = std::filesystem;

namespace cli_test {
namespace {

using pairs = std::vector<std::pair<std::string, std::string>>;

// The first bytes of a whole file, as a download or copy cut short leaves it.
void cut_to(const std::string &file, double fraction) {
    // The whole file is read before it is reopened, since trunc empties it at once. The kept
    // length is rounded down, so half of 101 bytes is 50.
    const std::string whole = read_file(file);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << whole.substr(0, std::size_t(whole.size() * fraction));
}

// Appends the lowest bytes of value, least significant first: 300 in 2 bytes gives 0x2C 0x01.
// Higher bits are dropped, so the caller must pick a width that holds the value.
void little_endian(std::string &out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += char((value >> (8 * i)) & 0xFF);
}

// An uncompressed RGB TIFF with its directory first and its strips after it,
// as cameras and scanners write them, so that a cut leaves the directory and
// the first strips whole.
void write_directory_first_tiff(const std::string &file, const rgb &image, std::uint32_t rows_per_strip) {
    // The division rounds up so that a short last strip is counted. For 64 x 48 with 8 rows a
    // strip there are 6 strips; arrays is 134, offsets_at 140, counts_at 164 and data_at 188, and
    // the file is 188 + 9216 = 9404 bytes. Cut to half, 4702 bytes, it keeps the directory and two
    // whole strips of 1536 bytes, and ends inside the third.
    const auto width = std::uint32_t(image.width), height = std::uint32_t(image.height);
    const std::uint32_t strips = (height + rows_per_strip - 1) / rows_per_strip;
    // This must equal the number of entry() calls below: it is written as the directory's count,
    // and every later offset is computed from it.
    constexpr std::uint32_t k_entries = 10;
    const std::uint32_t arrays = 8 + 2 + 12 * k_entries + 4;  // after the header and the directory
    const std::uint32_t offsets_at = arrays + 6, counts_at = offsets_at + 4 * strips, data_at = counts_at + 4 * strips;
    // The length is given because the string holds a zero byte, at which a plain literal would
    // end. The next field, 8, points to the directory right behind this header.
    std::string tiff("II*\0", 4);
    little_endian(tiff, 8, 4);
    little_endian(tiff, k_entries, 2);
    // Writes one 12-byte directory entry. A short value can go out as 4 bytes because in
    // little-endian order it then sits at the start of the field, where a reader looks for it.
    // Calls must stay in ascending tag order, as TIFF requires.
    const auto entry = [&](std::uint32_t tag, std::uint32_t type, std::uint32_t count, std::uint32_t value) {
        little_endian(tiff, tag, 2);
        little_endian(tiff, type, 2);
        little_endian(tiff, count, 4);
        little_endian(tiff, value, 4);
    };
    constexpr std::uint32_t k_short = 3, k_long = 4;
    entry(256, k_long, 1, width);
    entry(257, k_long, 1, height);
    // Three 16-bit depths take 6 bytes and do not fit the 4-byte value field, so the entry holds
    // the offset at which they are written after the directory.
    entry(258, k_short, 3, arrays);
    entry(259, k_short, 1, 1);  // no compression
    entry(262, k_short, 1, 2);  // RGB
    // A single offset fits in the value field, so with one strip the field holds the data's offset
    // itself and not the offset of an array. The byte counts in tag 279 follow the same rule.
    entry(273, k_long, strips, strips == 1 ? data_at : offsets_at);
    entry(277, k_short, 1, 3);
    entry(278, k_long, 1, rows_per_strip);
    entry(279, k_long, strips, strips == 1 ? width * height * 3 : counts_at);
    entry(284, k_short, 1, 1);  // samples interleaved
    // A zero offset to the next directory ends the chain. From here on, the order of the writes
    // must match arrays, offsets_at, counts_at and data_at.
    little_endian(tiff, 0, 4);
    for (int i = 0; i < 3; ++i) little_endian(tiff, 8, 2);
    for (std::uint32_t s = 0; s < strips; ++s) little_endian(tiff, data_at + s * rows_per_strip * width * 3, 4);
    // The last strip may hold fewer rows: 50 rows at 8 a strip would leave 2 for the seventh.
    for (std::uint32_t s = 0; s < strips; ++s)
        little_endian(tiff, std::min(rows_per_strip, height - s * rows_per_strip) * width * 3, 4);
    tiff.append(image.pixels.begin(), image.pixels.end());
    // The ASSERT macros return from the enclosing function, which is why the file makers that use
    // them return void.
    ASSERT_TRUE(write_bytes(file, tiff));
}

// A 24-bit BMP stored top row first (negative height), every pixel one colour.
void write_top_down_bmp(const std::string &file, int width, int height) {
    // BMP rows are padded to a multiple of 4 bytes: 6 pixels are 18 bytes and become a stride of
    // 20, so 4 rows take 80 bytes.
    const std::uint32_t stride = (std::uint32_t(width) * 3 + 3) & ~3u;
    const std::uint32_t pixels = stride * std::uint32_t(height);
    std::string bmp = "BM";
    // 54 is the 14-byte file header plus the 40-byte info header, which makes it both part of the
    // file size and the offset of the pixels.
    little_endian(bmp, 54 + pixels, 4);
    little_endian(bmp, 0, 4);
    little_endian(bmp, 54, 4);
    little_endian(bmp, 40, 4);
    little_endian(bmp, std::uint32_t(width), 4);
    // The conversion wraps to two's complement, so a height of 4 is stored as 0xFFFFFFFC, which a
    // reader takes as -4. The sign alone marks the rows as top first.
    little_endian(bmp, std::uint32_t(-height), 4);
    little_endian(bmp, 1, 2);
    little_endian(bmp, 24, 2);
    // Zero in the first of these fields means no compression; the others may be left at zero for
    // such an image.
    for (int i = 0; i < 6; ++i) little_endian(bmp, 0, 4);
    for (int y = 0; y < height; ++y) {
        std::string row;
        for (int x = 0; x < width; ++x) row += "\x32\x64\xC8";  // blue, green, red
        // Fills the row to the stride with zeros. Without this every row after the first would be
        // read from the wrong place.
        row.resize(stride, '\0');
        bmp += row;
    }
    ASSERT_TRUE(write_bytes(file, bmp));
}

// A GIF whose LZW codes are all literals, 9 bits wide: a clear code every 250
// pixels keeps the code table from growing past that width.
void write_gif(const std::string &file, int width, int height) {
    // At 64 x 48 the headers and colour table take 792 bytes of a 4280-byte file, so the cut to
    // half at 2140 bytes falls inside the compressed pixels.
    std::string gif = "GIF89a";
    little_endian(gif, std::uint32_t(width), 2);
    little_endian(gif, std::uint32_t(height), 2);
    gif += "\xF7";  // a global table of 256 colours
    // Zero bytes are added through a counted string here and below, because a literal "\0" would
    // be appended as an empty string. These two are the background index and the aspect ratio.
    gif += std::string(2, '\0');
    for (int i = 0; i < 256; ++i) gif += {char(i), char(i), char(255 - i)};
    gif += ',';
    for (std::uint32_t field : {0u, 0u, std::uint32_t(width), std::uint32_t(height)}) little_endian(gif, field, 2);
    // No flags: the image has no colour table of its own and is not interlaced.
    gif += std::string(1, '\0');
    // A minimum code size of 8 makes 0 to 255 literals, 256 the clear code and 257 the end code,
    // with codes starting at 9 bits.
    gif += '\x08';
    std::vector<unsigned> codes{256};
    for (int i = 0; i < width * height; ++i) {
        codes.push_back(unsigned(i) & 0xFF);
        // A decoder adds one table entry for each code after the first since a clear. With 250
        // literals that is 249 entries from 258 to 506, which stays below 512, where codes would
        // widen to 10 bits.
        if (i % 250 == 249) codes.push_back(256);
    }
    codes.push_back(257);
    std::string data;
    std::uint32_t bits = 0;
    int count = 0;
    // Codes are packed lowest bit first. Fewer than 8 bits wait between codes, so bits never holds
    // more than 16. The first code, 256, emits 0x00 and leaves one set bit; a following code 0 is
    // placed above it and emits 0x01, leaving 2 bits waiting.
    for (const unsigned code : codes) {
        bits |= code << count;
        for (count += 9; count >= 8; count -= 8, bits >>= 8) data += char(bits & 0xFF);
    }
    // The end code seldom finishes on a byte boundary, so the remaining bits go out in a last byte
    // padded with zeros.
    if (count > 0) data += char(bits & 0xFF);
    // GIF stores image data in blocks headed by a one-byte length, hence at most 255 bytes each.
    // The empty block after the loop marks the end of the data.
    for (std::size_t at = 0; at < data.size(); at += 255) {
        const std::string block = data.substr(at, 255);
        gif += char(block.size());
        gif += block;
    }
    gif += std::string(1, '\0');
    gif += ';';
    ASSERT_TRUE(write_bytes(file, gif));
}

// An RGBA TIFF of one colour at half alpha, the alpha associated (colours
// stored premultiplied) or not.
void write_alpha_tiff(const std::string &file, bool associated) {
    constexpr int k_size = 16;
    TIFF *tiff = TIFFOpen(file.c_str(), "w");
    ASSERT_NE(tiff, nullptr);
    // libtiff takes the extra sample types as a count and a pointer to 16-bit values, so this has
    // to be a variable of exactly that type.
    std::uint16_t extra = associated ? EXTRASAMPLE_ASSOCALPHA : EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, k_size);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, k_size);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 4);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, &extra);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, k_size);
    // With alpha 128 the associated values are the plain ones times 128/255: 200 gives 100.4, 100
    // gives 50.2 and 50 gives 25.1, stored as 100, 50 and 25. Both variants therefore describe the
    // same visible colour.
    const std::uint8_t pixel[4] = {std::uint8_t(associated ? 100 : 200), std::uint8_t(associated ? 50 : 100),
                                   std::uint8_t(associated ? 25 : 50), 128};
    std::vector<std::uint8_t> row;
    for (int x = 0; x < k_size; ++x) row.insert(row.end(), pixel, pixel + 4);
    for (int y = 0; y < k_size; ++y) ASSERT_EQ(TIFFWriteScanline(tiff, row.data(), std::uint32_t(y), 0), 1);
    // Closing flushes the strip and writes the directory; until then the file on disk is not a
    // complete TIFF.
    TIFFClose(tiff);
}

// The mean of each colour channel of a decoded result.
std::vector<double> mean_rgb(const std::string &file) {
    // Asking for 3 channels makes i % 3 the channel of each byte. The sums are divided by the
    // pixel count, not by the byte count.
    const decoded_image image = decode(file, 3);
    std::vector<double> sums(3, 0.0);
    for (std::size_t i = 0; i < image.pixels.size(); ++i) sums[i % 3] += image.pixels[i];
    for (double &sum : sums) sum /= double(image.width) * image.height;
    return sums;
}

// Declared early because the case struct takes the fixture in its callbacks, while the fixture's
// base class needs the complete case struct.
class WrongResultTest;

// One scenario, filled in by position. The members with default values come last so that a case
// can stop once it has said what it needs. The callbacks get the fixture so that they can resolve
// names in that test's own directory.
struct wrong_result_case {
    const char *name;
    // Makes the files in the test's directory (path() gives their full names).
    std::function<void(WrongResultTest &)> make;
    std::vector<std::vector<std::string>> earlier;  // runs before the judged one, each after "-m MODEL"
    std::function<void(WrongResultTest &)> between;  // after the earlier runs
    std::vector<std::string> args;                   // of the judged run, after "-q -m MODEL"
    // In the cases below, 0 means every image was done or skipped, 1 that some image failed, 2
    // that the command was refused and 3 that the output directory takes no files.
    int status;
    std::vector<std::string> lines = {};  // patterns some line of standard error must match
    pairs processed = {};                 // the judged run's "IN -> OUT" pairs, when not empty
    std::function<void(WrongResultTest &, const run_result &)> check = nullptr;
};
void PrintTo(const wrong_result_case &c, std::ostream *os) { *os << c.name; }

// The using-declaration makes path() public, so the lambdas and free functions outside the class
// can call it on the fixture they are given.
class WrongResultTest : public CliTest, public ::testing::WithParamInterface<wrong_result_case> {
public:
    using CliTest::path;
};

TEST_P(WrongResultTest, image_is_processed_right_or_fails_with_its_true_reason) {
    const wrong_result_case &c = GetParam();
    c.make(*this);
    const std::string model = probe_model("red_plane.onnx");
    for (const std::vector<std::string> &earlier : c.earlier) {
        std::vector<std::string> args{"-q", "-m", model};
        args.insert(args.end(), earlier.begin(), earlier.end());
        const run_result result = run(args);
        ASSERT_TRUE(result.exited && result.status <= 1) << describe(result);
    }
    if (c.between) c.between(*this);
    std::vector<std::string> args{"-q", "-m", model};
    args.insert(args.end(), c.args.begin(), c.args.end());

    const run_result result = run(args);

    ASSERT_TRUE(result.exited) << describe(result);
    expect_outcome(result, c.status, c.lines, c.processed);
    if (c.check) c.check(*this, result);
}

// Both photo helpers use 40 x 30, and the size checks in the cases count on it.
void write_photo_png(WrongResultTest &t, const std::string &name) { write_image(t.path(name), gradient(40, 30)); }
void write_photo_jpeg(WrongResultTest &t, const std::string &name) { write_jpeg(t.path(name), gradient(40, 30)); }

// Builds a case in which the whole file is made, cut to the given fraction and then refused. The
// message has to give truncation as the reason, and no out.png may remain.
wrong_result_case truncated_case(const char *name, const char *file, std::function<void(const std::string &)> make,
                                 double fraction) {
    return {name,
            [=](WrongResultTest &t) {
                make(t.path(file));
                cut_to(t.path(file), fraction);
            },
            {},
            nullptr,
            {"-o", "out.png", file},
            1,
            {"bgrm: FAILED " + std::string(file) + ": truncated file"},
            {},
            [](WrongResultTest &t, const run_result &) { EXPECT_FALSE(fs::exists(t.path("out.png"))); }};
}

void expect_unchanged_input(WrongResultTest &t, const run_result &result) {
    EXPECT_EQ(decode(t.path("photo.jpg"), 3).width, 40) << "the input was replaced";
    // One line in all means the refusal came alone, with no progress line or summary beside it.
    EXPECT_EQ(result.err_lines().size(), 1u) << describe(result);
}

// Both alpha TIFFs hold colour 200, 100, 50 under their alpha.
void expect_the_alpha_tiffs_true_colours(WrongResultTest &t, const run_result &) {
    // The tolerance of 1.5 covers rounding: undoing the alpha on the stored 100, 50 and 25 gives
    // about 199.2, 99.6 and 49.8. Colours left premultiplied would miss by 100, 50 and 25.
    const std::vector<double> mean = mean_rgb(t.path("out.png"));
    EXPECT_NEAR(mean[0], 200, 1.5);
    EXPECT_NEAR(mean[1], 100, 1.5);
    EXPECT_NEAR(mean[2], 50, 1.5);
}

INSTANTIATE_TEST_SUITE_P(
    Cli, WrongResultTest,
    ::testing::Values(
        // A result is skipped only as the recorded result of the same,
        // unchanged input with the same options; names stay with their input.
        wrong_result_case{"resume_does_not_take_another_inputs_result",
                          [](WrongResultTest &t) { write_photo_png(t, "in/a.png"); },
                          {{"-d", "out", "in"}},
                          [](WrongResultTest &t) { write_photo_jpeg(t, "in/a.jpg"); },
                          {"--skip-existing", "-d", "out", "in"},
                          0,
                          {R"(bgrm: \[2/2\] in/a\.png: skipped, out/a\.png is complete)"},
                          {{"in/a.jpg", "out/a-jpg.png"}}},
        wrong_result_case{"resume_redoes_a_changed_input",
                          [](WrongResultTest &t) { write_photo_png(t, "in/a.png"); },
                          {{"-d", "out", "in"}},
                          [](WrongResultTest &t) { write_image(t.path("in/a.png"), gradient(41, 30)); },
                          {"--skip-existing", "-d", "out", "in"},
                          0,
                          {},
                          {{"in/a.png", "out/a.png"}},
                          [](WrongResultTest &t, const run_result &) { expect_rgba_png(t.path("out/a.png"), 41, 30); }},
        wrong_result_case{"resume_redoes_a_result_made_with_other_options",
                          [](WrongResultTest &t) { write_photo_png(t, "in/a.png"); },
                          {{"--mask", "-d", "out", "in"}},
                          nullptr,
                          {"--skip-existing", "-d", "out", "in"},
                          0,
                          {},
                          {{"in/a.png", "out/a.png"}},
                          [](WrongResultTest &t, const run_result &) { expect_rgba_png(t.path("out/a.png"), 40, 30); }},
        // The edge options change the bytes as much as --mask does.
        wrong_result_case{"resume_redoes_a_plain_result_with_refine",
                          [](WrongResultTest &t) { write_photo_png(t, "in/a.png"); },
                          {{"-d", "out", "in"}},
                          nullptr,
                          {"--skip-existing", "--refine", "-d", "out", "in"},
                          0,
                          {},
                          {{"in/a.png", "out/a.png"}}},
        wrong_result_case{"resume_redoes_a_plain_result_with_decontaminate",
                          [](WrongResultTest &t) { write_photo_png(t, "in/a.png"); },
                          {{"-d", "out", "in"}},
                          nullptr,
                          {"--skip-existing", "--decontaminate", "-d", "out", "in"},
                          0,
                          {},
                          {{"in/a.png", "out/a.png"}}},
        wrong_result_case{"names_stay_with_their_inputs_as_the_set_shrinks_and_grows",
                          [](WrongResultTest &t) {
                              write_jpeg(t.path("in/a.jpg"), gradient(36, 30));
                              write_photo_png(t, "in/a.png");
                          },
                          {{"-d", "out", "in"}, {"-d", "out", "in/a.png"}},
                          nullptr,
                          {"-d", "out", "in/a.png", "in/a.jpg"},
                          0,
                          {},
                          {{"in/a.png", "out/a-png.png"}, {"in/a.jpg", "out/a.png"}},
                          [](WrongResultTest &t, const run_result &) {
                              expect_rgba_png(t.path("out/a.png"), 36, 30);
                              expect_rgba_png(t.path("out/a-png.png"), 40, 30);
                          }},
        // Files that end before their image does.
        truncated_case("jpeg_cut_in_its_scan", "cut.jpg",
                       [](const std::string &f) { write_jpeg(f, gradient(64, 48)); }, 0.6),
        truncated_case("png_cut_before_iend", "cut.png",
                       [](const std::string &f) { write_image(f, gradient(64, 48)); }, 0.7),
        truncated_case("gif_cut_in_its_image", "cut.gif", [](const std::string &f) { write_gif(f, 64, 48); }, 0.5),
        truncated_case("bmp_cut_in_its_rows", "cut.bmp",
                       [](const std::string &f) { write_image(f, gradient(64, 48)); }, 0.5),
        truncated_case("tiff_cut_in_its_strips", "cut.tif",
                       [](const std::string &f) { write_directory_first_tiff(f, gradient(64, 48), 8); }, 0.5),
        truncated_case("webp_cut", "cut.webp", [](const std::string &f) { ASSERT_TRUE(write_webp(f, gradient(64, 48))); },
                       0.5),
        truncated_case("heic_cut", "cut.heic",
                       [](const std::string &f) { ASSERT_TRUE(write_heif(f, gradient(64, 48), added_format::heic)); },
                       0.5),
        wrong_result_case{"truncated_file_is_processed_when_allowed",
                          [](WrongResultTest &t) {
                              write_jpeg(t.path("cut.jpg"), gradient(64, 48));
                              cut_to(t.path("cut.jpg"), 0.6);
                          },
                          {},
                          nullptr,
                          {"--allow-truncated", "-o", "out.png", "cut.jpg"},
                          0,
                          {},
                          {{"cut.jpg", "out.png"}}},
        wrong_result_case{"whole_gif_and_bmp_pass_the_check",
                          [](WrongResultTest &t) {
                              write_gif(t.path("whole.gif"), 64, 48);
                              write_image(t.path("whole.bmp"), gradient(64, 48));
                          },
                          {},
                          nullptr,
                          {"-d", "out", "whole.gif", "whole.bmp"},
                          0,
                          {},
                          {{"whole.gif", "out/whole.png"}, {"whole.bmp", "out/whole-bmp.png"}}},
        // An output that is the input, by its name or through a link.
        wrong_result_case{"output_named_as_the_input_is_refused",
                          [](WrongResultTest &t) { write_photo_jpeg(t, "photo.jpg"); },
                          {},
                          nullptr,
                          {"-o", "photo.jpg", "photo.jpg"},
                          2,
                          {"bgrm: -o photo.jpg is the input photo.jpg; an input is never overwritten"},
                          {},
                          expect_unchanged_input},
        wrong_result_case{"output_linked_to_the_input_is_refused",
                          [](WrongResultTest &t) {
                              write_photo_jpeg(t, "photo.jpg");
                              fs::create_symlink("photo.jpg", t.path("link.png"));
                          },
                          {},
                          nullptr,
                          {"-o", "link.png", "photo.jpg"},
                          2,
                          {"bgrm: -o link.png is the input photo.jpg; an input is never overwritten"},
                          {},
                          expect_unchanged_input},
        wrong_result_case{"output_hard_linked_to_the_input_is_refused",
                          [](WrongResultTest &t) {
                              write_photo_jpeg(t, "photo.jpg");
                              fs::create_hard_link(t.path("photo.jpg"), t.path("other.png"));
                          },
                          {},
                          nullptr,
                          {"-o", "other.png", "photo.jpg"},
                          2,
                          {"bgrm: -o other.png is the input photo.jpg; an input is never overwritten"},
                          {},
                          expect_unchanged_input},
        // A top-down BMP is the size the decoder makes of it.
        wrong_result_case{"top_down_bmp_is_processed",
                          [](WrongResultTest &t) { write_top_down_bmp(t.path("down.bmp"), 6, 4); },
                          {},
                          nullptr,
                          {"-o", "out.png", "down.bmp"},
                          0,
                          {},
                          {{"down.bmp", "out.png"}},
                          [](WrongResultTest &t, const run_result &) { expect_rgba_png(t.path("out.png"), 6, 4); }},
        wrong_result_case{"top_down_bmp_refusal_names_its_true_size",
                          [](WrongResultTest &t) { write_top_down_bmp(t.path("down.bmp"), 6, 4); },
                          {},
                          nullptr,
                          {"--max-pixels", "10", "-o", "out.png", "down.bmp"},
                          1,
                          {"bgrm: FAILED down.bmp: image is 6 \u00d7 4, larger than the limit of 10 pixels"}},
        // A directory that passes access() but takes no file.
        wrong_result_case{"output_directory_that_takes_no_file_stops_before_the_model",
                          [](WrongResultTest &t) { write_photo_jpeg(t, "photo.jpg"); },
                          {},
                          nullptr,
                          {"-d", "/proc", "photo.jpg"},
                          3,
                          {"bgrm: cannot write to /proc: .+"}},
        // Names cannot forge lines or steer the terminal; a hidden job's
        // own words come back with its failure.
        wrong_result_case{"control_characters_in_names_are_escaped",
                          [](WrongResultTest &t) {
                              write_photo_png(t, "in/a\x1b[31m\nbgrm: forged.png");
                              // Binary bytes of no known format: the library's refusal names the file.
                              ASSERT_TRUE(write_bytes(t.path("in/b\x1b[2J.png"), std::string(64, '\x01')));
                          },
                          {},
                          nullptr,
                          {"-d", "out", "in"},
                          1,
                          {R"(bgrm: \[1/2\] in/a\\x1b\[31m\\x0abgrm: forged\.png -> out/a\\x1b\[31m\\x0abgrm: forged\.png \(.*)",
                           R"(bgrm: FAILED in/b\\x1b\[2J\.png: Failed to load image: in/b\\x1b\[2J\.png)"},
                          {},
                          [](WrongResultTest &, const run_result &result) {
                              EXPECT_EQ(result.err.find('\x1b'), std::string::npos) << describe(result);
                          }},
        wrong_result_case{"quiet_run_keeps_the_lines_of_jobs_that_succeed_hidden",
                          [](WrongResultTest &t) {
                              write_photo_png(t, "a.png");
                              write_photo_png(t, "b.png");
                          },
                          {},
                          nullptr,
                          {"-j", "1", "-d", "out", "a.png", "missing.png", "b.png"},
                          1,
                          {R"(bgrm: FAILED missing\.png: no such file)"},
                          {},
                          [](WrongResultTest &, const run_result &result) {
                              // Successful jobs stay quiet.
                              EXPECT_EQ(result.err.find("[bgrm] "), std::string::npos) << describe(result);
                          }},
        // The summary counts wall time; same stems are told apart by
        // their extension.
        wrong_result_case{"summary_gives_rate_over_wall_time_and_names_tell_same_stems_apart",
                          [](WrongResultTest &t) {
                              write_photo_png(t, "in/photo.png");
                              write_photo_jpeg(t, "in/photo.jpg");
                          },
                          {},
                          nullptr,
                          {"-j", "2", "-d", "out", "in"},
                          0,
                          {R"(bgrm: done: 2 ok, 0 failed, 0 skipped, total \d+\.\d\d s, \d+\.\d\d images/s, \d+\.\d\d s/image)"},
                          {{"in/photo.jpg", "out/photo.png"}, {"in/photo.png", "out/photo-png.png"}}},
        // Colours under alpha come out as they are, not premultiplied.
        wrong_result_case{"associated_alpha_tiff_keeps_its_colours",
                          [](WrongResultTest &t) { write_alpha_tiff(t.path("alpha.tif"), true); },
                          {},
                          nullptr,
                          {"-o", "out.png", "alpha.tif"},
                          0,
                          {},
                          {},
                          expect_the_alpha_tiffs_true_colours},
        wrong_result_case{"unassociated_alpha_tiff_keeps_its_colours",
                          [](WrongResultTest &t) { write_alpha_tiff(t.path("alpha.tif"), false); },
                          {},
                          nullptr,
                          {"-o", "out.png", "alpha.tif"},
                          0,
                          {},
                          {},
                          expect_the_alpha_tiffs_true_colours}),
    [](const ::testing::TestParamInfo<wrong_result_case> &info) { return std::string(info.param.name); });

// The system's reason is named when the library writes the result, as when
// the tool does, with the result's own name (the library writes it beside
// the result first). A file size limit, with its signal ignored, makes the
// write fail as a full disk would.
TEST_F(CliTest, system_reason_is_named_when_the_library_writes_the_result) {
    write_png("a.png", 640, 480);
    launch_request launch;
    launch.cwd = dir_;
    launch.exe = "/bin/sh";
    launch.args = {"-c", "trap '' XFSZ; exec prlimit --fsize=4096 \"$0\" \"$@\"", BGRM_EXE, "-q", "-m",
                   probe_model("red_plane.onnx"), "-o", "out.png", "a.png"};
    const run_result result = run_tool(launch);
    EXPECT_EQ(result.status, 1) << describe(result);
    EXPECT_TRUE(has_match(result.err, "\nbgrm: FAILED a.png: Failed to write output: out.png: File too large\n"))
        << describe(result);
    EXPECT_FALSE(exists("out.png"));
}

// A failed job's own lines, hidden by -q, are shown with its failure:
// the library's lines up to the point where the model's output was refused.
TEST_F(CliTest, quiet_failure_shows_the_libraries_lines_of_that_image) {
    // The same failure is provoked with one job and with two, since the hidden lines must come
    // back either way.
    write_png("a.png");
    for (const char *jobs : {"1", "2"}) {
        const run_result result = run({"-q", "-j", jobs, "-m", probe_model("out_scalar.onnx"), "-d", "out", "a.png", "a.png"});
        EXPECT_EQ(result.status, 1) << describe(result);
        // The pattern allows nothing but [bgrm] lines between the image's Input line and its
        // FAILED line, so the library's output must stay together and directly precede the
        // failure.
        EXPECT_TRUE(has_match(result.err, R"(\[bgrm\] Input: a\.png [^\n]*\n(\[bgrm\] [^\n]*\n)*bgrm: FAILED a\.png: )"))
            << jobs << "\n" << describe(result);
    }
}

// A TIFF cut and restored over and over while a one-process batch reads
// it: each image ends as a result or a failure, never the whole run with a
// SIGBUS. The files are hard links to one, so every image meets the cutting.
TEST_F(CliTest, tiff_changing_while_it_is_read_fails_at_most_that_image) {
    // 1200 x 1200 pixels make 4,320,000 bytes in 75 strips, which gives the cutter time to strike
    // during a read.
    const std::string first = path("in/t00.tif");
    write_directory_first_tiff(first, gradient(1200, 1200), 16);
    const std::string whole = read_file(first);
    constexpr int k_images = 8;
    for (int i = 1; i < k_images; ++i) fs::create_hard_link(first, path("in/t0" + std::to_string(i) + ".tif"));

    // Atomic because the main thread sets it while the cutter thread reads it; with a plain bool
    // that would be a data race.
    std::atomic<bool> stop{false};
    std::thread cutter([&] {
        for (bool cut = true; !stop; cut = !cut) {
            if (cut) {
                // A third of the file still holds the whole directory and the first strips, so a
                // reader can open the image and then meet the missing part while reading pixels.
                fs::resize_file(first, whole.size() / 3);
            } else {
                // Opening for both reading and writing keeps the existing content and the same
                // file, so all the hard links see the restored bytes. Writing a new file in its
                // place would detach first from the other names. The stream closes at the end of
                // this block, which flushes it before the next cut.
                std::fstream file(first, std::ios::binary | std::ios::in | std::ios::out);
                file.seekp(0);
                file.write(whole.data(), std::streamsize(whole.size()));
            }
            std::this_thread::yield();
        }
    });
    const run_result result = run({"-q", "-j", "1", "-m", probe_model("red_plane.onnx"), "-d", "out", "in"});
    // The thread is stopped and joined before any assertion, because a failing ASSERT returns at
    // once and destroying a thread that is still joinable ends the whole test program.
    stop = true;
    cutter.join();

    ASSERT_TRUE(result.exited) << describe(result);
    // How many images fail depends on timing, so both 0 and 1 are accepted and the counts are left
    // open. The summary line is what proves that the batch went through to its end.
    EXPECT_LE(result.status, 1) << describe(result);
    EXPECT_TRUE(has_match(result.err, R"(\nbgrm: done: \d+ ok, \d+ failed, 0 skipped, )")) << describe(result);
}

}  // namespace
}  // namespace cli_test
