// SPDX-License-Identifier: MIT
// The model-free checks of an image, called as the server and the pool call
// them: each unusable file gets its kind of failure and its reason.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "console.h"
#include "fixtures.h"
#include "image_format.h"
#include "image_job.h"
#include "truncation_check.h"

namespace fs = std::filesystem;

namespace bgrm_tool {
namespace {

struct check_case {
    const char *name;
    std::string bytes;  // written to the input, unless the case makes its own
    job_failure failure;
    const char *reason;  // the reason, or how it begins when the decoder words it
};
void PrintTo(const check_case &c, std::ostream *os) { *os << c.name; }

class ImageCheckTest : public ::testing::TestWithParam<check_case> {
protected:
    fixtures::temp_dir dir_;
};

TEST_P(ImageCheckTest, gives_the_kind_and_the_reason) {
    const check_case &c = GetParam();
    const std::string input = dir_.path("input");
    if (c.failure == job_failure::input_is_directory)
        fs::create_directory(input);
    else if (c.failure != job_failure::input_missing)
        std::ofstream(input, std::ios::binary) << c.bytes;

    const job_result result = check_image_file(input, image_job_settings{});

    EXPECT_EQ(result.failure, c.failure);
    EXPECT_EQ(result.reason.substr(0, std::string(c.reason).size()), c.reason) << result.reason;
    EXPECT_EQ(result.ok(), result.reason.empty()) << result.reason;
}

const char k_tiny_ppm[] = "P6\n1 1\n255\n\x10\x20\x30";

INSTANTIATE_TEST_SUITE_P(
    Tool, ImageCheckTest,
    ::testing::Values(check_case{"usable", std::string(k_tiny_ppm, sizeof k_tiny_ppm - 1), job_failure::none, ""},
                      check_case{"missing", "", job_failure::input_missing, "no such file"},
                      check_case{"directory", "", job_failure::input_is_directory, "is a directory"},
                      check_case{"text", "a line of text\n", job_failure::not_an_image, "not an image (text)"},
                      check_case{"qoi", std::string("qoif\0\0\0\x01\0\0\0\x01\x03\0", 14), job_failure::unsupported_format,
                                 "unsupported format: QOI"},
                      check_case{"broken_tiff", std::string("II*\0\xff\xff\xff\x7f", 8), job_failure::decode, "cannot read TIFF: "}),
    [](const ::testing::TestParamInfo<check_case> &info) { return std::string(info.param.name); });

// A FIFO, and a link to one, are refused without waiting for a writer, by
// the check and by the job (which stops before the library is needed).
TEST(ImageCheck, a_fifo_is_no_image_and_does_not_block) {
    fixtures::temp_dir dir;
    const std::string fifo = dir.path("fifo.png"), link = dir.path("link.png");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink(fifo, link);
    for (const std::string &input : {fifo, link}) {
        for (const job_result &result : {check_image_file(input, image_job_settings{}),
                                         run_image_job(input, dir.path("out.png"), image_job_settings{})}) {
            EXPECT_EQ(result.failure, job_failure::not_an_image) << input;
            EXPECT_EQ(result.reason, "not a regular file") << input;
        }
    }
    EXPECT_FALSE(fs::exists(dir.path("out.png")));
}

}  // namespace
}  // namespace bgrm_tool

namespace bgrm_tool {
namespace {

// The structure walk on hand-made files: what decoders accept as whole is
// whole, and a file that stops before its end is truncated.
struct structure_case {
    const char *name;
    std::string bytes;
    bool truncated;
};
void PrintTo(const structure_case &c, std::ostream *os) { *os << c.name; }

class TruncationCheckTest : public ::testing::TestWithParam<structure_case> {};

TEST_P(TruncationCheckTest, tells_a_cut_file_from_a_whole_one) {
    const structure_case &c = GetParam();
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(c.bytes.data());
    EXPECT_EQ(is_truncated(bytes, c.bytes.size()), c.truncated);
}

const std::string k_soi("\xFF\xD8", 2);
const std::string k_app0("\xFF\xE0\x00\x06JFIF", 8);  // a segment of 4 bytes after its length
const std::string k_sos("\xFF\xDA\x00\x08\x01\x01\x00\x00\x3F\x00", 10);
const std::string k_eoi("\xFF\xD9", 2);
// Scan data with a stuffed 0xFF, a restart marker and fill bytes before the next marker.
const std::string k_scan("\x12\xFF\x00\x34\xFF\xD0\x56\xFF\xFF", 9);

std::string png_chunk(const char *type, const std::string &data) {
    std::string chunk;
    for (int shift = 24; shift >= 0; shift -= 8) chunk += char((data.size() >> shift) & 0xFF);
    return chunk + type + data + std::string(4, '\0');  // the CRC is not the walk's business
}
const std::string k_png_start = std::string(k_png_signature, k_png_signature_size) + png_chunk("IHDR", std::string(13, '\x01'));

std::string big_endian(std::uint32_t value, int bytes) {
    std::string out;
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) out += char((value >> shift) & 0xFF);
    return out;
}

// A 2 x 2 RGB PSD of 8-bit planes: its header, three empty sections, then
// the compression and what follows it.
std::string psd(int channels, int compression, const std::string &data) {
    return "8BPS" + big_endian(1, 2) + std::string(6, '\0') + big_endian(std::uint32_t(channels), 2) +
           big_endian(2, 4) + big_endian(2, 4) + big_endian(8, 2) + big_endian(3, 2) + std::string(12, '\0') +
           big_endian(std::uint32_t(compression), 2) + data;
}
// Run-length rows of two bytes each (a literal run of two), for the first
// planes; the table lists every channel's rows.
std::string psd_rle(int channels, int planes_written) {
    std::string table, rows;
    for (int row = 0; row < 2 * channels; ++row) table += big_endian(3, 2);
    for (int row = 0; row < 2 * planes_written; ++row) rows += std::string("\x01\x10\x20", 3);
    return table + rows;
}

INSTANTIATE_TEST_SUITE_P(
    Structure, TruncationCheckTest,
    ::testing::Values(
        structure_case{"jpeg_whole", k_soi + k_app0 + k_sos + k_scan + k_eoi, false},
        structure_case{"jpeg_progressive_scans", k_soi + k_sos + k_scan + k_sos + k_scan + k_eoi, false},
        structure_case{"jpeg_trailing_bytes_after_its_end", k_soi + k_sos + k_scan + k_eoi + "trailer", false},
        structure_case{"jpeg_cut_mid_scan", k_soi + k_app0 + k_sos + k_scan.substr(0, 5), true},
        structure_case{"jpeg_cut_mid_segment", k_soi + k_app0.substr(0, 6), true},
        structure_case{"jpeg_without_end_marker", k_soi + k_sos + k_scan, true},
        structure_case{"png_whole", k_png_start + png_chunk("IDAT", "abc") + png_chunk("IEND", ""), false},
        structure_case{"png_without_iend", k_png_start + png_chunk("IDAT", "abc"), true},
        structure_case{"png_cut_in_a_chunk", k_png_start + png_chunk("IDAT", "abcdef").substr(0, 9), true},
        structure_case{"jpeg_start_then_no_marker_is_damage", k_soi + "\xFF not really a JPEG", false},
        structure_case{"png_signature_then_no_chunk_is_damage", std::string(k_png_signature, k_png_signature_size) + "\xFF\xFF\xFF\xFF\x01\x02\x03\x04", false},
        structure_case{"psd_raw_whole", psd(3, 0, std::string(12, '\x40')), false},
        structure_case{"psd_raw_with_more_channels_than_stb_reads", psd(5, 0, std::string(16, '\x40')), false},
        structure_case{"psd_raw_cut_in_its_planes", psd(3, 0, std::string(11, '\x40')), true},
        structure_case{"psd_cut_in_a_section", psd(3, 0, "").substr(0, 30), true},
        structure_case{"psd_rle_whole", psd(3, 1, psd_rle(3, 3)), false},
        structure_case{"psd_rle_cut_in_its_rows", psd(3, 1, psd_rle(3, 2)), true},
        structure_case{"psd_rle_cut_in_its_table", psd(3, 1, psd_rle(3, 0).substr(0, 7)), true},
        structure_case{"psd_unknown_compression_is_the_decoders", psd(3, 7, ""), false},
        structure_case{"ppm_whole", "P6\n2 1\n255\n" + std::string(6, '\x40'), false},
        structure_case{"pgm_16_bit_with_a_comment_whole", "P5 # a comment\n2 1 65535\n" + std::string(4, '\x40'), false},
        structure_case{"ppm_cut_in_its_samples", "P6\n2 1\n255\n" + std::string(5, '\x40'), true},
        structure_case{"ppm_cut_in_its_header", "P6\n2 1\n25", true},
        structure_case{"other_formats_are_the_decoders", "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n", false}),
    [](const ::testing::TestParamInfo<structure_case> &info) { return std::string(info.param.name); });

TEST(PrintableName, escapes_what_could_steer_a_terminal_and_keeps_text) {
    const struct {
        std::string name, shown;
    } cases[] = {
        {"plain name.jpg", "plain name.jpg"},
        {"caf\xC3\xA9 \xE2\x9C\x93.png", "caf\xC3\xA9 \xE2\x9C\x93.png"},  // UTF-8 stays
        {"a\x1b[31mb\nc\x7f", "a\\x1b[31mb\\x0ac\\x7f"},
        {"c1 \xC2\x9B" "2J", "c1 \\xc2\\x9b2J"},  // a C1 control (CSI) in UTF-8
        {"bad \xFF\xC3", "bad \\xff\\xc3"},         // not UTF-8, and a sequence cut short
    };
    for (const auto &c : cases) EXPECT_EQ(printable_name(c.name), c.shown) << c.shown;
    EXPECT_EQ(printable_lines("line one\nline\x1b two\n"), "line one\nline\\x1b two\n");
}

}  // namespace
}  // namespace bgrm_tool
